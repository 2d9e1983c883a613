// The pure readers of modem output: send-answer classes, signal levels and
// init string lines.
#include "responses.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const char* text = bytes.c_str();
    gsmlinkd::classify_send_answer(bytes.data(), bytes.size());
    int level = 0;
    gsmlinkd::signal_level_for_command(bytes.data(), bytes.size(), "AT+CSQ", &level);
    gsmlinkd::signal_level_in_output(bytes.data(), bytes.size(), &level);
    gsmlinkd::parse_initstring_line(text);
    return 0;
}
