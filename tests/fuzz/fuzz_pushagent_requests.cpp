// pushagent's request language and its settings-file lookup, on bytes.
#include "pushagent.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Runs the bytes through the request parser up to their first NUL, then through the settings
// lookup at full length; results are not checked, only crashes count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    pushagent::parse_request(bytes.c_str());
    std::string value;
    pushagent::find_config_value(bytes.data(), bytes.size(), "timeout", value, 256);
    pushagent::find_config_value(bytes.data(), bytes.size(), "t", value, 2);
    return 0;
}
