#include "reception_settings.h"

#include "parsing.h"

#include <cctype>

namespace gsmlinkd {

namespace {

std::string trimmed(const char* value) {
    std::string text(value);
    size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

ReceptionSettings parse_reception_settings(const char* text, size_t length) {
    ReceptionSettings settings;
    char value[64];
    if (config_lookup_in_text(text, length, "receive_ack", value, sizeof value) == 0) {
        std::string ack = trimmed(value);
        if (ack == "cnma") settings.ack = ReceiveAck::Cnma;
        else if (ack != "none") settings.ack_unknown = ack;
    }
    if (config_lookup_in_text(text, length, "receive_mode", value, sizeof value) == 0) {
        std::string mode = trimmed(value);
        if (mode == "store") settings.mode = ReceiveMode::Store;
        else if (mode != "direct") settings.mode_unknown = mode;
    }
    return settings;
}

std::string init_command_for(const std::string& command, const ReceptionSettings& settings) {
    if (command == "AT+CSMS=0" && settings.ack == ReceiveAck::Cnma) return "AT+CSMS=1";
    if (command == "AT+CNMI=2,2,0,0,0") return new_message_indication_command(settings.mode);
    return command;
}

const char* new_message_indication_command(ReceiveMode mode) {
    return mode == ReceiveMode::Store ? "AT+CNMI=2,1,0,0,0" : "AT+CNMI=2,2,0,0,0";
}

bool parse_count_setting(const std::string& value, long most, long* count) {
    std::string text = trimmed(value.c_str());
    if (text.empty() || text.size() > 9) return false;
    long n = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        n = n * 10 + (c - '0');
    }
    if (n < 1 || n > most) return false;
    *count = n;
    return true;
}

}  // namespace gsmlinkd
