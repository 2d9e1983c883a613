// The standard-family modem: the 3GPP TS 27.007/27.005 command set as
// widely sold modules answer it. Command lines may join several commands
// ("AT+CMGF=1;+CNMI=2,1" or "ATE0V1"); errors follow AT+CMEE; indications
// wait while a command is answered or a "> " prompt is open.
#include "at_words.h"
#include "modem.h"
#include "pdu.h"

#include <algorithm>
#include <cstdio>

namespace modemsim {

namespace {

using at::is_quoted;
using at::parse_int;
using at::split_commas;
using at::trim;
using at::unquote;
using at::upper;

// Compared as whole strings: render turns this one into a digit under ATV0, and execute_standard
// goes on to the next command of a line as long as the final result equals it.
const char kOk[] = "\r\nOK\r\n";
const char kError[] = "\r\nERROR\r\n";
// Upper bound for the time between a restart and the boot lines; standard_restart takes half the
// restart delay when that is shorter.
const double kBootSeconds = 1.0;
const double kAckSeconds = 15.0;  // how long the network waits for AT+CNMA
const double kStoreFullRetrySeconds = 1.0;  // a full store: the network offers the message again
// the final "result" of a command that gives none at all (a send without prompt)
const char kNoAnswer[] = "\x01";

// 27.007 errors
const int kCmeNotAllowed = 3;
const int kCmeNotSupported = 4;
const int kCmeSimNotInserted = 10;
const int kCmeSimPin = 11;
const int kCmeSimPuk = 12;
const int kCmeSimFailure = 13;
const int kCmeWrongPassword = 16;
const int kCmeNoNetwork = 30;
const int kCmeBadParameters = 50;

// 27.005 errors
const int kCmsNotAllowed = 302;
const int kCmsNotSupported = 303;
const int kCmsBadPduParameter = 304;
const int kCmsBadTextParameter = 305;
const int kCmsSimNotInserted = 310;
const int kCmsSimPin = 311;
const int kCmsSimFailure = 313;
const int kCmsSimPuk = 316;
const int kCmsMemoryFull = 322;
const int kCmsInvalidIndex = 321;
const int kCmsNoNetwork = 331;
const int kCmsNoAckExpected = 340;
const int kCmsBusy = 515;

// One row of the tables that AT+CMEE=2 reads. A code used with cme_error or cms_error_text needs a
// row in the matching table, or the client sees "unknown".
struct ErrorText {
    int code;
    const char* text;
};
const ErrorText kCmeTexts[] = {
    {3, "operation not allowed"}, {4, "operation not supported"}, {10, "SIM not inserted"},
    {11, "SIM PIN required"},     {12, "SIM PUK required"},       {13, "SIM failure"},
    {16, "incorrect password"},   {30, "no network service"},     {50, "Incorrect parameters"},
};
const ErrorText kCmsTexts[] = {
    {302, "operation not allowed"},  {303, "operation not supported"}, {304, "invalid PDU mode parameter"},
    {305, "invalid text mode parameter"}, {310, "SIM not inserted"},   {311, "SIM PIN required"},
    {313, "SIM failure"},            {316, "SIM PUK required"},        {321, "invalid memory index"},
    {322, "memory full"},            {331, "no network service"},      {340, "no +CNMA acknowledgement expected"},
    {515, "please wait, init or command processing in progress"},
};

// Takes the array by reference so that its length N is deduced and both tables can share one
// linear search.
template <size_t N>
const char* error_text_of(const ErrorText (&table)[N], int code) {
    for (const ErrorText& e : table)
        if (e.code == code) return e.text;
    return "unknown";
}

// Frames one information text with a line break on each side; render takes the leading one off
// again under ATV0.
std::string info(const std::string& line) { return "\r\n" + line + "\r\n"; }

// Compares exactly, so the caller has to upper-case the name first. "MT" is a valid choice here
// although store_named has no map for it.
bool is_store_name(const std::string& name) { return name == "SM" || name == "ME" || name == "MT"; }

// The submit flag picks the family, then sent or read picks the state within it. standard_cmgl
// compares these texts with the filter the client asked for, so both spellings must stay the same.
const char* stat_text(const StoredMessage& stored) {
    if (stored.submit) return stored.sent ? "STO SENT" : "STO UNSENT";
    return stored.read ? "REC READ" : "REC UNREAD";
}

}  // namespace

// ---- results

std::string Modem::final_ok() const { return kOk; }

// With AT+CMEE=0 the code is dropped and the client gets the plain ERROR; 1 gives the number and 2
// the text, so code 10 reads "+CME ERROR: 10" or "+CME ERROR: SIM not inserted".
std::string Modem::cme_error(int code) const {
    if (settings_.cmee == 0) return kError;
    if (settings_.cmee == 2) return "\r\n+CME ERROR: " + std::string(error_text_of(kCmeTexts, code)) + "\r\n";
    return "\r\n+CME ERROR: " + std::to_string(code) + "\r\n";
}

// Unlike cme_error this has no case for AT+CMEE=0: message errors carry their number then too, for
// example "+CMS ERROR: 321".
std::string Modem::cms_error_text(int code) const {
    if (settings_.cmee == 2) return "\r\n+CMS ERROR: " + std::string(error_text_of(kCmsTexts, code)) + "\r\n";
    return "\r\n+CMS ERROR: " + std::to_string(code) + "\r\n";
}

// ATV0: information without the line break before it, result codes as digits.
std::string Modem::render(const Answer& answer) const {
    if (settings_.verbose) return answer.body + answer.final;
    // Under ATV0 "\r\n+CSQ: 20,99\r\n" goes out as "+CSQ: 20,99\r\n", while a body that starts
    // with the "> " prompt keeps its line break.
    std::string body = answer.body;
    if (body.compare(0, 2, "\r\n") == 0 && body.compare(0, 4, "\r\n> ") != 0) body.erase(0, 2);
    std::string final = answer.final;
    // Just the two plain results have a digit; a +CME or +CMS error keeps its text and loses the
    // break before it.
    if (final == kOk) final = "0\r";
    else if (final == kError) final = "4\r";
    else if (final.compare(0, 2, "\r\n") == 0) final.erase(0, 2);
    return body + final;
}

// The gate in front of the message commands: an empty string means go ahead, anything else is the
// finished error result. The checks run from the modem outwards (booted, SIM present, SIM
// unlocked, network), so the client hears of the first obstacle in that order.
std::string Modem::message_service_error(bool needs_network) const {
    if (!ready_) return cms_error_text(kCmsBusy);
    if (!sim_.inserted) return cms_error_text(kCmsSimNotInserted);
    switch (sim_.state) {
    case Sim::Ready: break;
    case Sim::NeedPin: return cms_error_text(kCmsSimPin);
    case Sim::NeedPuk: return cms_error_text(kCmsSimPuk);
    case Sim::Blocked:
    case Sim::Off: return cms_error_text(kCmsSimFailure);
    }
    // Registration states 1 and 5 are the two that count as being on the network, here and in
    // update_service. Commands that only touch the stores pass needs_network as false.
    if (needs_network && creg_stat_ != 1 && creg_stat_ != 5) return cms_error_text(kCmsNoNetwork);
    return "";
}

// ---- indications

// Indications wait while a command is answered or a prompt is open; those
// about new messages also wait in the modem while AT+CNMI's mode is 0.
void Modem::standard_unsolicited(const std::string& bytes, double now, bool message_indication) {
    // This test comes first, so a message indication held back by mode 0 stays in cnmi_buffer_
    // even after the command ends. standard_cnmi moves it on to held_ or drops it when the mode
    // changes.
    if (message_indication && settings_.cnmi_mode == 0) {
        cnmi_buffer_ += bytes;
        return;
    }
    if (executing_ || text_mode_) {
        held_ += bytes;
        return;
    }
    emit(bytes, now);
}

// Writes what waited without asking again whether a command or prompt is open, so callers clear
// executing_ or text_mode_ and send their answer first.
void Modem::flush_held(double now) {
    if (held_.empty()) return;
    // The buffer is emptied before emit runs, so bytes held back from then on start a new batch
    // and are neither lost nor written twice.
    std::string bytes;
    bytes.swap(held_);
    emit(bytes, now);
}

// Passes false for message_indication, so lines about SIM, network and boot are not kept back by
// AT+CNMI mode 0, only by an open command or prompt.
void Modem::emit_line(const std::string& line, double now) { standard_unsolicited(info(line), now, false); }

// ---- power, SIM and network

void Modem::standard_restart(double delay, double now) {
    settings_ = saved_settings_;
    mem1_ = mem2_ = mem3_ = profile_->default_store;
    ready_ = false;
    text_mode_ = false;
    line_.clear();
    // execute_standard overwrites this after an AT+CFUN=<fun>,1, so that the requested level
    // applies once the boot timer fires.
    fun_ = 1;
    sim_.state = Sim::Off;
    sms_ready_announced_ = false;
    held_.clear();
    cnmi_buffer_.clear();
    // what waited for AT+CNMA was never acknowledged: the network has it still
    return_unacknowledged_to_network(now);
    // The boot lines have to come before the modem is ready: a delay of 10 seconds gives 1.0 for
    // them, a delay of 1 second gives 0.5.
    early_wind_at_ = now + std::min(delay / 2, kBootSeconds);
    ready_at_ = now + delay;
    // Run at once so that the lost registration is noticed now; settings_ is already the saved
    // one, so its AT+CREG value decides whether that is reported.
    update_service(now);
}

// Works out the SIM state from its counters and the PIN setting and reports it. It runs at boot,
// when AT+CFUN leaves 0 and when a card is put in.
void Modem::sim_power_up(double now) {
    if (!sim_.inserted) {
        sim_.state = Sim::Off;
        emit_line("+CPIN: NOT INSERTED", now);
        return;
    }
    // A SIM with no PUK attempts left becomes Blocked without a +CPIN line; standard_cpin then
    // answers SIM failure.
    if (sim_.puk_attempts <= 0) {
        sim_.state = Sim::Blocked;
        return;
    }
    // The PIN counter is looked at before pin_enabled, so a SIM that used up its PIN attempts
    // still asks for the PUK after a restart, even with the PIN query switched off.
    if (sim_.pin_attempts <= 0) sim_.state = Sim::NeedPuk;
    else sim_.state = sim_.pin_enabled ? Sim::NeedPin : Sim::Ready;
    // Indexed by the state itself, so the names must stand in the order of the enum values Ready,
    // NeedPin and NeedPuk, counted from 0. Off and Blocked have no entry and return before this
    // point.
    static const char* const kNames[] = {"READY", "SIM PIN", "SIM PUK"};
    emit_line(std::string("+CPIN: ") + kNames[sim_.state], now);
}

void Modem::set_sim_inserted(bool inserted, double now) {
    // Other modem families, and a call that changes nothing, just take the value and put nothing
    // on the line.
    if (!profile_->standard || inserted == sim_.inserted) {
        sim_.inserted = inserted;
        return;
    }
    sim_.inserted = inserted;
    // Lets update_service announce the message service again once a newly inserted card is ready.
    sms_ready_announced_ = false;
    if (!inserted) {
        sim_.state = Sim::Off;
        emit_line("+CPIN: NOT INSERTED", now);
    } else if (fun_ != 0 && !booting()) {
        // Not reached during boot or with AT+CFUN=0: update_service powers the SIM when the boot
        // lines go out, standard_cfun when the level leaves 0.
        sim_power_up(now);
    }
    // Registration depends on the SIM state, so a removed card takes the modem off the network
    // here instead of at the next call.
    update_service(now);
}

// Brings the modem up to the time now: boot lines, readiness, message service, registration,
// missing acknowledgement, status reports, then messages. The order matters, because each step
// uses the state the earlier ones have just set, so one late call can carry the modem through
// several stages.
void Modem::update_service(double now) {
    // A negative time means the timer is not armed; setting it to -1 makes the step happen once
    // per restart.
    if (early_wind_at_ >= 0 && now >= early_wind_at_) {
        early_wind_at_ = -1;
        for (const std::string& line : profile_->boot_lines) emit_line(line, now);
        if (fun_ != 0) sim_power_up(now);
    }
    if (ready_at_ >= 0 && now >= ready_at_) {
        ready_at_ = -1;
        ready_ = true;
    }
    // The flag makes this a single announcement. It is cleared by a restart, by AT+CFUN=0 and by a
    // change of the card, after which the lines come again.
    if (ready_ && fun_ != 0 && sim_.state == Sim::Ready && !sms_ready_announced_) {
        sms_ready_announced_ = true;
        for (const std::string& line : profile_->sms_ready_lines) emit_line(line, now);
    }
    // Registration is derived afresh on every call: the network's own state counts only with the
    // modem ready, AT+CFUN=1 and an unlocked SIM, otherwise it is 0. With AT+CFUN=4 the SIM stays
    // ready but the modem is off the network.
    int target = ready_ && fun_ == 1 && sim_.state == Sim::Ready ? network_.stat : 0;
    if (target != creg_stat_) {
        creg_stat_ = target;
        bool registered = target == 1 || target == 5;
        // the radio off or the network lost: a delivery not acknowledged failed
        if (!registered) return_unacknowledged_to_network(now);
        // AT+CREG=1 reports the bare state, as in "+CREG: 5"; with 2 the area and cell follow, but
        // only while registered, so a loss reads "+CREG: 0" in both modes.
        if (settings_.creg == 1 || (settings_.creg == 2 && !registered))
            emit_line("+CREG: " + std::to_string(target), now);
        else if (settings_.creg == 2)
            emit_line("+CREG: " + std::to_string(target) + ",\"" + network_.lac + "\",\"" + network_.ci + "\"", now);
    }
    if (awaiting_ack_ && now >= ack_deadline_) {
        // no acknowledgement: the modem stops routing messages to the line
        // (27.005) and the network delivers again what it could not hand on,
        // into the modem's store now that nothing goes to the line
        settings_.cnmi_mt = 0;
        // The numeric fields steer the code and the string answers AT+CNMI?, so both have to
        // change together: "2,2,0,1,0" becomes "2,0,0,0,0". The resize makes sure that fields[4]
        // exists.
        settings_.cnmi_ds = 0;
        std::vector<std::string> fields = split_commas(settings_.cnmi);
        fields.resize(5, "0");
        settings_.cnmi = fields[0] + ",0," + fields[2] + ",0," + fields[4];
        // Must come after cnmi_mt is 0: the messages are queued as due now, and the delivery loop
        // below then puts them into the store instead of on the line.
        return_unacknowledged_to_network(now);
    }
    // Read again after the steps above, because creg_stat_ may have changed during this call.
    bool registered = creg_stat_ == 1 || creg_stat_ == 5;
    // Only the front is checked, so a report waits for those queued before it even when its own
    // time has come.
    while (registered && !reports_.empty() && reports_.front().due <= now) {
        // A copy, since pop_front would leave a reference to the front dangling.
        Report report = reports_.front();
        reports_.pop_front();
        deliver_report(report, now);
    }
    while (registered && !network_queue_.empty() && network_queue_.front().due <= now) {
        // The entry stays in the queue while the modem tries to take it and is removed only after
        // that worked.
        SmsMessage message = network_queue_.front().message;
        receive_standard(message, now);
        // receive_standard sets the index to 0 for a message that went to the line and to -1 only
        // when no slot was free.
        if (last_store_index_ < 0) {
            // the store is full: the network keeps the message and those
            // after it, and tries again a little later
            network_queue_.front().due = now + kStoreFullRetrySeconds;
            // Leaving the loop keeps the order of arrival: later messages are not tried before the
            // front one has found a slot. At time 50 the next try is at 51.
            break;
        }
        network_queue_.pop_front();
    }
}

// A +CMT not acknowledged with AT+CNMA (and those queued behind it) failed
// as far as the network knows: it delivers them again, first, once the
// modem is registered and routes messages.
void Modem::return_unacknowledged_to_network(double now) {
    // Nothing is outstanding unless this flag is set, so the call does no harm when repeated;
    // update_service and standard_restart both rely on that.
    if (!awaiting_ack_) return;
    awaiting_ack_ = false;
    // Built in a list of its own, oldest first, and inserted in one go. Pushing the messages one
    // by one to the front of network_queue_ would reverse them.
    std::deque<Waiting> again;
    again.push_back({now, unacknowledged_});
    for (const SmsMessage& message : waiting_for_ack_) again.push_back({now, message});
    waiting_for_ack_.clear();
    network_queue_.insert(network_queue_.begin(), again.begin(), again.end());
}

// ---- stores

std::map<int, StoredMessage>* Modem::store_named(const std::string& name) {
    // "MT" stands for both stores and has no map, so it gives null like an unknown name;
    // find_stored, store_into and the listing split it up before they ask.
    if (name == "SM") return &store_;
    if (name == "ME") return &me_store_;
    return nullptr;
}

// Translates a client's index into a store and a slot. The returned pointer leads into the map and
// is good until that entry is erased; a change through it, such as setting read, changes the
// stored message.
StoredMessage* Modem::find_stored(const std::string& memory, int index, std::map<int, StoredMessage>** owner,
                                  int* local) {
    std::string name = memory;
    if (memory == "MT") {
        // In "MT" the ME slots are numbered after those of SM: with store_capacity 20, index 20 is
        // SM 20 and index 23 is ME 3.
        if (index > config_.store_capacity) {
            name = "ME";
            index -= config_.store_capacity;
        } else {
            name = "SM";
        }
    }
    std::map<int, StoredMessage>* store = store_named(name);
    if (!store) return nullptr;
    // Both outputs are filled in even when the slot turns out to be empty; standard_cmgd uses them
    // without looking at the returned pointer.
    if (owner) *owner = store;
    if (local) *local = index;
    auto found = store->find(index);
    return found == store->end() ? nullptr : &found->second;
}

// The index in the named store (for "MT" the SM store first, then ME), or -1 when full.
int Modem::store_into(const std::string& memory, const StoredMessage& message, std::string& used) {
    std::vector<std::string> names = memory == "MT" ? std::vector<std::string>{"SM", "ME"}
                                                    : std::vector<std::string>{memory};
    for (const std::string& name : names) {
        std::map<int, StoredMessage>* store = store_named(name);
        if (!store) continue;
        // Takes the lowest free slot, counted from 1, so a deleted message's index is used again:
        // with 1, 2 and 4 taken the next message gets 3.
        for (int index = 1; index <= capacity(name); ++index) {
            if (store->count(index)) continue;
            (*store)[index] = message;
            // Tells the caller which of the two stores took the message. The index is local to
            // that store, without the "MT" offset that standard_cmgw adds.
            used = name;
            return index;
        }
    }
    return -1;
}

// A message the network hands to the modem: to the line, or stored and indicated.
void Modem::receive_standard(const SmsMessage& message, double now) {
    // The value 0 says that nothing was stored and nothing failed. update_service reads it right
    // after the call to decide whether the network may forget the message.
    last_store_index_ = 0;
    last_store_.clear();
    StandardLayout layout;
    layout.stored_empty_alpha = profile_->stored_empty_alpha;
    if (settings_.cnmi_mt == 2) {
        // With AT+CSMS=1 one message at a time may be waiting for AT+CNMA. Later ones queue in
        // waiting_for_ack_, and standard_cnma brings them back here one by one.
        if (settings_.csms == 1 && awaiting_ack_) {
            waiting_for_ack_.push_back(message);
            return;
        }
        standard_unsolicited(settings_.cmgf == 0 ? pdu_cmt(message)
                                                 : standard_cmt(message, settings_.cscs, settings_.csdh == 1, layout),
                             now, true);
        // The message is kept until it is acknowledged so that it can go back to the network. The
        // deadline counts from the moment it is handed over: at time 100 the acknowledgement is
        // due by 115.
        if (settings_.csms == 1) {
            awaiting_ack_ = true;
            ack_deadline_ = now + kAckSeconds;
            unacknowledged_ = message;
        }
        return;
    }
    std::string used;
    StoredMessage stored;
    stored.message = message;
    // mem3_ is the third memory of AT+CPMS, the one for received messages; the client reads from
    // mem1_ and writes to mem2_.
    int index = store_into(mem3_, stored, used);
    last_store_index_ = index;
    last_store_ = used;
    if (index < 0) return;
    // With cnmi_mt at 0 the message is stored without a word. The +CMTI names the store that took
    // it, so it says "SM" or "ME" even when mem3_ is "MT".
    if (settings_.cnmi_mt == 1 || settings_.cnmi_mt == 3)
        standard_unsolicited(format_cmti(index, used), now, true);
}

// ---- command lines

void Modem::execute_standard(const std::string& line, double now) {
    // From here on indications collect in held_, so none can land in the middle of an answer; each
    // way out of this method clears the flag again.
    executing_ = true;
    std::string body;
    std::string final = kOk;
    bool prompt = false;
    // The loop looks at one command at a time and moves pos past it; blanks and semicolons between
    // commands are skipped.
    size_t pos = 2;  // after "AT"
    while (pos < line.size()) {
        char c = line[pos];
        if (c == ' ' || c == ';') {
            ++pos;
            continue;
        }
        Answer answer;
        if (c == '+' || c == '^') {
            // an extended command runs to the next ';' outside double quotes
            size_t end = pos;
            // A ';' within quotes belongs to the argument, so a quoted text such as "a;b" does not
            // end the command.
            bool quoted = false;
            while (end < line.size() && (quoted || line[end] != ';')) {
                if (line[end] == '"') quoted = !quoted;
                ++end;
            }
            // answer_standard expects complete names, so "AT" is put back in front:
            // "AT+CMGF=1;+CNMI=2,1" runs as "AT+CMGF=1" and then "AT+CNMI=2,1".
            answer = answer_standard("AT" + line.substr(pos, end - pos), now);
            pos = end;
        } else {
            // a basic command: a letter (or '&' and a letter), then digits
            std::string name(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            ++pos;
            // The letter after '&' joins the name and makes it two characters long, which is how
            // the '&' commands are told apart below.
            if (name == "&" && pos < line.size()) name += static_cast<char>(std::toupper(static_cast<unsigned char>(line[pos++])));
            if (name == "S") {
                // S registers: "S0=0", "S7?" are accepted
                while (pos < line.size() && (std::isdigit(static_cast<unsigned char>(line[pos])) || line[pos] == '=' ||
                                             line[pos] == '?'))
                    ++pos;
                // Accepted without any effect, so that the usual setup lines of clients pass.
                answer = {"", kOk};
            } else {
                // Digits end at the first other character, so "ATE0V1" gives E with 0 and then V
                // with 1. Without digits the value is 0 and has_value is false.
                size_t digits = pos;
                while (pos < line.size() && std::isdigit(static_cast<unsigned char>(line[pos]))) ++pos;
                bool has_value = pos > digits;
                int value = has_value ? std::atoi(line.substr(digits, pos - digits).c_str()) : 0;
                // Folds name and '&' into one char for the switch: the set top bit keeps "&F"
                // apart from a plain "F".
                char letter = name.size() == 2 ? static_cast<char>(name[1] | 0x80) : name[0];
                answer = answer_standard_basic(letter, value, has_value, now);
            }
        }
        // A scripted send without prompt ends the line with no answer at all; indications that
        // waited meanwhile still go out.
        if (answer.final == kNoAnswer) {
            executing_ = false;
            flush_held(now);
            return;
        }
        // An empty final result is the sign for a prompt, as standard_cmgs and standard_cmgw
        // return it.
        if (answer.final.empty()) {  // a prompt: the rest of the line is the text's business
            body += answer.body;
            prompt = true;
            break;
        }
        // Rendered command by command, so an ATV0 or ATV1 within the line already shapes the
        // information of the commands behind it.
        body += render({answer.body, ""});
        // The first failure ends the line and its error is the only result code. What earlier
        // commands changed stays changed, and their information is still sent.
        if (answer.final != kOk) {
            final = answer.final;
            break;
        }
    }
    executing_ = false;
    // No flush here: text_mode_ is set, so what is held keeps waiting until finish_standard_text
    // has answered.
    if (prompt) {
        respond({body, ""}, now);
        return;
    }
    // One result code for the whole line, after the information of its commands.
    respond({body, render({"", final})}, now);
    if (reset_pending_ >= 0) {
        // AT+CFUN=<fun>,1: the OK leaves before the modem goes down
        int fun = reset_pending_;
        reset_pending_ = -1;
        // The restart clears held_, so indications from before it are not sent and no flush
        // follows.
        standard_restart(config_.restart_delay, now);
        fun_ = fun;
        return;
    }
    flush_held(now);
}

// Basic commands; '&' commands come with the top bit set on their letter.
Modem::Answer Modem::answer_standard_basic(char letter, int value, bool has_value, double now) {
    // For E and V just the value 1 switches on; "ATE" without a digit counts as 0 and switches the
    // echo off.
    switch (letter) {
    case 'E': settings_.echo = value == 1; return {"", kOk};
    case 'V': settings_.verbose = value == 1; return {"", kOk};
    // Accepted and ignored, since clients commonly send them in their setup line.
    case 'Q':
    case 'X':
    case static_cast<char>('C' | 0x80):  // &C
    case static_cast<char>('D' | 0x80):  // &D
    case static_cast<char>('K' | 0x80):  // &K
        return {"", kOk};
    // ATZ goes back to what AT&W saved, while AT&F below loads the profile's defaults and leaves
    // the saved set alone, so a later ATZ or restart undoes an AT&F that was not saved.
    case 'Z':
        settings_ = saved_settings_;
        return {"", kOk};
    case static_cast<char>('F' | 0x80):
        settings_ = standard_defaults(*profile_);
        return {"", kOk};
    case static_cast<char>('W' | 0x80):
        saved_settings_ = settings_;
        return {"", kOk};
    // "ATI" and "ATI0" list the profile's lines, "ATI3" gives the revision, and other numbers get
    // a bare OK.
    case 'I': {
        if (has_value && value == 3) return {info(profile_->revision), kOk};
        if (has_value && value != 0) return {"", kOk};
        std::string lines;
        // Line breaks go between the lines only; info adds the outer pair.
        for (const std::string& l : profile_->ati_lines) lines += (lines.empty() ? "" : "\r\n") + l;
        return {info(lines), kOk};
    }
    default: (void)now; return {"", kError};
    }
}

Modem::Answer Modem::answer_standard(const std::string& line, double now) {
    // The first '=' or '?' decides the form: "AT+CMGF?" is a query, "AT+CMGF=?" a test,
    // "AT+CMGF=1" has the argument "1" and "AT+CMGF" is plain. A '?' further on in an argument
    // stays part of it.
    size_t mark = line.find_first_of("=?");
    std::string name = upper(trim(line.substr(0, mark)));
    bool query = mark != std::string::npos && line[mark] == '?';
    bool test = mark != std::string::npos && line.compare(mark, 2, "=?") == 0;
    bool has_argument = mark != std::string::npos && line[mark] == '=' && !test;
    std::string argument = has_argument ? line.substr(mark + 1) : "";
    int value = 0;
    // Parsed up front for the commands that take one number; those with several fields split the
    // argument themselves and ignore these two.
    bool numeric = parse_int(argument, value);
    bool plain = !query && !test && !has_argument;

    // identity
    struct Identity {
        const char* a;
        const char* b;
        const std::string* text;
    };
    // Built on each call, because the pointers must lead into the profile selected now.
    const Identity identities[] = {
        {"AT+CGMI", "AT+GMI", &profile_->manufacturer},
        {"AT+CGMM", "AT+GMM", &profile_->model},
        {"AT+CGMR", "AT+GMR", &profile_->revision},
        {"AT+CGSN", "AT+GSN", &profile_->imei},
    };
    for (const Identity& id : identities) {
        if (name != id.a && name != id.b) continue;
        if (test) return {"", kOk};
        if (!plain) return {"", kError};
        return {info(*id.text), kOk};
    }
    // The identity of the subscriber is on the card, so it needs an inserted and unlocked SIM,
    // unlike the modem's own identity above.
    if (name == "AT+CIMI") {
        if (test) return {"", kOk};
        if (!sim_.inserted) return {"", cme_error(kCmeSimNotInserted)};
        if (sim_.state == Sim::NeedPin) return {"", cme_error(kCmeSimPin)};
        if (sim_.state == Sim::NeedPuk) return {"", cme_error(kCmeSimPuk)};
        if (sim_.state != Sim::Ready) return {"", cme_error(kCmeSimFailure)};
        return {info(profile_->imsi), kOk};
    }

    // settings that are one number in a range
    struct Setting {
        const char* name;
        // Points into the live settings_, which lets one loop serve the query, the range and the
        // change of every row.
        int* field;
        int low, high;
        const char* range;
    };
    const Setting numeric_settings[] = {
        {"AT+CMEE", &settings_.cmee, 0, 2, "(0-2)"},
        {"AT+CMGF", &settings_.cmgf, 0, 1, "(0,1)"},
        {"AT+CSDH", &settings_.csdh, 0, 1, "(0,1)"},
    };
    for (const Setting& setting : numeric_settings) {
        if (name != setting.name) continue;
        // Cutting off "AT" gives the prefix of the answer: "AT+CMGF" becomes "+CMGF: 1".
        if (query) return {info(name.substr(2) + ": " + std::to_string(*setting.field)), kOk};
        if (test) return {info(name.substr(2) + ": " + setting.range), kOk};
        // AT+CMEE without an argument means 0, as does AT+CREG below.
        if (plain && name == "AT+CMEE") value = 0, numeric = true;
        // The error is written under the old AT+CMEE value, because the field is changed only
        // after this check.
        if (!numeric || value < setting.low || value > setting.high) return {"", cme_error(kCmeBadParameters)};
        *setting.field = value;
        return {"", kOk};
    }

    if (name == "AT+CREG") {
        if (test) return {info("+CREG: (0-2)"), kOk};
        if (query) {
            std::string reply = "+CREG: " + std::to_string(settings_.creg) + "," + std::to_string(creg_stat_);
            bool registered = creg_stat_ == 1 || creg_stat_ == 5;
            // Area and cell appear only with AT+CREG=2 and while registered, the same rule as in
            // the unsolicited line of update_service.
            if (settings_.creg == 2 && registered) reply += ",\"" + network_.lac + "\",\"" + network_.ci + "\"";
            return {info(reply), kOk};
        }
        if (plain) value = 0, numeric = true;
        if (!numeric || value < 0 || value > 2) return {"", cme_error(kCmeBadParameters)};
        settings_.creg = value;
        return {"", kOk};
    }
    if (name == "AT+CSQ") {
        if (test) return {info("+CSQ: (0-31,99),(0-7,99)"), kOk};
        if (!plain) return {"", kError};
        // Without registration there is no signal to measure, so the answer is 99 whatever rssi_
        // holds.
        int rssi = creg_stat_ == 1 || creg_stat_ == 5 ? rssi_ : 99;
        return {info("+CSQ: " + std::to_string(rssi) + ",99"), kOk};
    }
    if (name == "AT+COPS") {
        bool registered = creg_stat_ == 1 || creg_stat_ == 5;
        if (test) return {info("+COPS: (2,\"modemsim\",\"msim\",\"00101\"),,(0-4),(0-2)"), kOk};
        if (query) return {info(registered ? "+COPS: 0,0,\"modemsim\"" : "+COPS: 0"), kOk};
        // Any attempt to choose an operator is accepted and changes nothing; registration follows
        // the simulated network.
        return {"", kOk};
    }
    if (name == "AT+CFUN") return standard_cfun(argument, query, test, now);
    if (name == "AT+CPIN") return standard_cpin(argument, query, test, now);
    if (name == "AT+CLCK") return standard_clck(argument, test);
    if (name == "AT+CPWD") return standard_cpwd(argument, test);
    if (name == "AT+CSCS") {
        if (query) return {info(std::string("+CSCS: \"") + charset_name(settings_.cscs) + "\""), kOk};
        if (test) return {info("+CSCS: (\"GSM\",\"IRA\",\"UCS2\",\"HEX\",\"8859-1\",\"PCCP437\")"), kOk};
        Charset charset;
        // The last argument admits the standard family's extra names, so all six sets of the test
        // answer can be chosen.
        if (!charset_from_name(unquote(argument), charset, true)) return {"", cme_error(kCmeBadParameters)};
        settings_.cscs = charset;
        return {"", kOk};
    }

    // message service
    if (name == "AT+CSMS") {
        if (query) return {info("+CSMS: " + std::to_string(settings_.csms) + ",1,1,1"), kOk};
        if (test) return {info("+CSMS: (0,1)"), kOk};
        if (!numeric || value < 0 || value > 1) return {"", cms_error_text(kCmsNotSupported)};
        // From now on a value of 1 makes receive_standard wait for AT+CNMA after each message put
        // on the line.
        settings_.csms = value;
        return {info("+CSMS: 1,1,1"), kOk};
    }
    if (name == "AT+CSMP") {
        if (query) return {info("+CSMP: " + settings_.csmp), kOk};
        if (test) return {"", kOk};
        std::vector<std::string> fields = split_commas(argument);
        // Starts from the current values, so empty or missing fields keep theirs: "AT+CSMP=,,0,8"
        // changes the last two. Nothing is written to the settings until every field has passed.
        int numbers[4] = {settings_.csmp_fo, settings_.csmp_vp, settings_.csmp_pid, settings_.csmp_dcs};
        for (size_t i = 0; i < fields.size() && i < 4; ++i) {
            if (fields[i].empty()) continue;
            if (!parse_int(fields[i], numbers[i]) || numbers[i] < 0 || numbers[i] > 255)
                return {"", cms_error_text(kCmsBadTextParameter)};
        }
        settings_.csmp_fo = numbers[0];
        settings_.csmp_vp = numbers[1];
        settings_.csmp_pid = numbers[2];
        // Only the two alphabet bits steer the code, while the string for the query keeps the
        // number as written: 25 is 0x19, which leaves 8, so the text is handled as UCS2.
        settings_.csmp_dcs = numbers[3] & 0x0C;
        settings_.csmp = std::to_string(numbers[0]) + "," + std::to_string(numbers[1]) + "," +
                         std::to_string(numbers[2]) + "," + std::to_string(numbers[3]);
        return {"", kOk};
    }
    if (name == "AT+CSCA") {
        if (test) return {"", kOk};
        // The address is shown in the current character set, but its type is worked out from the
        // plain form, since hexadecimal digits would hide a leading '+'.
        if (query) return {info("+CSCA: \"" + address_in_charset(sca_, settings_.cscs) + "\"," +
                                std::to_string(type_of_address(sca_))), kOk};
        std::vector<std::string> fields = split_commas(argument);
        std::string address;
        if (!has_argument || !address_from_charset(unquote(fields[0]), settings_.cscs, address) || address.empty())
            return {"", cms_error_text(kCmsBadTextParameter)};
        sca_ = address;
        return {"", kOk};
    }
    if (name == "AT+CNMI") return standard_cnmi(argument, query, test, now);
    if (name == "AT+CNMA") {
        if (test) return {settings_.cmgf == 0 ? info("+CNMA: (0-2)") : "", kOk};
        // PDU mode: AT+CNMA=<n> with 0 or 1 (acknowledged) or 2 (refused); no PDU of its own
        if (has_argument && (settings_.cmgf == 1 || !numeric || value < 0 || value > 2))
            return {"", cms_error_text(settings_.cmgf == 1 ? kCmsBadTextParameter : kCmsNotSupported)};
        return standard_cnma(now);
    }
    if (name == "AT+CPMS") {
        // Choosing a memory needs a ready SIM but no network, and the test form is answered in any
        // state.
        std::string problem = message_service_error(false);
        if (!test && !problem.empty()) return {"", problem};
        return standard_cpms(argument, query, test);
    }

    bool message_command = name == "AT+CMGS" || name == "AT+CMGL" || name == "AT+CMGR" || name == "AT+CMGD" ||
                           name == "AT+CMGW" || name == "AT+CMSS";
    if (!message_command) return {"", kError};
    // Test forms are answered before the service check, so a client can ask for them while the SIM
    // is still locked.
    if (test) {
        if (name == "AT+CMGL")
            return {info(settings_.cmgf == 1
                             ? "+CMGL: (\"REC UNREAD\",\"REC READ\",\"STO UNSENT\",\"STO SENT\",\"ALL\")"
                             : "+CMGL: (0-4)"),
                    kOk};
        if (name == "AT+CMGD") {
            std::string used;
            const std::map<int, StoredMessage>* store = stored(mem1_ == "MT" ? "SM" : mem1_);
            if (store)
                for (const auto& entry : *store) used += (used.empty() ? "" : ",") + std::to_string(entry.first);
            return {info("+CMGD: (" + used + "),(0-4)"), kOk};
        }
        return {"", kOk};
    }
    // Only the two commands that send need the network; reading, listing, writing and deleting
    // work without it.
    std::string problem = message_service_error(name == "AT+CMGS" || name == "AT+CMSS");
    if (!problem.empty()) return {"", problem};
    if (name == "AT+CMGS") return has_argument ? standard_cmgs(argument) : Answer{"", cms_error_text(kCmsBadTextParameter)};
    if (name == "AT+CMGW") return standard_cmgw(argument);
    if (name == "AT+CMGL") return standard_cmgl(argument);
    if (name == "AT+CMGR") return has_argument ? standard_cmgr(argument) : Answer{"", cms_error_text(kCmsBadTextParameter)};
    if (name == "AT+CMGD") return has_argument ? standard_cmgd(argument) : Answer{"", cms_error_text(kCmsBadTextParameter)};
    if (name == "AT+CMSS") {
        int index = 0;
        std::vector<std::string> fields = split_commas(argument);
        // Sent from mem2_, the memory AT+CMGW writes to. The index follows the "MT" numbering of
        // find_stored.
        StoredMessage* stored_message =
            parse_int(fields[0], index) ? find_stored(mem2_, index, nullptr, nullptr) : nullptr;
        if (!stored_message) return {"", cms_error_text(kCmsInvalidIndex)};
        // In a stored submit the sender field holds the recipient, see finish_standard_text, so it
        // serves as the number to send to.
        SentMessage sent{stored_message->message.sender, stored_message->message.text, settings_.cscs,
                         stored_message->message.dcs, stored_message->message.text, "ok", next_reference_};
        // A number in the command counts for this sending only; the stored message changes in
        // nothing but its sent flag.
        if (fields.size() > 1 && !fields[1].empty()) sent.number = unquote(fields[1]);
        // The reference is one octet, so 255 is followed by 0. The record above has already taken
        // the old value.
        next_reference_ = (next_reference_ + 1) % 256;
        sent_.push_back(sent);
        stored_message->sent = true;
        answer_delay_ = network_.send_delay;
        return {info("+CMSS: " + std::to_string(sent.reference)), kOk};
    }
    return {"", kError};
}

// ---- 27.007 commands with a state of their own

Modem::Answer Modem::standard_cfun(const std::string& argument, bool query, bool test, double now) {
    if (query) return {info("+CFUN: " + std::to_string(fun_)), kOk};
    if (test) return {info("+CFUN: (0,1,4),(0,1)"), kOk};
    std::vector<std::string> fields = split_commas(argument);
    int fun = 0, reset = 0;
    // The level may be 0, 1 or 4 and an optional second field 0 or 1; a third field is an error.
    if (!parse_int(fields[0], fun) || (fun != 0 && fun != 1 && fun != 4) ||
        (fields.size() > 1 && (!parse_int(fields[1], reset) || reset < 0 || reset > 1)) || fields.size() > 2)
        return {"", cme_error(kCmeBadParameters)};
    // Only noted here: execute_standard carries out the restart once the OK has been sent.
    if (reset == 1) {
        reset_pending_ = fun;
        return {"", kOk};
    }
    if (fun == fun_) return {"", kOk};
    // The old level tells whether the SIM was off: it is powered up again only when leaving 0, as
    // a step between 1 and 4 leaves it running and asks for no new PIN.
    int before = fun_;
    fun_ = fun;
    if (fun == 0) {
        // the SIM is switched off with the radio
        sim_.state = Sim::Off;
        sms_ready_announced_ = false;
        emit_line("+CPIN: NOT READY", now);
    } else if (before == 0 && !booting()) {
        sim_power_up(now);
    }
    // Takes the modem off the network or back on at once. The lines this causes wait in held_ and
    // follow the OK.
    update_service(now);
    return {"", kOk};
}

Modem::Answer Modem::standard_cpin(const std::string& argument, bool query, bool test, double now) {
    if (test) return {"", kOk};
    if (!sim_.inserted) return {"", cme_error(kCmeSimNotInserted)};
    // Leaves Ready, NeedPin and NeedPuk for the rest of the method, which also keeps the index
    // into kNames in range.
    if (sim_.state == Sim::Off || sim_.state == Sim::Blocked) return {"", cme_error(kCmeSimFailure)};
    if (query) {
        static const char* const kNames[] = {"READY", "SIM PIN", "SIM PUK"};
        return {info(std::string("+CPIN: ") + kNames[sim_.state]), kOk};
    }
    std::vector<std::string> fields = split_commas(argument);
    std::string code = unquote(fields[0]);
    if (code.empty() || fields.size() > 2) return {"", cme_error(kCmeBadParameters)};
    if (sim_.state == Sim::Ready) return {"", cme_error(kCmeNotAllowed)};
    if (sim_.state == Sim::NeedPin) {
        std::string wrong = check_pin(code);
        if (!wrong.empty()) return {"", wrong};
    } else {  // SIM PUK: AT+CPIN="<puk>","<new pin>"
        // The PUK comes with a new PIN; when that is missing the command fails before an attempt
        // is counted.
        if (fields.size() != 2 || unquote(fields[1]).empty()) return {"", cme_error(kCmeBadParameters)};
        if (code != sim_.puk) {
            // Each wrong PUK costs an attempt, and the last one blocks the SIM. sim_power_up finds
            // the counter at 0 and keeps it blocked after a restart.
            if (--sim_.puk_attempts <= 0) sim_.state = Sim::Blocked;
            return {"", cme_error(kCmeWrongPassword)};
        }
        // The right PUK sets the new PIN and refills both counters; with pin_attempts left at 0
        // the next power-up would ask for the PUK again.
        sim_.pin = unquote(fields[1]);
        sim_.pin_attempts = 3;
        sim_.puk_attempts = 10;
    }
    sim_.state = Sim::Ready;
    emit_line("+CPIN: READY", now);
    // With the SIM ready the message service and the registration can follow at once; their lines
    // come after the OK, behind "+CPIN: READY".
    update_service(now);
    return {"", kOk};
}

// Gives an empty string for the right PIN, or the error to answer with. AT+CLCK and AT+CPWD count
// attempts here too, so three wrong PINs there lock a SIM that was ready: the counter goes 3, 2,
// 1, 0.
std::string Modem::check_pin(const std::string& code) {
    if (code == sim_.pin) {
        sim_.pin_attempts = 3;
        return "";
    }
    // the third wrong PIN asks for the PUK, from now on
    if (--sim_.pin_attempts <= 0) sim_.state = Sim::NeedPuk;
    return cme_error(kCmeWrongPassword);
}

// AT+CLCK="SC",<mode>[,"<pin>"]: 0 no PIN asked, 1 PIN asked, 2 which it is.
Modem::Answer Modem::standard_clck(const std::string& argument, bool test) {
    if (test) return {info("+CLCK: (\"SC\")"), kOk};
    std::vector<std::string> fields = split_commas(argument);
    int mode = -1;
    if (fields.size() < 2 || !parse_int(fields[1], mode) || mode < 0 || mode > 2)
        return {"", cme_error(kCmeBadParameters)};
    if (upper(unquote(fields[0])) != "SC") return {"", cme_error(kCmeNotSupported)};
    if (!sim_.inserted) return {"", cme_error(kCmeSimNotInserted)};
    if (sim_.state == Sim::NeedPin) return {"", cme_error(kCmeSimPin)};
    if (sim_.state == Sim::NeedPuk) return {"", cme_error(kCmeSimPuk)};
    if (sim_.state != Sim::Ready) return {"", cme_error(kCmeSimFailure)};
    // Asking for the state needs no PIN, so it is answered before the third field is required.
    if (mode == 2) return {info(std::string("+CLCK: ") + (sim_.pin_enabled ? "1" : "0")), kOk};
    if (fields.size() < 3) return {"", cme_error(kCmeBadParameters)};
    std::string wrong = check_pin(unquote(fields[2]));
    if (!wrong.empty()) return {"", wrong};
    // Takes effect when the SIM is next powered up; the SIM that is open now stays open.
    sim_.pin_enabled = mode == 1;
    return {"", kOk};
}

// AT+CPWD="SC","<old pin>","<new pin>"
Modem::Answer Modem::standard_cpwd(const std::string& argument, bool test) {
    if (test) return {info("+CPWD: (\"SC\",8)"), kOk};
    std::vector<std::string> fields = split_commas(argument);
    if (fields.size() != 3) return {"", cme_error(kCmeBadParameters)};
    if (upper(unquote(fields[0])) != "SC") return {"", cme_error(kCmeNotSupported)};
    std::string fresh = unquote(fields[2]);
    // The new PIN must be 4 to 8 digits. It is checked before the old one, so a malformed new PIN
    // costs no attempt.
    bool digits = fresh.size() >= 4 && fresh.size() <= 8 &&
                  fresh.find_first_not_of("0123456789") == std::string::npos;
    if (!digits) return {"", cme_error(kCmeBadParameters)};
    if (!sim_.inserted) return {"", cme_error(kCmeSimNotInserted)};
    if (sim_.state != Sim::Ready) return {"", cme_error(sim_.state == Sim::NeedPin ? kCmeSimPin : kCmeSimFailure)};
    std::string wrong = check_pin(unquote(fields[1]));
    if (!wrong.empty()) return {"", wrong};
    sim_.pin = fresh;
    return {"", kOk};
}

// ---- 27.005 commands

Modem::Answer Modem::standard_cnmi(const std::string& argument, bool query, bool test, double now) {
    if (query) return {info("+CNMI: " + settings_.cnmi), kOk};
    if (test) return {info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"), kOk};
    std::vector<std::string> fields = split_commas(argument);
    static const int kHigh[] = {2, 3, 3, 2, 1};
    // Omitted fields keep their present value. The third has no numeric setting of its own and is
    // read back from the string; the fifth is not kept and starts at 0.
    int values[5] = {settings_.cnmi_mode, settings_.cnmi_mt, 0, settings_.cnmi_ds, 0};
    std::vector<std::string> old = split_commas(settings_.cnmi);
    if (old.size() == 5) parse_int(old[2], values[2]);
    if (fields.size() > 5) return {"", cms_error_text(kCmsNotSupported)};
    for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].empty() && i > 0) continue;
        // Works on the local array, so a bad later field leaves the settings as they were.
        if (!parse_int(fields[i], values[i]) || values[i] < 0 || values[i] > kHigh[i])
            return {"", cms_error_text(kCmsNotSupported)};
    }
    int bfr = fields.size() == 5 ? values[4] : 0;
    settings_.cnmi_mode = values[0];
    settings_.cnmi_mt = values[1];
    settings_.cnmi_ds = values[3];
    // The string for the query is rebuilt from the numbers: after "0,0,0,0,0", "AT+CNMI=2,1" gives
    // "2,1,0,0,0".
    settings_.cnmi = std::to_string(values[0]) + "," + std::to_string(values[1]) + "," + std::to_string(values[2]) +
                     "," + std::to_string(values[3]) + "," + std::to_string(bfr);
    // Leaving mode 0 settles the buffer. Moving it to held_ is enough, as execute_standard flushes
    // that behind the OK.
    if (settings_.cnmi_mode != 0 && !cnmi_buffer_.empty()) {
        // <bfr> 0: what the modem buffered comes now (after this OK); 1: it is dropped
        if (bfr == 0) held_ += cnmi_buffer_;
        cnmi_buffer_.clear();
    }
    (void)now;
    return {"", kOk};
}

