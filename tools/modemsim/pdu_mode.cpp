// PDU mode (AT+CMGF=0) of the standard family: the messages of the store and
// of the network as SMS-DELIVER, SMS-SUBMIT and SMS-STATUS-REPORT PDUs, and
// what a client writes after AT+CMGS=<length> decoded into the same record
// a text-mode send gives.
#include "at_words.h"
#include "modem.h"
#include "pdu.h"

#include <algorithm>

namespace modemsim {

namespace {

// The step through unsigned char matters where char is signed: byte 0xE9 must become U+00E9, not a
// huge sign-extended value.
std::u32string from_latin1(const std::string& text) {
    std::u32string out;
    for (unsigned char c : text) out += c;
    return out;
}

// Lossy beyond ISO 8859-1: a euro sign (U+20AC) in a decoded GSM text comes out as '?', while
// U+00E9 stays one byte.
std::string to_latin1(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) out += c < 0x100 ? static_cast<char>(c) : '?';
    return out;
}

pdu::Address address_of(const std::string& number) {
    pdu::Address address;
    address.number = number;
    address.type = type_of_address(number);
    return address;
}

// The user data of a message in the simulator's own form (ISO 8859-1 text,
// 8-bit bytes, or UCS2 as hexadecimal digits).
pdu::UserData user_data_of(const SmsMessage& message) {
    // User data decoded from a PDU is passed on as it is; rebuilding it from the text would lose
    // the characters to_latin1 turned into '?'.
    if (message.has_user_data) return message.user_data;
    pdu::UserData ud;
    ud.alphabet = pdu::alphabet_of(message.dcs);
    switch (ud.alphabet) {
    case pdu::Alphabet::Gsm7: pdu::unicode_to_gsm7(from_latin1(message.text), ud.data); break;
    case pdu::Alphabet::Data8: ud.data = message.text; break;
    case pdu::Alphabet::Ucs2:
        // Text that is not valid hexadecimal gives an empty body, since there is no way to report
        // an error from here.
        if (!pdu::from_hex(message.text, ud.data)) ud.data.clear();
        break;
    }
    // A negative reference marks a message that is not part of a concatenated one. Reference 255
    // still fits the 8-bit form; 256 needs the wide one.
    if (message.concat_reference >= 0) {
        ud.concat.reference = message.concat_reference;
        ud.concat.part = message.concat_part;
        ud.concat.total = message.concat_total;
        ud.concat.wide = message.concat_reference > 0xFF;
    }
    return ud;
}

// The reverse: the text as the control socket shows it.
std::string shown_text_of(const pdu::UserData& ud) {
    switch (ud.alphabet) {
    case pdu::Alphabet::Gsm7: return to_latin1(pdu::gsm7_to_unicode(ud.data));
    case pdu::Alphabet::Data8: return ud.data;
    case pdu::Alphabet::Ucs2: return pdu::to_hex(ud.data);
    }
    return ud.data;
}

// A PDU that pdu_type cannot parse counts as length 0, so callers can still print a result line
// for it.
int tpdu_length(const std::string& hex) {
    pdu::Type type;
    int length = 0;
    return pdu::pdu_type(hex, type, length) ? length : 0;
}

// The numeric <stat> that PDU mode uses in place of the text names: 0 received unread, 1 received
// read, 2 stored unsent, 3 stored sent.
int stat_number(const StoredMessage& stored) {
    if (stored.submit) return stored.sent ? 3 : 2;
    return stored.read ? 1 : 0;
}

// The order of the cases matters. A PDU kept from the client wins over everything, so it reads
// back digit for digit; a report is recognised by its reference before the submit flag is looked
// at; what is left is a received message, either given ready-made or built as an SMS-DELIVER.
std::string stored_hex(const StoredMessage& stored) {
    if (!stored.pdu.empty()) return stored.pdu;
    const SmsMessage& m = stored.message;
    if (stored.report_reference >= 0) {
        pdu::StatusReport report;
        report.sca = m.sca;
        report.reference = stored.report_reference;
        report.recipient = address_of(m.sender);
        report.timestamp = m.timestamp;
        report.discharge = stored.discharge;
        report.status = stored.report_status;
        return pdu::encode_status_report(report);
    }
    if (stored.submit) {
        pdu::Submit submit;
        submit.sca = m.sca;
        // For an outgoing message the sender field holds the destination; decode_client_pdu fills
        // it the same way.
        submit.destination = address_of(m.sender);
        submit.pid = m.pid;
        submit.dcs = m.dcs;
        // Bits 3 and 4 of the first octet are the validity format, bit 5 asks for a status report:
        // 0x31 gives format 2 with a report, 0x11 format 2 without one.
        submit.validity_format = (m.first_octet >> 3) & 0x03;
        submit.validity = std::string(1, static_cast<char>(m.validity));
        submit.status_report = (m.first_octet & 0x20) != 0;
        submit.user_data = user_data_of(m);
        return pdu::encode_submit(submit);
    }
    // The text of an exact message already is the PDU in hexadecimal.
    if (m.exact) return m.text;
    pdu::Deliver deliver;
    deliver.sca = m.sca;
    deliver.originator = address_of(m.sender);
    deliver.pid = m.pid;
    deliver.dcs = m.dcs;
    deliver.timestamp = m.timestamp;
    deliver.user_data = user_data_of(m);
    return pdu::encode_deliver(deliver);
}

}  // namespace

