// The readers of received messages: +CMT ends and headers, read answers,
// listing and indication indexes, and the record built from what they parse.
#include "received_sms.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    char record[gsmlinkd::kRecordSize];
    for (int32_t enctype = 0; enctype <= 2; ++enctype) {
        gsmlinkd::ModemCharset charset;
        charset.modem_enctype = enctype;
        gsmlinkd::ReceivedMessage message;
        size_t length = gsmlinkd::cmt_length(bytes, size);
        if (gsmlinkd::parse_cmt(bytes, length, charset, message)) gsmlinkd::build_record(1, message, record);
        if (gsmlinkd::parse_cmgr(bytes, size, charset, message) == gsmlinkd::CmgrParse::Ok) {
            gsmlinkd::build_record(0, message, record);
        }
    }
    int index = 0;
    for (size_t at = 0; (at = gsmlinkd::next_stored_index(bytes, size, at, "+CMGL:", false, &index)) != 0;) {
    }
    for (size_t at = 0; (at = gsmlinkd::next_stored_index(bytes, size, at, "+CMTI:", true, &index)) != 0;) {
    }
    return 0;
}