Modem::Answer Modem::standard_cnma(double now) {
    if (!awaiting_ack_) return {"", cms_error_text(kCmsNoAckExpected)};
    // Cleared before the next message is handed on; otherwise receive_standard would take it for
    // one more that has to wait and queue it again.
    awaiting_ack_ = false;
    if (!waiting_for_ack_.empty()) {
        SmsMessage next = waiting_for_ack_.front();
        waiting_for_ack_.pop_front();
        // Goes through the normal path, so the next message starts its own wait and deadline, or
        // is stored if AT+CNMI has been changed since. Its +CMT follows the OK of this command.
        receive_standard(next, now);
    }
    return {"", kOk};
}

Modem::Answer Modem::standard_cpms(const std::string& argument, bool query, bool test) {
    // Gives "<used>,<total>" for one memory, and for "MT" the sum of both: 2 of 20 in SM and 5 of
    // 50 in ME make "7,70".
    auto usage = [this](const std::string& memory) {
        int used = 0, total = 0;
        for (const char* name : {"SM", "ME"}) {
            if (memory != "MT" && memory != name) continue;
            used += static_cast<int>(stored(name)->size());
            total += capacity(name);
        }
        return std::to_string(used) + "," + std::to_string(total);
    };
    if (test) return {info("+CPMS: (\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\")"), kOk};
    if (query)
        return {info("+CPMS: \"" + mem1_ + "\"," + usage(mem1_) + ",\"" + mem2_ + "\"," + usage(mem2_) + ",\"" + mem3_ +
                     "\"," + usage(mem3_)),
                kOk};
    std::vector<std::string> fields = split_commas(argument);
    if (fields.size() > 3) return {"", cms_error_text(kCmsNotAllowed)};
    std::string* memories[] = {&mem1_, &mem2_, &mem3_};
    // The choice is made on copies and written back after all fields have passed, so a bad third
    // name does not leave the first two changed.
    std::string chosen[3] = {mem1_, mem2_, mem3_};
    for (size_t i = 0; i < fields.size(); ++i) {
        std::string memory = upper(unquote(fields[i]));
        // An empty second or third field keeps its memory; the first has to be named.
        if (memory.empty() && i > 0) continue;
        if (!is_store_name(memory)) return {"", cms_error_text(kCmsNotAllowed)};
        chosen[i] = memory;
    }
    for (int i = 0; i < 3; ++i) *memories[i] = chosen[i];
    return {info("+CPMS: " + usage(mem1_) + "," + usage(mem2_) + "," + usage(mem3_)), kOk};
}

