// A field from outside (a sender name, a date, a message text) escaped for
// the format it goes into, so that its bytes stay data and never become the
// structure around them. Honest values (no markup, no line break) come out
// exactly as they went in.
#pragma once

#include <string>

// XML element content: "&" as "&amp;", "<" as "&lt;", ">" as "&gt;", a C0
// control byte other than TAB, CR and LF (which XML 1.0 forbids, also as a
// character reference) replaced by '?'; every other byte as it is.
std::string xml_escape_content(const std::string& text);
void append_xml_escaped(std::string& out, const std::string& text);

// One field on one line of a line-based body (fields one per line, each
// ended by CR LF). A field without CR and LF comes out as it is. A field with
// a line break comes out on one line, with every "%" as "%25", CR as "%0D"
// and LF as "%0A"; a receiver that finds "%0D" or "%0A" in a field replaces
// each "%XX" in it by the byte XX.
std::string encode_line_breaks(const std::string& text);
void append_line_breaks_encoded(std::string& out, const std::string& text);

// A value of an application/x-www-form-urlencoded form ("username=...&"):
// every byte but the unreserved letters, digits, '-', '_', '.' and '~' as
// "%XX" (upper-case digits), so a password "Pw&x=1" stays one value
// ("Pw%26x%3D1") and an honest "secret42" is as it was.
std::string form_value_encoded(const std::string& value);
