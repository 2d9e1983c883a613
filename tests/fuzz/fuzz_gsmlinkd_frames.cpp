// The framer of modem output: a stream fed in pieces (the first byte sets
// their size), every frame taken, and each message's data parsed as the
// daemon parses it.
#include "at_frames.h"
#include "received_sms.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 64;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t length = size - 1;
    gsmlinkd::AtFramer framer;
    gsmlinkd::ModemCharset charset;
    gsmlinkd::ReceivedMessage message;
    gsmlinkd::Frame frame;
    char record[gsmlinkd::kRecordSize];
    auto take = [&](bool give_up) {
        while (framer.next(frame, give_up)) {
            if (!frame.has_body) continue;
            std::string whole = frame.message();
            if (frame.begins_with("+CMT:") && gsmlinkd::parse_cmt(whole.data(), whole.size(), charset, message)) {
                gsmlinkd::build_record(1, message, record);
            }
            if (frame.begins_with("+CMGR:")) {
                gsmlinkd::parse_cmgr_data(frame.line.data(), frame.line.size(), frame.body.data(), frame.body.size(),
                                          charset, message);
            }
        }
    };
    for (size_t at = 0; at < length; at += piece) {
        framer.feed(bytes + at, length - at < piece ? length - at : piece, static_cast<double>(at));
        take(false);
    }
    take(true);
    return 0;
}