Modem::Answer Modem::standard_cmgs(const std::string& argument) {
    // Opens the entry of a message: checks the argument, notes where the text is going and returns
    // the prompt. finish_standard_text does the rest when the text is complete.
    std::vector<std::string> fields = split_commas(argument);
    std::string number;
    if (settings_.cmgf == 0) {
        // AT+CMGS=<length>: the octets of the TPDU that follows
        if (fields.size() != 1 || !parse_int(fields[0], entry_length_) || entry_length_ < 7 || entry_length_ > 164)
            return {"", cms_error_text(kCmsBadPduParameter)};
    } else if (!address_from_charset(unquote(fields[0]), settings_.cscs, number) || number.empty()) {
        return {"", cms_error_text(kCmsBadTextParameter)};
    }
    // The scripted refusal to prompt is used up here, and the attempt is recorded with reference
    // -1. text_mode_ stays off, so what the client sends next is read as a command.
    if (!send_results_.empty() && send_results_.front().kind == SendResult::NoPrompt) {
        SentMessage attempt{number, "", settings_.cscs, settings_.csmp_dcs, "", "no-prompt", -1};
        sent_.push_back(attempt);
        send_results_.pop_front();
        return {"", kNoAnswer};
    }
    // Keeps indications back until the text is finished; entry_command_ tells finish_standard_text
    // whether to send or to store.
    text_mode_ = true;
    entry_command_ = "AT+CMGS";
    text_number_ = number;
    text_.clear();
    return {"\r\n> ", ""};
}

