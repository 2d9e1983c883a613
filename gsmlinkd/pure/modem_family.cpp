#include "modem_family.h"

#include "at_frames.h"
#include "parsing.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace gsmlinkd {

namespace {
using Bytes = std::string_view;

// substr clamps to the text's size, so a text shorter than the head simply compares unequal.
bool starts_with(Bytes text, Bytes head) { return text.substr(0, head.size()) == head; }

// Blanks around a text; a carriage return too (a file saved with CR LF).
Bytes trim(Bytes text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// The lines of modem output, CR LF or LF alone ending each; NUL bytes and
// empty lines are left out.
template <typename Visit>
void for_each_line(Bytes text, Visit visit) {
    // The visitor returns true to go on and false to stop. CR LF is seen as two line ends with an
    // empty line between them, which is dropped, so either ending gives the same lines.
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == Bytes::npos) end = text.size();
        Bytes line = text.substr(at, end - at);
        while (!line.empty() && line.front() == '\0') line.remove_prefix(1);
        line = trim(line);
        if (!line.empty() && !visit(line)) return;
        at = end + 1;
    }
}

// "+CME ERROR: 10" gives 10; a verbose error ("+CME ERROR: SIM not
// inserted") gives its text in *verbose and -1.
int cme_error_of(Bytes text, Bytes* verbose) {
    size_t at = text.find("+CME ERROR:");
    if (at == Bytes::npos) return -2;
    Bytes rest = text.substr(at + 11);
    size_t end = rest.find_first_of("\r\n");
    rest = trim(rest.substr(0, end));
    if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
        int code = 0;
        // The test on code stops before the next multiplication could overflow: the result never
        // passes 999999.
        for (size_t i = 0; i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i])) && code < 100000; ++i)
            code = code * 10 + (rest[i] - '0');
        return code;
    }
    if (verbose) *verbose = rest;
    return -1;
}

// The casts to unsigned char are needed because tolower is undefined for negative char values,
// which bytes above 127 can be. Only the case is ignored; blanks must match.
bool equal_ignoring_case(Bytes a, Bytes b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool contains_ignoring_case(Bytes text, Bytes part) {
    // Adding on the left instead of subtracting on the right avoids unsigned wraparound when the
    // part is longer than the text.
    for (size_t i = 0; i + part.size() <= text.size(); ++i)
        if (equal_ignoring_case(text.substr(i, part.size()), part)) return true;
    return false;
}

// The code of a "+CPIN: " line (3GPP TS 27.007 8.3).
SimState sim_state_of_code(Bytes code) {
    if (code == "READY") return SimState::Ready;
    if (code == "SIM PIN") return SimState::PinRequired;
    if (code == "SIM PUK") return SimState::PukRequired;
    if (code == "NOT INSERTED") return SimState::NotInserted;
    if (code == "NOT READY") return SimState::Busy;
    return SimState::OtherLock;  // PH-SIM PIN, SIM PIN2, PH-NET PIN ...
}

// The SIM errors of 3GPP TS 27.007 9.2.1.
SimState sim_state_of_error(int code, Bytes verbose) {
    switch (code) {
    case 10: return SimState::NotInserted;
    case 11: return SimState::PinRequired;
    case 12: return SimState::PukRequired;
    case 13:
    case 15: return SimState::Failure;
    case 14: return SimState::Busy;
    // With AT+CMEE=2 a modem writes errors as words, so the same states are looked up by text.
    case -1:
        if (equal_ignoring_case(verbose, "SIM not inserted")) return SimState::NotInserted;
        if (equal_ignoring_case(verbose, "SIM PIN required")) return SimState::PinRequired;
        if (equal_ignoring_case(verbose, "SIM PUK required")) return SimState::PukRequired;
        if (equal_ignoring_case(verbose, "SIM busy")) return SimState::Busy;
        if (equal_ignoring_case(verbose, "SIM failure") || equal_ignoring_case(verbose, "SIM wrong"))
            return SimState::Failure;
        return SimState::Unknown;
    default: return SimState::Unknown;
    }
}

bool all_digits(Bytes text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}
}  // namespace

