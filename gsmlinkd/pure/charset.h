// Character sets: the modem talks code page 437 ("PCCP437"), the rest of the
// appliance ISO 8859-1. Both conversions go byte for byte, so the output is
// exactly as long as the input; a byte without a partner becomes a space.
#pragma once

#include <cstddef>

namespace gsmlinkd {

// Code page 437 to ISO 8859-1: length bytes into output (no terminator).
// Bytes below 0x80 pass unchanged, except 0x15, the section sign.
void Pcc2Iso(const unsigned char* input, size_t length, unsigned char* output);
// ISO 8859-1 to code page 437: length bytes into output (no terminator).
void Iso2Pcc(const unsigned char* input, size_t length, unsigned char* output);

// The value of the hexadecimal digits at the start of text, up to the first
// other character; 0 when it starts with none. Reception calls it on pairs.
int hex_to_int(const char* text);

// The character set a modem is asked to write texts of the default alphabet
// in. The wind family always speaks code page 437; a standard module gets
// what its AT+CSCS=? offers (modem_family.h: choose_text_charset).
enum class TextCharset {
    CodePage437,  // "PCCP437": the conversions above
    Latin1,       // "8859-1": the system's own character set, no conversion
    Gsm,          // "GSM": the GSM 7-bit default alphabet, one code per byte
};
// The name AT+CSCS takes: "PCCP437", "8859-1", "GSM".
const char* text_charset_name(TextCharset charset);

// ISO 8859-1 to the GSM default alphabet as a module in "GSM" takes it in
// text mode, byte for byte (output as long as input; '@' becomes 0x00).
// A character without a place in the base table becomes '?', also those of
// the extension table ([ ] { } ~ ^ \ |): they would need the escape 0x1B,
// which cancels the text entry, so no 0x1A or 0x1B ever comes out.
void Iso2Gsm(const unsigned char* input, size_t length, unsigned char* output);
// GSM default-alphabet codes as a module in "GSM" writes them (an escape
// 0x1B and the code after it are one character of the extension table) to
// ISO 8859-1; '?' for a character ISO 8859-1 lacks (Greek capitals, the
// euro sign) and for bytes above 0x7F. The length written, at most length.
size_t Gsm2Iso(const unsigned char* input, size_t length, unsigned char* output);

}  // namespace gsmlinkd