Modem::Answer Modem::standard_cmgw(const std::string& argument) {
    std::vector<std::string> fields = split_commas(argument);
    std::string number;
    if (settings_.cmgf == 0) {
        // AT+CMGW=<length>[,<stat>]
        int stat = 2;
        if (!parse_int(fields[0], entry_length_) || entry_length_ < 7 || entry_length_ > 164 ||
            (fields.size() > 1 && (!parse_int(fields[1], stat) || stat < 2 || stat > 3)) || fields.size() > 2)
            return {"", cms_error_text(kCmsBadPduParameter)};
        // In PDU mode the number stays empty, as the recipient is inside the PDU.
        entry_stat_ = stat == 3 ? "STO SENT" : "STO UNSENT";
    } else {
        if (!address_from_charset(unquote(fields[0]), settings_.cscs, number))
            return {"", cms_error_text(kCmsBadTextParameter)};
        // The third field names the state in text mode, with unsent as the default. Unlike in
        // AT+CMGS the number may be empty, so a draft without recipient can be stored.
        entry_stat_ = fields.size() > 2 ? upper(unquote(fields[2])) : "STO UNSENT";
        if (entry_stat_ != "STO UNSENT" && entry_stat_ != "STO SENT")
            return {"", cms_error_text(kCmsBadTextParameter)};
    }
    // a full store refuses before the prompt
    int free_slots = 0;
    // Counts free slots in the memory for writing; "MT" is full only when both stores are.
    for (const char* name : {"SM", "ME"})
        if (mem2_ == "MT" || mem2_ == name) free_slots += capacity(name) - static_cast<int>(stored(name)->size());
    if (free_slots <= 0) return {"", cms_error_text(kCmsMemoryFull)};
    text_mode_ = true;
    entry_command_ = "AT+CMGW";
    text_number_ = number;
    text_.clear();
    return {"\r\n> ", ""};
}