const char* family_name(FamilyKind family) { return family == FamilyKind::Wind ? "wind" : "standard"; }

FamilySettings parse_family_settings(const char* text, size_t length) {
    FamilySettings settings;
    char value[128];
    if (config_lookup_in_text(text, length, "modem_family", value, sizeof value) == 0) {
        Bytes choice = trim(value);
        choice.substr(0, sizeof settings.choice_text - 1).copy(settings.choice_text, sizeof settings.choice_text - 1);
        if (choice == "wind") settings.choice = FamilyChoice::Wind;
        else if (choice == "auto") settings.choice = FamilyChoice::Auto;
        else {
            settings.choice = FamilyChoice::Standard;
            settings.choice_unknown = choice != "standard";
        }
    }
    if (config_lookup_in_text(text, length, "sim_pin", value, sizeof value) == 0) {
        Bytes pin = trim(value);
        if (pin.size() >= 4 && pin.size() <= 8 && all_digits(pin)) pin.copy(settings.sim_pin, pin.size());
        else settings.sim_pin_malformed = true;
    }
    std::memset(value, 0, sizeof value);  // the PIN does not stay on the stack
    if (config_lookup_in_text(text, length, "modem_reset", value, sizeof value) == 0) {
        settings.reset_restarts = trim(value) == "restart";
    }
    if (config_lookup_in_text(text, length, "registration_query", value, sizeof value) == 0) {
        settings.asks_registration = trim(value) == "1";
    }
    return settings;
}

// For an answer of "AT+CGMI", "+CGMI: Quectel", "OK" the echo is skipped and the next line gives
// "Quectel". A final result before any name stops the walk with an empty name.
std::string manufacturer_of(const char* bytes, size_t length) {
    std::string name;
    for_each_line(Bytes(bytes, length), [&name](Bytes line) {
        if (starts_with(line, "AT") || starts_with(line, "at")) return true;  // the echo
        if (line == "OK" || line == "ERROR" || starts_with(line, "+CME ERROR:")) return false;
        if (starts_with(line, "+CGMI:")) line = trim(line.substr(6));
        name.assign(line.data(), line.size());
        return false;
    });
    return name;
}

FamilyKind family_of_manufacturer(const char* bytes, size_t length) {
    std::string name = manufacturer_of(bytes, length);
    // An empty name, as from an error answer, contains no match and so gives Standard.
    return contains_ignoring_case(name, "WAVECOM") ? FamilyKind::Wind : FamilyKind::Standard;
}

const char* sim_state_name(SimState state) {
    switch (state) {
    case SimState::Ready: return "READY";
    case SimState::NotInserted: return "NOT INSERTED";
    case SimState::PinRequired: return "SIM PIN";
    case SimState::PukRequired: return "SIM PUK";
    case SimState::OtherLock: return "locked";
    case SimState::Failure: return "SIM failure";
    case SimState::Busy: return "NOT READY";
    case SimState::Unknown: break;
    }
    return "unknown";
}

// The first +CPIN: line outranks any error in the same bytes. The error is looked at only when no
// such line exists, and with neither the state stays Unknown.
SimState parse_cpin_answer(const char* bytes, size_t length) {
    Bytes text(bytes, length);
    SimState state = SimState::Unknown;
    for_each_line(text, [&state](Bytes line) {
        if (!starts_with(line, "+CPIN:")) return true;
        state = sim_state_of_code(trim(line.substr(6)));
        return false;
    });
    if (state != SimState::Unknown) return state;
    Bytes verbose;
    int code = cme_error_of(text, &verbose);
    // The -2 must be caught here, though sim_state_of_error would give Unknown for it too: it
    // means no answer yet, not an error.
    return code == -2 ? SimState::Unknown : sim_state_of_error(code, verbose);
}

