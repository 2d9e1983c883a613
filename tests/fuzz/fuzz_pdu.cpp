// The PDU codec on the hexadecimal text a client or a modem writes: no
// decoder may crash, and whatever one accepts is written back so that it
// decodes to the same message.
#include "pdu.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void same_user_data(const pdu::UserData& a, const pdu::UserData& b) {
    check(a.data == b.data);
    check(a.concat.reference == b.concat.reference && a.concat.part == b.concat.part &&
          a.concat.total == b.concat.total);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string hex(reinterpret_cast<const char*>(data), size);
    std::string error;
    pdu::Type type;
    int length;
    pdu::pdu_type(hex, type, length);

    pdu::Submit submit, submit_again;
    if (pdu::decode_submit(hex, submit, error)) {
        check(pdu::decode_submit(pdu::encode_submit(submit), submit_again, error));
        check(submit_again.destination.number == submit.destination.number || submit.destination.type == 0xD0 ||
              (submit.destination.type & 0x70) == 0x50);
        same_user_data(submit.user_data, submit_again.user_data);
    }
    pdu::Deliver deliver, deliver_again;
    if (pdu::decode_deliver(hex, deliver, error)) {
        check(pdu::decode_deliver(pdu::encode_deliver(deliver), deliver_again, error));
        same_user_data(deliver.user_data, deliver_again.user_data);
    }
    pdu::StatusReport report;
    pdu::decode_status_report(hex, report, error);

    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string septets;
    pdu::unicode_to_gsm7(pdu::gsm7_to_unicode(bytes), septets);
    pdu::ucs2_to_unicode(bytes);
    pdu::unpack_septets(bytes, size * 8 / 7, static_cast<int>(size % 7));
    return 0;
}