// Ends an entry opened by standard_cmgs or standard_cmgw. The text is decoded and checked once for
// both, filling a send record and a stored message side by side; a fault is kept in refusal, so
// that each command can answer in its own way.
void Modem::finish_standard_text(double now) {
    // Cleared first so that indications caused from here on are no longer held for the prompt.
    text_mode_ = false;
    // what the client wrote, as the record a send keeps and as a stored message
    SentMessage sent{text_number_, text_, settings_.cscs, settings_.csmp_dcs, "", "", -1};
    StoredMessage stored;
    std::string problem;
    int refusal = 0;
    if (settings_.cmgf == 0) {
        if (!decode_client_pdu(text_, entry_length_, sent, stored, problem)) refusal = kCmsBadPduParameter;
    } else {
        sent.text = standard_decode_sent_text(text_, settings_.cscs, settings_.csmp_dcs);
        // The limit counts what the message takes up: 160 codes in the default alphabet, 140
        // octets otherwise. UCS2 text is still hexadecimal digits here, two per octet, so 280
        // digits, or 70 characters, just fit.
        size_t units = settings_.csmp_dcs == 0 ? iso_to_gsm(sent.text).size()
                       : settings_.csmp_dcs == 8 ? text_.size() / 2 : sent.text.size();
        if (units > (settings_.csmp_dcs == 0 ? 160u : 140u)) refusal = kCmsBadTextParameter;
        // In the first octet 0x20 asks for a status report.
        sent.status_report = (settings_.csmp_fo & 0x20) != 0;
        if ((settings_.csmp_fo & 0x40) && settings_.csmp_dcs != 0) {
            // a user-data header in the hexadecimal data (27.005 text mode with TP-UDHI)
            std::string bytes;
            // The first octet gives the header's length without itself, so the header takes that
            // number plus one and must fit into the data. Empty data is refused before that octet
            // is read.
            if (!pdu::from_hex(text_, bytes) || bytes.empty() ||
                static_cast<unsigned char>(bytes[0]) + 1u > bytes.size()) {
                refusal = kCmsBadTextParameter;
            } else {
                // With the data starting "050003A20201" the header takes 6 octets;
                // concat_of_header gets the 5 behind the length octet, and the text starts at the
                // seventh.
                size_t header = static_cast<unsigned char>(bytes[0]) + 1u;
                pdu::Concat concat = pdu::concat_of_header(bytes.substr(1, header - 1));
                sent.concat_reference = concat.reference;
                sent.concat_part = concat.part;
                sent.concat_total = concat.total;
                std::string rest = bytes.substr(header);
                // The record's text leaves the header out and keeps the form of its coding:
                // hexadecimal digits for UCS2, bytes for 8-bit data.
                sent.text = settings_.csmp_dcs == 8 ? pdu::to_hex(rest) : rest;
            }
        }
        // Bits 0x18 tell the form of the validity period, and 0x10 is the relative one: a first
        // octet of 17 (0x11) uses the AT+CSMP value, while 1 gives -1 for none.
        sent.validity = (settings_.csmp_fo & 0x18) == 0x10 ? settings_.csmp_vp : -1;
        stored.submit = true;
        stored.read = true;
        // For a submit the sender field carries the recipient; AT+CMSS and the listings read it
        // from there.
        stored.message.sender = text_number_;
        // UCS2 keeps the digits as the client typed them, including a user-data header if there is
        // one.
        stored.message.text = settings_.csmp_dcs == 8 ? text_ : sent.text;
        stored.message.dcs = settings_.csmp_dcs;
        stored.message.first_octet = settings_.csmp_fo;
        stored.message.validity = settings_.csmp_vp;
        stored.message.pid = settings_.csmp_pid;
        stored.message.sca = sca_;
    }
    // The information and the result code are rendered apart, as render treats them differently
    // under ATV0; waiting indications follow the answer.
    auto answer_with = [this, now](const Answer& answer) {
        respond({render({answer.body, ""}), render({"", answer.final})}, now);
        flush_held(now);
    };
    // Storing ends here: it takes no scripted send result, no reference and no entry in sent_.
    if (entry_command_ == "AT+CMGW") {
        if (refusal) return answer_with({"", cms_error_text(refusal)});
        stored.sent = entry_stat_ == "STO SENT";
        std::string used;
        int index = store_into(mem2_, stored, used);
        if (index < 0) return answer_with({"", cms_error_text(kCmsMemoryFull)});
        // Turns the slot into the "MT" numbering that find_stored undoes: ME 3 with store_capacity
        // 20 is reported as 23.
        if (mem2_ == "MT" && used == "ME") index += config_.store_capacity;
        return answer_with({info("+CMGW: " + std::to_string(index)), kOk});
    }
    // With no scripted result waiting, the default-built one is used.
    SendResult result;
    if (!send_results_.empty()) {
        result = send_results_.front();
        send_results_.pop_front();
    }
    // A faulty entry turns only an accepted send into an error; a scripted failure keeps its own
    // result.
    if (result.kind == SendResult::Accept && refusal) {
        result.kind = SendResult::CmsError;
        result.code = refusal;
    }
    sent.result = send_result_name(result);
    Answer answer;
    switch (result.kind) {
    case SendResult::Accept:
    case SendResult::NoPrompt:
        sent.reference = next_reference_;
        next_reference_ = (next_reference_ + 1) % 256;
        answer = {info("+CMGS: " + std::to_string(sent.reference)), kOk};
        answer_delay_ = network_.send_delay;
        // A report needs both sides: the message asked for it and AT+CNMI's <ds> lets it through.
        // With now at 10 and delays of 2 and 3 seconds it is due at 15.
        if (sent.status_report && settings_.cnmi_ds != 0) {
            // A throwaway message, used to get a time stamp in the modem's format.
            SmsMessage stamped;
            fill_timestamp(stamped);
            reports_.push_back({now + network_.send_delay + network_.deliver_delay, sent.reference, sent.number,
                                stamped.timestamp, 0});
        }
        break;
    case SendResult::Error: answer = {"", kError}; break;
    case SendResult::CmsError: answer = {"", cms_error_text(result.code)}; break;
    case SendResult::Silent: break;
    }
    // Recorded whatever the outcome, including refused and unanswered sends, so sent_ shows each
    // finished AT+CMGS entry.
    sent_.push_back(sent);
    if (faults_.silent != 0) return;
    // Gives the client no result, but the indications that waited behind the prompt are released.
    if (result.kind == SendResult::Silent) return flush_held(now);
    answer_with(answer);
}

