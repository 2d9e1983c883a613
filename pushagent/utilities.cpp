// Notification bodies: message records in, the texts posted to the remote
// server out (an HTTP form with an XML document, or plain lines for TCP).
#include "field_escapes.h"
#include "parsing.h"
#include "push_record.h"
#include "pushagent.h"
#include "text_helpers.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace pushagent {

namespace {

const char kXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// A field copied into a fixed-size slot of the record (capacity counts the NUL).
using common::cut;

// The escaped text, cut before the first replacement that would not fit
// whole, so a long message never ends in half an entity.
std::string escape_within(const std::string& source, size_t capacity) {
    std::string escaped;
    for (char c : source) {
        std::string piece;
        char one[2] = {c, '\0'};
        xml_escape(one, &piece);
        if (escaped.size() + piece.size() > capacity - 1) break;
        escaped += piece;
    }
    return escaped;
}

std::string tag(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">\r\n";
}

// The same for a value that is not escaped yet: a sender name from the
// network may hold "&" and "<", and the modem field is whatever the record said.
std::string escaped_tag(const char* name, const std::string& value) { return tag(name, xml_escape_content(value)); }

// A value of a plain TCP body on its own line, a line break inside it
// encoded, so that one message is always one entry.
std::string field_line(const std::string& value) { return encode_line_breaks(value) + "\r\n"; }

// The lines of one message in a plain TCP body.
std::string tcp_message_lines(const MessageRecord& record, const ModemSettings& modem) {
    std::string lines = field_line(record.modem) + field_line(record.sender) + field_line(record.date) +
                        field_line(record.time);
    if (modem.send_enc == 1) lines += encoding_flag_text(record.encoding) + "\r\n";
    return lines + field_line(record.message);
}

std::string tcp_credential_lines(const ModemSettings& modem) {
    return field_line(modem.username) + field_line(modem.password);
}

// Fields 1 to `fields` of a record text, each closed by "^|^", into the
// record; a field the text lacks keeps what the record held.
void take_fields(State& state, const char* text, size_t length, size_t fields, bool cut_at_crlf) {
    MessageRecord& record = state.record;
    push_record::Record taken;
    const size_t present = std::min(push_record::decode(text, length, taken), fields);
    for (size_t position = 1; position <= present; ++position) {
        switch (position) {
        case 1:
            record.modem = cut(taken.modem.c_str(), kModemCapacity);
            record.length = static_cast<uint16_t>(record.length + 2);
            break;
        case 2:
            record.sender = cut(taken.sender.c_str(), kSenderCapacity);
            record.length = static_cast<uint16_t>(record.length + record.sender.size());
            break;
        case 3:
            record.date = cut(taken.date.c_str(), kDateCapacity);
            record.length = static_cast<uint16_t>(record.length + record.date.size());
            break;
        case 4:
            record.time = cut(taken.time.c_str(), kDateCapacity);
            record.length = static_cast<uint16_t>(record.length + record.time.size());
            break;
        case 5: {
            std::string work = cut(taken.text.c_str(), kMessageWorkCapacity);
            if (cut_at_crlf) {
                size_t crlf = work.find("\r\n");
                if (crlf != std::string::npos) work.erase(crlf);
            }
            record.message = state.protocol == 1 ? escape_within(work, kMessageCapacity) : work;
            record.length = static_cast<uint16_t>(record.length + record.message.size());
            break;
        }
        case 6:
            record.encoding = cut(taken.encoding->c_str(), kEncodingCapacity);
            record.length = static_cast<uint16_t>(record.length + record.encoding.size());
            break;
        }
    }
}

void start_record(MessageRecord& record) {
    record.length = 0;
    record.message.clear();
}

}  // namespace

int fill_structure_from_buffer(State& state, const char* text) {
    start_record(state.record);
    if (text == nullptr) return 1;
    take_fields(state, text, std::strlen(text), 5, true);
    return 1;
}

int fill_structure(State& state, FILE* file) {
    start_record(state.record);
    uint32_t length = 0;
    if (file == nullptr || std::fread(&length, sizeof length, 1, file) != 1) return 0;
    if (length == 0 || length == 0xFFFFFFFFu) return 0;
    // a length word that promises more than the file holds is no record
    long here = std::ftell(file);
    if (here < 0 || std::fseek(file, 0, SEEK_END) != 0) return 0;
    long end = std::ftell(file);
    if (std::fseek(file, here, SEEK_SET) != 0 || end - here < static_cast<long>(length)) return 0;
    std::vector<char> text(static_cast<size_t>(length) + 1, '\0');
    if (std::fread(text.data(), 1, length, file) != length) return 0;
    take_fields(state, text.data(), length, 6, false);
    return 1;
}

std::string encoding_flag_text(const std::string& code) {
    switch (std::atoi(code.c_str())) {
    case 0: return "ASCII";
    case 1: return "Extended ASCII";
    case 2: return "Unicode";
    default: return "";
    }
}