// The first final result decides, and the walk stops there, so ok and error are never both set.
// Pending means the bytes hold neither yet, and an echo or blank line does not change that.
PinAnswer parse_pin_entry_answer(const char* bytes, size_t length) {
    Bytes text(bytes, length);
    bool ok = false, error = false;
    for_each_line(text, [&](Bytes line) {
        if (line == "OK") ok = true;
        else if (line == "ERROR" || starts_with(line, "+CME ERROR:") || starts_with(line, "+CMS ERROR:")) error = true;
        return !(ok || error);
    });
    if (error) return PinAnswer::Refused;   // 16 incorrect password, 12 now the PUK ...
    if (ok) return PinAnswer::Accepted;
    return PinAnswer::Pending;
}

// Only the first +CREG: line is read. For "+CREG: 2,5,\"1A2B\"" sscanf takes 2 as the mode and 5
// as the state, and leaves the rest.
int parse_creg_answer(const char* bytes, size_t length) {
    int stat = -1;
    for_each_line(Bytes(bytes, length), [&stat](Bytes line) {
        if (!starts_with(line, "+CREG:")) return true;
        char fields[64] = {};
        // sscanf needs a terminated string and a view has none, so up to 63 bytes are copied into
        // a zeroed buffer.
        line.substr(6, sizeof fields - 1).copy(fields, sizeof fields - 1);
        int n = 0, value = 0;
        // the answer to the query is "<n>,<stat>[,...]"
        if (std::sscanf(fields, " %d , %d", &n, &value) == 2 && value >= 0 && value <= 10) stat = value;
        return false;
    });
    return stat;
}

const char* registration_text(int stat) {
    switch (stat) {
    case 0: return "not registered";
    case 1: return "registered, home";
    case 2: return "searching";
    case 3: return "registration denied";
    case 4: return "unknown";
    case 5: return "registered, roaming";
    default: return "-";
    }
}

// In "+CMTI: \"SM\",3" the store is at offsets 8 and 9 and the digit at 12, so the result is 13.
// Pass that as from to get the next one. A found indication ends well past offset 0, so 0 can only
// mean none. The output is written only on success.
size_t next_cmti(const char* bytes, size_t length, size_t from, StoredIndication* out) {
    Bytes text(bytes, length);
    // After a malformed one the search resumes one byte on, so a good indication inside the
    // skipped part is still found.
    for (size_t at = text.find("+CMTI:", from); at != Bytes::npos; at = text.find("+CMTI:", at + 1)) {
        size_t p = at + 6;
        while (p < text.size() && text[p] == ' ') ++p;
        bool quoted = p < text.size() && text[p] == '"';
        if (quoted) ++p;
        // the store: two capital letters, the only bytes that go into AT+CPMS
        if (p + 2 > text.size() || !std::isupper(static_cast<unsigned char>(text[p])) ||
            !std::isupper(static_cast<unsigned char>(text[p + 1]))) {
            continue;
        }
        StoredIndication found;
        found.store[0] = text[p];
        found.store[1] = text[p + 1];
        p += 2;
        if (quoted) {
            // An opening quote must have its closing one; a store without quotes must be followed
            // directly by the comma.
            if (p >= text.size() || text[p] != '"') continue;
            ++p;
        }
        if (p >= text.size() || text[p] != ',') continue;
        ++p;
        while (p < text.size() && text[p] == ' ') ++p;
        size_t digits = p;
        long index = 0;
        while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) && index < 100000)
            index = index * 10 + (text[p++] - '0');
        // The loop stops once the index reaches 100000, and such an index is refused, so the
        // largest accepted is 99999 and no overflow is possible.
        if (p == digits || index >= 100000) continue;
        found.index = static_cast<int>(index);
        *out = found;
        return p;
    }
    return 0;
}

// The comparison is with the whole line, so "+CPIN: READY" with anything after it gives None.
StandardEvent standard_event_of_line(const char* line, size_t length) {
    // the rows are those of the channel's table of the standard family
    const UnsolicitedTable& table = standard_unsolicited();
    Bytes text = trim(Bytes(line, length));
    while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
    for (size_t i = 0; i < table.count; ++i) {
        const UnsolicitedRow& row = table.rows[i];
        // Rows whose event is None are passed over, since the table also serves other readers.
        if (row.event != StandardEvent::None && text == row.prefix) return row.event;
    }
    return StandardEvent::None;
}