Modem::Answer Modem::standard_cmgl(const std::string& argument) {
    std::string status;
    if (settings_.cmgf == 1) {
        // Without an argument both modes list the unread messages: text mode by this default, PDU
        // mode through stat 0.
        status = argument.empty() ? "REC UNREAD" : upper(unquote(argument));
    } else {
        static const char* const kStats[] = {"REC UNREAD", "REC READ", "STO UNSENT", "STO SENT", "ALL"};
        int stat = 0;
        if (!argument.empty() && (!parse_int(argument, stat) || stat < 0 || stat > 4))
            return {"", cms_error_text(kCmsBadPduParameter)};
        // The PDU mode number is turned into the text mode name, so one comparison below serves
        // both.
        status = kStats[stat];
    }
    if (status != "REC UNREAD" && status != "REC READ" && status != "STO UNSENT" && status != "STO SENT" &&
        status != "ALL")
        return {"", cms_error_text(kCmsBadTextParameter)};
    StandardLayout layout;
    layout.stored_empty_alpha = profile_->stored_empty_alpha;
    std::string body;
    // The offset puts the ME entries behind those of SM: with store_capacity 20, ME 1 is listed as
    // 21, the index AT+CMGR accepts for it.
    std::vector<std::pair<std::string, int>> parts;  // store, index offset
    if (mem1_ == "MT") parts = {{"SM", 0}, {"ME", config_.store_capacity}};
    else parts = {{mem1_, 0}};
    for (const auto& part : parts) {
        std::map<int, StoredMessage>* store = store_named(part.first);
        for (auto& entry : *store) {
            StoredMessage& stored_message = entry.second;
            // Taken before the entry is marked as read, so a new message is listed as "REC UNREAD"
            // this once.
            std::string stat = stat_text(stored_message);
            if (status != "ALL" && stat != status) continue;
            int index = entry.first + part.second;
            if (settings_.cmgf == 0)
                body += pdu_stored(index, stored_message, true);
            else if (stored_message.report_reference >= 0)
                body += "\r\n" + text_report(stored_message, ("+CMGL: " + std::to_string(index) + ",\"" + stat + "\",").c_str());
            else
                body += standard_cmgl_entry(index, stored_message.message, stat, settings_.cscs, settings_.csdh == 1,
                                            layout);
            if (mark_read_ && !stored_message.submit) stored_message.read = true;
        }
    }
    // The entries end without a line break, so the last one gets it here; an empty listing is just
    // the OK.
    if (!body.empty()) body += "\r\n";
    return {body, kOk};
}

