// The readers of what reaches gsmlinkd from outside to be sent: command-port
// datagrams (commands, direct messages), job file headers and recipient
// records, and the part texts built from a direct message's text.
#include "command_parse.h"
#include "job_file_layout.h"
#include "send_rules.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    const char* text = bytes.c_str();
    gsmlinkd::classify_datagram(text);
    gsmlinkd::parse_command(text);
    gsmlinkd::DirectMessage message = gsmlinkd::parse_direct_message(text);
    if (message.valid) {
        gsmlinkd::SplitPlan plan = gsmlinkd::split_rule(static_cast<long>(message.text.size()), message.enctype);
        char part[gsmlinkd::kPartTextSize];
        for (int p = 1; p <= plan.total_span && p <= 40; ++p) {
            gsmlinkd::build_part_text(part, sizeof part, message.enctype, p, plan.total_span, message.text.c_str(),
                                      plan.span_len);
        }
        char number[64];
        std::snprintf(number, sizeof number, "%s", message.number.c_str());
        gsmlinkd::clean_number(number);
    }
    gsmlinkd::JobHeader header;
    gsmlinkd::read_job_header(data, size, static_cast<long>(size), &header);
    if (size >= gsmlinkd::kRecipientRecordSize) gsmlinkd::recipient_number(data);
    uint32_t id = 0;
    gsmlinkd::api_message_id(text, &id);
    int32_t max_digits = 0;
    gsmlinkd::parse_international_dialing_line(text, &max_digits);
    gsmlinkd::plus_replacement(text);
    return 0;
}