// Cuts a text that is too long for one message into parts, each a copy of the message with its own
// text and concatenation fields. A message that is ready-made, carries decoded user data or
// already is a part goes through uncut. parts is cleared first, and one entry at least comes out.
void split_message(const SmsMessage& message, int& reference_counter, std::vector<SmsMessage>& parts) {
    parts.clear();
    if (message.exact || message.has_user_data || message.concat_reference >= 0) {
        parts.push_back(message);
        return;
    }
    std::vector<std::string> texts;
    if (message.dcs == 0) {
        std::string septets;
        pdu::unicode_to_gsm7(from_latin1(message.text), septets);
        // The limit counts septets, not characters: 159 letters and a '{' make 161 septets,
        // because '{' takes an escape as well, and so need two parts.
        if (septets.size() > 160) {
            size_t start = 0;
            while (start < septets.size()) {
                // The concatenation header takes the room of 7 septets, which leaves 153 of the
                // 160. A text of 161 septets becomes parts of 153 and 8.
                size_t end = std::min(septets.size(), start + 153);
                if (end < septets.size() && septets[end - 1] == '\x1B') --end;  // an escape stays with its code
                texts.push_back(to_latin1(pdu::gsm7_to_unicode(septets.substr(start, end - start))));
                start = end;
            }
        }
    } else if (message.dcs == 8) {
        // 67 UTF-16 units a part, a surrogate pair never cut
        std::string octets;
        pdu::Split split;
        std::string error;
        // 280 hexadecimal digits are 140 octets, or 70 UTF-16 units, the most one message holds.
        // Digits that do not decode leave texts empty, and the message goes out whole.
        if (message.text.size() > 280 && pdu::from_hex(message.text, octets) &&
            pdu::split_text_as(pdu::Alphabet::Ucs2, pdu::ucs2_to_unicode(octets), 0, 255, split, error))
            for (const pdu::UserData& part : split.parts) texts.push_back(pdu::to_hex(part.data));
    } else {
        // 8-bit data loses 6 of its 140 octets to the header: 300 bytes become parts of 134, 134
        // and 32.
        if (message.text.size() > 140)
            for (size_t start = 0; start < message.text.size(); start += 134) texts.push_back(message.text.substr(start, 134));
    }
    // Nothing was cut, so no reference number is used up.
    if (texts.empty()) {
        parts.push_back(message);
        return;
    }
    int reference = reference_counter;
    // The counter runs from 1 to 255 and starts over: 254 is followed by 255, 255 by 1. All parts
    // of this message carry the value from before the step.
    reference_counter = reference_counter % 255 + 1;
    // Part number and total are single octets in the header, so text beyond part 255 is dropped
    // and the total is capped to match.
    for (size_t i = 0; i < texts.size() && i < 255; ++i) {
        SmsMessage piece = message;
        piece.text = texts[i];
        piece.concat_reference = reference;
        piece.concat_part = static_cast<int>(i + 1);
        piece.concat_total = static_cast<int>(std::min<size_t>(texts.size(), 255));
        parts.push_back(piece);
    }
}

