// What the simulated modem puts on the line for a received message: the
// character sets of AT+CSCS and the text-mode result lines (+CMT, +CMGR,
// +CMGL) with or without the AT+CSDH=1 fields. Pure functions, no I/O.
#pragma once

#include "pdu.h"

#include <string>

namespace modemsim {

// The character sets AT+CSCS selects. The wind family knows the first three.
enum class Charset { PCCP437, GSM, HEX, IRA, UCS2, ISO8859_1 };

const char* charset_name(Charset charset);
// "PCCP437", "GSM" or "HEX" (any letter case), and with standard also "IRA",
// "UCS2" and "8859-1"; false for anything else.
bool charset_from_name(const std::string& name, Charset& charset, bool standard = false);

// Byte for byte conversions; a byte without a partner becomes a space.
std::string iso_to_cp437(const std::string& iso);
std::string cp437_to_iso(const std::string& cp437);
// ISO 8859-1 and the GSM default alphabet, one code per byte (unpacked).
std::string iso_to_gsm(const std::string& iso);
std::string gsm_to_iso(const std::string& gsm);

// Upper-case hexadecimal digits, two per byte, and pairs of hexadecimal
// digits back to bytes (false on an odd count or a non-digit): the same
// digits the PDU codec writes and reads.
using pdu::from_hex;
using pdu::to_hex;
// ISO 8859-1 text as UCS2 hexadecimal digits, four per character ("A" -> "0041").
std::string iso_to_ucs2_hex(const std::string& iso);

// A message as the network delivers it.
struct SmsMessage {
    std::string sender = "+15550100";
    std::string timestamp;  // "yy/MM/dd,hh:mm:ss+zz"; empty: filled in on arrival
    int dcs = 0;            // data coding scheme: 0 default alphabet, 4 8-bit data, 8 UCS2
    // dcs 0 and 4: the text in ISO 8859-1; dcs 8: UCS2 hexadecimal digits.
    std::string text;
    // true: text is put on the line byte for byte, whatever the character set
    bool exact = false;
    std::string sca = "+15550000";  // service-centre address
    // what a standard-family modem also shows with AT+CSDH=1
    int first_octet = 4;  // SMS-DELIVER, no more messages waiting (a stored submit: 17)
    int pid = 0;
    int validity = 167;   // a stored submit's relative validity
    // a part of a longer message: its concatenation header in PDU mode
    int concat_reference = -1;
    int concat_part = 0, concat_total = 0;
    // a message from another simulated modem's SMS-SUBMIT: its user data as
    // it was sent (PDU mode writes it as it is; text then holds what text
    // mode shows)
    bool has_user_data = false;
    pdu::UserData user_data;
};

// The message data as the modem writes it in the given character set:
// UCS2 always as hexadecimal digits; in "HEX" default-alphabet and 8-bit data
// as hexadecimal digits too; in "PCCP437" text in code page 437; in "GSM"
// text as default-alphabet codes.
std::string line_data(const SmsMessage& message, Charset charset);

// The same for a standard-family modem, as 27.005 has it: 8-bit data always
// as hexadecimal digits, and text in any of the six character sets ("IRA":
// 7-bit ASCII, '?' for the rest; "UCS2": four hexadecimal digits a character).
std::string standard_line_data(const SmsMessage& message, Charset charset);
// An address (number or name) in the character set: "UCS2" writes it as
// hexadecimal digits ("+49" -> "002B00340039"); the others leave it alone.
std::string address_in_charset(const std::string& address, Charset charset);
// The reverse for an address a client wrote; false when it is not valid there.
bool address_from_charset(const std::string& written, Charset charset, std::string& address);

// The <length> field: characters for the default alphabet, octets otherwise.
int data_length(const SmsMessage& message);

// Type of address: 145 international ("+4917..."), 129 other numbers
// ("4917...", "*100#"), 208 an alphanumeric sender ("MyBank").
int type_of_address(const std::string& address);

// The unsolicited result with its data, framed as on the line:
//   "\r\n+CMT: \"+15550100\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,5\r\nHello\r\n"
// full = false leaves out the AT+CSDH=1 fields:
//   "\r\n+CMT: \"+15550100\",,\"26/12/20,10:00:00+04\"\r\nHello\r\n"
std::string format_cmt(const SmsMessage& message, Charset charset, bool full);

// How the result lines of a standard-family modem differ: the alphanumeric
// name is written as empty_alpha (",\"\"," or ",,"), addresses and data
// follow 27.005 in the character set.
struct StandardLayout {
    std::string cmt_empty_alpha = "\"\"";
    std::string stored_empty_alpha = "\"\"";
};
//   "\r\n+CMT: \"+15550100\",\"\",\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,5\r\nHello\r\n"
std::string standard_cmt(const SmsMessage& message, Charset charset, bool full, const StandardLayout& layout);
// stat is "REC UNREAD", "REC READ", "STO UNSENT" or "STO SENT"; for stored
// messages the address is the recipient and there is no time stamp.
std::string standard_cmgr(const SmsMessage& message, const std::string& stat, Charset charset, bool full,
                          const StandardLayout& layout);
std::string standard_cmgl_entry(int index, const SmsMessage& message, const std::string& stat, Charset charset,
                                bool full, const StandardLayout& layout);

// The information part of an AT+CMGR answer (the final "\r\nOK\r\n" is not included):
//   "\r\n+CMGR: \"REC UNREAD\",\"+15550100\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145,5\r\nHello\r\n"
std::string format_cmgr(const SmsMessage& message, bool read, Charset charset, bool full);

// One entry of an AT+CMGL listing:
//   "\r\n+CMGL: 3,\"REC UNREAD\",\"+15550100\",,\"26/12/20,10:00:00+04\",145,5\r\nHello"
// (the entries of a listing follow each other; the listing ends "\r\n\r\nOK\r\n").
std::string format_cmgl_entry(int index, const SmsMessage& message, bool read, Charset charset, bool full);

// "+CMTI: \"SM\",3" framed as on the line.
std::string format_cmti(int index, const std::string& store = "SM");
// "+WIND: 4" framed as on the line.
std::string format_wind(int indication);

// Text of a sent message in ISO 8859-1 as the modem got it in the given character
// set and data coding scheme (dcs 8 stays hexadecimal digits).
std::string decode_sent_text(const std::string& data, Charset charset, int dcs);
// The same for a standard-family modem (8-bit data as hexadecimal digits in
// every character set, and the three character sets only it knows).
std::string standard_decode_sent_text(const std::string& data, Charset charset, int dcs);

// Escapes for the control protocol and the transcript: printable ASCII
// stays, \r \n \t \\ \" and \xHH for the rest.
std::string escape_bytes(const std::string& bytes);
// The reverse (also \e for ESC, \z for Ctrl-Z, \0); false on a broken escape.
bool unescape_bytes(const std::string& escaped, std::string& bytes);

}  // namespace modemsim
