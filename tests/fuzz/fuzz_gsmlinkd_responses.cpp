// The pure readers of modem output: answer ends, send-answer classes, SIM
// indications, signal levels and init string lines.
#include "responses.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const char* text = bytes.c_str();
    gsmlinkd::classify_send_answer(text);
    gsmlinkd::answer_complete(text, nullptr);
    gsmlinkd::answer_complete(text, "+CSQ:");
    gsmlinkd::answer_state(text, bytes.size(), static_cast<int>(bytes.size() + 3), nullptr);
    gsmlinkd::scan_wind(text);
    gsmlinkd::contains_ready_indication(bytes.data(), bytes.size());
    int level = 0;
    gsmlinkd::signal_level_for_command(text, "AT+CSQ", &level);
    gsmlinkd::signal_level_in_output(text, &level);
    gsmlinkd::parse_initstring_line(text);
    return 0;
}
