// The reference server's start and control from the tests (see
// reference_server.h).
#include "reference_server.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "device.h"

namespace zt {

namespace {

// Runs a server as a child process and talks to it through files in one state directory. Start
// forks it and waits for its ready file, and Stop kills it. In between, Reset, Push, SetKeys and
// Block replace whole JSON files there, while Requests, Keys and IssuedKeys read back what lies in
// them. Reply, Answer, For and Delayed only build entries, which take effect once handed to Push.
// The child's pid is the one piece of state kept in memory, so the file calls work whether or not
// the server is up.
const std::string kState = "/run/zavo-test/server";
const std::string kPki = "/run/zavo-test/pki";
// Positive from Start's fork until Stop, or a failed start, has reaped the child; -1 otherwise.
pid_t server_pid = -1;

std::string Lower(std::string s)
{
    // Goes through unsigned char because tolower is undefined for negative values, which a plain
    // char above 0x7F may be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Stops at the first character outside the alphabet, which is how '=' padding ends the text.
std::string Base64Decode(const std::string &in)
{
    static const std::string chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned val = 0;
    // Counts the bits waiting beyond one whole byte, so a byte is ready at 0 or more. "TWE=": T
    // gives -2, W gives 4 and puts out 'M' (1238 >> 4 = 77), leaving -4; E gives 2 and puts out
    // 'a'; '=' ends it.
    int bits = -8;
    for (unsigned char c : in) {
        size_t d = chars.find(static_cast<char>(c));
        if (d == std::string::npos)
            break;
        val = ((val << 6) + static_cast<unsigned>(d)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 0) {
            out.push_back(static_cast<char>((val >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

std::string Base64Encode(const std::string &in)
{
    static const char chars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto byte = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in[i])); };
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += {chars[v >> 18 & 63], chars[v >> 12 & 63], chars[v >> 6 & 63], chars[v & 63]};
    }
    // One or two bytes are left over and the missing ones count as zero bits: "M" becomes "TQ==",
    // "Ma" becomes "TWE=".
    if (i < in.size()) {
        bool two = i + 1 < in.size();
        unsigned v = byte(i) << 16 | (two ? byte(i + 1) << 8 : 0);
        out += {chars[v >> 18 & 63], chars[v >> 12 & 63], two ? chars[v >> 6 & 63] : '=', '='};
    }
    return out;
}

Json::Value ParseJson(const std::string &text)
{
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    if (!Json::parseFromStream(b, in, &v, &errs))
        throw std::runtime_error("bad JSON from the reference server: " + errs);
    return v;
}

std::string ToJson(const Json::Value &v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The rename within one directory swaps the file in whole, so a reader finds the old text or the
// new one, not a half-written one.
void WriteState(const std::string &name, const Json::Value &v)
{
    // The server writes these files too, from its own threads; a temporary
    // name of this process's own keeps the two from sharing one.
    const std::string tmp = kState + "/" + name + "." + std::to_string(getpid()) + ".tmp";
    WriteFile(tmp, ToJson(v));
    rename(tmp.c_str(), (kState + "/" + name).c_str());
}

// A missing or empty file gives `empty`, so callers choose the array or object they go on with;
// text that does not parse throws.
Json::Value ReadState(const std::string &name, const Json::Value &empty)
{
    std::string text = ReadFile(kState + "/" + name);
    return text.empty() ? empty : ParseJson(text);
}

}  // namespace

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give ""; HeaderCount tells them apart.
std::string Request::Header(const std::string &name) const
{
    for (const auto &h : headers)
        if (Lower(h.first) == Lower(name))
            return h.second;
    return "";
}

int Request::HeaderCount(const std::string &name) const
{
    return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto &h) {
        return Lower(h.first) == Lower(name);
    }));
}

// Unlike header names, field names must match in case. HasField tells an empty field from an
// absent one.
std::string Request::Field(const std::string &name) const
{
    for (const auto &f : form)
        if (f.first == name)
            return f.second;
    return "";
}

bool Request::HasField(const std::string &name) const
{
    return std::any_of(form.begin(), form.end(), [&](const auto &f) { return f.first == name; });
}

namespace server {

// Does nothing when a server is already recorded; throws when the child ends early or is not ready
// in time.
void Start()
{
    if (server_pid > 0)
        return;
    std::filesystem::create_directories(kState);
    std::string ready = kState + "/ready";
    // A ready file left by an earlier run would end the wait below before the new server listens.
    RemoveFile(ready);
    auto listen = [](const std::string &addr, const std::string &name) {
        return addr + ":443:" + kPki + "/" + name + ".pem:" + kPki + "/" + name + ".key";
    };
    std::vector<std::string> args = {ZAVO_TEST_PYTHON, ZAVO_TEST_SERVER,
                                     "--state",        kState,
                                     "--ready-file",   ready,
                                     "--listen",       listen("127.0.0.1", "server"),
                                     "--listen",       listen("127.0.0.2", "wrong-name"),
                                     "--listen",       listen("127.0.0.3", "rogue-ca"),
                                     "--listen",       listen("127.0.0.4", "expired"),
                                     "--listen",       listen("127.0.0.5", "not-yet-valid")};
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit keeps the child from running the test process's
        // exit handlers and flushing its copied buffers.
        _exit(127);
    }
    server_pid = pid;
    // 500 polls 10 ms apart give the server about five seconds.
    for (int i = 0; i < 500 && !FileExists(ready); i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child has just been reaped, so its pid must be forgotten before Stop could
            // signal it.
            server_pid = -1;
            throw std::runtime_error("the reference server did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!FileExists(ready))
        throw std::runtime_error("the reference server is not ready");
}

void Stop()
{
    if (server_pid <= 0)
        return;
    kill(server_pid, SIGKILL);
    // Reaps the child, so no zombie stays and its listening sockets are closed before a following
    // Start.
    waitpid(server_pid, nullptr, 0);
    server_pid = -1;
}

bool Running()
{
    // Tells whether a child is recorded, without probing whether it still lives.
    return server_pid > 0;
}

// Leaves issued.json alone, so what IssuedKeys returns is not cleared here.
void Reset()
{
    // No shell: the sweeps reset the server before each of thousands of runs.
    std::filesystem::create_directories(kState);
    WriteState("script.json", Json::Value(Json::arrayValue));
    WriteState("keys.json", Json::Value(Json::objectValue));
    RemoveFile(kState + "/blocked.json");
    RemoveFile(kState + "/requests.jsonl");
}

void Push(const Json::Value &entry)
{
    Json::Value script = ReadState("script.json", Json::Value(Json::arrayValue));
    script.append(entry);
    WriteState("script.json", script);
}

Json::Value Reply(int status, const std::string &body)
{
    Json::Value e(Json::objectValue);
    e["status"] = status;
    // Raw bytes travel base64-encoded, so NULs and any byte survive.
    e["body_b64"] = Base64Encode(body);
    return e;
}

Json::Value Answer(const std::string &mode, double delay)
{
    Json::Value e(Json::objectValue);
    e["mode"] = mode;
    if (delay > 0)
        e["delay"] = delay;
    return e;
}

// Takes the entry by value, so the caller's stays unchanged; indexing creates the "when" object if
// the entry has none.
Json::Value For(const std::string &action, Json::Value entry)
{
    entry["when"]["action"] = action;
    return entry;
}

Json::Value Delayed(const std::string &action, double seconds)
{
    return For(action, Answer("own", seconds));
}

// Parses the log afresh on each call, one JSON object per line, in file order; no log yet gives an
// empty list.
std::vector<Request> Requests()
{
    std::vector<Request> out;
    std::ifstream in(kState + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v = ParseJson(line);
        Request r;
        r.time = v["time"].asDouble();
        r.listener = v["listener"].asString();
        r.method = v["method"].asString();
        r.path = v["path"].asString();
        for (const auto &h : v["headers"])
            r.headers.emplace_back(h[0].asString(), h[1].asString());
        r.body = Base64Decode(v["body_b64"].asString());
        for (const auto &f : v["form"]) {
            // The server decodes the form as Latin-1: back to the raw bytes.
            auto bytes = [](const std::string &utf8) {
                std::string raw;
                for (size_t i = 0; i < utf8.size(); i++) {
                    unsigned char c = static_cast<unsigned char>(utf8[i]);
                    // Latin-1 characters above 0x7F take exactly two bytes in UTF-8. A raw 0xE9
                    // arrives as C3 A9 and is put back as (0x03 << 6) | 0x29 = 0xE9.
                    if (c >= 0xC0 && i + 1 < utf8.size()) {
                        raw.push_back(static_cast<char>(
                            ((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
                        i++;
                    } else {
                        raw.push_back(static_cast<char>(c));
                    }
                }
                return raw;
            };
            r.form.emplace_back(bytes(f[0].asString()), bytes(f[1].asString()));
        }
        out.push_back(r);
    }
    return out;
}

Json::Value Keys()
{
    return ReadState("keys.json", Json::Value(Json::objectValue));
}

void SetKeys(const Json::Value &keys)
{
    WriteState("keys.json", keys);
}

// Adds to the list already there, starting a new one after Reset has removed the file.
void Block(const std::string &serial)
{
    Json::Value blocked = ReadState("blocked.json", Json::Value(Json::arrayValue));
    blocked.append(serial);
    WriteState("blocked.json", blocked);
}

std::vector<std::string> IssuedKeys()
{
    std::vector<std::string> out;
    for (const auto &k : ReadState("issued.json", Json::Value(Json::arrayValue)))
        out.push_back(k.asString());
    return out;
}

// A request without an "action" field counts as having an empty one, so only an empty `action`
// finds it.
std::vector<Request> RequestsFor(const std::string &action)
{
    std::vector<Request> out;
    for (const auto &r : Requests())
        if (r.Field("action") == action)
            out.push_back(r);
    return out;
}

size_t CountRequests(const std::string &action)
{
    return RequestsFor(action).size();
}

}  // namespace server
}  // namespace zt
