#include "at_frames.h"

#include "received_sms.h"
#include "text_helpers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace gsmlinkd {

namespace {

// What the +WIND modems say on their own, each row with the line it matches.
const UnsolicitedRow wind_unsolicited_rows[] = {
    {"+WIND: 0", BodyRule::LineOnly, UnsolicitedKind::SimNoSim},             // \r\n+WIND: 0\r\n
    {"+WIND: 1", BodyRule::LineOnly, UnsolicitedKind::SimInactive},          // \r\n+WIND: 1\r\n (also +WIND: 10)
    {"+WIND: 4", BodyRule::LineOnly, UnsolicitedKind::SimReady},             // \r\n+WIND: 4\r\n
    // \r\n+WIND: 7\r\n: nothing to do, but any +WIND line decides a wait for the prompt or the send result
    {"+WIND:", BodyRule::LineOnly, UnsolicitedKind::Ignored, StandardEvent::None, true},
    {"+CMT:", BodyRule::ByLength, UnsolicitedKind::DirectMessage},           // \r\n+CMT: "+4917...",,"26/12/20,10:00:00+04",145,4,0,0,"+4917...",145,5\r\nhello\r\n
    {"+CMTI:", BodyRule::LineOnly, UnsolicitedKind::StoredIndication},       // \r\n+CMTI: "SM",3\r\n
    // \r\n+CDS: 6,12,"+4917099990",145,"27/01/04,22:00:00+04","27/01/04,22:00:05+04",0\r\n
    {"+CDS:", BodyRule::LineOnly, UnsolicitedKind::StatusReport},
    {"+CDSI:", BodyRule::LineOnly, UnsolicitedKind::StoredReport},           // \r\n+CDSI: "SR",4\r\n
    {"+CBMI:", BodyRule::LineOnly, UnsolicitedKind::Ignored},                // \r\n+CBMI: "BM",2\r\n
};

const UnsolicitedTable kWindTable = {"wind", wind_unsolicited_rows,
                                     sizeof wind_unsolicited_rows / sizeof wind_unsolicited_rows[0]};

// What standard modules say on their own. Their SIM and ready lines count
// only as whole lines ("RDY", not "RDY2"); a "+CPIN: READY" is taken out of
// the answer to AT+CPIN? too, whose reader looks at the bytes of the whole
// answer (and the family does not act on it while it asks itself).
const UnsolicitedRow standard_unsolicited_rows[] = {
    {"+CMT:", BodyRule::ByLength, UnsolicitedKind::DirectMessage},      // \r\n+CMT: "+4917...",,"26/12/20,10:00:00+04",145,4,0,0,"+4917...",145,5\r\nhello\r\n
    {"+CMTI:", BodyRule::LineOnly, UnsolicitedKind::StoredIndication},  // \r\n+CMTI: "ME",0\r\n
    {"+CPIN: READY", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::SimReady},
    {"+CPIN: NOT INSERTED", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::SimAbsent},  // SIM taken out
    {"+CPIN: SIM PIN", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::SimPin},
    {"+CPIN: SIM PUK", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::SimPuk},
    {"+CPIN: NOT READY", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::SimNotReady},
    {"SMS Ready", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::ModuleReady},
    {"+QIND: SMS DONE", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::ModuleReady},
    {"PB DONE", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::ModuleReady},
    {"RDY", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::ModuleReady},  // after power-up
    {"+CFUN: 1", BodyRule::LineOnly, UnsolicitedKind::StandardState, StandardEvent::ModuleReady},
    // \r\n+CDS: 6,12,"+4917099990",145,"27/01/04,22:00:00+04","27/01/04,22:00:05+04",0\r\n
    {"+CDS:", BodyRule::LineOnly, UnsolicitedKind::StatusReport},
    {"+CDSI:", BodyRule::LineOnly, UnsolicitedKind::StoredReport},      // \r\n+CDSI: "SR",4\r\n
    {"+CBMI:", BodyRule::LineOnly, UnsolicitedKind::Ignored},           // \r\n+CBMI: "BM",2\r\n
};

const UnsolicitedTable kStandardTable = {"standard", standard_unsolicited_rows,
                                         sizeof standard_unsolicited_rows / sizeof standard_unsolicited_rows[0]};

// The header lines followed by message data, and which of their fields is
// the data coding scheme (-1: the header has none).
const struct {
    const char* prefix;
    int coding_field;
} message_headers[] = {
    {"+CMT:", 6},   // "+CMT: <oa>,<alpha>,<scts>,<tooa>,<fo>,<pid>,<dcs>,<sca>,<tosca>,<length>"
    {"+CMGR:", 7},  // "+CMGR: <stat>,<oa>,<alpha>,<scts>,<tooa>,<fo>,<pid>,<dcs>,<sca>,<tosca>,<length>"
    {"+CMGL:", -1}, // "+CMGL: <index>,<stat>,<oa>,<alpha>,<scts>,<tooa>,<length>"
};

// The extension characters of the GSM default alphabet as each character
// set writes them: one byte in code page 437 and ISO 8859-1 (0: the set has
// none, so the module writes a stand-in), counted two septets; in "GSM" the
// escape and the code. The euro sign is in neither 8-bit set.
struct ExtensionCharacter {
    const char* name;
    unsigned char pccp437;
    unsigned char latin1;
    unsigned char gsm_code;  // after the escape 0x1B
};
const ExtensionCharacter kExtensionCharacters[] = {
    {"form feed", 0x0C, 0x0C, 0x0A}, {"^", '^', '^', 0x14},  {"{", '{', '{', 0x28},  {"}", '}', '}', 0x29},
    {"\\", '\\', '\\', 0x2F},      {"[", '[', '[', 0x3C},  {"~", '~', '~', 0x3D},  {"]", ']', ']', 0x3E},
    {"|", '|', '|', 0x40},           {"euro", 0, 0, 0x65},
};
constexpr char kGsmEscape = 0x1B;

// The longest data a length field may announce: a concatenated part is at
// most 160 characters or 140 octets; anything far beyond is not a length.
constexpr size_t kLongestData = 2048;

bool starts_with(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// The fields of a header after its prefix, split at commas outside double quotes.
std::vector<std::string> header_fields(const std::string& header) {
    std::vector<std::string> fields(1);
    size_t colon = header.find(':');
    bool quoted = false;
    for (size_t i = colon == std::string::npos ? 0 : colon + 1; i < header.size(); ++i) {
        char c = header[i];
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

bool parse_number(std::string text, size_t* value) {
    size_t first = text.find_first_not_of(' ');
    size_t last = text.find_last_not_of(' ');
    if (first == std::string::npos) return false;
    text = text.substr(first, last - first + 1);
    if (text.empty() || text.size() > 5) return false;
    size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    *value = n;
    return true;
}

// 8-bit and UCS2 data (general data coding groups 00xx and the group 1111):
// the modem writes each octet as two hexadecimal digits.
bool coding_is_octets(size_t dcs) {
    if ((dcs & 0xC0) == 0) return (dcs & 0x0C) != 0;
    if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) != 0;
    return false;
}

// The old ending rule of message data: before the next result or indication,
// or keeping the first line break before a final result code or a prompt.
// The header starts the text. Also before the next entry of a listing.
size_t old_message_end(const std::string& text) {
    size_t end = cmt_length(text.data(), text.size());
    size_t next_entry = text.find("\r\n+CMGL:", 5);
    if (next_entry != std::string::npos && next_entry < end) end = next_entry;
    // the same endings from a modem that ends its lines with LF alone
    static const char* const lf_results[] = {"+CMT:", "+CMTI:", "+CMGR:", "+CMGL:", "+CMGS:", "+CSQ:", "+WIND:",
                                             "+CMS ERROR:", "+CME ERROR:"};
    static const char* const lf_finals[] = {"\nOK\n", "\nERROR\n", "\n> "};
    for (size_t i = 5; i < end && i < text.size(); ++i) {
        if (text[i] != '\n' || text[i - 1] == '\r') continue;
        for (const char* final : lf_finals) {
            if (text.compare(i + 1, std::strlen(final), final) == 0) return i + 1;
        }
        for (const char* result : lf_results) {
            if (text.compare(i + 1, std::strlen(result), result) == 0) return i;
        }
    }
    return end;
}

// Line end at position at, where data of its own ends: CR LF or LF (not the
// LF of a CR LF that began inside); 0 none, or its size; -1 undecided yet.
int line_end_at(const std::string& buffer, size_t at, size_t data_start) {
    if (at >= buffer.size()) return -1;
    if (buffer[at] == '\n') return at > data_start && buffer[at - 1] == '\r' ? 0 : 1;
    if (buffer[at] != '\r') return 0;
    if (at + 1 >= buffer.size()) return -1;
    return buffer[at + 1] == '\n' ? 2 : 0;
}

std::string without_final_line_end(std::string text) {
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
    else if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

const UnsolicitedTable& wind_unsolicited() { return kWindTable; }
const UnsolicitedTable& standard_unsolicited() { return kStandardTable; }

bool Frame::begins_with(const char* prefix) const { return starts_with(line, prefix); }

std::string Frame::message() const { return line + "\r\n" + body + "\r\n"; }

std::string Frame::as_text() const {
    if (kind == FrameKind::Prompt) return "\r\n> ";
    if (kind == FrameKind::Echo) return line + "\r";
    std::string text = "\r\n" + line + "\r\n";
    if (has_body) text += body + "\r\n";
    return text;
}

std::string answer_text(const std::vector<Frame>& frames) {
    std::string text;
    for (const Frame& frame : frames) {
        if (frame.kind != FrameKind::Unsolicited) text += frame.as_text();
    }
    return text;
}

bool message_length_field(const std::string& header, size_t* length, bool* octets) {
    // a status report in PDU mode: "+CDS: 25", its PDU on the next line
    if (starts_with(header, "+CDS:")) {
        std::vector<std::string> fields = header_fields(header);
        size_t n = 0;
        if (fields.size() != 1 || !parse_number(fields[0], &n) || n > kLongestData) return false;
        *length = n;
        *octets = false;
        return true;
    }
    int coding_field = -2;
    for (const auto& row : message_headers) {
        if (starts_with(header, row.prefix)) coding_field = row.coding_field;
    }
    if (coding_field == -2) return false;
    std::vector<std::string> fields = header_fields(header);
    size_t n = 0;
    if (fields.size() < 2 || !parse_number(fields.back(), &n) || n > kLongestData) return false;
    *length = n;
    size_t dcs = 0;
    *octets = coding_field >= 0 && static_cast<size_t>(coding_field) + 1 < fields.size() &&
              parse_number(fields[static_cast<size_t>(coding_field)], &dcs) && coding_is_octets(dcs);
    return true;
}

namespace {

// Where the data of a message ends when the module counted its length in
// one way: the byte offset from the data's start, or that the bytes so far
// do not decide it yet, or that the way cannot be the module's.
enum class Reach { At, Undecided, Impossible };

Reach data_offset(const std::string& buffer, size_t start, size_t count, DataCount way, TextCharset charset,
                  bool octets, size_t* offset) {
    size_t have = buffer.size() - start;
    switch (way) {
    case DataCount::Bytes:
        *offset = count;
        return Reach::At;
    case DataCount::HexDigits: {
        // data of the default alphabet is only hexadecimal digits in a modem set to "HEX"
        if (!octets) {
            for (size_t i = 0; i < std::min(have, 2 * count); ++i) {
                if (!std::isxdigit(static_cast<unsigned char>(buffer[start + i]))) return Reach::Impossible;
            }
        }
        *offset = 2 * count;
        return Reach::At;
    }
    case DataCount::Septets: {
        size_t septets = 0, i = 0;
        while (septets < count) {
            if (i >= have) return Reach::Undecided;
            septets += static_cast<size_t>(septets_of_byte(charset, static_cast<unsigned char>(buffer[start + i++])));
        }
        if (septets > count) return Reach::Impossible;  // the count ends inside a character
        *offset = i;
        return Reach::At;
    }
    case DataCount::Characters: {
        size_t characters = 0, i = 0;
        while (characters < count) {
            if (i >= have) return Reach::Undecided;
            if (buffer[start + i] == kGsmEscape) {
                if (i + 1 >= have) return Reach::Undecided;
                ++i;
            }
            ++i;
            ++characters;
        }
        *offset = i;
        return Reach::At;
    }
    }
    return Reach::Impossible;
}

bool is_final_line(const std::string& line) {
    return line == "OK" || line == "ERROR" || starts_with(line, "+CMS ERROR:") || starts_with(line, "+CME ERROR:");
}

// The start of the first final result line at or after from; npos when
// none has come whole yet.
size_t first_final_line(const std::string& buffer, size_t from) {
    for (size_t at = from; at < buffer.size(); ++at) {
        if (at == 0 || buffer[at - 1] != '\n') continue;
        size_t end = buffer.find('\n', at);
        if (end == std::string::npos) return std::string::npos;
        std::string line;
        for (size_t i = at; i < end; ++i) {
            if (buffer[i] != '\r' && buffer[i] != '\0') line += buffer[i];
        }
        if (is_final_line(line)) return at;
    }
    return std::string::npos;
}

// The text without up to `most` line ends at its end.
std::string without_line_ends(std::string text, int most) {
    for (int i = 0; i < most; ++i) {
        size_t before = text.size();
        text = without_final_line_end(text);
        if (text.size() == before) break;
    }
    return text;
}

}  // namespace

// The ways of each character set, the module's own first: the modules of
// code page 437 and ISO 8859-1 count septets, those of "GSM" characters.
DataCounts text_data_counts(TextCharset charset) {
    if (charset == TextCharset::Gsm) return {{DataCount::Characters, DataCount::Bytes, DataCount::HexDigits}, 3};
    return {{DataCount::Septets, DataCount::Bytes, DataCount::HexDigits}, 3};
}

int septets_of_byte(TextCharset charset, unsigned char byte) {
    if (charset == TextCharset::Gsm) return 1;
    for (const ExtensionCharacter& extension : kExtensionCharacters) {
        unsigned char written = charset == TextCharset::Latin1 ? extension.latin1 : extension.pccp437;
        if (written != 0 && written == byte) return 2;
    }
    return 1;
}

bool pdu_data_digits(const std::string& data_start, size_t tpdu_length, size_t* digits) {
    if (data_start.size() < 2) return false;
    int high = common::hex_digit_value(data_start[0]), low = common::hex_digit_value(data_start[1]);
    if (high < 0 || low < 0) return false;
    *digits = 2 * (1 + static_cast<size_t>(high * 16 + low) + tpdu_length);
    return true;
}

// +CMT: ,26\r\n0791...\r\n: the PDU, hexadecimal digits, which hold no line
// end: the data is the digits up to the line end after them (by its length
// when they are as many as the header says). A PDU whose length lies, or data
// that is no PDU, ends at its line end too; the decoder then refuses it, and
// it is never read as structure.
bool AtFramer::take_pdu(Frame& out, size_t start, size_t length, bool give_up, size_t* consumed) {
    size_t end_of_digits = start;
    while (end_of_digits < buffer_.size() && std::isxdigit(static_cast<unsigned char>(buffer_[end_of_digits])))
        ++end_of_digits;
    if (end_of_digits == buffer_.size() && !give_up) return false;  // more digits may come
    size_t digits = 0;
    bool counted = pdu_data_digits(buffer_.substr(start, 2), length, &digits) && end_of_digits - start == digits;
    // the data ends at the first line end: right after the digits for an honest PDU
    for (size_t at = end_of_digits; at < buffer_.size(); ++at) {
        int end = line_end_at(buffer_, at, start);
        if (end < 0) break;
        if (end > 0) {
            out.body = buffer_.substr(start, at - start);
            out.body_by_length = counted && at == end_of_digits;
            *consumed = at + static_cast<size_t>(end);
            return true;
        }
    }
    if (!give_up) return false;
    out.body = without_line_ends(start < buffer_.size() ? buffer_.substr(start) : std::string(), 2);
    *consumed = buffer_.size();
    return true;
}

// A message header line ends at line_end: its data follows. True with the
// frame's body filled and *consumed set when the data is whole.
bool AtFramer::take_message(Frame& out, size_t line_end, bool give_up, size_t* consumed) {
    size_t start = line_end < buffer_.size() ? line_end + 1 : buffer_.size();
    size_t length = 0;
    bool octets = false;
    if (pdu_mode_ && message_length_field(out.line, &length, &octets)) return take_pdu(out, start, length, give_up, consumed);
    if (message_length_field(out.line, &length, &octets)) {
        // the data by its length, counted in the module's way: the first way
        // that lands on a line end is the data; one that the bytes do not
        // decide yet is waited for, so a later way never cuts a text short
        DataCounts counts = octets ? DataCounts{{DataCount::HexDigits, DataCount::Bytes}, 2}
                                   : text_data_counts(charset_);
        size_t least = std::string::npos;  // the least of the offsets the ways reach
        for (size_t i = 0; i < counts.count; ++i) {
            size_t offset = 0;
            Reach reach = data_offset(buffer_, start, length, counts.ways[i], charset_, octets, &offset);
            if (reach == Reach::Impossible) continue;
            if (reach == Reach::Undecided) {
                if (!give_up) return false;
                continue;
            }
            least = std::min(least, offset);
            int end = line_end_at(buffer_, start + offset, start);
            if (end > 0) {
                out.body = buffer_.substr(start, offset);
                out.body_by_length = true;
                *consumed = start + offset + static_cast<size_t>(end);
                return true;
            }
            if (end < 0 && !give_up) return false;
        }
        // No way lands: the module counts otherwise, or lies. The data still
        // never yields a result, an indication or another message. A read or
        // a listing ends it at the last line end before the final result
        // that closes the answer (at or after the fewest bytes the count can
        // take: two septets a character); a direct message at the first line
        // end from where its count reaches.
        if (!starts_with(out.line, "+CMT:")) {
            size_t final_line = first_final_line(buffer_, start + (length + 1) / 2);
            if (final_line == std::string::npos) {
                if (!give_up) return false;
                final_line = buffer_.size();
            }
            out.body = without_line_ends(buffer_.substr(start, final_line - start), 2);
            *consumed = final_line;
            return true;
        }
        if (least == std::string::npos) least = length;
        // (a CR LF whose LF the count reaches is that line end too)
        for (size_t at = start + (least > 0 ? least - 1 : 0); at < buffer_.size(); ++at) {
            int end = line_end_at(buffer_, at, start);
            if (end < 0) break;
            if (end > 0) {
                out.body = without_line_ends(buffer_.substr(start, at - start), 1);
                *consumed = at + static_cast<size_t>(end);
                return true;
            }
        }
        if (!give_up) return false;
        out.body = without_line_ends(start < buffer_.size() ? buffer_.substr(start) : std::string(), 2);
        *consumed = buffer_.size();
        return true;
    }
    // no length: the old ending rule; an ending that begins at the header's
    // own line end leaves it no data
    size_t end = std::max(old_message_end(buffer_), start);
    if (end >= buffer_.size()) {
        // nothing ends it yet: a message whose last line has come is whole,
        // without the line ends that close it
        bool line_ended = !buffer_.empty() && buffer_.back() == '\n';
        if (!line_ended && !give_up) return false;
        end = buffer_.size();
        std::string body = start < end ? buffer_.substr(start) : std::string();
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        // only the header has come: its data is still on its way
        if (body.empty() && !give_up) return false;
        out.body = body;
        *consumed = end;
        return true;
    }
    out.body = start < end ? without_final_line_end(buffer_.substr(start, end - start)) : std::string();
    *consumed = end;
    return true;
}

void AtFramer::feed(const char* bytes, size_t length, double now) {
    if (length == 0) return;
    if (buffer_.empty()) partial_since_ = now;
    last_feed_ = now;
    while (length > 0) {
        if (buffer_.size() >= kMostHeldBytes) {
            // take out what is whole; a frame that does not end by the bound
            // loses the bytes past it
            Frame frame;
            if (frame_one(frame, false)) {
                ready_.push_back(frame);
                continue;
            }
            dropped_in_burst_ += length;
            return;
        }
        size_t piece = std::min(length, kMostHeldBytes - buffer_.size());
        buffer_.append(bytes, piece);
        bytes += piece;
        length -= piece;
    }
}

bool AtFramer::take_drop_report(size_t* dropped) {
    if (dropped_in_burst_ == 0 || drop_reported_) return false;
    drop_reported_ = true;
    *dropped = dropped_in_burst_;
    return true;
}

void AtFramer::clear() {
    std::string().swap(buffer_);
    ready_.clear();
    echo_.clear();
    after_prompt_ = false;
    partial_since_ = -1;
    dropped_in_burst_ = 0;
    drop_reported_ = false;
}

void AtFramer::classify_line(Frame& out) const {
    const std::string& line = out.line;
    if (line == "OK") {
        out.kind = FrameKind::Final;
        out.final = FinalCode::Ok;
    } else if (line == "ERROR") {
        out.kind = FrameKind::Final;
        out.final = FinalCode::Error;
    } else if (starts_with(line, "+CMS ERROR:")) {
        out.kind = FrameKind::Final;
        out.final = FinalCode::CmsError;
    } else if (starts_with(line, "+CME ERROR:")) {
        out.kind = FrameKind::Final;
        out.final = FinalCode::CmeError;
    } else if (!echo_.empty() && line == echo_) {
        out.kind = FrameKind::Echo;
    } else {
        for (size_t i = 0; i < table_->count; ++i) {
            const UnsolicitedRow& row = table_->rows[i];
            bool whole_line_only = row.event != StandardEvent::None;
            if (whole_line_only ? line == row.prefix : starts_with(line, row.prefix)) {
                out.kind = FrameKind::Unsolicited;
                out.row = &row;
                return;
            }
        }
        out.kind = FrameKind::Line;
    }
}

bool AtFramer::next(Frame& out, bool give_up) {
    if (!ready_.empty()) {
        out = ready_.front();
        ready_.pop_front();
        return true;
    }
    return frame_one(out, give_up);
}

bool AtFramer::frame_one(Frame& out, bool give_up) {
    // what stands between frames: line ends, NUL bytes, the space of a prompt
    size_t skip = 0;
    if (after_prompt_ && !buffer_.empty()) {
        if (buffer_[0] == ' ') skip = 1;
        after_prompt_ = false;
    }
    while (skip < buffer_.size() && (buffer_[skip] == '\r' || buffer_[skip] == '\n' || buffer_[skip] == '\0')) ++skip;
    buffer_.erase(0, skip);
    if (buffer_.empty()) {
        partial_since_ = -1;
        return false;
    }

    out = Frame();
    size_t consumed;
    if (buffer_[0] == '>') {
        // "> " after a command line that waits for a message text
        out.kind = FrameKind::Prompt;
        out.line = ">";
        consumed = 1;
        if (buffer_.size() > 1 && buffer_[1] == ' ') consumed = 2;
        else if (buffer_.size() == 1) after_prompt_ = true;
    } else {
        size_t line_end = buffer_.find('\n');
        if (line_end == std::string::npos) {
            if (!give_up) return false;
            line_end = buffer_.size();
        }
        for (size_t i = 0; i < line_end; ++i) {
            if (buffer_[i] != '\r' && buffer_[i] != '\0') out.line += buffer_[i];
        }
        while (!out.line.empty() && out.line.back() == ' ') out.line.pop_back();
        classify_line(out);
        consumed = line_end < buffer_.size() ? line_end + 1 : line_end;
        bool message = false;
        for (const auto& row : message_headers) message = message || starts_with(out.line, row.prefix);
        // in PDU mode a status report has its PDU after it; in text mode it is the line alone
        if (pdu_mode_ && starts_with(out.line, "+CDS:")) {
            size_t length = 0;
            bool octets = false;
            message = message_length_field(out.line, &length, &octets);
        }
        if (message && out.kind != FrameKind::Echo) {
            out.has_body = true;
            if (!take_message(out, line_end, give_up, &consumed)) {
                out = Frame();
                return false;
            }
        }
        if (out.kind == FrameKind::Echo) echo_.clear();
    }
    buffer_.erase(0, consumed);
    // a frame came out: a burst of dropped bytes is over, and a buffer that
    // a long frame grew gives its room back
    dropped_in_burst_ = 0;
    drop_reported_ = false;
    if (buffer_.capacity() > 1024 && buffer_.size() < buffer_.capacity() / 4) std::string(buffer_).swap(buffer_);
    partial_since_ = buffer_.empty() ? -1 : last_feed_;
    return true;
}

// ---------------------------------------------------------------- answer end rules

namespace {

bool has_final(const std::vector<Frame>& answer, bool ok_only) {
    for (const Frame& frame : answer) {
        if (frame.is_final() && (!ok_only || frame.final == FinalCode::Ok)) return true;
    }
    return false;
}

bool has_error(const std::vector<Frame>& answer) {
    for (const Frame& frame : answer) {
        if (frame.is_error()) return true;
    }
    return false;
}

bool changes_sim_state(const Frame& frame) {
    return frame.row != nullptr && (frame.row->kind == UnsolicitedKind::SimNoSim ||
                                    frame.row->kind == UnsolicitedKind::SimInactive ||
                                    frame.row->kind == UnsolicitedKind::SimReady);
}

// A SIM indication, or any status line of the family that decides a wait for the prompt
bool has_sim_indication(const std::vector<Frame>& unsolicited) {
    for (const Frame& frame : unsolicited) {
        if (changes_sim_state(frame) || (frame.row != nullptr && frame.row->decides_send)) return true;
    }
    return false;
}

bool has_sim_state_change(const std::vector<Frame>& unsolicited) {
    for (const Frame& frame : unsolicited) {
        if (changes_sim_state(frame)) return true;
    }
    return false;
}

}  // namespace

EndState answer_end_state(AnswerEnd end, const char* pattern, const std::vector<Frame>& answer,
                          const std::vector<Frame>& unsolicited) {
    switch (end) {
    case AnswerEnd::None:
        return EndState::Open;
    case AnswerEnd::OkAnywhere:
        // ATE0 -> \r\nOK\r\n; the one-shot commands take "OK" in any line of the answer
        for (const Frame& frame : answer) {
            // (never in the data of a message: that is the sender's text)
            if (frame.line.find("OK") != std::string::npos) return EndState::Done;
        }
        return EndState::Open;
    case AnswerEnd::FinalOk:
        // AT+CMEE=1 -> \r\nOK\r\n, or \r\n+CME ERROR: 3\r\n
        if (has_final(answer, true)) return EndState::Done;
        return has_error(answer) ? EndState::Failed : EndState::Open;
    case AnswerEnd::PatternThenOk: {
        // AT+CMGR=3 -> \r\n+CMGR: "REC UNREAD","+4917...",,"26/12/20,10:00:00+04",145,4,0,0,"+49...",145,2\r\nhi\r\n\r\nOK\r\n
        bool seen = false;
        for (const Frame& frame : answer) {
            if (!seen && pattern != nullptr && frame.line.find(pattern) != std::string::npos) seen = true;
            else if (seen && frame.is_final() && frame.final == FinalCode::Ok) return EndState::Done;
        }
        return has_error(answer) ? EndState::Failed : EndState::Open;
    }
    case AnswerEnd::Prompt:
        // AT+CMGS=+4917... -> \r\n> ; or \r\n+CMS ERROR: 304\r\n
        for (const Frame& frame : answer) {
            if (frame.kind == FrameKind::Prompt) return EndState::Done;
        }
        return has_error(answer) || has_sim_indication(unsolicited) ? EndState::Done : EndState::Open;
    case AnswerEnd::SendResult:
        // hello^Z -> \r\n+CMGS: 7\r\n\r\nOK\r\n; or \r\n+CMS ERROR: 512\r\n
        for (const Frame& frame : answer) {
            if (frame.is_final() || frame.begins_with("+CMGS:")) return EndState::Done;
        }
        return has_sim_indication(unsolicited) ? EndState::Done : EndState::Open;
    case AnswerEnd::FinalOrSimLine:
        // hello^Z -> \r\n+CMGS: 7\r\n\r\nOK\r\n: the reference alone does not end it
        return has_final(answer, false) || has_sim_state_change(unsolicited) ? EndState::Done : EndState::Open;
    case AnswerEnd::ListingEnd:
        // AT+CMGL="REC UNREAD" -> \r\n+CMGL: 3,"REC UNREAD",...,5\r\nhello\r\n ... \r\nOK\r\n
        return has_final(answer, false) ? EndState::Done : EndState::Open;
    case AnswerEnd::SignalReply: {
        // AT+CSQ -> \r\n+CSQ: 17,99\r\n\r\nOK\r\n
        const char* name = pattern != nullptr ? std::strchr(pattern, '+') : nullptr;
        for (const Frame& frame : answer) {
            if (frame.is_final()) return EndState::Done;
            if (name != nullptr && frame.begins_with(name) && frame.line.size() > std::strlen(name) &&
                frame.line[std::strlen(name)] == ':') {
                return EndState::Done;
            }
        }
        return EndState::Open;
    }
    }
    return EndState::Open;
}

}  // namespace gsmlinkd
