#include "send_outcome.h"

#include "sms_causes.h"
#include "text_helpers.h"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace gsmlinkd {

namespace {

// The lines of an answer, without their line ends; empty lines left out.
std::vector<std::string_view> answer_lines(const char* bytes, size_t length) {
    std::vector<std::string_view> lines;
    std::string_view text(bytes, length);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The decimal number after a prefix and blanks; -1 when there is none.
long number_after(std::string_view line, std::string_view prefix) {
    if (!common::starts_with(line, prefix)) return -1;
    size_t i = prefix.size();
    while (i < line.size() && line[i] == ' ') ++i;
    long value = -1;
    for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        value = (value < 0 ? 0 : value) * 10 + (line[i] - '0');
        if (value > 100000) return -1;
    }
    return value;
}

bool starts_command(const std::string& command, const char* name) {
    if (command.size() < std::char_traits<char>::length(name)) return false;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (std::toupper(static_cast<unsigned char>(command[i])) != name[i]) return false;
    }
    return true;
}

}  // namespace

int cmgs_reference(const char* bytes, size_t length) {
    for (std::string_view line : answer_lines(bytes, length)) {
        long value = number_after(line, "+CMGS:");
        if (value >= 0) return static_cast<int>(value % 256);
    }
    return -1;
}

std::string send_failure_reason(const char* bytes, size_t length) {
    std::vector<std::string_view> lines = answer_lines(bytes, length);
    for (std::string_view line : lines) {
        long code = number_after(line, "+CMS ERROR:");
        if (code >= 0) return sms_causes::cms_error_reason(static_cast<int>(code));
        code = number_after(line, "+CME ERROR:");
        if (code >= 0) return "+CME ERROR: " + std::to_string(code);
        if (line == "ERROR") return "ERROR from the modem";
    }
    for (std::string_view line : lines) {
        // the echo of the command is no answer
        if (common::starts_with(line, "AT") || common::starts_with(line, "at")) continue;
        std::string shown = common::escape_bytes(line.substr(0, 60), "", common::HexDigits::kUpper);
        return "unexpected answer: " + shown;
    }
    return kReasonNoAnswer;
}

std::string number_refused(const char* why) { return std::string("number refused: ") + why; }

std::string with_report_request(const std::string& command) {
    if (!starts_command(command, "AT+CSMP=")) return command;
    const size_t start = 8;
    size_t end = start;
    while (end < command.size() && std::isdigit(static_cast<unsigned char>(command[end]))) ++end;
    if (end == start || end - start > 3) return command;
    int first_octet = std::atoi(command.substr(start, end - start).c_str());
    if (first_octet > 255) return command;
    return command.substr(0, start) + std::to_string(first_octet | 0x20) + command.substr(end);
}

std::string with_report_indication(const std::string& command, int ds) {
    if (!starts_command(command, "AT+CNMI=")) return command;
    std::vector<std::string> parameters;
    std::string rest = command.substr(8);
    size_t start = 0;
    for (;;) {
        size_t comma = rest.find(',', start);
        parameters.push_back(rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    while (parameters.size() < 4) parameters.emplace_back();
    parameters[3] = std::to_string(ds);
    std::string out = command.substr(0, 8);
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) out += ',';
        out += parameters[i];
    }
    return out;
}

}  // namespace gsmlinkd
