// The request language of the push socket and the settings-file lookup,
// as pure readers of bytes; main_client acts on what they find.
//
//   "set-sms-timer 30^|^"
//   "post-sms-modem 1 <record>]|["   (2: a batch file, 3: a prepared body file)
//   "set-sms 1 protocol 1^|^"
#include "pushagent.h"

#include "parsing.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace pushagent {

namespace {
const char* const kFieldSeparator = contract::kFieldSeparator;
const char* const kPostSeparator = contract::kPostEnd;
}  // namespace

Request parse_request(const char* text) {
    Request request;
    std::vector<char> copy(text, text + std::strlen(text) + 1);
    char* cursor = nullptr;
    char* command = next_field_r(copy.data(), " ", &cursor);
    if (command == nullptr) return request;
    if (std::strcmp(command, "set-sms-timer") == 0) {
        request.kind = Request::Kind::SetTimer;
        char* seconds = next_field_r(nullptr, kFieldSeparator, &cursor);
        if (seconds == nullptr) return request;
        request.number = std::atoi(seconds);
        request.complete = true;
    } else if (std::strcmp(command, "post-sms-modem") == 0) {
        request.kind = Request::Kind::Post;
        char* kind = next_field_r(nullptr, " ", &cursor);
        if (kind == nullptr) return request;
        char* data = next_field_r(nullptr, kPostSeparator, &cursor);
        if (data == nullptr) return request;
        request.number = std::atoi(kind);
        request.data = data;
        request.complete = true;
    } else if (std::strcmp(command, "set-sms") == 0) {
        request.kind = Request::Kind::SetSetting;
        char* modem = next_field_r(nullptr, " ", &cursor);
        if (modem == nullptr) return request;
        char* name = next_field_r(nullptr, " ", &cursor);
        if (name == nullptr) return request;
        request.number = std::atoi(modem);
        request.name = name;
        request.has_name = true;
        char* value = next_field_r(nullptr, kFieldSeparator, &cursor);
        if (value == nullptr) return request;
        request.data = value;
        request.complete = true;
    }
    return request;
}

bool find_config_value(const char* text, size_t length, const char* key, std::string& destination,
                       size_t capacity) {
    size_t key_length = std::strlen(key);
    size_t at = 0;
    while (at < length) {
        // a line as fgets takes it into a buffer of kConfLineLength + 2 bytes;
        // the rest of an overlong line is not a line of its own
        size_t end = at;
        bool whole = false;
        while (end < length && end - at < kConfLineLength + 1) {
            if (text[end++] == '\n') {
                whole = true;
                break;
            }
        }
        std::string line(text + at, end - at);
        line = line.c_str();  // read as text: a NUL ends it
        at = end;
        if (!whole) {
            while (at < length && text[at] != '\n') ++at;
            if (at < length) ++at;
        }
        if (std::strncmp(line.c_str(), key, key_length) != 0) continue;
        size_t equals = line.find('=');
        std::string value = equals == std::string::npos ? std::string() : line.substr(equals + 1);
        if (!value.empty() && value.back() == '\n') value.pop_back();
        // the first matching line decides, even with an empty value
        if (value.empty()) return false;
        destination = value.size() < capacity ? value : value.substr(0, capacity - 1);
        return true;
    }
    return false;
}

}  // namespace pushagent
