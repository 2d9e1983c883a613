// The key=value lookup of the configuration files, on the bytes of a file.
#include "parsing.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    char value[128];
    char small[2];
    for (const char* key : {"timeout", "status", "initstring1", "a"}) {
        config_lookup_in_text(text, size, key, value, sizeof value);
        config_lookup_in_text(text, size, key, small, sizeof small);
    }
    return 0;
}
