/*
 * Simulates one GSM modem as a state machine driven by the times its caller passes in. Bytes go
 * through receive into a command line or a message text; a finished line yields an Answer, which
 * respond turns into chunks of output_ with due times. take_output hands out what is due, advance
 * carries out timed events, and next_event tells when to call again. Messages from the network
 * enter at deliver_from_network and end in the store or directly on the line. Faults, settings and
 * queued send results shape the answers, and standard profiles branch off to their own handlers.
 */
#include "modem.h"

#include "at_words.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace modemsim {

namespace {

const char kCtrlZ = 0x1A;
const char kEscape = 0x1B;
// Bytes beyond this are dropped but still echoed, and the shortened line is executed when its end
// comes.
const size_t kMaxCommandLine = 1024;
const size_t kMaxTextBytes = 4096;  // far above any message; the rest is dropped
// Commands past this number are still carried out; they are just no longer added to commands_.
const size_t kMaxRememberedCommands = 100000;
const double kBootSeconds = 1.0;     // a restarting modem hears nothing this long at most

const char kOk[] = "\r\nOK\r\n";
const char kError[] = "\r\nERROR\r\n";

std::string cms_error(int code) { return "\r\n+CMS ERROR: " + std::to_string(code) + "\r\n"; }

// 27.005 error numbers used here
const int kCmsOperationNotSupported = 303;
const int kCmsInvalidTextParameter = 305;
const int kCmsInvalidIndex = 321;
const int kCmsBusy = 515;  // "please wait, initialisation in progress"

using at::parse_int;
using at::split_commas;
using at::trim;
using at::unquote;
using at::upper;

}  // namespace

// The text kept as the result of a sent message. A CMS error carries its number, so code 305 gives
// "cms:305".
std::string send_result_name(const SendResult& result) {
    switch (result.kind) {
    case SendResult::Accept: return "ok";
    case SendResult::Error: return "error";
    case SendResult::CmsError: return "cms:" + std::to_string(result.code);
    case SendResult::Silent: return "silent";
    case SendResult::NoPrompt: return "no-prompt";
    }
    return "ok";
}

LineSettings standard_defaults(const Profile& profile) {
    LineSettings s;
    s.cmee = profile.default_cmee;
    s.cmgf = 0;  // a standard module starts in PDU mode
    // The text is what a query reports, while the two numbers after it are its first two fields in
    // parsed form. The three have to agree: "2,1,..." goes with mode 2 and mt 1.
    s.cnmi = "2,1,0,0,0";
    s.cnmi_mode = 2;
    s.cnmi_mt = 1;
    charset_from_name(profile.default_cscs, s.cscs, true);
    return s;
}

// Without a profile in the config the modem is of the wind family. For a standard profile the
// settings, the capacity and the three memories are set before the restart or service update below
// runs.
Modem::Modem(const Config& config, double now)
    : config_(config), profile_(config.profile ? config.profile : &wind_profile()) {
    network_.send_delay = config_.send_delay;
    network_.deliver_delay = config_.deliver_delay;
    if (profile_->standard) {
        settings_ = saved_settings_ = standard_defaults(*profile_);
        me_capacity_ = profile_->me_capacity;
        mem1_ = mem2_ = mem3_ = profile_->default_store;
        if (!config_.ready_at_start) {
            standard_restart(config_.restart_delay, now);
        } else {
            sms_ready_announced_ = true;  // the modem was up before anyone listened
            update_service(now);
        }
        return;
    }
    if (!config_.ready_at_start) restart(config_.restart_delay, now);
}

// The mode is looked at again for each byte, because one read can hold an AT+CMGS line and the
// message text after it: the CR executes the command, which turns text mode on for the bytes that
// follow.
void Modem::receive(const std::string& bytes, double now) {
    for (char c : bytes) {
        // a booting modem hears nothing until it reports "+WIND: 3", also
        // what came in the same read as the AT+CFUN that restarted it
        if (booting()) return;
        if (text_mode_) receive_text_byte(c, now);
        else receive_command_byte(c, now);
    }
}