// Only the +CSCS: line itself is searched. The colon keeps an echo of AT+CSCS=? from being taken
// for the answer.
TextCharset choose_text_charset(const char* bytes, size_t length) {
    std::string answer(bytes, length);
    size_t at = answer.find("+CSCS:");
    if (at == std::string::npos) return TextCharset::Gsm;
    size_t end = answer.find_first_of("\r\n", at);
    std::string list = answer.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The quotes are part of the search, so "ISO-8859-1" is not taken for "8859-1". The order of
    // the tests is the order of preference.
    if (list.find("\"PCCP437\"") != std::string::npos) return TextCharset::CodePage437;
    if (list.find("\"8859-1\"") != std::string::npos) return TextCharset::Latin1;
    return TextCharset::Gsm;
}

const char* text_charset_command(TextCharset charset) {
    switch (charset) {
        case TextCharset::Latin1: return "AT+CSCS=\"8859-1\"";
        case TextCharset::Gsm: return "AT+CSCS=\"GSM\"";
        case TextCharset::CodePage437: break;
    }
    // CodePage437 leaves the switch to end here, so a value outside the enum would get the same
    // command.
    return "AT+CSCS=\"PCCP437\"";
}

const InitCommand* init_list_of(FamilyKind family, size_t* count) {
    // The family the daemon was written for: its bytes stay as they were.
    static const InitCommand wind[] = {
        {"ATE0", false, false},               // no command echo
        {"AT+CMEE=1", false, false},          // errors as +CME ERROR: <number>
        {"AT+CMGF=1", false, false},          // text mode
        {"AT+CSDH=1", false, false},          // full headers in +CMT and +CMGR
        {"AT+WUSS=1", false, false},
        {"AT+CSMS=0", false, false},
        {"AT+WIND=9", false, false},          // indications, +WIND: 4 among them
        {"AT+CNMI=2,2,0,0,0", false, false},  // new messages straight to the line as +CMT
    };
    // 3GPP TS 27.005/27.007 only. The message commands wait for the SIM:
    // before it is ready modules answer them "+CMS ERROR: 310" or 314.
    static const InitCommand standard[] = {
        {"ATE0", false, false},
        {"AT+CMEE=1", false, false},
        {"AT+CMGF=1", false, true},
        {"AT+CSDH=1", false, true},
        {"AT+CSMS=0", true, true},                      // phase 2 without acknowledgements; a module may keep its own
        {"AT+CPMS=\"SM\",\"SM\",\"SM\"", true, true},   // the SIM's store for reading, writing and receiving
        {"AT+CNMI=2,2,0,0,0", false, true},
    };
    if (family == FamilyKind::Wind) {
        if (count != nullptr) *count = sizeof wind / sizeof wind[0];
        return wind;
    }
    if (count != nullptr) *count = sizeof standard / sizeof standard[0];
    return standard;
}

size_t init_list_size(FamilyKind family) {
    size_t count = 0;
    init_list_of(family, &count);
    return count;
}

// The PIN is put between the quotes as it is, with no escaping, and must not be null;
// parse_family_settings lets only digits through.
std::string pin_entry_command(const char* pin) { return std::string("AT+CPIN=\"") + pin + "\""; }

std::string mask_pin(const char* bytes, size_t length, const char* pin) {
    std::string text(bytes, length);
    size_t pin_length = pin == nullptr ? 0 : std::strlen(pin);
    // An empty PIN would be found at every position, and the loop below would insert stars without
    // end.
    if (pin_length == 0) return text;
    // Resuming four characters on passes the stars just written. The text may get shorter: an
    // eight-digit PIN becomes four stars, so offsets into the original bytes no longer apply.
    for (size_t at = text.find(pin); at != std::string::npos; at = text.find(pin, at + 4)) text.replace(at, pin_length, "****");
    return text;
}

bool says_message_service_busy(const char* bytes, size_t length) {
    static const std::string kBusy = "+CMS ERROR: 515";
    return std::string(bytes, length).find(kBusy) != std::string::npos;
}

}  // namespace gsmlinkd
