// The PDUs python3-gammu made (pdu_vectors.inc, written by
// scripts/make-pdu-vectors.sh), for the tests of the codec and of its users.
#pragma once

#include "text_helpers.h"

#include <string>

namespace {

struct SubmitVector {
    const char* name;
    const char* text;  // UTF-8 (8-bit data: hexadecimal digits)
    int reference;     // of the concatenation, -1 none
    const char* pdus;  // the parts, separated by spaces
};
struct DeliverVector {
    const char* name;
    const char* pdu;
    const char* originator;
    const char* timestamp;
    const char* text;  // of the part, UTF-8 (8-bit data: hexadecimal digits)
    int reference, part, total, wide;
};
#include "pdu_vectors.inc"

// The code points of a vector's UTF-8 text.
inline std::u32string from_utf8(const std::string& text) {
    std::u32string out;
    size_t at = 0;
    while (at < text.size()) {
        long code = common::next_utf8_code_point(text, at);
        if (code < 0) return out + U'\uFFFD';
        out += static_cast<char32_t>(code);
    }
    return out;
}

}  // namespace