void Modem::receive_command_byte(char c, double now) {
    bool after_return = skip_line_feed_;
    skip_line_feed_ = false;
    if (c == '\n' && after_return) return;  // the LF of "\r\n" is not part of the next command
    if (c == kEscape) return;  // ends a text entry; in command mode it is ignored
    // Echoed before the line is executed, so the echo comes ahead of the answer and the line ATE0
    // is itself still echoed. A modem made silent does not echo either.
    if (settings_.echo && faults_.silent == 0) emit(std::string(1, c), now);
    if (c == '\r' || c == '\n') {
        // line_ is emptied before execute runs, so whatever the command does, the next one starts
        // from an empty line.
        std::string line = line_;
        line_.clear();
        // Has to be set before execute: AT+CMGS switches to text mode, and the LF of its "\r\n" is
        // then seen by receive_text_byte, which checks the same flag. A line ended by a lone LF
        // leaves the flag off.
        skip_line_feed_ = c == '\r';
        execute(line, now);
        return;
    }
    if (c == '\b') {
        // The backspace has been echoed but is not put into the line; on an empty line it does
        // nothing.
        if (!line_.empty()) line_.pop_back();
        return;
    }
    if (line_.size() < kMaxCommandLine) line_ += c;
}

void Modem::receive_text_byte(char c, double now) {
    // the client writes "AT+CMGS=<number>" and "\r\n": the LF is not message text
    bool after_return = skip_line_feed_;
    // Nothing in text mode sets the flag again, so just the LF directly after the command line is
    // dropped. An LF that follows a CR inside the message stays part of the text.
    skip_line_feed_ = false;
    if (c == '\n' && after_return) return;
    if (c == kCtrlZ) {
        if (profile_->standard) finish_standard_text(now);
        else finish_text(now);
        return;
    }
    if (c == kEscape) {
        // Cancelling records nothing in sent_ and uses up no queued send result; that one stays
        // for the next message. The text typed so far is cleared when the next AT+CMGS is
        // accepted.
        text_mode_ = false;
        respond({"", final_ok()}, now);
        flush_held(now);
        return;
    }
    if (settings_.echo) emit(std::string(1, c), now);
    if (text_.size() < kMaxTextBytes) text_ += c;
    // a carriage return inside the text gives a new prompt line
    if (c == '\r') emit("\r\n> ", now);
}

// Handles one complete line. The faults are tried in a fixed order, silent before error, and a
// silent command leaves the error count alone. For both a positive count is used up by one per
// command and a negative one lasts until it is changed.
void Modem::execute(const std::string& raw_line, double now) {
    std::string line = trim(raw_line);
    if (line.size() < 2 || upper(line.substr(0, 2)) != "AT") return;  // noise on the line is ignored
    // Remembered before the faults are applied, so commands that got no answer or a forced error
    // are in the list too.
    if (commands_.size() < kMaxRememberedCommands) commands_.push_back(line);
    if (faults_.silent != 0) {
        if (faults_.silent > 0) --faults_.silent;
        return;
    }
    if (faults_.error != 0) {
        if (faults_.error > 0) --faults_.error;
        respond({"", kError}, now);
        return;
    }
    if (profile_->standard) {
        execute_standard(line, now);
        return;
    }
    Answer answer = answer_command(line, now);
    respond(answer, now);
}

