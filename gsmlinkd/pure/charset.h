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

}  // namespace gsmlinkd
