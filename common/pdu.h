// SMS PDUs as modems exchange them in PDU mode (AT+CMGF=0): the TPDUs of
// 3GPP TS 23.040 (SMS-SUBMIT, SMS-DELIVER, SMS-STATUS-REPORT) behind the
// service-centre address of 27.005, written as hexadecimal digits. Pure
// functions, no I/O: bytes from the line go in, plain records come out.
//
//   07917283010010F5 040BC87238880900F1 00 00 99309251619580 0A E8329BFD4697D9EC37
//   SMSC +27381000015 | DELIVER from 27838890001 | pid | dcs | 99/03/29 15:16:59 +08 | "hellohello"
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pdu {

// The alphabet a data coding scheme selects (23.038).
enum class Alphabet { Gsm7, Data8, Ucs2 };
Alphabet alphabet_of(int dcs);
// The plain data coding scheme of an alphabet: 0, 4 or 8.
int dcs_of(Alphabet alphabet);

// A concatenation header (information element 0 with an 8-bit reference,
// 8 with a 16-bit one): part `part` of `total`.
struct Concat {
    int reference = -1;  // -1: none
    int total = 0;
    int part = 0;
    bool wide = false;   // a 16-bit reference
};

// An address field: "+4917012345" (international, type 145), "4917012345"
// (type 129 or as given), or an alphanumeric name (type 208, 7-bit packed).
struct Address {
    std::string number;
    int type = 0x81;
};

// The user data of a message.
struct UserData {
    Alphabet alphabet = Alphabet::Gsm7;
    // the header without its length octet; empty when there is none
    std::string header;
    // Gsm7: one septet code per byte (escapes to the extension table kept);
    // Data8: the octets; Ucs2: big-endian UTF-16 octets
    std::string data;
    Concat concat;  // taken from (or written into) the header
};

struct Submit {
    std::string sca;            // service-centre address; empty: the modem's own (length octet 0)
    int sca_type = 0x91;
    bool reject_duplicates = false;
    int validity_format = 2;    // 0 none, 2 relative, 1 enhanced, 3 absolute
    bool status_report = false; // status report requested
    bool reply_path = false;
    int reference = 0;          // TP-MR
    Address destination;
    int pid = 0;
    int dcs = 0;
    std::string validity;       // the validity octets as they are (1 for relative, 7 otherwise)
    UserData user_data;
};

struct Deliver {
    std::string sca;
    int sca_type = 0x91;
    bool more_messages = false;  // false: TP-MMS set, no more messages waiting
    bool status_report = false;  // status report indication
    bool reply_path = false;
    Address originator;
    int pid = 0;
    int dcs = 0;
    std::string timestamp = "00/01/01,00:00:00+00";  // "yy/MM/dd,hh:mm:ss+zz", zone in quarter hours
    UserData user_data;
};

struct StatusReport {
    std::string sca;
    int sca_type = 0x91;
    int reference = 0;
    Address recipient;
    std::string timestamp = "00/01/01,00:00:00+00";  // when the centre took the message
    std::string discharge = "00/01/01,00:00:00+00";  // when it was delivered (or failed)
    int status = 0;  // 0 delivered
};

// The message types of the first octet's low two bits.
enum class Type { Deliver = 0, Submit = 1, StatusReport = 2, Other = 3 };

// Decoders take the whole PDU as hexadecimal digits (service-centre address
// first, as in AT+CMGS and +CMGR). They return false with a reason for any
// fault: an odd or non-hexadecimal digit, a field running past the end,
// bytes left over, a user-data length beyond the limits (160 septets, 140
// octets) or one the data does not hold.
bool decode_submit(const std::string& hex, Submit& submit, std::string& error);
bool decode_deliver(const std::string& hex, Deliver& deliver, std::string& error);
bool decode_status_report(const std::string& hex, StatusReport& report, std::string& error);
// The type of a PDU, and the length of its TPDU (what AT+CMGS=<length> counts:
// octets after the service-centre address); false when it has no valid SCA.
bool pdu_type(const std::string& hex, Type& type, int& tpdu_length);

// The concatenation element of a user-data header (without its length
// octet); reference -1 when it has none.
Concat concat_of_header(const std::string& header);

// Encoders write upper-case hexadecimal digits. The concatenation of
// user_data.concat (when reference >= 0) goes into the header.
std::string encode_submit(const Submit& submit);
std::string encode_deliver(const Deliver& deliver);
std::string encode_status_report(const StatusReport& report);

// The GSM 7-bit default alphabet with its extension table (23.038), in code
// points. Decoding keeps unknown escapes as the character of the base table.
std::u32string gsm7_to_unicode(const std::string& septets);
// false when a character has no place in either table (those are written '?').
bool unicode_to_gsm7(const std::u32string& text, std::string& septets);
// Big-endian UTF-16 octets and code points (surrogate pairs included).
std::u32string ucs2_to_unicode(const std::string& octets);
std::string unicode_to_ucs2(const std::u32string& text);

// Septet packing: count septets into octets, after `fill` zero bits (the
// padding that puts the first septet after a user-data header on a septet boundary).
std::string pack_septets(const std::string& septets, int fill_bits = 0);
std::string unpack_septets(const std::string& octets, size_t count, int fill_bits = 0);

// Texts as messages. A text goes out in the GSM 7-bit default alphabet (with
// its extension table) when every character has a place there, otherwise in
// UCS2 written as UTF-16 (surrogate pairs for what lies past U+FFFF); binary
// data in 8-bit. A text too long for one message becomes a concatenated
// message: information element 0x00 with an 8-bit reference, each part
// holding at most 153 septets, 67 UTF-16 units or 134 octets, and a part
// never ends inside an escape sequence or between the halves of a surrogate
// pair.
const size_t kSeptetsAlone = 160, kSeptetsPerPart = 153;
const size_t kUnitsAlone = 70, kUnitsPerPart = 67;
const size_t kOctetsAlone = 140, kOctetsPerPart = 134;
const int kDefaultMaxParts = 10;

struct Split {
    Alphabet alphabet = Alphabet::Gsm7;
    std::vector<UserData> parts;  // more than one: each carries its concatenation element
};

Alphabet alphabet_for(const std::u32string& text);
// The parts of a text in the alphabet it needs (or, with the second form,
// in the one given: Gsm7 or Ucs2), or of 8-bit data; false with the reason
// when it would take more than max_parts parts (1 to 255). The reference
// (0-255) goes into every part of a concatenated message.
bool split_text(const std::u32string& text, int reference, int max_parts, Split& split, std::string& error);
bool split_text_as(Alphabet alphabet, const std::u32string& text, int reference, int max_parts, Split& split,
                   std::string& error);
bool split_octets(const std::string& octets, int reference, int max_parts, Split& split, std::string& error);
// One SMS-SUBMIT PDU a part: the fields of `base`, the coding and the user data of the split.
std::vector<std::string> encode_submits(const Submit& base, const Split& split);

// The text of received user data: the default alphabet (an escape to no
// character of the extension table reads as its base character; a national
// language shift element is ignored, the default tables are used) and UCS2
// (pairs joined, a lone surrogate kept as it is) in code points; 8-bit data
// as octets 0-255.
std::u32string text_of(const UserData& user_data);

std::string to_hex(const std::string& bytes);
bool from_hex(const std::string& hex, std::string& bytes);

}  // namespace pdu