// Answers one line for the wind family. The name is what stands before the first "=" or "?", in
// upper case. AT+CMGF? is a query, AT+CMGF=? a test, and AT+CMGF=1 has the argument "1", which is
// parsed once here for the numeric commands. A line that fits none of the cases gets the error
// text at the end.
Modem::Answer Modem::answer_command(const std::string& line, double now) {
    size_t mark = line.find_first_of("=?");
    std::string name = upper(trim(line.substr(0, mark)));
    bool query = mark != std::string::npos && line[mark] == '?';
    bool test = mark != std::string::npos && line.compare(mark, 2, "=?") == 0;
    std::string argument = mark != std::string::npos && line[mark] == '=' && !test ? line.substr(mark + 1) : "";
    bool has_argument = mark != std::string::npos && line[mark] == '=' && !test;
    int value = 0;
    bool numeric = parse_int(argument, value);

    if (name == "AT") return {"", kOk};
    if (name == "ATE" || name == "ATE0" || name == "ATE1") {
        // Plain ATE turns the echo off just as ATE0 does.
        settings_.echo = name == "ATE1";
        return {"", kOk};
    }
    if (name == "ATZ") {
        // Only the echo goes back on; the other settings keep their values.
        settings_.echo = true;
        return {"", kOk};
    }
    if (name == "ATI" || name == "ATI0" || name == "AT+CGMI") return {"\r\nmodemsim\r\n", kOk};
    if (name == "AT+CGMM") return {"\r\nsimulated GSM modem\r\n", kOk};

    struct Setting {
        const char* name;
        int* field;
        int low, high;
    };
    // These commands differ only in field and range, so one loop serves them. The name in a
    // query's reply drops the "AT": AT+CSDH? gives "+CSDH: 0". A value out of range leaves the
    // field as it was.
    const Setting numeric_settings[] = {
        {"AT+CMEE", &settings_.cmee, 0, 2}, {"AT+CMGF", &settings_.cmgf, 0, 1}, {"AT+CSDH", &settings_.csdh, 0, 1},
        {"AT+WUSS", &settings_.wuss, 0, 1}, {"AT+WIND", &settings_.wind, 0, 65535},
    };
    for (const Setting& setting : numeric_settings) {
        if (name != setting.name) continue;
        if (query) return {"\r\n" + name.substr(2) + ": " + std::to_string(*setting.field) + "\r\n", kOk};
        if (test) return {"", kOk};
        if (!numeric || value < setting.low || value > setting.high) return {"", error_text()};
        *setting.field = value;
        return {"", kOk};
    }

    if (name == "AT+CSMS") {
        // the query names the message service first: "+CSMS: 0,1,1,1"
        if (query) return {"\r\n+CSMS: " + std::to_string(settings_.csms) + ",1,1,1\r\n", kOk};
        if (test) return {"\r\n+CSMS: (0,1)\r\n", kOk};
        if (has_argument && (!numeric || value < 0 || value > 1)) return {"", error_text()};
        if (has_argument) settings_.csms = value;
        return {"\r\n+CSMS: 1,1,1\r\n", kOk};
    }
    if (name == "AT+CNMI") {
        if (query) return {"\r\n+CNMI: " + settings_.cnmi + "\r\n", kOk};
        if (test) return {"", kOk};
        std::vector<std::string> fields = split_commas(argument);
        // mt is the second field, so 2,1,0,0,0 gives 1. With a single field it stays 0, which
        // means that new messages are stored without an indication.
        int mt = 0;
        if (fields.size() >= 2 && !parse_int(fields[1], mt)) return {"", error_text()};
        if (mt < 0 || mt > 3) return {"", error_text()};
        settings_.cnmi_mt = mt;
        // The argument is kept as it was written, apart from outer blanks, because the query
        // repeats it. Both members change only after the checks have passed.
        settings_.cnmi = trim(argument);
        return {"", kOk};
    }
    if (name == "AT+CSMP") {
        if (query) return {"\r\n+CSMP: " + settings_.csmp + "\r\n", kOk};
        if (test) return {"", kOk};
        std::vector<std::string> fields = split_commas(argument);
        // Starts from the current value, so an argument with fewer than four fields leaves the
        // coding scheme alone. For 17,167,0,25 the scheme 25 is 0x19, and the mask leaves 8.
        int dcs = settings_.csmp_dcs;
        if (fields.size() >= 4 && !parse_int(fields[3], dcs)) return {"", error_text()};
        settings_.csmp_dcs = dcs & 0x0C;  // the alphabet bits: 0 default, 4 8-bit, 8 UCS2
        settings_.csmp = trim(argument);
        return {"", kOk};
    }
    if (name == "AT+CSCS") {
        if (query) return {std::string("\r\n+CSCS: \"") + charset_name(settings_.cscs) + "\"\r\n", kOk};
        if (test) return {"\r\n+CSCS: (\"GSM\",\"PCCP437\",\"HEX\")\r\n", kOk};
        // Parsed into a local first, so an unknown name leaves the current character set in place.
        Charset charset;
        if (!charset_from_name(unquote(argument), charset)) return {"", error_text()};
        settings_.cscs = charset;
        return {"", kOk};
    }
    if (name == "AT+CFUN") {
        if (query) return {"\r\n+CFUN: 1\r\n", kOk};
        if (test) return {"\r\n+CFUN: (0,1)\r\n", kOk};
        if (!numeric || value < 0 || value > 1) return {"", error_text()};
        // 0 and 1 both restart. The settings are reset at once, and the OK returned after that is
        // still sent, ahead of the start-up indications.
        restart(config_.restart_delay, now);
        return {"", kOk};
    }
    if (name == "AT+CSQ") return {"\r\n+CSQ: " + std::to_string(rssi_) + ",99\r\n", kOk};
    // registered at home, as long as it is up (the modems of this family answer 27.007's query too)
    if (name == "AT+CREG" && query) return {std::string("\r\n+CREG: 0,") + (ready_ ? "1" : "2") + "\r\n", kOk};
    if (name == "AT+CNMA") return {"", kOk};
    if (name == "AT+CPMS" && query) {
        // Reading, writing and receiving share one store in this family, so the same two numbers
        // appear three times.
        std::string used = std::to_string(store_.size()) + "," + std::to_string(config_.store_capacity);
        return {"\r\n+CPMS: \"SM\"," + used + ",\"SM\"," + used + ",\"SM\"," + used + "\r\n", kOk};
    }

    // The order of the checks decides the error: a test is answered even during a restart, then
    // comes 515 while the modem is not ready, then 303 outside text mode. A command that lacks its
    // argument passes these and ends in the plain error.
    bool message_command = name == "AT+CMGS" || name == "AT+CMGL" || name == "AT+CMGR" || name == "AT+CMGD";
    if (message_command && test) return {"", kOk};
    if (message_command && !ready_) return {"", cms_error(kCmsBusy)};
    if (message_command && settings_.cmgf != 1) return {"", cms_error(kCmsOperationNotSupported)};
    if (name == "AT+CMGS" && has_argument) return answer_cmgs(argument);
    if (name == "AT+CMGL") return answer_cmgl(argument);
    if (name == "AT+CMGR" && has_argument) return answer_cmgr(argument);
    if (name == "AT+CMGD" && has_argument) return answer_cmgd(argument);
    return {"", error_text()};
}

