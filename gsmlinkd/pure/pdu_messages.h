// Messages in PDU mode (message_mode=pdu): what gsmlinkd makes of the
// SMS-DELIVER PDUs of +CMT, +CMGR and +CMGL, and the SMS-SUBMIT PDUs it
// writes after AT+CMGS=<length>. Pure: PDUs and texts in, records and PDUs
// out; the channel and the store do the rest.
//
//   +CMT: ,26                               the length counts the TPDU's octets,
//   0791947101670000040C91...               the data is the whole PDU (centre first)
#pragma once

#include "concat_join.h"
#include "pdu.h"
#include "received_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace gsmlinkd {

// message_mode in /var/config/mdmN_initstrings: "text" (the default, every
// byte as before) or "pdu".
enum class MessageMode { Text, Pdu };
// "text" or "pdu" in any letter case, blanks around it allowed; false otherwise.
bool parse_message_mode(const std::string& value, MessageMode& mode);

// ---------------------------------------------------------------- receiving

// The PDU of a message frame in PDU mode: the header's last field is the
// TPDU's length in octets, the data its hexadecimal digits with the
// service-centre address in front. False, with the reason, when the data is
// not that many digits or not digits at all.
bool pdu_of_frame(const std::string& header, const std::string& data, std::string& hex, std::string& error);

// The sender of a record made from a PDU that does not decode; its text is
// the PDU's digits as they came (coding 1), so nothing is dropped silently.
constexpr const char* kUnreadableSender = "unreadable PDU";

struct PduMessage {
    enum class Kind {
        Whole,       // record holds the message
        Part,        // part of a concatenated message: it waits in the store
        Unreadable,  // record is the error record; error says why
    };
    Kind kind = Kind::Whole;
    received_record::Record record;
    concat_join::Part part;
    std::string error;
};

// One received SMS-DELIVER (its hexadecimal digits), at the logical time now.
PduMessage read_pdu_message(const std::string& hex, int modem_index, int64_t now);

// The text of a record in the encodings the inbox has always had: 8-bit
// data as hexadecimal digits (coding 1); a default-alphabet text that ISO
// 8859-1 holds in ISO 8859-1 (coding 0); any other text, and every UCS2
// message, as UTF-16 in hexadecimal digits (coding 2).
void set_record_text(received_record::Record& record, const std::u32string& text, bool default_alphabet,
                     bool data8);
// The record of a joined message.
received_record::Record record_of_joined(const concat_join::Joined& joined, int modem_index);

// ---------------------------------------------------------------- sending

// The validity of the AT+CSMP in force ("AT+CSMP=17,167,0,0": relative,
// 167 = one day): the format of its first octet's VPF bits and, for a
// relative one, the octet. False for a command that is no AT+CSMP with numbers.
bool validity_of_csmp(const std::string& command, int& validity_format, std::string& validity);

// The text of a job or direct message in its encoding: 0 ISO 8859-1, 2
// UCS2 as hexadecimal digits (surrogate pairs joined), as code points; 1
// 8-bit data, as octets. False (with the reason) for UCS2 digits that are
// no UTF-16.
bool text_of_job(const std::string& text, int enctype, std::u32string& code_points, std::string& octets,
                 std::string& error);

struct SubmitPart {
    std::string hex;  // the PDU, centre address first (the modem's own: "00")
    int length = 0;   // what AT+CMGS=<length> says: the octets after the centre address
    // what the part carries, for the live view: "part 2 of 3, UCS2: Grüße"
    std::string readable;
};

// The SMS-SUBMIT PDUs of one message to one number, in the coding the text
// needs (8-bit for enctype 1), concatenated with `reference` when it takes
// more than one part; false, with the reason, past max_parts.
bool submit_parts(const std::string& number, const std::string& text, int enctype, int validity_format,
                  const std::string& validity, int reference, int max_parts, std::vector<SubmitPart>& parts,
                  std::string& error, bool status_report = false);

// The text of a job or direct message as people read it in the sent log:
// the hexadecimal digits of a UCS2 text (enctype 2) as the characters they
// stand for (ISO 8859-1, "\u20AC" past it); any other text, and digits
// that are no UTF-16, as they are.
std::string readable_job_text(const std::string& text, int enctype);

}  // namespace gsmlinkd
