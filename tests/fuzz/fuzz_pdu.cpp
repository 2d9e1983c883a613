// The PDU codec on the hexadecimal text a client or a modem writes: no
// decoder may crash, and whatever one accepts is written back so that it
// decodes to the same message. The bytes taken as a text are split into
// parts that each hold whole characters and join back into the text.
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

    // the bytes as a text: in the alphabet it needs, and as UTF-16
    std::u32string text;
    for (size_t i = 0; i + 1 < size; i += 2) text += static_cast<char32_t>((data[i] << 8 | data[i + 1]) % 0x110000);
    for (pdu::Alphabet alphabet : {pdu::alphabet_for(text), pdu::Alphabet::Ucs2}) {
        pdu::Split split;
        if (!pdu::split_text_as(alphabet, text, 7, 255, split, error)) continue;
        std::string joined;
        for (size_t n = 0; n < split.parts.size(); ++n) {
            const pdu::UserData& part = split.parts[n];
            joined += part.data;
            // no part ends inside an escape or between the halves of a pair
            if (alphabet == pdu::Alphabet::Gsm7) check(part.data.empty() || part.data.back() != '\x1B');
            if (alphabet == pdu::Alphabet::Ucs2 && part.data.size() >= 2 && n + 1 < split.parts.size()) {
                unsigned high = static_cast<unsigned char>(part.data[part.data.size() - 2]);
                unsigned next = static_cast<unsigned char>(split.parts[n + 1].data[0]);
                check(high < 0xD8 || high > 0xDB || next < 0xDC || next > 0xDF);
            }
            // each part is a PDU that decodes to what it holds
            pdu::Submit base;
            base.destination.number = "+4917";
            pdu::Split one;
            one.alphabet = split.alphabet;
            one.parts.push_back(part);
            pdu::Submit back;
            check(pdu::decode_submit(pdu::encode_submits(base, one)[0], back, error));
            check(back.user_data.data == part.data);
        }
        pdu::UserData whole;
        whole.alphabet = alphabet;
        whole.data = joined;
        if (alphabet == pdu::Alphabet::Ucs2) check(pdu::ucs2_to_unicode(joined) == pdu::ucs2_to_unicode(pdu::unicode_to_ucs2(text)));
        else check(pdu::text_of(whole) == text);
    }
    return 0;
}