std::string Modem::pdu_cmt(const SmsMessage& message) const {
    // Only the message is filled in. The result is an SMS-DELIVER as long as a fresh StoredMessage
    // has no PDU, a negative report reference and submit unset.
    StoredMessage as_stored;
    as_stored.message = message;
    std::string hex = stored_hex(as_stored);
    // "+CMT: [<alpha>],<length>"
    return "\r\n+CMT: " + profile_->stored_empty_alpha + "," + std::to_string(tpdu_length(hex)) + "\r\n" + hex +
           "\r\n";
}

std::string Modem::pdu_stored(int index, const StoredMessage& stored, bool listing) const {
    std::string hex = stored_hex(stored);
    std::string length = std::to_string(tpdu_length(hex));
    std::string stat = std::to_string(stat_number(stored));
    const std::string& alpha = profile_->stored_empty_alpha;
    // A listing entry ends with its digits, because the next entry opens with a line break of its
    // own; a +CMGR answer closes its line itself.
    if (listing) return "\r\n+CMGL: " + std::to_string(index) + "," + stat + "," + alpha + "," + length + "\r\n" + hex;
    return "\r\n+CMGR: " + stat + "," + alpha + "," + length + "\r\n" + hex + "\r\n";
}

// +CDS: <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st> (and the same fields after a +CMGR status)
std::string Modem::text_report(const StoredMessage& report, const char* prefix) const {
    const SmsMessage& m = report.message;
    // The sender field of a report holds the recipient of the message it reports on, as
    // deliver_report stores it.
    return std::string(prefix) + "6," + std::to_string(report.report_reference) + ",\"" +
           address_in_charset(m.sender, settings_.cscs) + "\"," + std::to_string(type_of_address(m.sender)) + ",\"" +
           m.timestamp + "\",\"" + report.discharge + "\"," + std::to_string(report.report_status);
}

// sent and stored are written only once every check has passed, so a refused PDU changes nothing
// but error.
bool Modem::decode_client_pdu(const std::string& raw, int length, SentMessage& sent, StoredMessage& stored,
                              std::string& error) const {
    std::string hex = at::trim(raw);
    pdu::Type type;
    int actual = 0;
    if (!pdu::pdu_type(hex, type, actual) || type != pdu::Type::Submit) {
        error = "not an SMS-SUBMIT";
        return false;
    }
    // AT+CMGS announces the octets without the service centre address: "00" followed by 14 octets
    // is 30 digits but must be announced as 14.
    if (actual != length) {
        error = "length " + std::to_string(length) + " but " + std::to_string(actual) + " octets";
        return false;
    }
    pdu::Submit submit;
    if (!pdu::decode_submit(hex, submit, error)) return false;
    sent.number = submit.destination.number;
    sent.data = hex;
    // Taken from the alphabet, not copied from the PDU; the client's own coding octet survives in
    // the digits kept below.
    sent.dcs = pdu::dcs_of(submit.user_data.alphabet);
    sent.text = shown_text_of(submit.user_data);
    sent.concat_reference = submit.user_data.concat.reference;
    sent.concat_part = submit.user_data.concat.part;
    sent.concat_total = submit.user_data.concat.total;
    sent.status_report = submit.status_report;
    sent.pdu_mode = true;
    sent.user_data = submit.user_data;
    // Only a one-octet validity of format 2 is passed on as a number; -1 stands for every other
    // case.
    sent.validity = submit.validity_format == 2 && submit.validity.size() == 1
                        ? static_cast<unsigned char>(submit.validity[0])
                        : -1;

    stored = StoredMessage();
    stored.submit = true;
    stored.read = true;
    // With the digits kept, stored_hex gives them back unchanged and does not encode the fields
    // below.
    stored.pdu = hex;
    SmsMessage& m = stored.message;
    m.sender = submit.destination.number;
    m.text = sent.text;
    m.dcs = sent.dcs;
    m.pid = submit.pid;
    // Rebuilt from the decoded fields: format 2 with a report gives 0x01 | 0x10 | 0x20 = 0x31.
    m.first_octet = 0x01 | submit.validity_format << 3 | (submit.status_report ? 0x20 : 0);
    m.validity = submit.validity.size() == 1 ? static_cast<unsigned char>(submit.validity[0]) : 167;
    // A PDU without a service centre address uses the modem's own.
    m.sca = submit.sca.empty() ? sca_ : submit.sca;
    m.concat_reference = sent.concat_reference;
    m.concat_part = sent.concat_part;
    m.concat_total = sent.concat_total;
    return true;
}