Modem::Answer Modem::standard_cmgr(const std::string& argument) {
    int index = 0;
    std::map<int, StoredMessage>* owner = nullptr;
    // For a bad number and for an empty slot alike the pointer is null, and the answer is chosen
    // below.
    StoredMessage* stored_message = parse_int(argument, index) ? find_stored(mem1_, index, &owner, nullptr) : nullptr;
    int total = mem1_ == "MT" ? capacity("SM") + capacity("ME") : capacity(mem1_);
    if (!stored_message) {
        // Some profiles answer a bare OK for an empty slot within the capacity; an index outside
        // it is an error for them too.
        if (profile_->empty_read_ok && index >= 1 && index <= total) return {"", kOk};
        return {"", cms_error_text(kCmsInvalidIndex)};
    }
    StandardLayout layout;
    layout.stored_empty_alpha = profile_->stored_empty_alpha;
    // The text form needs the modemsim:: prefix below: inside this member the bare name would find
    // Modem::standard_cmgr and hide the free function.
    std::string body;
    if (settings_.cmgf == 0)
        body = pdu_stored(0, *stored_message, false);
    else if (stored_message->report_reference >= 0)
        body = "\r\n" + text_report(*stored_message, ("+CMGR: \"" + std::string(stat_text(*stored_message)) + "\",").c_str()) + "\r\n";
    else
        body = modemsim::standard_cmgr(stored_message->message, stat_text(*stored_message), settings_.cscs,
                                               settings_.csdh == 1, layout);
    // Done after the body is built, so the answer shows the state from before this reading;
    // submits have no read state to change.
    if (mark_read_ && !stored_message->submit) stored_message->read = true;
    return {body, kOk};
}

