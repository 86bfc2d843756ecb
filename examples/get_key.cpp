// The same from C++, with the key kept in a std::string and the HTTPS
// client's response released on every path.  Built by examples/CMakeLists.txt
// through find_package(ZavoCloudService).
#include <cstdio>
#include <memory>
#include <string>

#include <zavocloudservice.h>

namespace {

// The device's key, or an empty text when it has none.
std::string DeviceApiKey(bool allow_register)
{
    char key[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    if (ZAVOCloudServiceGetApiKey(key, allow_register ? 1 : 0) != 0)
        return std::string();
    return std::string(key);
}

}  // namespace

int main()
{
    std::string key = DeviceApiKey(true);
    if (key.empty()) {
        std::fprintf(stderr, "get_key_cpp: the device has no API key\n");
        return 1;
    }
    char checked[ZAVO_CLOUD_SERVICE_KEY_SIZE];
    bool valid = ZAVOCloudServiceValidateApiKey(checked) == 0 && key == checked;
    std::printf("get_key_cpp: the device has an API key of %zu characters, %s\n", key.size(),
                valid ? "valid" : "rejected");
    return valid ? 0 : 1;
}