std::string form_prefix(const ModemSettings& modem) {
    if (modem.authentication != 0) {
        // form values: an '&' or '=' in a password cannot add a field
        return "username=" + form_value_encoded(modem.username) + "&password=" + form_value_encoded(modem.password) +
               "&XMLDATA=";
    }
    return "XMLDATA=";
}

int fill_header_message_details(State& state, std::string& postdata, int modem_index) {
    const MessageRecord& record = state.record;
    const ModemSettings& modem = state.modems[1];
    (void)modem_index;  // one settings entry: modem 1
    postdata.clear();
    postdata.reserve(record.length + 400u);
    if (state.protocol == 1) {
        std::string prefix = form_prefix(modem);
        postdata += prefix + kXmlDeclaration + "\r\n";
        postdata += "<Response>\r\n<MessageNotification>\r\n";
        postdata += escaped_tag("ModemNumber", record.modem);
        postdata += escaped_tag("SenderNumber", record.sender);
        postdata += tag("Message", record.message);  // escaped when the record was read
        postdata += escaped_tag("Date", record.date);
        postdata += escaped_tag("Time", record.time);
        if (modem.send_enc == 1) postdata += escaped_tag("EncodingFlag", encoding_flag_text(record.encoding));
        postdata += "</MessageNotification>\r\n</Response>\r\n";
        state.literal_prefix_length = prefix.size();
    } else if (state.protocol == 0) {
        if (modem.authentication == 1) postdata += tcp_credential_lines(modem);
        postdata += tcp_message_lines(record, modem);
    }
    return 1;
}

int fill_header_message_details_from_file(State& state, std::string& postdata, int& first_record,
                                          int modem_index) {
    const MessageRecord& record = state.record;
    const ModemSettings& modem = state.modems[1];
    (void)modem_index;
    if (first_record == 0) state.batch_summary.clear();
    state.batch_summary += "FROM:" + record.sender + "\r\nDATE:" + record.date + "\r\nTIME:" + record.time +
                           "\r\nSMS:" + record.message + "\r\n";
    if (state.batch_summary.size() > kBatchSummaryCapacity - 1) state.batch_summary.resize(kBatchSummaryCapacity - 1);
    postdata.reserve(postdata.size() + record.length + 400u);
    if (state.protocol == 1) {
        if (first_record == 0) {
            first_record = 1;
            std::string prefix = form_prefix(modem);
            postdata += prefix + kXmlDeclaration + "\r\n<Response>\r\n";
            state.literal_prefix_length = prefix.size();
        }
        postdata += "<MessageNotification>\r\n";
        postdata += escaped_tag("ModemNumber", record.modem);
        postdata += escaped_tag("SenderNumber", record.sender);
        postdata += escaped_tag("Date", record.date);
        postdata += escaped_tag("Time", record.time);
        if (modem.send_enc == 1) postdata += escaped_tag("EncodingFlag", encoding_flag_text(record.encoding));
        postdata += tag("Message", record.message);  // escaped when the record was read
        postdata += "</MessageNotification>\r\n";
    } else if (state.protocol == 0) {
        if (first_record == 0) {
            first_record = 1;
            if (modem.authentication == 1) postdata += tcp_credential_lines(modem);
            else postdata += "\r\n";
        }
        postdata += tcp_message_lines(record, modem);
    }
    return 1;
}

int xml_escape(const char* source, std::string* destination) {
    if (source == nullptr || destination == nullptr) return 0;
    destination->clear();
    for (const char* p = source; *p != '\0'; ++p) {
        switch (*p) {
        case '%': *destination += "&#37;"; break;
        case '&': *destination += "&amp;"; break;
        case '<': *destination += "&lt;"; break;
        case '>': *destination += "&gt;"; break;
        default: *destination += *p; break;
        }
    }
    return 1;
}

// The 25 reserved characters and white space go out as %XX.
static const std::array<bool, 256>& percent_table() {
    static const std::array<bool, 256> table = [] {
        std::array<bool, 256> t{};
        for (unsigned char c : std::string("\"$&+,/:;=?@ <>#%{}|[]\\^~`\t\n\v\f\r")) t[c] = true;
        return t;
    }();
    return table;
}

std::string url_encode(const std::string& body, size_t literal_prefix_length) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t keep = literal_prefix_length < body.size() ? literal_prefix_length : body.size();
    // room for the worst case is taken once and filled through a pointer
    std::string encoded(keep + (body.size() - keep) * 3, '\0');
    std::copy(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(keep), encoded.begin());
    char* out = &encoded[keep];
    const std::array<bool, 256>& needs_percent = percent_table();
    for (size_t i = keep; i < body.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(body[i]);
        if (needs_percent[c]) {
            *out++ = '%';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 15];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    encoded.resize(static_cast<size_t>(out - encoded.data()));
    return encoded;
}

size_t prepared_literal_prefix(const std::string& body) {
    static const char kMarker[] = "XMLDATA=<?xml";
    size_t at = body.find(kMarker);
    return at == std::string::npos ? 0 : at + std::strlen("XMLDATA=");
}

}  // namespace pushagent
