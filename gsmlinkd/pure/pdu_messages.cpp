#include "pdu_messages.h"

#include "text_helpers.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace gsmlinkd {

namespace {

std::string trimmed(const std::string& text) {
    size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// "26/12/21,06:30:05+04" -> "26/12/21" and "06:30:05" (the zone is not part of the record)
void split_timestamp(const std::string& stamp, std::string& date, std::string& time) {
    size_t comma = stamp.find(',');
    date = stamp.substr(0, comma);
    time = comma == std::string::npos ? std::string() : stamp.substr(comma + 1, 8);
}

std::string utf16_hex(const std::u32string& text) { return pdu::to_hex(pdu::unicode_to_ucs2(text)); }

// A name from a PDU never holds the record's field separator: its '|' becomes '!'.
std::string record_field(std::string field) {
    for (size_t at = field.find("^|^"); at != std::string::npos; at = field.find("^|^", at)) field[at + 1] = '!';
    return field;
}

}  // namespace

bool parse_message_mode(const std::string& value, MessageMode& mode) {
    std::string word = lower(trimmed(value));
    if (word == "text") mode = MessageMode::Text;
    else if (word == "pdu") mode = MessageMode::Pdu;
    else return false;
    return true;
}

bool pdu_of_frame(const std::string& header, const std::string& data, std::string& hex, std::string& error) {
    size_t comma = header.rfind(',');
    size_t colon = header.find(':');
    size_t start = comma != std::string::npos ? comma + 1 : colon != std::string::npos ? colon + 1 : 0;
    std::string field = trimmed(header.substr(start));
    if (field.empty() || field.size() > 4 || field.find_first_not_of("0123456789") != std::string::npos) {
        error = "no length in the header";
        return false;
    }
    size_t length = static_cast<size_t>(std::atoi(field.c_str()));
    std::string digits = trimmed(data);
    std::string bytes;
    if (!pdu::from_hex(digits, bytes) || bytes.empty()) {
        error = "the data is not hexadecimal digits";
        return false;
    }
    size_t sca = static_cast<unsigned char>(bytes[0]) + 1u;
    if (bytes.size() != sca + length) {
        error = "length " + std::to_string(length) + " but " +
                std::to_string(bytes.size() > sca ? bytes.size() - sca : 0) + " octets after the centre address";
        return false;
    }
    hex = digits;
    return true;
}

void set_record_text(received_record::Record& record, const std::u32string& text, bool default_alphabet,
                     bool data8) {
    if (data8) {
        std::string octets;
        for (char32_t c : text) octets += static_cast<char>(c & 0xFF);
        record.text = pdu::to_hex(octets);
        record.coding = 1;
        return;
    }
    bool latin1 = default_alphabet;
    for (char32_t c : text) latin1 = latin1 && c < 0x100;
    if (latin1) {
        record.text.clear();
        for (char32_t c : text) record.text += static_cast<char>(c);
        record.coding = 0;
        return;
    }
    record.text = utf16_hex(text);
    record.coding = 2;
}

PduMessage read_pdu_message(const std::string& hex, int modem_index, int64_t now) {
    PduMessage out;
    out.record.modem_index = modem_index;
    pdu::Deliver deliver;
    if (!pdu::decode_deliver(hex, deliver, out.error)) {
        out.kind = PduMessage::Kind::Unreadable;
        out.record.sender = kUnreadableSender;
        out.record.text = hex;
        out.record.coding = 1;
        return out;
    }
    std::string date, time;
    split_timestamp(deliver.timestamp, date, time);
    const pdu::UserData& ud = deliver.user_data;
    if (concat_join::is_part(ud.concat)) {
        out.kind = PduMessage::Kind::Part;
        concat_join::Part& part = out.part;
        part.key = {deliver.originator.number, ud.concat.reference, ud.concat.total};
        part.number = ud.concat.part;
        part.received = now;
        part.date = date;
        part.time = time;
        part.alphabet = ud.alphabet;
        part.data = ud.data;
        return out;
    }
    out.record.sender = record_field(deliver.originator.number);
    out.record.date = date;
    out.record.time = time;
    set_record_text(out.record, pdu::text_of(ud), ud.alphabet == pdu::Alphabet::Gsm7,
                    ud.alphabet == pdu::Alphabet::Data8);
    return out;
}

received_record::Record record_of_joined(const concat_join::Joined& joined, int modem_index) {
    received_record::Record record;
    record.modem_index = modem_index;
    record.sender = record_field(joined.key.sender);
    record.date = joined.date;
    record.time = joined.time;
    // 8-bit data stays data: the marker of a missing part goes in as its ASCII bytes
    set_record_text(record, joined.text, joined.all_gsm7, joined.all_data8);
    return record;
}

bool validity_of_csmp(const std::string& command, int& validity_format, std::string& validity) {
    const std::string prefix = "AT+CSMP=";
    if (command.compare(0, prefix.size(), prefix) != 0) return false;
    int fo = 0, vp = 0;
    char tail = 0;
    if (std::sscanf(command.c_str() + prefix.size(), "%d,%d%c", &fo, &vp, &tail) < 2) return false;
    if (fo < 0 || fo > 255 || vp < 0 || vp > 255) return false;
    validity_format = (fo >> 3) & 0x03;
    validity = validity_format == 2 ? std::string(1, static_cast<char>(vp)) : std::string();
    return true;
}

bool text_of_job(const std::string& text, int enctype, std::u32string& code_points, std::string& octets,
                 std::string& error) {
    code_points.clear();
    octets.clear();
    if (enctype == 1) {
        octets = text;
        return true;
    }
    if (enctype >= 2) {
        std::string utf16;
        if (!pdu::from_hex(text, utf16) || utf16.size() % 2 != 0) {
            error = "UCS2 text is not groups of four hexadecimal digits";
            return false;
        }
        code_points = pdu::ucs2_to_unicode(utf16);
        return true;
    }
    for (unsigned char c : text) code_points += c;
    return true;
}

namespace {

// "part 2 of 3, UCS2: Grüße"; one part alone: "GSM 7-bit: hello"
std::string readable_part(const pdu::UserData& part, size_t index, size_t total) {
    std::string out;
    if (total > 1) out = "part " + std::to_string(index + 1) + " of " + std::to_string(total) + ", ";
    switch (part.alphabet) {
    case pdu::Alphabet::Gsm7:
        return out + "GSM 7-bit: " + common::latin1_or_escaped(pdu::text_of(part));
    case pdu::Alphabet::Ucs2:
        return out + "UCS2: " + common::latin1_or_escaped(pdu::text_of(part));
    default:
        return out + "8-bit: " + std::to_string(part.data.size()) + " octets";
    }
}

}  // namespace

bool submit_parts(const std::string& number, const std::string& text, int enctype, int validity_format,
                  const std::string& validity, int reference, int max_parts, std::vector<SubmitPart>& parts,
                  std::string& error, bool status_report) {
    parts.clear();
    std::u32string code_points;
    std::string octets;
    if (!text_of_job(text, enctype, code_points, octets, error)) return false;
    pdu::Split split;
    bool fits = enctype == 1 ? pdu::split_octets(octets, reference, max_parts, split, error)
                             : pdu::split_text(code_points, reference, max_parts, split, error);
    if (!fits) return false;
    pdu::Submit base;
    base.destination.number = number;
    base.destination.type = !number.empty() && number[0] == '+' ? 0x91 : 0x81;
    base.validity_format = validity_format;
    base.validity = validity;
    base.status_report = status_report;
    const std::vector<std::string> pdus = pdu::encode_submits(base, split);
    for (size_t i = 0; i < pdus.size(); ++i) {
        SubmitPart part;
        part.hex = pdus[i];
        part.length = static_cast<int>(part.hex.size() / 2 - 1);  // the modem's own centre: one octet "00"
        part.readable = readable_part(split.parts[i], i, pdus.size());
        parts.push_back(part);
    }
    return true;
}

std::string readable_job_text(const std::string& text, int enctype) {
    if (enctype < 2) return text;
    std::u32string code_points;
    std::string octets, error;
    if (!text_of_job(text, enctype, code_points, octets, error)) return text;
    return common::latin1_or_escaped(code_points);
}

}  // namespace gsmlinkd
