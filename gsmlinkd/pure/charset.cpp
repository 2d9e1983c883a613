// Code page 437 <-> ISO 8859-1 with two fixed tables, and hexadecimal pairs.
//
// The tables are deliberately not inverse in three places, because the
// modem's code page has no room for every ISO 8859-1 letter:
//   ISO 0xA2 (cent) goes out as a space, though CP437 0x9B comes in as 0xA2;
//   ISO 0xD8 (O with stroke) goes out as 0x9D and 0xF8 as 0x9B, which come
//   back as the yen and the cent sign;
//   so ISO 0xA5 (yen) and 0xD8 both go out as 0x9D.
#include "charset.h"

#include "log_names.h"
#include "pdu.h"
#include "text_helpers.h"

#include <cstdio>
#include <string>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kChannelUnit

namespace gsmlinkd {

namespace {

struct CharPair {
    unsigned char pcc;
    unsigned char iso;
};

// Code page 437 bytes that have an ISO 8859-1 partner. The Greek capitals
// have none, but are known: they become a space without a debug line.
const CharPair pcc_to_iso[] = {
    {0x15, 0xA7}, {0x80, 0xC7}, {0x81, 0xFC}, {0x82, 0xE9}, {0x83, 0xE2}, {0x84, 0xE4}, {0x85, 0xE0},
    {0x86, 0xE5}, {0x87, 0xE7}, {0x88, 0xEA}, {0x89, 0xEB}, {0x8A, 0xE8}, {0x8B, 0xEF}, {0x8C, 0xEE},
    {0x8D, 0xEC}, {0x8E, 0xC4}, {0x8F, 0xC5}, {0x90, 0xC9}, {0x91, 0xE6}, {0x92, 0xC6}, {0x93, 0xF4},
    {0x94, 0xF6}, {0x95, 0xF2}, {0x96, 0xFB}, {0x97, 0xF9}, {0x98, 0xFF}, {0x99, 0xD6}, {0x9A, 0xDC},
    {0x9B, 0xA2}, {0x9C, 0xA3}, {0x9D, 0xA5}, {0xA0, 0xE1}, {0xA1, 0xED}, {0xA2, 0xF3}, {0xA3, 0xFA},
    {0xA4, 0xF1}, {0xA5, 0xD1}, {0xA8, 0xBF}, {0xAD, 0xA1}, {0xE1, 0xDF},
    {0xE2, 0x20},  // Gamma
    {0xE4, 0x20},  // Sigma
    {0xE8, 0x20},  // Phi
    {0xE9, 0x20},  // Theta
    {0xEA, 0x20},  // Omega
};

// ISO 8859-1 0xA0 .. 0xFF to code page 437; 0x20 where there is no partner.
const unsigned char iso_to_pcc[96] = {
    // 0xA0 .. 0xAF
    0x20, 0xAD, 0x20, 0x9C, 0x20, 0x9D, 0x20, 0x15, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    // 0xB0 .. 0xBF
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xA8,
    // 0xC0 .. 0xCF
    0x20, 0x20, 0x20, 0x20, 0x8E, 0x8F, 0x92, 0x80, 0x20, 0x90, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    // 0xD0 .. 0xDF
    0x20, 0xA5, 0x20, 0x20, 0x20, 0x20, 0x99, 0x20, 0x9D, 0x20, 0x20, 0x20, 0x9A, 0x20, 0x20, 0xE1,
    // 0xE0 .. 0xEF
    0x85, 0xA0, 0x83, 0x20, 0x84, 0x86, 0x91, 0x87, 0x8A, 0x82, 0x88, 0x89, 0x8D, 0xA1, 0x8C, 0x8B,
    // 0xF0 .. 0xFF
    0x20, 0xA4, 0x95, 0xA2, 0x93, 0x20, 0x94, 0x20, 0x9B, 0x97, 0xA3, 0x96, 0x81, 0x20, 0x20, 0x98,
};

bool find_iso_partner(unsigned char pcc, unsigned char* iso) {
    for (const CharPair& pair : pcc_to_iso) {
        if (pair.pcc == pcc) {
            *iso = pair.iso;
            return true;
        }
    }
    return false;
}

}  // namespace

void Pcc2Iso(const unsigned char* input, size_t length, unsigned char* output) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = input[i];
        if (c < 0x80 && c != 0x15) {
            output[i] = c;
            continue;
        }
        if (find_iso_partner(c, &output[i])) continue;
        output[i] = 0x20;
        std::fprintf(stderr, "debug: %s: %d: %s: converting ip[%d]:[%x] to op[%d]:[%x]\n", GSMLINKD_UNIT,
                     __LINE__, "Pcc2Iso", static_cast<int>(i), c, static_cast<int>(i), 0x20);
    }
}

void Iso2Pcc(const unsigned char* input, size_t length, unsigned char* output) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char c = input[i];
        if (c < 0x80) {
            output[i] = c;
            continue;
        }
        output[i] = c < 0xA0 ? 0x20 : iso_to_pcc[c - 0xA0];
        std::fprintf(stderr, "debug: %s: %d: %s: converting iso[%d]:[%x] to pcc[%d]:[%x]\n", GSMLINKD_UNIT,
                     __LINE__, "Iso2Pcc", static_cast<int>(i), c, static_cast<int>(i), output[i]);
    }
}

int hex_to_int(const char* text) {
    int value = 0;
    for (; *text != '\0'; ++text) {
        int digit = common::hex_digit_value(*text);
        if (digit < 0) break;
        value = value * 16 + digit;
    }
    return value;
}

const char* text_charset_name(TextCharset charset) {
    switch (charset) {
        case TextCharset::Latin1: return "8859-1";
        case TextCharset::Gsm: return "GSM";
        case TextCharset::CodePage437: break;
    }
    return "PCCP437";
}

// The GSM tables are those of the PDU library (common/pdu.h), used one
// character at a time.
void Iso2Gsm(const unsigned char* input, size_t length, unsigned char* output) {
    constexpr unsigned char kCtrlZ = 0x1A, kEscape = 0x1B;
    for (size_t i = 0; i < length; ++i) {
        std::string codes;
        pdu::unicode_to_gsm7(std::u32string(1, static_cast<char32_t>(input[i])), codes);
        // one code of the base table; an extension (escape and code) or none is '?'
        unsigned char code = codes.size() == 1 ? static_cast<unsigned char>(codes[0]) : '?';
        if (code == kCtrlZ || code == kEscape) code = '?';
        output[i] = code;
    }
}

size_t Gsm2Iso(const unsigned char* input, size_t length, unsigned char* output) {
    constexpr unsigned char kEscape = 0x1B;
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        if (input[i] > 0x7F) {
            output[n++] = '?';
            continue;
        }
        std::string codes(1, static_cast<char>(input[i]));
        if (input[i] == kEscape && i + 1 < length && input[i + 1] <= 0x7F) codes += static_cast<char>(input[++i]);
        std::u32string text = pdu::gsm7_to_unicode(codes);
        char32_t c = text.empty() ? U'?' : text[0];
        output[n++] = c < 0x100 ? static_cast<unsigned char>(c) : '?';
    }
    return n;
}

}  // namespace gsmlinkd