bool message_for_recipient(const SentMessage& sent, const std::string& own_number, SmsMessage& message) {
    // A send that did not succeed reaches nobody, and message keeps its old content.
    if (sent.result != "ok") return false;
    message = SmsMessage();
    message.sender = own_number;
    message.dcs = sent.dcs;
    message.text = sent.text;
    // A PDU send is already one part with its header decoded, so it travels as it is; a text-mode
    // send has no user data here and can still be cut by split_message.
    if (sent.pdu_mode) {
        message.has_user_data = true;
        message.user_data = sent.user_data;
        message.concat_reference = sent.concat_reference;
        message.concat_part = sent.concat_part;
        message.concat_total = sent.concat_total;
    }
    return true;
}

// Hands out each record once. sent_routed_ counts those already handed out: with 5 records and a
// count of 3, the last two are returned and the count becomes 5.
std::vector<SentMessage> Modem::take_new_sent() {
    if (sent_routed_ > sent_.size()) sent_routed_ = 0;  // a new profile started afresh
    std::vector<SentMessage> out(sent_.begin() + static_cast<std::ptrdiff_t>(sent_routed_), sent_.end());
    sent_routed_ = sent_.size();
    return out;
}

void Modem::deliver_report(const Report& report, double now) {
    StoredMessage stored;
    stored.report_reference = report.reference;
    stored.message.sender = report.recipient;
    stored.message.timestamp = report.timestamp;
    stored.message.sca = sca_;
    stored.discharge = report.timestamp;
    stored.report_status = report.status;
    // With <ds> 1 the report goes straight to the client, as a PDU or as text fields depending on
    // AT+CMGF, and is not stored.
    if (settings_.cnmi_ds == 1) {
        std::string line = settings_.cmgf == 0 ? [&] {
            std::string hex = stored_hex(stored);
            return "\r\n+CDS: " + std::to_string(tpdu_length(hex)) + "\r\n" + hex + "\r\n";
        }()
                                               : "\r\n" + text_report(stored, "+CDS: ") + "\r\n";
        standard_unsolicited(line, now, true);
        return;
    }
    if (settings_.cnmi_ds != 2) return;
    std::string used;
    int index = store_into(mem3_, stored, used);
    // The client is told only when the report got a slot; otherwise it is dropped without a line.
    if (index > 0) standard_unsolicited("\r\n+CDSI: \"" + used + "\"," + std::to_string(index) + "\r\n", now, true);
}

bool Modem::send_status_report(size_t n, int status, const std::string& time, double now) {
    // n counts from 1, and 0 must be refused before n - 1 wraps round. A send with a negative
    // reference has nothing a report could refer to.
    if (n < 1 || n > sent_.size() || sent_[n - 1].reference < 0) return false;
    const SentMessage& sent = sent_[n - 1];
    SmsMessage stamped;
    stamped.timestamp = time;
    fill_timestamp(stamped);
    deliver_report({now, sent.reference, sent.number, stamped.timestamp, status}, now);
    return true;
}

}  // namespace modemsim