Modem::Answer Modem::standard_cmgd(const std::string& argument) {
    std::vector<std::string> fields = split_commas(argument);
    int index = 0, flag = 0;
    // The index must be a number even with a flag, although a flag above 0 makes it count for
    // nothing.
    if (!parse_int(fields[0], index) || (fields.size() > 1 && (!parse_int(fields[1], flag) || flag < 0 || flag > 4)))
        return {"", cms_error_text(kCmsBadTextParameter)};
    if (flag > 0) {
        // 1: read messages; 2: and sent ones; 3: and unsent ones; 4: all
        std::vector<std::string> names = mem1_ == "MT" ? std::vector<std::string>{"SM", "ME"}
                                                       : std::vector<std::string>{mem1_};
        for (const std::string& name : names) {
            std::map<int, StoredMessage>* store = store_named(name);
            // erase returns the entry after the removed one, so the loop advances by itself only
            // when it keeps an entry.
            for (auto it = store->begin(); it != store->end();) {
                const StoredMessage& m = it->second;
                // The flags build on each other: 1 removes read messages, 2 also sent submits, 3
                // all submits. Unread messages go with 4 alone.
                bool remove = flag == 4 || (!m.submit && m.read) || (flag >= 2 && m.submit && m.sent) ||
                              (flag >= 3 && m.submit);
                if (remove) it = store->erase(it);
                else ++it;
            }
        }
        return {"", kOk};
    }
    int total = mem1_ == "MT" ? capacity("SM") + capacity("ME") : capacity(mem1_);
    if (index < 1 || index > total) return {"", cms_error_text(kCmsInvalidIndex)};
    std::map<int, StoredMessage>* owner = nullptr;
    int local = 0;
    // Only the outputs matter: they are set for an empty slot too, where erase finds nothing, so
    // deleting an empty but valid index answers OK.
    find_stored(mem1_, index, &owner, &local);
    if (owner) owner->erase(local);
    return {"", kOk};
}

void Modem::set_profile(const Profile& profile, double now) {
    // Keeps the address and not a copy, so the profile has to outlive its use by this modem.
    profile_ = &profile;
    store_.clear();
    me_store_.clear();
    me_capacity_ = profile.me_capacity;
    mem1_ = mem2_ = mem3_ = profile.standard ? profile.default_store : "SM";
    // A new default SIM: changed PINs, used attempts and a locked state do not carry over.
    sim_ = Sim();
    held_.clear();
    cnmi_buffer_.clear();
    network_queue_.clear();
    if (profile.standard) {
        // The saved set is replaced as well, because a restart loads it and would otherwise bring
        // back the previous profile's settings.
        settings_ = saved_settings_ = standard_defaults(profile);
    } else {
        settings_ = saved_settings_ = LineSettings();
    }
    // Set before the restart, so that the modem starts out unregistered without reporting a loss
    // of the network.
    creg_stat_ = 0;
    restart(config_.restart_delay, now);
}

}  // namespace modemsim
