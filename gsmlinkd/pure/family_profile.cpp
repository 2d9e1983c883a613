#include "family_profile.h"

#include <cstdio>

namespace gsmlinkd {

namespace {

// An answer of a one-shot command, an init command or a question is at most
// one read's worth; a longer one is cut and ends the wait.
constexpr size_t kOneAnswer = 2047;
// The listing of every stored message of a full SIM, with its texts.
constexpr size_t kListingBytes = 35349;
// An answer gathered whole, however long (a stored message among +CMT
// results): only a modem that never stops talking meets this bound.
constexpr size_t kWholeAnswerBytes = 1 << 20;

const char* const kWindStores[] = {"SM"};
// A module that keeps received messages in its own store by default would
// otherwise hold messages the daemon never reads.
const char* const kStandardStores[] = {"SM", "ME"};

// The rows below are the wind family's waits, each as it has always been;
// a profile paced by answers replaces the fixed settles and naps by reads
// that end on the answer, within the profile's deadline for the exchange.

Exchange base_row(const FamilyProfile& profile, const char* name, const std::string& bytes) {
    Exchange row;
    row.name = name;
    row.bytes = bytes;
    row.terminator = profile.terminator;
    return row;
}

// Reads as the answer comes until its end rule decides, within the deadline.
void read_to_the_end(Exchange& row, AnswerEnd end, double deadline) {
    row.end = end;
    row.settle = 0;
    row.settle_ends_on_answer = false;
    row.reads = Reads::Waited;
    row.read_nap = 0;
    row.between_reads = 0;
    row.deadline = deadline;
    row.tries = 1;
}

// The fixed pace's one read after a settle; the answer pace ends the settle
// as soon as the answer has come.
void one_read_after(Exchange& row, AnswerEnd end, double settle, SendPace pace) {
    row.end = end;
    row.settle = settle;
    row.settle_ends_on_answer = pace == SendPace::Answer;
    row.reads = Reads::Now;
}

// Both halves of a send (the command to its prompt, the text to its result)
// wait alike: the fixed pace settles a second, then reads a second after the
// line stirs; the answer pace reads as the answer comes. Each read is traced.
void read_send_answer(Exchange& row, AnswerEnd end, bool fixed, double deadline) {
    row.end = end;
    row.settle = fixed ? 1 : 0;
    row.reads = Reads::Waited;
    row.read_nap = fixed ? 1 : 0;
    row.deadline = deadline;
    row.most_bytes = kOneAnswer;
    row.trace_reads = true;
}

}  // namespace

const char* terminator_bytes(Terminator terminator) {
    switch (terminator) {
    case Terminator::CrLf: return "\r\n";
    case Terminator::Cr: return "\r";
    case Terminator::CtrlZ: return "\x1a";
    }
    return "\r\n";
}

std::string send_command_line(const std::string& destination, bool quoted) {
    if (!quoted) return "AT+CMGS=" + destination;
    // 3GPP TS 27.005 3.5.1: <da> is a string, <toda> 145 for an international number
    bool international = !destination.empty() && destination[0] == '+';
    return "AT+CMGS=\"" + destination + "\"," + (international ? "145" : "129");
}

Exchange FamilyProfile::command(const std::string& line, SendPace pace) const {
    Exchange row = base_row(*this, "command", line);
    if (paced_by_answers) {
        read_to_the_end(row, AnswerEnd::FinalOk, deadlines.command);
        return row;
    }
    // AT+CSCS="GSM" -> \r\nOK\r\n: one read a second after the command, three tries
    one_read_after(row, AnswerEnd::OkAnywhere, 1, pace);
    row.tries = 3;
    return row;
}

Exchange FamilyProfile::radio(const std::string& line, SendPace pace) const {
    Exchange row = command(line, pace);
    row.name = "radio";
    // AT+CFUN=0 -> (up to 15 s later) \r\nOK\r\n: sent once, never again while its deadline runs
    if (paced_by_answers) row.deadline = deadlines.radio;
    return row;
}

Exchange FamilyProfile::probe() const {
    Exchange row = base_row(*this, "probe", "AT");
    // AT -> \r\nOK\r\n: a booting module says nothing; the next AT goes a second later
    constexpr double kProbeWait = 1;
    read_to_the_end(row, AnswerEnd::FinalOk, kProbeWait);
    row.tries = first_answer_within > 0 ? static_cast<int>(first_answer_within / kProbeWait + 0.5) : 1;
    row.retry_after_error = false;  // ERROR is an answer too: the module listens
    row.failed_write_ends = true;
    return row;
}

Exchange FamilyProfile::init_command(const std::string& line) const {
    Exchange row = base_row(*this, "init-command", line);
    if (paced_by_answers) {
        read_to_the_end(row, AnswerEnd::FinalOk, deadlines.command);
        return row;
    }
    // ATE0 -> \r\nOK\r\n: one read three seconds after the command
    row.end = AnswerEnd::OkAnywhere;
    row.settle = 3;
    row.reads = Reads::Now;
    return row;
}

Exchange FamilyProfile::init_command_again(const InitCommand& command) const {
    Exchange row = base_row(*this, "init-command-again", command.command);
    // AT+CMEE=1 -> \r\nOK\r\n: reads until OK or an error, three tries; a write
    // that fails is tried four times, five seconds apart, or the list fails
    row.end = AnswerEnd::FinalOk;
    row.reads = Reads::Waited;
    row.read_nap = paced_by_answers ? 0 : 1;
    row.deadline = deadlines.init_again;
    row.signal_ends_wait = true;
    row.most_bytes = kOneAnswer - 2;
    row.tries = 3;
    // a module that keeps its own setting: one refusal is its answer
    row.retry_after_error = !command.optional;
    row.write_tries = 4;
    row.write_pause = 5;
    row.failed_write_ends = true;
    return row;
}

Exchange FamilyProfile::init_string(const std::string& line) const {
    Exchange row = base_row(*this, "init-string", line);
    row.log_empty = true;
    row.read_after_failed_write = true;
    if (paced_by_answers) {
        read_to_the_end(row, AnswerEnd::FinalOk, deadlines.command);
        return row;
    }
    // AT+CSMP=17,167,0,8 -> \r\nOK\r\n: one read two seconds after, not checked
    row.settle = 2;
    row.reads = Reads::Now;
    return row;
}

Exchange FamilyProfile::signal_query(const char* line, SendPace pace) const {
    Exchange row = base_row(*this, "signal-query", line);
    row.log_send = false;
    row.pattern = line;
    row.most_bytes = kOneAnswer;
    if (paced_by_answers) {
        read_to_the_end(row, AnswerEnd::FinalOk, deadlines.question);
        return row;
    }
    // AT+CSQ -> \r\n+CSQ: 17,99\r\n\r\nOK\r\n: one read a second after, the rest within 10 seconds
    one_read_after(row, AnswerEnd::SignalReply, 1, pace);
    row.rest_within = 10;
    return row;
}

Exchange FamilyProfile::send_command(const std::string& destination, SendPace pace) const {
    Exchange row = base_row(*this, "send-command", send_command_line(destination, quoted_destination));
    // AT+CMGS=+4917... -> \r\n> : a second, then reads for the deadline, each a
    // second after the line stirs (the answer pace: as it comes)
    read_send_answer(row, AnswerEnd::Prompt, pace == SendPace::Fixed && !paced_by_answers, deadlines.send);
    row.opens_text_entry = true;
    return row;
}

Exchange FamilyProfile::send_text(const std::string& bytes, const std::string& shown, SendPace pace) const {
    Exchange row = base_row(*this, "send-text", bytes);
    row.terminator = Terminator::CtrlZ;
    row.shown = shown;
    // hello^Z -> \r\n+CMGS: 7\r\n\r\nOK\r\n: the same waits; the answer pace ends on the final result
    const bool fixed = pace == SendPace::Fixed && !paced_by_answers;
    read_send_answer(row, fixed ? AnswerEnd::SendResult : AnswerEnd::FinalOrSimLine, fixed, deadlines.send);
    row.closes_text_entry = true;
    return row;
}

Exchange FamilyProfile::send_pdu_command(int length, SendPace pace) const {
    Exchange row = send_command("", pace);
    // AT+CMGS=23 -> \r\n> 
    row.bytes = "AT+CMGS=" + std::to_string(length);
    return row;
}

Exchange FamilyProfile::pdu_listing(SendPace pace) const {
    Exchange row = listing(pace);
    // AT+CMGL=0 -> \r\n+CMGL: 3,0,,26\r\n0791...\r\n\r\nOK\r\n
    row.bytes = "AT+CMGL=0";
    return row;
}

Exchange FamilyProfile::listing(SendPace pace) const {
    Exchange row = base_row(*this, "listing", "AT+CMGL=\"REC UNREAD\"");
    // AT+CMGL="REC UNREAD" -> \r\n+CMGL: 3,...,5\r\nhello ... \r\nOK\r\n: a second,
    // then reads two seconds apart (the answer pace: as it comes)
    const bool fixed = pace == SendPace::Fixed && !paced_by_answers;
    row.end = AnswerEnd::ListingEnd;
    row.settle = fixed ? 1 : 0;
    row.reads = Reads::Waited;
    row.read_nap = fixed ? 1 : 0;
    row.between_reads = fixed ? 2 : 0;
    row.deadline = deadlines.listing;
    row.most_bytes = kListingBytes;
    row.reads_capped = true;
    row.signal_ends_wait = true;
    // the entries are read before what came with the listing is handled
    row.dispatch = false;
    return row;
}

Exchange FamilyProfile::read_listing(SendPace pace, bool pdu) const {
    Exchange row = listing(pace);
    row.bytes = pdu ? "AT+CMGL=1" : "AT+CMGL=\"REC READ\"";
    return row;
}

Exchange FamilyProfile::stored_read(int index, SendPace pace) const {
    char line[32];
    std::snprintf(line, sizeof line, "AT+CMGR=%d", index);
    Exchange row = base_row(*this, "stored-read", line);
    // AT+CMGR=3 -> \r\n+CMGR: ...,5\r\nhello\r\n\r\nOK\r\n: three seconds (not in
    // the answer pace), then reads, each a second after the line stirs
    row.end = AnswerEnd::PatternThenOk;
    row.pattern = "+CMGR:";
    row.settle = pace == SendPace::Fixed && !paced_by_answers ? 3 : 0;
    row.reads = Reads::Waited;
    row.read_nap = paced_by_answers ? 0 : 1;
    row.deadline = deadlines.read;
    row.signal_ends_wait = true;
    row.most_bytes = kWholeAnswerBytes - 2;
    return row;
}

Exchange FamilyProfile::stored_delete(int index) const {
    char line[32];
    std::snprintf(line, sizeof line, "AT+CMGD=%d", index);
    Exchange row = base_row(*this, "stored-delete", line);
    row.log_empty = true;
    // the caller forgets the noted index first, once the delete was answered OK
    row.dispatch = false;
    if (paced_by_answers) {
        read_to_the_end(row, AnswerEnd::FinalOk, deadlines.deletion);
        return row;
    }
    // AT+CMGD=3 -> \r\nOK\r\n: one waited read, 30 seconds at most, not checked
    row.end = AnswerEnd::None;
    row.reads = Reads::Waited;
    row.deadline = deadlines.deletion;
    row.signal_ends_wait = true;
    return row;
}

Exchange FamilyProfile::question(const std::string& line, double deadline) const {
    Exchange row = base_row(*this, "question", line);
    // AT+CREG? -> \r\n+CREG: 0,1\r\n\r\nOK\r\n: reads until the final result
    row.end = AnswerEnd::FinalOk;
    row.reads = Reads::Waited;
    row.read_nap = paced_by_answers ? 0 : 1;
    row.deadline = deadline;
    row.signal_ends_wait = true;
    row.most_bytes = kOneAnswer - 1;
    return row;
}

Exchange FamilyProfile::pin_entry(const char* pin) const {
    Exchange row = base_row(*this, "pin-entry", pin_entry_command(pin));
    row.secret = pin;
    // AT+CPIN="1234" -> \r\nOK\r\n, or \r\n+CME ERROR: 16\r\n
    row.end = AnswerEnd::FinalOk;
    row.reads = Reads::Waited;
    row.read_nap = paced_by_answers ? 0 : 1;
    row.deadline = deadlines.question;
    return row;
}

Exchange FamilyProfile::listen() const {
    Exchange row = base_row(*this, "listen", "");
    row.log_empty = true;
    row.reads = Reads::Now;
    return row;
}

Exchange FamilyProfile::pending_output(SendPace pace) const {
    Exchange row = base_row(*this, "pending-output", "");
    row.settle = pace == SendPace::Fixed ? 1 : 0;
    row.reads = Reads::Now;
    return row;
}

Exchange FamilyProfile::earlier_output(double late_wait) const {
    Exchange row = base_row(*this, "earlier-output", "");
    row.end = AnswerEnd::ListingEnd;  // any final result ends the late rest
    row.only_if_readable = true;
    if (late_wait <= 0) {
        row.reads = Reads::Now;
        return row;
    }
    row.reads = Reads::Waited;
    row.read_nap = 0;
    row.deadline = late_wait;
    row.drain_after = true;
    return row;
}

Exchange FamilyProfile::acknowledgement() const {
    Exchange row = base_row(*this, "acknowledgement", "AT+CNMA");
    // AT+CNMA -> \r\nOK\r\n: read as it comes, five seconds at most (the
    // module itself gives the network up after a few more)
    read_to_the_end(row, AnswerEnd::FinalOk, 5);
    return row;
}

namespace {

// The profiles are written field by field, so each reads as what it says.
FamilyProfile wind_profile() {
    FamilyProfile p{};
    p.name = "wind";
    p.kind = FamilyKind::Wind;
    p.unsolicited = &wind_unsolicited();
    p.init_list = init_list_of(FamilyKind::Wind, nullptr);
    p.init_count = init_list_size(FamilyKind::Wind);
    p.readiness = Readiness::ReadyIndication;
    p.radio_reset = false;
    p.default_pace = SendPace::Fixed;
    p.lowest_index = 1;
    p.sweep_stores = kWindStores;
    p.sweep_store_count = sizeof kWindStores / sizeof kWindStores[0];
    p.reads_in_indicated_store = false;
    p.lists_read_messages_at_start = false;  // the wind family keeps its bytes
    p.chooses_text_charset = false;
    p.acknowledges_direct_messages = false;
    p.terminator = Terminator::CrLf;
    p.paced_by_answers = false;
    p.quoted_destination = false;
    p.settle_after_reset = 3;
    p.sim_poll_interval = 2;
    p.first_answer_within = 0;
    p.deadlines.command = 1;
    p.deadlines.radio = 1;
    p.deadlines.sim_query = 10;
    p.deadlines.question = 10;
    p.deadlines.init_again = 30;
    p.deadlines.send = 60;
    p.deadlines.listing = 60;
    p.deadlines.read = 30;
    p.deadlines.deletion = 30;
    return p;
}

FamilyProfile standard_profile() {
    FamilyProfile p{};
    p.name = "standard";
    p.kind = FamilyKind::Standard;
    p.unsolicited = &standard_unsolicited();
    p.init_list = init_list_of(FamilyKind::Standard, nullptr);
    p.init_count = init_list_size(FamilyKind::Standard);
    p.readiness = Readiness::SimPolled;
    p.radio_reset = true;
    p.default_pace = SendPace::Answer;
    p.lowest_index = 0;
    p.sweep_stores = kStandardStores;
    p.sweep_store_count = sizeof kStandardStores / sizeof kStandardStores[0];
    p.reads_in_indicated_store = true;
    p.lists_read_messages_at_start = true;
    p.chooses_text_charset = true;
    p.acknowledges_direct_messages = true;
    p.terminator = Terminator::Cr;
    p.paced_by_answers = true;
    p.quoted_destination = true;
    p.settle_after_reset = 0;
    p.sim_poll_interval = 1;
    // manuals: "RDY" some 5 to 13 s after power-on, AT commands taken from then on
    p.first_answer_within = 20;
    // from the makers' manuals: AT+CFUN up to 15 s, AT+CPIN? 5 s, AT+CMGS 120 s, AT+CMGL 60 s
    p.deadlines.command = 10;
    p.deadlines.radio = 15;
    p.deadlines.sim_query = 5;
    p.deadlines.question = 10;
    p.deadlines.init_again = 10;
    p.deadlines.send = 120;
    p.deadlines.listing = 60;
    p.deadlines.read = 30;
    p.deadlines.deletion = 30;
    return p;
}

}  // namespace

const FamilyProfile kWindProfile = wind_profile();
const FamilyProfile kStandardProfile = standard_profile();

const FamilyProfile& profile_of(FamilyKind kind) { return kind == FamilyKind::Wind ? kWindProfile : kStandardProfile; }

}  // namespace gsmlinkd