// The same text whatever AT+CMEE is set to; the CMS errors are chosen where they arise.
std::string Modem::error_text() const { return kError; }

// Starts a message. split_commas returns at least one field even for an empty argument, so taking
// the first is valid. The prompt is returned as a body without a final result, which keeps an
// interleaved text waiting in respond until the real result is sent.
Modem::Answer Modem::answer_cmgs(const std::string& argument) {
    std::string number = unquote(split_commas(argument)[0]);
    if (number.empty()) return {"", error_text()};
    // This queued result has to act now, before a prompt exists. It is used up, the attempt is
    // recorded with reference -1, and the modem stays in command mode, so what the client sends
    // next is read as commands.
    if (!send_results_.empty() && send_results_.front().kind == SendResult::NoPrompt) {
        SentMessage attempt{number, "", settings_.cscs, settings_.csmp_dcs, "", "no-prompt", -1};
        sent_.push_back(attempt);
        send_results_.pop_front();
        return {"", ""};
    }
    text_mode_ = true;
    text_number_ = number;
    text_.clear();
    return {"\r\n> ", ""};
}

// Ends the text entry at Ctrl-Z: takes the next queued result, or a default SendResult if there is
// none, checks the length, records the message and answers.
void Modem::finish_text(double now) {
    text_mode_ = false;
    SendResult result;
    if (!send_results_.empty()) {
        result = send_results_.front();
        send_results_.pop_front();
    }
    SentMessage sent{text_number_, text_, settings_.cscs, settings_.csmp_dcs,
                     decode_sent_text(text_, settings_.cscs, settings_.csmp_dcs), "", -1};
    // a text longer than one message is refused as a real modem does: 160
    // septets of the default alphabet, in which "[" and the other characters
    // of the extension table take two, or 140 octets
    size_t units;
    if (settings_.csmp_dcs == 0) units = iso_to_gsm(sent.text).size();
    else units = (settings_.cscs == Charset::HEX || settings_.csmp_dcs == 8) ? text_.size() / 2 : text_.size();
    size_t limit = settings_.csmp_dcs == 0 ? 160 : 140;
    // Only an accepted message is checked, so a queued failure keeps its own kind and code.
    if (result.kind == SendResult::Accept && units > limit) {
        result.kind = SendResult::CmsError;
        result.code = kCmsInvalidTextParameter;
    }
    sent.result = send_result_name(result);
    Answer answer;
    switch (result.kind) {
    case SendResult::Accept:
    case SendResult::NoPrompt:  // only reached when queued after the prompt came
        sent.reference = next_reference_;
        // The reference is a single octet, so 255 is followed by 0.
        next_reference_ = (next_reference_ + 1) % 256;
        answer = {"\r\n+CMGS: " + std::to_string(sent.reference) + "\r\n", kOk};
        break;
    case SendResult::Error: answer = {"", kError}; break;
    case SendResult::CmsError: answer = {"", cms_error(result.code)}; break;
    // The answer stays empty, and respond sends nothing for an empty answer.
    case SendResult::Silent: break;
    }
    sent_.push_back(sent);
    // A silent modem still records the message and has used up its queued result; just the answer
    // is left out. The fault's count is not lowered here, as execute counts commands.
    if (faults_.silent != 0) return;
    respond(answer, now);
}

