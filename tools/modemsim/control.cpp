/*
 * Turns one line of the control protocol into a query or a change on a Modem and gives back one
 * reply text. split_words first cuts the line into words, resolving quotes and escapes;
 * run_control_command then picks a branch by the first word and either answers itself or hands the
 * words to a helper. Helpers that take key=value words sort them with parse_arguments and check
 * them before they change the modem. The state lives in the Modem passed in, nothing is kept here
 * between calls, and the caller supplies the time.
 */
#include "control.h"

#include "text_helpers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

namespace modemsim {

// The literal is broken after \x9F in the text= example because a hex escape swallows each hex
// digit behind it, and the e that follows is one. A doubled backslash reaches the reader as a
// single one.
const char kControlHelp[] =
    "Control protocol: one command per line, one reply line per command, \"OK ...\" or\n"
    "\"ERR <reason>\". Words are separated by blanks; double quotes keep blanks in a word and\n"
    "the escapes \\r \\n \\t \\e (ESC) \\z (Ctrl-Z) \\0 \\\\ \\\" \\xHH work everywhere. Times are\n"
    "logical seconds (scaled by GSMGW_TIME_SCALE). With several modems in one process, put\n"
    "\"@<device>\" or \"@<n>\" (n = position of its --device, from 1) before the command.\n"
    "\n"
    "  status                     OK ready=1 echo=0 cmee=1 cmgf=1 csdh=1 cnmi=2,2,0,0,0\n"
    "                             cscs=PCCP437 csmp=... rssi=17 stored=0 unread=0 sent=0 ...\n"
    "  rssi N                     signal level that +CSQ reports (0-31, 99 unknown)\n"
    "  deliver MESSAGE            a message arrives from the network and goes where AT+CNMI\n"
    "                             says: mode 2 +CMT (OK cmt), mode 1 or 3 stored with +CMTI,\n"
    "                             otherwise (or while restarting) stored silently (OK index=N)\n"
    "  cmt MESSAGE [short|full]   the +CMT result now, whatever AT+CNMI says; short leaves out\n"
    "                             the AT+CSDH=1 fields, full keeps them (default: as AT+CSDH)\n"
    "  store MESSAGE [read] [notify]  into the message store (OK index=N); notify also\n"
    "                             sends +CMTI\n"
    "  cmti N                     \"+CMTI: \\\"SM\\\",N\"\n"
    "  wind N                     \"+WIND: N\" (0 no SIM, 1 SIM inserted, 4 ready ...)\n"
    "  raw BYTES                  the bytes as they are\n"
    "  restart [delay=S]          as after AT+CFUN=0: settings back to their defaults; deaf\n"
    "                             until +WIND: 1 and +WIND: 3 (half the delay, 1 s at most),\n"
    "                             then message commands get +CMS ERROR: 515 until +WIND: 4\n"
    "                             at its end\n"
    "  send-result KIND [count=N] what the next N (default 1) AT+CMGS get: ok, error,\n"
    "                             cms:<n> (\"+CMS ERROR: <n>\", cms:512 is congestion),\n"
    "                             silent (no answer after Ctrl-Z), no-prompt (no \"> \")\n"
    "  fault silent [count=N]     answer nothing, not even the echo, to the next N commands\n"
    "                             (all commands without count)\n"
    "  fault error [count=N]      ERROR for the next N commands (default 1)\n"
    "  fault delay S [count=N]    hold answers back S seconds (without count: all; 0 ends it)\n"
    "  fault trickle SIZE|lines INTERVAL [count=N]\n"
    "                             cut answers into pieces of SIZE bytes (or into lines) that\n"
    "                             come INTERVAL seconds apart; \"fault trickle off\" ends it\n"
    "  fault interleave cmt ...|cmti N|wind N|raw BYTES\n"
    "                             put that output into the next answer, before its final\n"
    "                             result code (after a +CMGS:, +CSQ: or +CMGR: part)\n"
    "  fault clear                end all faults\n"
    "  sent                       OK count=N (messages sent with AT+CMGS)\n"
    "  sent N                     OK number=\"...\" cscs=... dcs=... result=... reference=...\n"
    "                             data=\"<bytes as sent>\" text=\"<ISO 8859-1>\" (N from 1)\n"
    "  message N                  OK index=N status=\"REC UNREAD\" from=\"...\" ... of a stored one\n"
    "  delete N | clear-store     take stored messages away\n"
    "  mark-read on|off           whether AT+CMGL and AT+CMGR mark messages read (default on)\n"
    "  line-ends crlf|lf          how the modem ends the lines it writes (default crlf)\n"
    "  commands [N]               OK count=N \"<line>\" ...: the last N (default all) AT command\n"
    "                             lines the modem heard\n"
    "  profile [NAME]             the modem played: wind, std-qind, std-smsready; a new one\n"
    "                             starts up with empty stores\n"
    "  sim [remove|insert|pin CODE|pin none|puk CODE]\n"
    "                             (standard profiles) the SIM: its state, taken out, put\n"
    "                             back, the PIN it asks for from its next start, its PUK\n"
    "  network home|roaming|searching|denied|none\n"
    "                             (standard profiles) what registration reaches\n"
    "  timing [send=S] [deliver=S]  the network's delay before +CMGS: <mr> and before a\n"
    "                             delivered message arrives (default 0)\n"
    "  capacity [SM=N] [ME=N]     message store sizes\n"
    "  report N [status=S] [time=T]  (standard profiles) the network's status report on sent\n"
    "                             message N: +CDS or stored with +CDSI, as AT+CNMI says\n"
    "  (store, message and delete take mem=SM|ME; cmti N STORE names another store)\n"
    "  sleep S                    (script files and --command only) wait S seconds\n"
    "\n"
    "MESSAGE is any of: from=ADDRESS (default +15550100; with or without +, or a name)\n"
    "  time=\"yy/MM/dd,hh:mm:ss+zz\" (zone in quarter hours, + or -; default now, +00)\n"
    "  dcs=0|4|8 (default alphabet, 8-bit data, UCS2), sca=ADDRESS (\"\" for none)\n"
    "  concat=REF:PART/TOTAL  a part of a longer message (its header in PDU mode); a\n"
    "              standard modem splits a text too long for one message into parts itself\n"
    "  text=TEXT   ISO 8859-1 text (dcs 8: UCS2 hexadecimal digits, or plain text made UCS2);\n"
    "              valid UTF-8 beyond ASCII (as typed: \"Gr\xC3\xBC\xC3\x9F" "e\") is converted, a\n"
    "              character that does not fit is refused,\n"
    "              written in the modem's AT+CSCS character set: PCCP437 code page 437,\n"
    "              GSM default-alphabet codes, HEX hexadecimal digits\n"
    "  data=BYTES  the data exactly as the modem puts it on the line\n";

namespace {

std::string ok(const std::string& detail = "") { return detail.empty() ? "OK" : "OK " + detail; }
std::string err(const std::string& reason) { return "ERR " + reason; }

// The whole text must be a number: "1.5s" is refused. strtod also takes "inf" and "nan", which
// isfinite turns away. value may be overwritten even when the result is false, so callers pass a
// local variable.
bool parse_number(const std::string& text, double& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return *end == '\0' && std::isfinite(value);
}

// Goes through parse_number, so "5" and "5.0" are both counts while "2.5" and "-1" are not. The
// upper limit of 1,000,000 keeps the cast within int. On failure value stays as it was.
bool parse_count(const std::string& text, int& value) {
    double v;
    if (!parse_number(text, v) || v != std::floor(v) || v < 0 || v > 1e6) return false;
    value = static_cast<int>(v);
    return true;
}

// UCS2 text takes four digits per character, so "00FC" passes and "FC" does not. Empty text does
// not count as digits.
bool is_hex_text(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// A text= typed on a UTF-8 terminal ("Grüße") arrives as UTF-8: taken as
// such when it is valid UTF-8 beyond ASCII, made ISO 8859-1 (or, for dcs 8,
// UCS2 digits); a character that does not fit is refused and named. Any
// other bytes (such as \xFC) are ISO 8859-1 already and stay as they are.
std::string text_from_utf8(std::string& text, bool ucs2) {
    // Both lists run in step, one entry per character; starts remembers where each began so that a
    // refused character can be quoted from the original bytes.
    std::vector<long> codes;
    std::vector<size_t> starts;
    bool beyond_ascii = false;
    for (size_t at = 0; at < text.size();) {
        const size_t start = at;
        const long code = common::next_utf8_code_point(text, at);
        // One invalid sequence makes the whole text count as ISO 8859-1, and it is left untouched.
        // An empty return means no problem, whether or not anything was converted.
        if (code < 0) return "";
        // next_utf8_code_point moves at past the character, so a step of more than one byte shows
        // a non-ASCII character.
        beyond_ascii = beyond_ascii || at - start > 1;
        codes.push_back(code);
        starts.push_back(start);
    }
    // Pure ASCII stays as it is. For dcs=8 this matters, since the text may already be UCS2
    // digits, which a conversion here would encode a second time.
    if (!beyond_ascii) return "";
    std::string converted;
    for (size_t i = 0; i < codes.size(); ++i) {
        // One UCS2 unit holds values up to FFFF and no surrogate pairs are made, so U+1F600, for
        // example, is refused even with dcs=8.
        long limit = ucs2 ? 0xFFFF : 0xFF;
        if (codes[i] > limit) {
            size_t end = i + 1 < starts.size() ? starts[i + 1] : text.size();
            char why[160];
            std::snprintf(why, sizeof why, "text: U+%04lX '%s' (character %zu) is not in %s", codes[i],
                          text.substr(starts[i], end - starts[i]).c_str(), i + 1,
                          ucs2 ? "UCS2" : "ISO 8859-1; dcs=8 sends it as UCS2");
            return why;
        }
        // With the limit checked above, the code fits in four digits. U+00FC becomes the text
        // "00FC" for UCS2 and the single byte FC otherwise.
        char digits[8];
        std::snprintf(digits, sizeof digits, "%04lX", codes[i]);
        if (ucs2) converted += digits;
        else converted += static_cast<char>(codes[i]);
    }
    // Assigned only once every character has passed, so a refused text is not left half converted.
    text = converted;
    return "";
}

// key=value words after the command name; plain words are flags.
struct Arguments {
    // A key given twice keeps its last value, and loops over the map go in key order, not in the
    // order typed.
    std::map<std::string, std::string> values;
    // Keeps the order typed, which fault_command relies on for its positional values.
    std::vector<std::string> flags;
};

Arguments parse_arguments(const std::vector<std::string>& words, size_t first) {
    Arguments arguments;
    for (size_t i = first; i < words.size(); ++i) {
        // Only the first equals sign splits, so text=a=b has the value "a=b". Quotes are gone by
        // now, which means a quoted word with an equals sign is a pair as well.
        size_t equals = words[i].find('=');
        if (equals == std::string::npos) arguments.flags.push_back(words[i]);
        else arguments.values[words[i].substr(0, equals)] = words[i].substr(equals + 1);
    }
    return arguments;
}

bool has_flag(const Arguments& arguments, const std::string& flag) {
    for (const std::string& f : arguments.flags)
        if (f == flag) return true;
    return false;
}

// Takes "mem=SM" or "mem=ME" out of the arguments ("" when absent); false
// for another store, or ME on a modem without one.
bool take_memory(const Modem& modem, Arguments& arguments, std::string& memory) {
    auto found = arguments.values.find("mem");
    // An absent mem= is no error; memory then stays empty, which leaves the choice of store to the
    // caller.
    if (found == arguments.values.end()) return true;
    memory = found->second;
    // Removed so that the remaining pairs can be checked strictly: parse_message would refuse mem
    // as an unknown argument, and message and delete require that no pair is left. Call this
    // function before either check.
    arguments.values.erase(found);
    return modem.stored(memory) != nullptr;
}

// Builds a message from its arguments; an error text, empty when it is fine.
std::string parse_message(const Arguments& arguments, const std::vector<std::string>& allowed_flags,
                          SmsMessage& message) {
    for (const auto& entry : arguments.values) {
        const std::string& key = entry.first;
        const std::string& value = entry.second;
        if (key == "from") message.sender = value;
        else if (key == "time") message.timestamp = value;
        else if (key == "sca") message.sca = value;
        else if (key == "text") message.text = value;
        else if (key == "data") {
            // data= shares the text field with text=; exact keeps the UCS2 step at the end from
            // changing it.
            message.text = value;
            message.exact = true;
        } else if (key == "concat") {
            // concat=REF:PART/TOTAL
            int reference = -1, part = 0, total = 0;
            // tail catches leftovers: "7:1/2" fills three fields, "7:1/2x" fills four and is
            // refused. The reference must fit in 16 bits and the total in one byte, with part
            // between 1 and total.
            char tail = 0;
            if (std::sscanf(value.c_str(), "%d:%d/%d%c", &reference, &part, &total, &tail) != 3 || reference < 0 ||
                reference > 0xFFFF || part < 1 || total < part || total > 255)
                return "concat=REF:PART/TOTAL";
            message.concat_reference = reference;
            message.concat_part = part;
            message.concat_total = total;
        } else if (key == "dcs") {
            if (value != "0" && value != "4" && value != "8") return "dcs must be 0, 4 or 8";
            message.dcs = value[0] - '0';
        } else {
            return "unknown argument " + key;
        }
    }
    for (const std::string& flag : arguments.flags) {
        bool known = false;
        for (const std::string& allowed : allowed_flags) known = known || flag == allowed;
        if (!known) return "unknown word " + flag;
    }
    // Both go into message.text, so with the two together one would silently replace the other.
    if (arguments.values.count("text") && arguments.values.count("data")) return "text= or data=, not both";
    // Waits until the loop is done because the conversion depends on dcs.
    if (arguments.values.count("text")) {
        std::string problem = text_from_utf8(message.text, message.dcs == 8);
        if (!problem.empty()) return problem;
    }
    // Runs after the UTF-8 step, whose four-digit output passes is_hex_text and so is not
    // converted twice. "hello" has five characters and gets converted; "00480069" is taken as two
    // characters already written in digits.
    if (message.dcs == 8 && !message.exact && !is_hex_text(message.text)) message.text = iso_to_ucs2_hex(message.text);
    return "";
}

// The output of an unsolicited command (cmt, cmti, wind, raw) without sending it.
std::string unsolicited_output(Modem& modem, const std::vector<std::string>& words, size_t first, double now,
                               std::string& bytes) {
    // first is the position of the output's name: 0 for a direct command, 2 after "fault
    // interleave". The return value is an error text, empty when bytes holds the output, so both
    // callers can put it in their own reply.
    if (first >= words.size()) return "which output?";
    const std::string& what = words[first];
    if (what == "cmt") {
        Arguments arguments = parse_arguments(words, first + 1);
        SmsMessage message;
        std::string problem = parse_message(arguments, {"short", "full"}, message);
        if (!problem.empty()) return problem;
        // The modem's own setting is the default; a flag overrides it, and full wins when both are
        // given.
        bool full = modem.settings().csdh == 1;
        if (has_flag(arguments, "short")) full = false;
        if (has_flag(arguments, "full")) full = true;
        bytes = modem.cmt_text(message, full, now);
        return "";
    }
    if (what == "cmti" || what == "wind") {
        int n;
        if (first + 1 >= words.size() || !parse_count(words[first + 1], n)) return what + " needs a number";
        // "cmti N ME" names another store
        std::string store = what == "cmti" && first + 2 < words.size() ? words[first + 2] : "SM";
        bytes = what == "cmti" ? format_cmti(n, store) : format_wind(n);
        return "";
    }
    if (what == "raw") {
        if (first + 1 >= words.size()) return "raw needs the bytes";
        bytes.clear();
        // Words are joined with one blank each, so a run of blanks survives only inside quotes.
        for (size_t i = first + 1; i < words.size(); ++i) bytes += (i > first + 1 ? " " : "") + words[i];
        return "";
    }
    return "unknown output " + what;
}

const char* sim_state_name(const Modem& modem) {
    const Sim& sim = modem.sim();
    // A missing SIM is reported as such, whatever state still says.
    if (!sim.inserted) return "NOT-INSERTED";
    switch (sim.state) {
    case Sim::Ready: return "READY";
    case Sim::NeedPin: return "SIM-PIN";
    case Sim::NeedPuk: return "SIM-PUK";
    case Sim::Blocked: return "BLOCKED";
    case Sim::Off: return "OFF";
    }
    return "OFF";
}

std::string format_seconds(double seconds) {
    char text[32];
    // %g drops trailing zeros, so 2.0 shows as "2" and 0.5 as "0.5".
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

// What only the standard family has, after the fields both show.
std::string standard_status(const Modem& modem) {
    // The result is either empty or starts with a blank, so status_reply can append it without a
    // check.
    if (!modem.profile().standard) return "";
    const LineSettings& s = modem.settings();
    const Network& network = modem.network();
    return " profile=" + modem.profile().name + " fun=" + std::to_string(modem.fun()) + " sim=" +
           sim_state_name(modem) + " creg=" + std::to_string(modem.registration()) + " mem=" + modem.memories() +
           " csms=" + std::to_string(s.csms) + " verbose=" + (s.verbose ? "1" : "0") +
           " send-delay=" + format_seconds(network.send_delay) + " deliver-delay=" + format_seconds(network.deliver_delay) +
           " waiting=" + std::to_string(modem.waiting_in_network());
}

std::string profile_command(Modem& modem, const std::vector<std::string>& words, double now) {
    if (words.size() == 1) return ok("profile=" + modem.profile().name + " (" + profile_names() + ")");
    const Profile* profile = words.size() == 2 ? find_profile(words[1]) : nullptr;
    if (!profile) return err("profile " + profile_names());
    modem.set_profile(*profile, now);
    return ok();
}

std::string sim_command(Modem& modem, const std::vector<std::string>& words, double now) {
    // A reference, so the pin and puk branches below change the modem's SIM directly.
    Sim& sim = modem.sim();
    if (!modem.profile().standard) return err("the wind family has no SIM commands");
    if (words.size() == 1) {
        return ok(std::string("sim=") + sim_state_name(modem) + " pin=" + quoted(sim.pin) +
                  " lock=" + (sim.pin_enabled ? "1" : "0") + " puk=" + quoted(sim.puk) +
                  " pin-attempts=" + std::to_string(sim.pin_attempts) + " puk-attempts=" +
                  std::to_string(sim.puk_attempts));
    }
    const std::string& what = words[1];
    if (words.size() == 2 && (what == "remove" || what == "insert")) {
        modem.set_sim_inserted(what == "insert", now);
        return ok();
    }
    if (words.size() == 3 && what == "pin") {
        // the SIM asks for it from its next start (insert, AT+CFUN=1, a reset)
        sim.pin_enabled = words[2] != "none";
        // "pin none" only turns the lock off; the earlier PIN stays stored and a plain "sim" still
        // shows it. Either form sets the attempts back to 3.
        if (sim.pin_enabled) sim.pin = words[2];
        sim.pin_attempts = 3;
        return ok();
    }
    if (words.size() == 3 && what == "puk") {
        sim.puk = words[2];
        sim.puk_attempts = 10;
        return ok();
    }
    return err("sim [remove|insert|pin CODE|pin none|puk CODE]");
}

std::string network_command(Modem& modem, const std::vector<std::string>& words, double now) {
    // The numbers are the registration states of the standard AT+CREG command; 4, "unknown", has
    // no name here.
    static const struct {
        const char* name;
        int stat;
    } kStates[] = {{"none", 0}, {"home", 1}, {"searching", 2}, {"denied", 3}, {"roaming", 5}};
    if (!modem.profile().standard) return err("the wind family has no network commands");
    // A two-word command with an unknown state falls through the loop to the usage error. With no
    // argument the reply comes from registration(), not from the stat that is set here.
    if (words.size() == 2) {
        for (const auto& state : kStates) {
            if (words[1] != state.name) continue;
            modem.network().stat = state.stat;
            modem.advance(now);
            return ok();
        }
    }
    if (words.size() == 1) return ok("creg=" + std::to_string(modem.registration()));
    return err("network home|roaming|searching|denied|none");
}

std::string timing_command(Modem& modem, const std::vector<std::string>& words) {
    Arguments arguments = parse_arguments(words, 1);
    Network& network = modem.network();
    // Works on copies, so one bad argument leaves both delays unchanged. A delay not named keeps
    // its value, and "timing" alone just reports the two.
    double send = network.send_delay, deliver = network.deliver_delay;
    for (const auto& entry : arguments.values) {
        double* target = entry.first == "send" ? &send : entry.first == "deliver" ? &deliver : nullptr;
        if (!target || !parse_number(entry.second, *target) || *target < 0 || *target > 86400)
            return err("timing [send=S] [deliver=S]");
    }
    if (!arguments.flags.empty()) return err("timing [send=S] [deliver=S]");
    network.send_delay = send;
    network.deliver_delay = deliver;
    return ok("send=" + format_seconds(send) + " deliver=" + format_seconds(deliver));
}

std::string capacity_command(Modem& modem, const std::vector<std::string>& words) {
    Arguments arguments = parse_arguments(words, 1);
    if (!arguments.flags.empty()) return err("capacity [SM=N] [ME=N]");
    // All pairs are checked before the loop below applies the first, so "SM=10 ME=0" changes
    // neither store.
    for (const auto& entry : arguments.values) {
        int slots;
        if ((entry.first != "SM" && entry.first != "ME") || !modem.stored(entry.first) ||
            !parse_count(entry.second, slots) || slots < 1 || slots > 1000)
            return err("capacity [SM=N] [ME=N]");
    }
    for (const auto& entry : arguments.values) modem.set_capacity(entry.first, std::atoi(entry.second.c_str()));
    std::string reply = "SM=" + std::to_string(modem.capacity("SM"));
    // ME is left out for a modem without such a store, where stored() gives a null pointer.
    if (modem.stored("ME")) reply += " ME=" + std::to_string(modem.capacity("ME"));
    return ok(reply);
}

std::string status_reply(const Modem& modem) {
    const LineSettings& s = modem.settings();
    int unread = 0;
    // A store the modem does not have gives a null pointer and is skipped. Messages stored for
    // sending (submit) do not count as unread; the conditional applies to the whole "or", giving 0
    // when either flag is set.
    for (const char* name : {"SM", "ME"}) {
        const std::map<int, StoredMessage>* store = modem.stored(name);
        if (store)
            for (const auto& entry : *store) unread += entry.second.read || entry.second.submit ? 0 : 1;
    }
    return ok("ready=" + std::to_string(modem.ready() ? 1 : 0) + " echo=" + std::to_string(s.echo ? 1 : 0) +
              " cmee=" + std::to_string(s.cmee) + " cmgf=" + std::to_string(s.cmgf) +
              " csdh=" + std::to_string(s.csdh) + " cnmi=" + s.cnmi + " cscs=" + charset_name(s.cscs) +
              " csmp=" + s.csmp + " rssi=" + std::to_string(modem.rssi()) +
              " stored=" + std::to_string(modem.stored_count()) + " unread=" + std::to_string(unread) +
              " sent=" + std::to_string(modem.sent().size()) + " text-mode=" + (modem.in_text_mode() ? "1" : "0") +
              standard_status(modem));
}

std::string fault_command(Modem& modem, const std::vector<std::string>& words, double now) {
    if (words.size() < 2) return err("fault what?");
    Faults& faults = modem.faults();
    const std::string& kind = words[1];
    if (kind == "clear") {
        // A fresh Faults drops all settings at once, along with interleave bytes not yet put out.
        faults = Faults();
        return ok();
    }
    if (kind == "interleave") {
        std::string bytes;
        std::string problem = unsolicited_output(modem, words, 2, now, bytes);
        if (!problem.empty()) return err(problem);
        // Appended, so several interleave commands add up in the order given.
        faults.interleave += bytes;
        return ok();
    }
    // the rest: positional values, then count=N
    Arguments arguments = parse_arguments(words, 2);
    // -1 stands for a missing count=; silent, delay and trickle store it as it is, while error
    // turns it into 1. An explicit count must be at least 1, so it cannot be mistaken for -1 or
    // for the 0 that switches a fault off.
    int count = -1;
    for (const auto& entry : arguments.values) {
        if (entry.first != "count" || !parse_count(entry.second, count) || count < 1) return err("bad " + entry.first);
    }
    const std::vector<std::string>& values = arguments.flags;
    if (kind == "silent") {
        if (!values.empty()) return err("fault silent [count=N]");
        faults.silent = count;
        return ok();
    }
    if (kind == "error") {
        if (!values.empty()) return err("fault error [count=N]");
        faults.error = count < 0 ? 1 : count;
        return ok();
    }
    if (kind == "delay") {
        double seconds;
        if (values.size() != 1 || !parse_number(values[0], seconds) || seconds < 0)
            return err("fault delay SECONDS [count=N]");
        faults.delay = seconds;
        // "fault delay 0" stores a count of 0, which ends the delay even when count= was given.
        faults.delay_count = seconds > 0 ? count : 0;
        return ok();
    }
    if (kind == "trickle") {
        if (values.size() == 1 && values[0] == "off") {
            // A count of 0 is the off switch; size and interval keep their last values.
            faults.trickle_count = 0;
            return ok();
        }
        int size = 0;
        double interval;
        // With "lines" the size remains 0, since the pieces are then whole lines. The condition
        // below tests for two values first, so values[1] is read only when it exists.
        bool lines = !values.empty() && values[0] == "lines";
        if (values.size() != 2 || (!lines && (!parse_count(values[0], size) || size < 1)) ||
            !parse_number(values[1], interval) || interval < 0)
            return err("fault trickle SIZE|lines INTERVAL [count=N]");
        faults.trickle_lines = lines;
        faults.trickle_size = static_cast<size_t>(size);
        faults.trickle_interval = interval;
        faults.trickle_count = count;
        return ok();
    }
    return err("unknown fault " + kind);
}

std::string send_result_command(Modem& modem, const std::vector<std::string>& words) {
    if (words.size() < 2) return err("send-result KIND [count=N]");
    SendResult result;
    const std::string& kind = words[1];
    if (kind == "ok") result.kind = SendResult::Accept;
    else if (kind == "error") result.kind = SendResult::Error;
    else if (kind == "silent") result.kind = SendResult::Silent;
    else if (kind == "no-prompt") result.kind = SendResult::NoPrompt;
    else if (kind.compare(0, 4, "cms:") == 0 && parse_count(kind.substr(4), result.code)) result.kind = SendResult::CmsError;
    else return err("unknown send result " + kind);
    Arguments arguments = parse_arguments(words, 2);
    int count = 1;
    // The only extra allowed is a single count=N. The lookup by name is made after count() has
    // found the key, so it adds no empty entry to the map.
    if (!arguments.flags.empty() || arguments.values.size() > 1 ||
        (arguments.values.size() == 1 &&
         (!arguments.values.count("count") || !parse_count(arguments.values["count"], count) || count < 1)))
        return err("send-result KIND [count=N]");
    modem.queue_send_results(result, count);
    return ok();
}

std::string sent_command(const Modem& modem, const std::vector<std::string>& words) {
    const std::vector<SentMessage>& sent = modem.sent();
    if (words.size() == 1) return ok("count=" + std::to_string(sent.size()));
    int n;
    if (words.size() != 2 || !parse_count(words[1], n)) return err("sent [N]");
    // n counts from 1 and is tested before the subtraction below, as 0 would lead to an index
    // outside the list.
    if (n < 1 || static_cast<size_t>(n) > sent.size()) return err("no sent message " + words[1]);
    const SentMessage& m = sent[static_cast<size_t>(n - 1)];
    // concat, report and validity appear only when they apply. A negative concat_reference or
    // validity means there is none, as 0 is a valid reference.
    return ok("number=" + quoted(m.number) + " cscs=" + charset_name(m.charset) + " dcs=" + std::to_string(m.dcs) +
              " result=" + m.result + " reference=" + std::to_string(m.reference) + " data=" + quoted(m.data) +
              " text=" + quoted(m.text) +
              (m.concat_reference >= 0 ? " concat=" + std::to_string(m.concat_reference) + ":" +
                                             std::to_string(m.concat_part) + "/" + std::to_string(m.concat_total)
                                       : std::string()) +
              (m.status_report ? " report=1" : "") +
              (m.validity >= 0 && modem.profile().standard ? " validity=" + std::to_string(m.validity) : ""));
}

std::string message_command(const Modem& modem, const std::vector<std::string>& words) {
    int index;
    // Starting behind the end, as for a bare "message", yields no arguments; the length test below
    // then refuses the command before words[1] is read.
    Arguments arguments = parse_arguments(words, 2);
    std::string memory;
    // The order matters: take_memory removes a mem= pair, so a pair left afterwards is unknown. It
    // has also checked that a named store exists, which is why the pointer below is used without a
    // test.
    if (words.size() < 2 || !parse_count(words[1], index) || !arguments.flags.empty() ||
        !take_memory(modem, arguments, memory) || !arguments.values.empty())
        return err("message N [mem=SM|ME]");
    const std::map<int, StoredMessage>& store = *modem.stored(memory.empty() ? "SM" : memory);
    auto found = store.find(index);
    if (found == store.end()) return err("no message at " + words[1]);
    const StoredMessage& s = found->second;
    // submit is tested first: a message stored for sending shows as STO whatever its read flag
    // says.
    const char* stat = s.submit ? (s.sent ? "STO SENT" : "STO UNSENT") : s.read ? "REC READ" : "REC UNREAD";
    return ok("index=" + std::to_string(index) + " status=" + quoted(stat) +
              " from=" + quoted(s.message.sender) + " time=" + quoted(s.message.timestamp) +
              " dcs=" + std::to_string(s.message.dcs) + " text=" + quoted(s.message.text));
}

}  // namespace

std::string quoted(const std::string& bytes) { return "\"" + escape_bytes(bytes) + "\""; }

// Blanks separate words only outside quotes, and quotes may begin in the middle of a word: text="a
// b" is the single word text=a b. On failure words may already hold the words read so far, so look
// at the result before using them.
bool split_words(const std::string& line, std::vector<std::string>& words, std::string& error) {
    words.clear();
    std::string word;
    bool in_word = false, in_quotes = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // Escapes come before the quote test, so \" adds a quote character without opening or
        // closing anything. This holds inside and outside quotes.
        if (c == '\\') {
            // one escape: the backslash and what follows (\xHH: four characters)
            size_t length = (i + 1 < line.size() && line[i + 1] == 'x') ? 4 : 2;
            std::string bytes;
            if (!unescape_bytes(line.substr(i, length), bytes)) {
                error = "bad escape at " + std::to_string(i + 1);
                return false;
            }
            word += bytes;
            in_word = true;
            // The loop's own ++i adds the last step: for \x41 at i = 5, i becomes 8 here and 9 on
            // the next round.
            i += length - 1;
        } else if (c == '"') {
            in_quotes = !in_quotes;
            // Makes "" a word of its own, although it adds no characters.
            in_word = true;
        } else if (!in_quotes && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_quotes) {
        error = "unclosed quote";
        return false;
    }
    // The last word has no blank behind it that would have ended it in the loop.
    if (in_word) words.push_back(word);
    return true;
}

// words must start with the command itself: the "@" prefixes and "sleep" from the help have no
// branch here and would end as unknown commands.
std::string run_control_command(Modem& modem, const std::vector<std::string>& words, double now) {
    if (words.empty()) return err("empty command");
    const std::string& name = words[0];
    if (name == "help") {
        return ok("status rssi deliver cmt store cmti wind raw restart send-result fault sent message delete "
                  "clear-store mark-read line-ends commands profile sim network timing capacity report (see --help)");
    }
    if (name == "status") return status_reply(modem);
    if (name == "rssi") {
        int rssi;
        // parse_count already refuses negative numbers, so only the upper side is tested; 99 is
        // the one value allowed above 31.
        if (words.size() != 2 || !parse_count(words[1], rssi) || (rssi > 31 && rssi != 99)) return err("rssi 0-31|99");
        modem.set_rssi(rssi);
        return ok();
    }
    if (name == "deliver" || name == "store") {
        Arguments arguments = parse_arguments(words, 1);
        std::string memory;
        if (!take_memory(modem, arguments, memory)) return err("mem=SM|ME");
        // deliver leaves the choice of store to the modem, so a mem= that take_memory accepted is
        // still refused here.
        if (name == "deliver" && !memory.empty()) return err("unknown argument mem");
        SmsMessage message;
        std::string problem = parse_message(
            arguments, name == "store" ? std::vector<std::string>{"read", "notify"} : std::vector<std::string>{},
            message);
        if (!problem.empty()) return err(problem);
        int index = name == "deliver" ? modem.deliver_from_network(message, now)
                                      : modem.store(message, has_flag(arguments, "read"), now, memory);
        std::string parts = modem.last_parts() > 1 ? " parts=" + std::to_string(modem.last_parts()) : "";
        // -2 has to be tested before the other negative results: it means the message is still
        // waiting, the others that the store is full. 0 means it went out as +CMT without an
        // index, and a positive number is its place in the store.
        if (index == -2) return ok("waiting" + parts);
        if (index < 0) return err("message store full");
        if (index == 0) return ok("cmt" + parts);
        std::string used = name == "deliver" ? modem.last_store() : memory;
        // With no store named, a standard modem's is the last entry of memories(): "a,b,c" gives
        // "c". Without a comma rfind gives npos, and npos + 1 wraps to 0, so the whole text is
        // used.
        if (used.empty()) used = modem.profile().standard ? modem.memories().substr(modem.memories().rfind(',') + 1) : "SM";
        // Comes after the failure returns, so +CMTI is not sent for a message that found no room.
        if (name == "store" && has_flag(arguments, "notify")) modem.unsolicited(format_cmti(index, used), now);
        if (!modem.profile().standard) return ok("index=" + std::to_string(index));
        return ok("index=" + std::to_string(index) + " mem=" + used + parts);
    }
    if (name == "report") {
        // the network's status report on a sent message
        int n = 0, status = 0;
        Arguments arguments = parse_arguments(words, 2);
        // good gathers the checks, and once it is false the && skips further parsing. The error
        // reply at the end may read words[1] because the length is part of good.
        bool good = words.size() >= 2 && parse_count(words[1], n) && arguments.flags.empty();
        std::string time;
        for (const auto& entry : arguments.values) {
            if (entry.first == "time") time = entry.second;
            else good = good && entry.first == "status" && parse_count(entry.second, status) && status <= 255;
        }
        if (!good || !modem.profile().standard) return err("report N [status=S] [time=T] (standard profiles)");
        return modem.send_status_report(static_cast<size_t>(n), status, time, now) ? ok()
                                                                                  : err("no sent message " + words[1]);
    }
    if (name == "cmt" || name == "cmti" || name == "wind" || name == "raw") {
        std::string bytes;
        // Position 0, because the command name itself says which output is wanted.
        std::string problem = unsolicited_output(modem, words, 0, now, bytes);
        if (!problem.empty()) return err(problem);
        modem.unsolicited(bytes, now);
        return ok();
    }
    if (name == "restart") {
        Arguments arguments = parse_arguments(words, 1);
        // The configured delay applies unless delay=S replaces it; a bad value returns before
        // restart() is called.
        double delay = modem.config().restart_delay;
        if (!arguments.flags.empty() || arguments.values.size() > 1 ||
            (arguments.values.size() == 1 && (!arguments.values.count("delay") ||
                                               !parse_number(arguments.values["delay"], delay) || delay < 0)))
            return err("restart [delay=S]");
        modem.restart(delay, now);
        return ok();
    }
    if (name == "send-result") return send_result_command(modem, words);
    if (name == "fault") return fault_command(modem, words, now);
    if (name == "sent") return sent_command(modem, words);
    if (name == "message") return message_command(modem, words);
    if (name == "delete") {
        int index;
        Arguments arguments = parse_arguments(words, 2);
        std::string memory;
        // Same checks in the same order as message_command; an unnamed store is passed on as an
        // empty string.
        if (words.size() < 2 || !parse_count(words[1], index) || !arguments.flags.empty() ||
            !take_memory(modem, arguments, memory) || !arguments.values.empty())
            return err("delete N [mem=SM|ME]");
        return modem.remove_stored(index, memory) ? ok() : err("no message at " + words[1]);
    }
    if (name == "profile") return profile_command(modem, words, now);
    if (name == "sim") return sim_command(modem, words, now);
    if (name == "network") return network_command(modem, words, now);
    if (name == "timing") return timing_command(modem, words);
    if (name == "capacity") return capacity_command(modem, words);
    if (name == "line-ends") {
        if (words.size() != 2 || (words[1] != "crlf" && words[1] != "lf")) return err("line-ends crlf|lf");
        modem.set_lf_only(words[1] == "lf");
        return ok();
    }
    if (name == "mark-read") {
        if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return err("mark-read on|off");
        modem.set_mark_read(words[1] == "on");
        return ok();
    }
    if (name == "commands") {
        const std::vector<std::string>& heard = modem.commands();
        // Without N, all lines are listed. count= in the reply is the total heard, not the number
        // listed.
        int last = static_cast<int>(heard.size());
        if (words.size() > 2 || (words.size() == 2 && !parse_count(words[1], last))) return err("commands [N]");
        std::string reply = "count=" + std::to_string(heard.size());
        // min keeps the subtraction from going below zero: with 3 lines heard, "commands 10"
        // starts at 0 and "commands 2" at 1.
        size_t first = heard.size() - std::min(heard.size(), static_cast<size_t>(last));
        for (size_t i = first; i < heard.size(); ++i) reply += " " + quoted(heard[i]);
        return ok(reply);
    }
    if (name == "clear-store") {
        modem.clear_store();
        return ok();
    }
    return err("unknown command " + name);
}

}  // namespace modemsim
