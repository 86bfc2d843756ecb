// The reference API-authentication server, run inside the sandbox on
// 127.0.0.1:443 (the test CA's certificate for the API host),
// 127.0.0.2:443 (a certificate for another name) and 127.0.0.3:443 (a
// certificate from a CA nobody trusts), 127.0.0.4:443 (an expired one for
// the API host) and 127.0.0.5:443 (one not valid yet), scripted and
// inspected through its state directory.
#ifndef ZAVO_TEST_REFERENCE_SERVER_H
#define ZAVO_TEST_REFERENCE_SERVER_H

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace zt {

struct Request {
    double time = 0;  // when the server received it, in seconds since the epoch
    std::string listener;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // raw bytes
    std::vector<std::pair<std::string, std::string>> form;

    // The value of the first header of that name (any case), or "".
    std::string Header(const std::string &name) const;
    int HeaderCount(const std::string &name) const;
    // The first form field of that name, and whether there is one.
    std::string Field(const std::string &name) const;
    bool HasField(const std::string &name) const;
};

namespace server {

void Start();
void Stop();
bool Running();
// Forgets keys, script and recorded requests.
void Reset();

// Appends one scripted answer (see tests/harness/zavo-reference-server).
void Push(const Json::Value &entry);
Json::Value Reply(int status, const std::string &body);
Json::Value Answer(const std::string &mode, double delay = 0);
// `entry` for the exchanges of that "action" only: an exchange of another
// action before it gets the server's own answer.
Json::Value For(const std::string &action, Json::Value entry);
// The server's own answer for `action`, after `seconds`.
Json::Value Delayed(const std::string &action, double seconds);

std::vector<Request> Requests();
// The recorded requests that carry this "action", and how many there are.
std::vector<Request> RequestsFor(const std::string &action);
size_t CountRequests(const std::string &action);
// serial -> current key.
Json::Value Keys();
void SetKeys(const Json::Value &keys);
// The server refuses the device of this serial: 403 {"errno": 7, "error":
// "device blocked"} to its register and validate.
void Block(const std::string &serial);
// Every key the server ever issued in this process's run.
std::vector<std::string> IssuedKeys();

}  // namespace server
}  // namespace zt

#endif
