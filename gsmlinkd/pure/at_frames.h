// The framing of modem output, pure: bytes from the line go in, whole frames
// come out (final results, information lines, the text prompt, unsolicited
// results, echo). Nothing here reads the line or touches daemon state.
//
// Modem output is bytes, not C strings: lines may end with CR LF or LF
// alone, NUL bytes come when a modem restarts, echo may be on, and a read
// may end anywhere, also inside a message. Bytes stay in the framer until
// they make a whole frame, across any number of reads. The data of a
// message (+CMT, +CMGR, +CMGL) is taken by the length its header gives, so
// a text can never become a result, an indication or another message.
#pragma once

#include "charset.h"
#include "modem_family.h"

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace gsmlinkd {

enum class FrameKind {
    Line,         // an information line of the current answer ("+CSQ: 17,99", "+CMGR: ..." with its data)
    Final,        // a final result code
    Prompt,       // "> ": the modem waits for a message text
    Unsolicited,  // a row of the modem family's table of unsolicited results
    Echo,         // the command just written, said back by a modem with echo on
};

enum class FinalCode { Ok, Error, CmsError, CmeError };

// What an unsolicited result asks the daemon to do.
enum class UnsolicitedKind {
    SimNoSim,          // the SIM is gone: disabled, "Disabled - No SIM"
    SimInactive,       // the SIM is not usable: disabled, "Disabled - SIM Inactive"
    SimReady,          // the modem and its SIM are ready: enabled, and its settings are sent again
    DirectMessage,     // a message delivered to the line, with its data
    StoredIndication,  // a message stored at an index, to be read
    StatusReport,      // a status report on a sent part, in the line itself (text mode)
    StoredReport,      // a status report stored at an index (+CDSI), to be read
    StandardState,     // a SIM or ready line of a standard module ("+CPIN: READY", "SMS Ready"):
                       // what it means is the standard family's (standard_event_of_line)
    Ignored,           // taken out of answers; nothing to do
};

// How the end of an unsolicited result is found.
enum class BodyRule {
    LineOnly,  // it ends with its line
    ByLength,  // its header line, then the data by the header's length field
};

// One row of a table of unsolicited results. A line matches the first row
// whose prefix it begins with.
struct UnsolicitedRow {
    const char* prefix;
    BodyRule body;
    UnsolicitedKind kind;
    // StandardState: what the line says, and only when it is the whole line
    // ("RDY", not "RDY2"); a line that begins so but is more is no result
    StandardEvent event = StandardEvent::None;
    // a status line of the modem that decides a wait for the prompt or a send
    // result, like a SIM indication does
    bool decides_send = false;
};

// What one family of modems says on its own: its table of unsolicited
// results. Each family has one (its init list is in modem_family.h).
struct UnsolicitedTable {
    const char* family;
    const UnsolicitedRow* rows;
    size_t count;
};

// The modems that report their state with +WIND indications (the family
// the daemon has always driven), and the standard 3GPP modules, whose SIM
// and ready lines the standard family reads (modem_family.h).
const UnsolicitedTable& wind_unsolicited();
const UnsolicitedTable& standard_unsolicited();

struct Frame {
    FrameKind kind = FrameKind::Line;
    FinalCode final = FinalCode::Ok;          // for Final
    const UnsolicitedRow* row = nullptr;      // for Unsolicited
    std::string line;                         // the line without its line end, CR and NUL bytes
    bool has_body = false;                    // a message header line, followed by its data
    bool body_by_length = false;              // the data was bounded by the header's length field
    std::string body;                         // the data, without the line end that closes it

    bool is_final() const { return kind == FrameKind::Final; }
    bool is_error() const { return kind == FrameKind::Final && final != FinalCode::Ok; }
    bool begins_with(const char* prefix) const;
    // The message as the parsers of received messages take it: the header
    // line, "\r\n", the data, "\r\n".
    std::string message() const;
    // The frame as a modem writes it, CR LF line ends: for the classifiers
    // of whole answers and for logs.
    std::string as_text() const;
};

// The frames of an answer joined as a modem writes them (CR LF line ends),
// unsolicited results left out.
std::string answer_text(const std::vector<Frame>& frames);

// How many bytes the framer holds at most: the longest data a length field
// may announce, written as hexadecimal digits, with its header and the lines
// around it. Bytes past it, of a frame that does not end, are dropped.
constexpr size_t kMostHeldBytes = 5120;

class AtFramer {
public:
    explicit AtFramer(const UnsolicitedTable& table = wind_unsolicited()) : table_(&table) {}

    void set_table(const UnsolicitedTable& table) { table_ = &table; }
    // The character set the modem writes texts of the default alphabet in:
    // it says how the length of such a text counts (text_data_counts).
    void set_text_charset(TextCharset charset) { charset_ = charset; }
    // PDU mode (AT+CMGF=0): the data of a message is the hexadecimal digits
    // of its PDU, the header's length counting the octets after the
    // service-centre address (pdu_data_digits).
    void set_pdu_mode(bool pdu_mode) { pdu_mode_ = pdu_mode; }

    // Bytes read from the line, at the logical time now. Whole frames are
    // taken out as the bytes come, so at most kMostHeldBytes wait for the
    // rest of their frame; bytes past that are dropped (dropped_bytes).
    void feed(const char* bytes, size_t length, double now);
    // The command just written: a line equal to it is its echo.
    void expect_echo(const std::string& command) { echo_ = command; }
    // The next whole frame; false when what is left does not make one yet.
    // With give_up, what is left is taken as it is: a line without its line
    // end, a message by the old ending rule (its deadline has passed).
    bool next(Frame& out, bool give_up = false);
    // Bytes that wait for the rest of their frame, and since when.
    bool holds_partial() const { return !buffer_.empty(); }
    double partial_since() const { return partial_since_; }
    size_t pending_bytes() const { return buffer_.size(); }
    // The room the held bytes take, given back after a long frame.
    size_t held_room() const { return buffer_.capacity(); }
    // A burst of dropped bytes: true once, when one has begun since the last
    // call, with the bytes dropped so far in it. A burst ends when a frame
    // is taken out again.
    bool take_drop_report(size_t* dropped);
    // A new line starts afresh.
    void clear();

private:
    bool frame_one(Frame& out, bool give_up);
    bool take_message(Frame& out, size_t line_end, bool give_up, size_t* consumed);
    void classify_line(Frame& out) const;

    bool take_pdu(Frame& out, size_t start, size_t length, bool give_up, size_t* consumed);

    const UnsolicitedTable* table_;
    TextCharset charset_ = TextCharset::CodePage437;
    bool pdu_mode_ = false;
    std::string buffer_;
    std::deque<Frame> ready_;        // whole frames taken out while bytes came
    size_t dropped_in_burst_ = 0;
    bool drop_reported_ = false;
    std::string echo_;
    bool after_prompt_ = false;  // the space of "> " may still come
    double partial_since_ = -1;
    double last_feed_ = 0;
};

// Where one answer stands, by its end rule.
enum class AnswerEnd {
    None,           // nothing to wait for: the reads of the rule are all
    OkAnywhere,     // done when "OK" is in the answer, anywhere
    FinalOk,        // done on OK; failed on an error result
    PatternThenOk,  // done on a line holding the pattern, then OK; failed on an error result
    Prompt,         // done on the prompt; an error result or a SIM indication decides too
    SendResult,     // done on a final result or "+CMGS:"; a SIM indication decides too
    FinalOrSimLine, // done on a final result; a SIM indication decides too (the answer pace's send result)
    ListingEnd,     // done on any final result
    SignalReply,    // done on the reply line of the pattern ("+CSQ") or a final result
};
enum class EndState { Open, Done, Failed };

// The state of an answer by its rule: the answer's frames, and the
// unsolicited results that came with it.
EndState answer_end_state(AnswerEnd end, const char* pattern, const std::vector<Frame>& answer,
                          const std::vector<Frame>& unsolicited);

// The ways a module counts the length of a text of the default alphabet,
// in the order they are tried in its character set: code page 437 and
// ISO 8859-1 write an extension character ([ ] { } ^ ~ \ |, form feed) as
// one byte and count it as two septets; "GSM" writes it as the escape and
// its code, two bytes, and counts one character or two septets.
enum class DataCount {
    Septets,     // extension characters two, every other byte one
    Characters,  // an escape pair of "GSM" one, every other byte one
    Bytes,       // one each
    HexDigits,   // two hexadecimal digits per count (a modem in AT+CSCS="HEX")
};
struct DataCounts {
    DataCount ways[3];
    size_t count;
};
DataCounts text_data_counts(TextCharset charset);
// The septets a byte of a text written in the character set stands for:
// 2 for an extension character, 1 otherwise (for "GSM" the escape and the
// code after it count one each).
int septets_of_byte(TextCharset charset, unsigned char byte);

// The length field of a message header (the last field of "+CMT:",
// "+CMGR:" and "+CMGL:" headers in text mode with AT+CSDH=1) and whether its
// data coding scheme says octets (8-bit or UCS2 data, written as two
// hexadecimal digits each). False when the header has no length.
bool message_length_field(const std::string& header, size_t* length, bool* octets);

// How many hexadecimal digits the PDU of a PDU-mode message takes when its
// header says `tpdu_length` octets: the first two digits give the length of
// the service-centre address. False while fewer than two digits have come,
// or when they are no hexadecimal digits.
bool pdu_data_digits(const std::string& data_start, size_t tpdu_length, size_t* digits);

}  // namespace gsmlinkd