// Lists messages in ascending order of index, since the store is a map. Without an argument the
// unread ones are listed. The two STO states are accepted but match nothing here, so they give a
// bare OK.
Modem::Answer Modem::answer_cmgl(const std::string& argument) {
    std::string status = argument.empty() ? "REC UNREAD" : upper(unquote(argument));
    bool want_unread = status == "REC UNREAD" || status == "ALL";
    bool want_read = status == "REC READ" || status == "ALL";
    if (!want_read && !want_unread && status != "STO UNSENT" && status != "STO SENT") return {"", error_text()};
    std::string body;
    for (auto& entry : store_) {
        StoredMessage& stored = entry.second;
        if (stored.read ? !want_read : !want_unread) continue;
        body += format_cmgl_entry(entry.first, stored.message, stored.read, settings_.cscs, settings_.csdh == 1);
        // Set after the entry has been formatted, so the listing still shows the state the message
        // had before.
        if (mark_read_) stored.read = true;  // listing unread messages marks them read
    }
    if (!body.empty()) body += "\r\n";
    return {body, kOk};
}

Modem::Answer Modem::answer_cmgr(const std::string& argument) {
    int index = 0;
    // An argument that is no number is treated like an empty index: both lead to end() and error
    // 321.
    auto found = parse_int(argument, index) ? store_.find(index) : store_.end();
    if (found == store_.end()) return {"", cms_error(kCmsInvalidIndex)};
    StoredMessage& stored = found->second;
    std::string body = format_cmgr(stored.message, stored.read, settings_.cscs, settings_.csdh == 1);
    if (mark_read_) stored.read = true;
    return {body, kOk};
}

