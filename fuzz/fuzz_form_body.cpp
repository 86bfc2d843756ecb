// libFuzzer target: the form body builder, given any fields hash.
// Input: records "name\0value\0..."; a trailing name without value is dropped.
// Checks: nothing is written past the 2048-byte buffer (ASan sees the heap
// block end), and a body that was built decodes back to the fields: the five
// required ones first, then every field in the hash's order.
#include <zalib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "https_request_internal.h"

namespace {

using Field = std::pair<std::string, std::string>;

int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding of one value; every '%' must start two upper-case digits.
bool Decode(const std::string &in, std::string *out)
{
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        if (i + 2 >= in.size())
            return false;
        int hi = Hex(in[i + 1]), lo = Hex(in[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return true;
}

void Check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> parts;
    std::string cur;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(data[i]));
        }
    }
    ZALIBSzHash *hash = ZALIBSzHashAlloc(4);
    std::vector<Field> order;  // the hash's own order: first insertion, last value
    for (size_t i = 0; i + 1 < parts.size() && order.size() < 64; i += 2) {
        ZALIBSzHashSetValue(&hash, parts[i].c_str(), parts[i + 1].c_str());
        bool seen = false;
        for (auto &f : order)
            if (f.first == parts[i]) {
                f.second = parts[i + 1];
                seen = true;
            }
        if (!seen)
            order.emplace_back(parts[i], parts[i + 1]);
    }
    CloudServiceHttpsRequest request = {"host", "path", hash, 0};
    char *body = static_cast<char *>(calloc(2048, 1));
    int rc = BuildPostFields(&request, nullptr, body, 2048);
    if (rc == 0) {
        Check(strlen(body) < 2048);
        std::vector<Field> expected;
        for (const char *name : {"action", "serial", "token", "model", "mac"})
            for (const auto &f : order)
                if (f.first == name)
                    expected.push_back(f);
        Check(expected.size() == 5);
        expected.insert(expected.end(), order.begin(), order.end());
        // Names go out as they are, so only bodies whose names hold neither
        // separator can be split back.
        bool splittable = true;
        for (const auto &f : order)
            splittable &= f.first.find_first_of("&=") == std::string::npos;
        if (splittable) {
            std::vector<Field> got;
            std::string text(body);
            size_t pos = 0;
            while (pos <= text.size()) {
                size_t amp = text.find('&', pos);
                std::string pair =
                    text.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
                size_t eq = pair.find('=');
                Check(eq != std::string::npos);
                std::string value;
                Check(Decode(pair.substr(eq + 1), &value));
                got.emplace_back(pair.substr(0, eq), value);
                if (amp == std::string::npos)
                    break;
                pos = amp + 1;
            }
            Check(got == expected);
        }
    }
    free(body);
    ZALIBSzHashFree(hash);
    return 0;
}
