// msgvault's reader of its settings files, on the bytes of a file.
#include "requests.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    std::string value;
    for (const char* key : {"status", "max_msgs", "sim_number", "x"}) {
        msgvault::find_setting_in_text(text, size, key, value, 255);
        msgvault::find_setting_in_text(text, size, key, value, 3);
    }
    return 0;
}