// With a flag above 0 the index is ignored, though it must still be a number: 1,4 empties the
// store, and 1,1 removes the messages already read.
Modem::Answer Modem::answer_cmgd(const std::string& argument) {
    std::vector<std::string> fields = split_commas(argument);
    int index = 0, flag = 0;
    if (!parse_int(fields[0], index) || (fields.size() > 1 && !parse_int(fields[1], flag))) return {"", error_text()};
    if (flag > 0) {
        // 1: all read messages; 2 and 3 also sent and unsent ones (none here); 4: all
        for (auto it = store_.begin(); it != store_.end();) {
            // erase returns the next element; advancing an iterator to the erased one would be
            // undefined.
            if (flag >= 4 || it->second.read) it = store_.erase(it);
            else ++it;
        }
        return {"", kOk};
    }
    if (index < 1 || index > config_.store_capacity) return {"", cms_error(kCmsInvalidIndex)};
    // Erasing a key that is not there does nothing, so deleting an empty slot within the range is
    // answered OK.
    store_.erase(index);
    return {"", kOk};
}

// For a modem that ends lines with LF alone, drops each CR directly before an LF: "\r\nOK\r\n"
// becomes "\nOK\n". A CR standing by itself is kept.
std::string Modem::line_ends(const std::string& text) const {
    if (!lf_only_) return text;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Queues an answer with the faults applied. An interleaved text goes between body and final result
// and is used up by that, so an answer without a final result leaves it waiting.
void Modem::respond(const Answer& answer, double now) {
    std::string text = answer.body;
    if (!answer.final.empty()) {
        text += faults_.interleave;
        faults_.interleave.clear();
        text += answer.final;
    }
    text = line_ends(text);
    // Returning here keeps an empty answer from using up the one-time delay or a count of the
    // faults below.
    if (text.empty()) return;
    double due = now + answer_delay_;
    answer_delay_ = 0;
    // A positive count covers that many answers, a negative one all that follow. With delay 3 and
    // count 1, this answer is due 3 seconds later and the next one gets no delay of its own.
    if (faults_.delay > 0 && faults_.delay_count != 0) {
        due += faults_.delay;
        if (faults_.delay_count > 0) --faults_.delay_count;
    }
    bool trickle = faults_.trickle_count != 0 && (faults_.trickle_size > 0 || faults_.trickle_lines);
    if (!trickle) {
        emit(text, due);
        return;
    }
    if (faults_.trickle_count > 0) --faults_.trickle_count;
    emit_trickled(text, due);
}

// Cuts the text into pieces that fall due one interval apart. Size 4 and interval 0.5 send
// "\r\nOK\r\n" as "\r\nOK" at once and "\r\n" half a second later. By lines the pieces are "\r\n"
// and "OK\r\n". Callers make sure that the size is above 0 when not cutting by lines, since a
// length of 0 would never end the loop.
void Modem::emit_trickled(const std::string& text, double due) {
    size_t start = 0;
    while (start < text.size()) {
        size_t length;
        if (faults_.trickle_lines) {
            size_t newline = text.find('\n', start);
            length = newline == std::string::npos ? text.size() - start : newline + 1 - start;
        } else {
            length = std::min(faults_.trickle_size, text.size() - start);
        }
        emit(text.substr(start, length), due);
        start += length;
        due += faults_.trickle_interval;
    }
}

// Appends to the output queue and keeps its due times in rising order, which take_output relies on
// when it looks at the front alone.
void Modem::emit(const std::string& bytes, double due) {
    if (bytes.empty()) return;
    // output leaves in the order it was made, so nothing overtakes a held-back answer
    if (!output_.empty() && due < output_.back().due) due = output_.back().due;
    // Bytes due at the same moment join the last chunk. If an answer is held back until 12, an
    // indication made at 10 is moved to 12 and ends up behind it in the same chunk.
    if (!output_.empty() && output_.back().due == due) {
        output_.back().bytes += bytes;
        return;
    }
    output_.push_back({due, bytes});
}

void Modem::unsolicited(const std::string& raw, double now) {
    const std::string bytes = line_ends(raw);
    // a modem that trickles its answers trickles what it says on its own too
    // (without using up the fault's count, which is the answers')
    bool trickle = faults_.trickle_count != 0 && (faults_.trickle_size > 0 || faults_.trickle_lines);
    if (trickle) emit_trickled(bytes, now);
    else emit(bytes, now);
}

// Resets the settings and drops a half-typed line or an open text entry. The message store, the
// queued output and the queued send results are left as they are.
void Modem::restart(double delay, double now) {
    if (profile_->standard) {
        standard_restart(delay, now);
        return;
    }
    settings_ = LineSettings();
    ready_ = false;
    text_mode_ = false;
    line_.clear();
    // deaf only briefly, however long the way to "+WIND: 4" is
    early_wind_at_ = now + std::min(delay / 2, kBootSeconds);
    // With a delay of 2 the modem is deaf for 1 second and ready after 2; with a delay of 1 it is
    // deaf for half a second.
    ready_at_ = now + delay;
}

// Carries out what has become due by now. Messages come first, so one that falls due in the same
// call as "+WIND: 4" is stored without an indication, because ready_ is still false at that point.
void Modem::advance(double now) {
    if (profile_->standard) {
        update_service(now);
        return;
    }
    while (!network_queue_.empty() && network_queue_.front().due <= now) {
        SmsMessage message = network_queue_.front().message;
        network_queue_.pop_front();
        deliver(message, now);
    }
    if (early_wind_at_ >= 0 && now >= early_wind_at_) {
        // A negative time means that no event is pending; next_event skips such values. This block
        // stands before the ready one, so a late call that finds both due still reports 1 and 3
        // ahead of 4.
        early_wind_at_ = -1;
        // SIM inserted, then ready for the AT commands that need no SIM
        emit(format_wind(1) + format_wind(3), now);
    }
    if (ready_at_ >= 0 && now >= ready_at_) {
        ready_at_ = -1;
        ready_ = true;
        emit(format_wind(4), now);
    }
}

std::string Modem::take_output(double now) {
    std::string out;
    while (!output_.empty() && output_.front().due <= now) {
        out += output_.front().bytes;
        output_.pop_front();
    }
    return out;
}

// The earliest time at which something is to happen, or -1 if nothing is pending. The time may
// already have passed, which means that there is work now.
double Modem::next_event(double) const {
    double next = -1;
    auto consider = [&next](double t) {
        if (t >= 0 && (next < 0 || t < next)) next = t;
    };
    if (!output_.empty()) consider(output_.front().due);
    consider(early_wind_at_);
    consider(ready_at_);
    // messages in the network come when the modem is registered
    bool registered = !profile_->standard || creg_stat_ == 1 || creg_stat_ == 5;
    if (!network_queue_.empty() && registered) consider(network_queue_.front().due);
    if (awaiting_ack_) consider(ack_deadline_);
    if (!reports_.empty() && registered) consider(reports_.front().due);
    return next;
}

// A message that already has a time keeps it, so the repeated calls on the way from the network to
// the store are harmless. The stamp comes from the machine's clock in UTC, not from the logical
// time used elsewhere.
void Modem::fill_timestamp(SmsMessage& message) const {
    if (!message.timestamp.empty()) return;
    std::time_t now = std::time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y/%m/%d,%H:%M:%S+00", &utc);
    message.timestamp = stamp;
}

// The lowest free slot, counted from 1, so a deleted message's index is used again: with 1 and 3
// taken the result is 2. A full store gives -1.
int Modem::free_index() const {
    for (int index = 1; index <= config_.store_capacity; ++index)
        if (store_.find(index) == store_.end()) return index;
    return -1;
}

// Puts a message directly into a store, without any indication on the line, and returns its index,
// or -1 in the wind family when there is no room. The store name matters for standard profiles
// alone, where an empty one means mem3_.
int Modem::store(SmsMessage message, bool read, double, const std::string& store) {
    fill_timestamp(message);
    if (profile_->standard) {
        std::string used;
        StoredMessage stored;
        stored.message = message;
        stored.read = read;
        return store_into(store.empty() ? mem3_ : store, stored, used);
    }
    int index = free_index();
    if (index < 0) return -1;
    StoredMessage stored;
    stored.message = message;
    stored.read = read;
    store_[index] = stored;
    return index;
}

// Takes a message as the network has it. Standard profiles may get it in several parts, the wind
// family gets it whole. The value returned is that of the last part.
int Modem::deliver_from_network(const SmsMessage& whole, double now) {
    std::vector<SmsMessage> parts;
    if (profile_->standard) split_message(whole, next_concat_reference_, parts);
    else parts.push_back(whole);
    last_parts_ = static_cast<int>(parts.size());
    int result = 0;
    for (const SmsMessage& part : parts) result = deliver_one(part, now);
    return result;
}

int Modem::deliver_one(const SmsMessage& message, double now) {
    bool registered = !profile_->standard || creg_stat_ == 1 || creg_stat_ == 5;
    // An empty queue is required too: with messages still waiting, a new one delivered at once
    // would overtake them.
    if (network_.deliver_delay <= 0 && registered && network_queue_.empty()) return deliver(message, now);
    SmsMessage waiting = message;
    // Stamped before it waits, so the message shows when it was sent and not when it arrived.
    fill_timestamp(waiting);
    network_queue_.push_back({now + network_.deliver_delay, waiting});
    // -2 tells the caller that the message is waiting in the network and has no index yet.
    return -2;
}

// Brings a message to the modem. In the wind family the result is the store index, 0 when it went
// straight to the line, or -1 when the store was full and the message was not kept.
int Modem::deliver(SmsMessage message, double now) {
    fill_timestamp(message);
    if (profile_->standard) {
        receive_standard(message, now);
        return last_store_index_;
    }
    // Direct output needs a ready modem in text mode. Otherwise the message is stored, and with mt
    // 2 no indication follows.
    if (ready_ && settings_.cmgf == 1 && settings_.cnmi_mt == 2) {
        unsolicited(format_cmt(message, settings_.cscs, settings_.csdh == 1), now);
        return 0;
    }
    int index = store(message, false, now);
    // <mt> 3 sends only class 3 messages to the line and indicates the others,
    // and these messages carry no class
    bool indicate = settings_.cnmi_mt == 1 || settings_.cnmi_mt == 3;
    if (index > 0 && ready_ && indicate) unsolicited(format_cmti(index), now);
    return index;
}

std::string Modem::cmt_text(SmsMessage message, bool full, double) const {
    fill_timestamp(message);
    if (profile_->standard) return standard_cmt(message, settings_.cscs, full, StandardLayout());
    return format_cmt(message, settings_.cscs, full);
}

// Any name other than ME means the SM store. The result is false if the slot was empty.
bool Modem::remove_stored(int index, const std::string& store) {
    if (store == "ME") return me_store_.erase(index) > 0;
    return store_.erase(index) > 0;
}

// Null for an unknown name, and for ME in the wind family, so callers have to check. The pointer
// leads to the live store, which later commands and deliveries change.
const std::map<int, StoredMessage>* Modem::stored(const std::string& store) const {
    if (store == "SM") return &store_;
    if (store == "ME" && profile_->standard) return &me_store_;
    return nullptr;
}

int Modem::capacity(const std::string& store) const { return store == "ME" ? me_capacity_ : config_.store_capacity; }

// Changes the limit only. Messages already in higher slots stay there; a smaller number just
// narrows the range in which free_index looks.
void Modem::set_capacity(const std::string& store, int slots) {
    if (store == "ME") me_capacity_ = slots;
    else config_.store_capacity = slots;
}

std::string Modem::memories() const { return mem1_ + "," + mem2_ + "," + mem3_; }

// Results are used in the order queued, one per message sent, so a count of 3 settles the next
// three after those already waiting. A count of 0 or less adds nothing.
void Modem::queue_send_results(const SendResult& result, int count) {
    for (int i = 0; i < count; ++i) send_results_.push_back(result);
}

}  // namespace modemsim
