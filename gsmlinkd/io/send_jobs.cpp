// The sending flows: job files from the queue (one recipient per call), the
// direct messages of the command port, the message that waited for the
// modem, the loop-back message, and the character-set switch they share.
#include "gsmlinkd.h"

#include "command_parse.h"
#include "formats.h"
#include "job_file_layout.h"
#include "log_names.h"
#include "parsing.h"
#include "pdu_mode.h"
#include "platform.h"
#include "received_record.h"
#include "send_outcome.h"
#include "send_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

namespace {
// The two commands that put the modem into the character set of an encoding.
struct CharsetCommands {
    const char* csmp;
    const char* cscs;
};
const CharsetCommands charset_commands[] = {
    {"AT+CSMP=1,167,0,0", "AT+CSCS=\"PCCP437\""},  // 0: code page 437 text
    {"AT+CSMP=1,167,0,4", "AT+CSCS=\"GSM\""},      // 1: sent unchanged
    {"AT+CSMP=1,167,0,8", "AT+CSCS=\"HEX\""},      // 2: UCS2 as hexadecimal digits
};

constexpr char kApiPrefix[] = "api ";
constexpr size_t kApiPrefixLength = sizeof kApiPrefix - 1;

// Encodings 2 and above share the HEX character set.
// Text mode cuts a long text into numbered parts; PDU mode sends it whole,
// as one concatenated message (send_pdu_message).
SplitPlan send_plan(const PduState& pdu, long length, int enctype) {
    return in_pdu_mode(pdu) ? SplitPlan() : split_rule(length, enctype);
}

int charset_of(int enctype) { return enctype >= 2 ? 2 : (enctype < 0 ? 0 : enctype); }

// The AT+CSCS command of a character set (charset_of). Encoding 0 is code
// page 437 on the wind family's modems; a standard module gets the text
// character set chosen for it at init (PCCP437, 8859-1 or GSM).
const char* cscs_command(const FamilyState& family, int charset) {
    if (charset != 0 || !family.profile->chooses_text_charset) return charset_commands[charset].cscs;
    return text_charset_command(family.text_charset);
}

char* copy_text(const char* text) {
    size_t length = std::strlen(text);
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) std::memcpy(copy, text, length + 1);
    return copy;
}

void report_result(Daemon& d, int result, uint32_t message_id) {
    std::string line = msg_modem_line(d.modem_index, result, message_id);
    send_to_ld_fifo(d, line.c_str(), line.size());
}

void send_api_result(Daemon& d) {
    hand_on_record(d, received_record::encode_api_result(d.sending.api_msg_id, d.sending.api_status), false);
}

// -1 nothing sent yet, 0 all sent, 4 all failed, 1 some of each.
void fold_api_status(SendPipeline& sending, int result) {
    if (result == 0) {
        if (sending.api_status == -1) sending.api_status = 4;
        else if (sending.api_status == 0) sending.api_status = 1;
    } else if (result == 1) {
        if (sending.api_status == -1) sending.api_status = 0;
        else if (sending.api_status == 4) sending.api_status = 1;
    }
}

// Holds a message for the modem to be enabled again. False when one is
// waiting already (there is room for one) or its text cannot be copied.
bool hold_pending(SendPipeline& sending, const char* number, const char* text, int32_t enctype, const SplitPlan& plan,
                  int part, bool direct, uint32_t message_id) {
    pending_message& pending = sending.pending_send;
    if (pending.flag) return false;
    char* copy = copy_text(text);
    if (copy == nullptr) return false;
    pending = pending_message();
    pending.flag = 1;
    std::snprintf(pending.number, sizeof pending.number, "%s", number);
    pending.text = copy;
    pending.enctype = enctype;
    pending.total_parts = plan.total_span;
    pending.current_part = part;
    pending.part_length = plan.span_len;
    pending.direct = direct ? 1 : 0;
    pending.message_id = message_id;
    return true;
}

void release_pending(SendPipeline& sending) {
    std::free(sending.pending_send.text);
    sending.pending_send = pending_message();
}

// Puts the modem into the character set of an encoding, by the restore
// sequence when that is the init strings' own set.
void use_character_set(Daemon& d, int enctype) {
    if (charset_of(enctype) == charset_of(d.character_set.modem_enctype)) restore_character_set(d);
    else switch_character_set(d, enctype);
}

// A direct message sent while a job is open must leave the job's character
// set as it found it: switch for the message when it needs another set,
// and back to the job's set afterwards.
class JobCharsetGuard {
public:
    JobCharsetGuard(Daemon& d, bool active) : d_(d), active_(active), job_enctype_(d.character_set.enctype) {}
    void enter(int enctype) {
        if (!active_ || switched_) return;
        bool job_set_in_force = d_.character_set.enctype_switch == 0 || d_.character_set.enctype_switch == 1;
        int in_force = d_.character_set.enctype_switch == 1 ? job_enctype_ : d_.character_set.modem_enctype;
        if (job_set_in_force && charset_of(enctype) == charset_of(in_force)) return;
        use_character_set(d_, enctype);
        switched_ = true;
    }
    void leave() {
        if (!active_) return;
        if (switched_) {
            use_character_set(d_, job_enctype_);
            d_.character_set.enctype_switch = charset_of(job_enctype_) == charset_of(d_.character_set.modem_enctype) ? 0 : 1;
        }
        d_.character_set.enctype = job_enctype_;
        switched_ = false;
    }

private:
    Daemon& d_;
    bool active_;
    int32_t job_enctype_;
    bool switched_ = false;
};

// ---------------------------------------------------------------- job files

// The head job cannot be sent (no file, a bad file, no memory): it leaves
// the queue reported as failed. Its jobs-file line stays.
void give_up_job(Daemon& d, job_entry* head) {
    GSMLINKD_DIAG(d, "fp == NULL - %d", static_cast<int>(std::strlen(head->name)));
    d.sending.recp_done = 0;
    d.sending.jobs.take_head();
    report_result(d, 0, d.sending.api_msg_id);
    if (d.sending.api_job) {
        d.sending.api_status = 4;
        send_api_result(d);
        d.sending.api_status = -1;
        d.sending.api_job = 0;
    }
    std::memset(d.sending.saved_job_name, 0, sizeof d.sending.saved_job_name);
}

// A resume offset is usable when it falls on a recipient record of this file.
bool usable_offset(const JobHeader& header, long file_size, long offset) {
    return offset >= header.recipients_start && offset <= file_size &&
           (offset - header.recipients_start) % static_cast<long>(kRecipientRecordSize) == 0;
}

// Opens the head job: its header, its text and where its recipients
// continue. False when there is nothing to send now.
bool open_head_job(Daemon& d, job_entry* head) {
    if (std::strncmp(head->name, kSignalStrengthMarker, sizeof kSignalStrengthMarker - 1) == 0) {
        // the timer's marker: one signal-strength query, whether or not the modem is enabled
        query_signal_strength(d);
        // the standard family: the registration, and a modem whose SIM was
        // not ready has it looked at again (not every module says when a SIM comes)
        query_registration(d);
        if (d.family.profile->readiness == Readiness::SimPolled && d.health.modem_enabled == 0) {
            d.family.sim_check_due = true;
        }
        d.sending.jobs.take_head();
        return false;
    }
    // the job waits for the modem with its name untouched
    if (d.health.modem_enabled == 0) return false;

    std::snprintf(d.sending.saved_job_name, sizeof d.sending.saved_job_name, "%s", head->name);
    // a job that a suspension closed may have been an API job: this one starts clean
    d.sending.api_status = -1;
    d.sending.api_job = 0;
    // nor does a plain job report the id of a direct message sent before it
    d.sending.api_msg_id = 0;
    if (std::strncmp(head->name, kApiPrefix, kApiPrefixLength) == 0) {
        std::memmove(head->name, head->name + kApiPrefixLength, std::strlen(head->name) - kApiPrefixLength + 1);
        api_message_id(head->name, &d.sending.api_msg_id);
        d.sending.api_job = 1;
    }

    GSMLINKD_DIAG(d, "Open filename:[%s]", head->name);
    platform::FolderFile place;
    const char* refused = open_job_file(d.sending, head->name, place);
    FILE* file = refused == nullptr ? ::fdopen(place.file.get(), "rb") : nullptr;
    if (file == nullptr) {
        if (refused != nullptr) GSMLINKD_DIAG(d, "job file not opened, %s:[%s]", refused, head->name);
        give_up_job(d, head);
        return false;
    }
    place.file.release();  // the stream owns it now
    struct stat st;
    unsigned char bytes[kJobHeaderSize];
    JobHeader header;
    bool good = ::fstat(fileno(file), &st) == 0 && S_ISREG(st.st_mode) &&
                std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
                read_job_header(bytes, sizeof bytes, static_cast<long>(st.st_size), &header);
    if (!good) {
        GSMLINKD_DIAG(d, "bad job file [%s]: its header does not fit its size", head->name);
        std::fclose(file);
        give_up_job(d, head);
        return false;
    }
    GSMLINKD_DIAG(d, "no_of_recp:[%d], enctype:[%d], sms_len:[%d]", header.no_of_recp, header.enctype,
                  header.sms_len);
    char* text = static_cast<char*>(std::calloc(static_cast<size_t>(header.sms_len) + 1, 1));
    if (text == nullptr || std::fread(text, 1, static_cast<size_t>(header.sms_len), file) !=
                               static_cast<size_t>(header.sms_len)) {
        GSMLINKD_DIAG(d, "the text of [%s] cannot be read (%d bytes)", head->name, header.sms_len);
        std::free(text);
        std::fclose(file);
        give_up_job(d, head);
        return false;
    }
    // the text of a job that a suspension closed
    std::free(d.sending.sms_text_global);
    d.sending.sms_text_global = text;
    d.sending.sms_len = header.sms_len;
    d.character_set.enctype = header.enctype;
    // the text ends at its first NUL byte, if it has one
    SplitPlan plan = send_plan(d.pdu, static_cast<long>(std::strlen(text)), header.enctype);
    d.sending.is_spanned = plan.is_spanned;
    d.sending.span_len = plan.span_len;
    d.sending.total_span = plan.total_span;
    GSMLINKD_DIAG(d, "Read From File sms_text_global:[%s]", d.sending.sms_text_global);
    GSMLINKD_DIAG(d, "is_spanned:[%d], total_span:[%d], span_len:[%d]", d.sending.is_spanned, d.sending.total_span, d.sending.span_len);

    d.sending.recp_done = 0;
    if (head->resume_offset != 0) {
        if (usable_offset(header, static_cast<long>(st.st_size), head->resume_offset)) {
            std::fseek(file, head->resume_offset, SEEK_SET);
        } else {
            GSMLINKD_DIAG(d, "resume offset %d is no recipient record of [%s]; starting at the first",
                          head->resume_offset, head->name);
        }
    }
    if (head->recipients_done != 0) d.sending.recp_done = head->recipients_done;
    d.sending.job_file = file;
    d.sending.job_place = std::move(place);
    return true;
}

// The job's character set before each part. A direct message's set that is
// still in force (2) is also left when the job needs the init strings' set.
void use_job_character_set(Daemon& d) {
    if (d.character_set.enctype_switch != 0 && d.character_set.enctype_switch != 2) return;
    if (d.character_set.enctype != d.character_set.modem_enctype) {
        switch_character_set(d, d.character_set.enctype);
        d.character_set.enctype_switch = 1;
    } else if (d.character_set.enctype_switch == 2) {
        restore_character_set(d);
    }
}

void send_to_recipient(Daemon& d, job_entry* head, const char* recipient) {
    SplitPlan plan;
    plan.is_spanned = d.sending.is_spanned;
    plan.span_len = d.sending.span_len;
    plan.total_span = d.sending.total_span;
    long remaining = static_cast<long>(std::strlen(d.sending.sms_text_global));
    begin_job_outcome(d, d.outcomes, head->name, d.sending.recp_done + 1, d.sending.api_job ? d.sending.api_msg_id : 0, recipient,
                      plan.is_spanned ? plan.total_span : 1);
    if (remaining <= 0) fail_outcome(d, d.outcomes, "the text is empty");
    for (int part = 1; remaining > 0; ++part) {
        set_current_part(d.outcomes, part);
        use_job_character_set(d);
        char number[kRecipientRecordSize + 1];
        std::snprintf(number, sizeof number, "%s", recipient);
        int result;
        if (d.sending.is_spanned) {
            char part_text[kPartTextSize];
            build_part_text(part_text, sizeof part_text, d.character_set.enctype, part, d.sending.total_span, d.sending.sms_text_global, d.sending.span_len);
            result = sendsms(d, number, part_text);
            remaining -= d.sending.span_len;
        } else {
            result = sendsms(d, number, d.sending.sms_text_global);
            remaining -= static_cast<long>(std::strlen(d.sending.sms_text_global));
        }
        take_job_names_meanwhile(d);
        if (result == -1) {
            // the modem went away: the rest of this recipient waits, the job stays open
            if (!hold_pending(d.sending, recipient, d.sending.sms_text_global, d.character_set.enctype, plan, part, false, 0)) {
                GSMLINKD_DIAG(d, "the rest of the message to [%s] cannot be held; it is lost", recipient);
                fail_outcome(d, d.outcomes, kReasonModemDisabled);
            } else {
                hold_outcome(d.outcomes);
            }
            long position = std::ftell(d.sending.job_file);
            if (position > 0) head->resume_offset = static_cast<int32_t>(position);
            return;
        }
        if (d.sending.api_job) fold_api_status(d.sending, result);
        receive_new_sms(d);
        serve_due_sweep(d);
    }
    finish_outcome(d, d.outcomes);
    ++d.sending.recp_done;
    head->recipients_done = static_cast<int16_t>(d.sending.recp_done);
    long position = std::ftell(d.sending.job_file);
    if (position > 0) head->resume_offset = static_cast<int32_t>(position);
    write_job_position(d, position);
}

void finish_job(Daemon& d, job_entry* head) {
    std::free(d.sending.sms_text_global);
    d.sending.sms_text_global = nullptr;
    std::fclose(d.sending.job_file);
    if (d.character_set.enctype_switch == 1) restore_character_set(d);
    d.sending.job_file = nullptr;
    remove_from_jobs_file(d, head->name);
    // only the file that was sent, and only where it was opened
    if (platform::remove_in_folder(d.sending.job_place) != 0)
        GSMLINKD_DIAG(d, "job file not removed, %s:[%s]",
                      errno == ESTALE ? "its name now names another file" : std::strerror(errno), head->name);
    d.sending.job_place = platform::FolderFile();
    // reported done only once the job's file is gone: a caller that writes
    // its next job under the same name must not have it removed with this one
    report_result(d, 1, d.sending.api_msg_id);
    std::memset(d.sending.saved_job_name, 0, sizeof d.sending.saved_job_name);
    if (d.sending.api_job) {
        send_api_result(d);
        d.sending.api_status = -1;
        d.sending.api_job = 0;
    }
    d.sending.recp_done = 0;
    write_job_position(d, 0);
    d.sending.jobs.take_head();
}
}  // namespace

void read_send_pace(const ModemIdentity& modem, const FamilyState& family, SendPipeline& sending) {
    std::string path = initstrings_path(modem.modem_index);
    char pace[32] = {}, gap[32] = {};
    bool pace_set = config_lookup(path.c_str(), "send_pace", pace, sizeof pace) == 0;
    bool gap_set = config_lookup(path.c_str(), "send_gap_ms", gap, sizeof gap) == 0;
    std::string problem;
    // the wind family keeps the pace it always had; standard modules answer at once
    SendPace default_pace = family.profile->default_pace;
    sending.pace = pace_settings(pace_set ? pace : nullptr, gap_set ? gap : nullptr, default_pace, &problem);
    if (!problem.empty()) GSMLINKD_DIAG(modem, "%s: %s", path.c_str(), problem.c_str());
    GSMLINKD_DIAG(modem, "send pace: %s, gap between prompt and text: %d ms", pace_name(sending.pace.pace), sending.pace.gap_ms);
}

void ask_for_status_reports(Daemon& d) {
    // the send parameters of the modem's own character set, with the report bit
    issue_command_to_modem(d, charset_commands[charset_of(d.character_set.modem_enctype)].csmp);
}

// In PDU mode the coding of each message is in its PDU: the character set
// and send parameters of text mode change nothing there, and are not sent.
void switch_character_set(Daemon& d, int enctype) {
    if (in_pdu_mode(d.pdu)) return;
    if (enctype >= 2 && d.character_set.modem_enctype != 0 && d.character_set.modem_enctype != 1) return;
    const CharsetCommands& commands = charset_commands[charset_of(enctype)];
    issue_command_to_modem(d, commands.csmp);
    issue_command_to_modem(d, cscs_command(d.family, charset_of(enctype)));
}

void restore_character_set(Daemon& d) {
    if (!in_pdu_mode(d.pdu) && d.character_set.modem_enctype >= 0 && d.character_set.modem_enctype <= 2) {
        issue_command_to_modem(d, charset_commands[d.character_set.modem_enctype].csmp);
        issue_command_to_modem(d, cscs_command(d.family, d.character_set.modem_enctype));
    }
    d.character_set.enctype_switch = 0;
    d.character_set.enctype = d.character_set.modem_enctype;
}

void send_new_sms(Daemon& d) {
    job_entry* head = d.sending.jobs.head();
    if (head == nullptr) return;
    if (d.sending.job_file == nullptr && !open_head_job(d, head)) return;
    if (d.health.modem_enabled == 0) return;
    unsigned char record[kRecipientRecordSize];
    if (std::fread(record, 1, sizeof record, d.sending.job_file) != sizeof record) {
        finish_job(d, head);
        return;
    }
    send_to_recipient(d, head, recipient_number(record).c_str());
}

namespace {

// A queue entry's name and a name to cancel name the same job, with or
// without the "api " prefix.
std::string without_api_prefix(const std::string& name) {
    return name.compare(0, kApiPrefixLength, kApiPrefix) == 0 ? name.substr(kApiPrefixLength) : name;
}

// Every recipient record left in the file, from where it stands, recorded
// cancelled; the count of them.
int cancel_recipients(Daemon& d, FILE* file, const char* job, int done, uint32_t message_id) {
    unsigned char record[kRecipientRecordSize];
    int cancelled = 0;
    while (std::fread(record, 1, sizeof record, file) == sizeof record) {
        begin_job_outcome(d, d.outcomes, job, done + cancelled + 1, message_id, recipient_number(record).c_str(), 1);
        fail_outcome(d, d.outcomes, kReasonCancelled);
        ++cancelled;
    }
    return cancelled;
}

// The end of a cancelled job: its file, its line, its report.
void report_cancelled(Daemon& d, const std::string& bare_name, platform::FolderFile& place, bool api, uint32_t id,
                      int api_status) {
    remove_from_jobs_file(d, bare_name.c_str());
    if (place.folder.valid() && platform::remove_in_folder(place) != 0)
        GSMLINKD_DIAG(d, "job file not removed, %s:[%s]",
                      errno == ESTALE ? "its name now names another file" : std::strerror(errno), bare_name.c_str());
    report_result(d, 0, id);
    if (api) hand_on_record(d, received_record::encode_api_result(id, api_status), false);
}

// The open job, between two recipients: the rest is cancelled.
void cancel_open_job(Daemon& d, job_entry* head) {
    int cancelled = 0;
    // the rest of a recipient that waits for the modem is this job's (a direct message's is not)
    pending_message& pending = d.sending.pending_send;
    if (pending.flag && !pending.direct) {
        if (outcome_held(d.outcomes)) {
            resume_held_outcome(d.outcomes);
            fail_outcome(d, d.outcomes, kReasonCancelled);
        }
        release_pending(d.sending);
        ++cancelled;
    }
    cancelled += cancel_recipients(d, d.sending.job_file, head->name, d.sending.recp_done + cancelled,
                                   d.sending.api_job ? d.sending.api_msg_id : 0);
    if (cancelled == 0) {
        // every recipient had it already: the job is done, not cancelled
        finish_job(d, head);
        return;
    }
    GSMLINKD_DIAG(d, "job cancelled after %d recipient(s), %d not sent:[%s]", d.sending.recp_done, cancelled, head->name);
    if (d.sending.api_job) fold_api_status(d.sending, 0);
    // the position first: a stop in between resends, it never skips another job's recipients
    write_job_position(d, 0);
    std::free(d.sending.sms_text_global);
    d.sending.sms_text_global = nullptr;
    std::fclose(d.sending.job_file);
    d.sending.job_file = nullptr;
    if (d.character_set.enctype_switch == 1) restore_character_set(d);
    report_cancelled(d, head->name, d.sending.job_place, d.sending.api_job, d.sending.api_msg_id, d.sending.api_status);
    d.sending.job_place = platform::FolderFile();
    std::memset(d.sending.saved_job_name, 0, sizeof d.sending.saved_job_name);
    d.sending.api_status = -1;
    d.sending.api_job = 0;
    d.sending.recp_done = 0;
    d.sending.jobs.take_head();
}

// A job that is not open (queued, or held by a suspension): every recipient
// it has left is cancelled.
void cancel_closed_job(Daemon& d, std::unique_ptr<job_entry> entry, bool position_is_its) {
    std::string bare = without_api_prefix(entry->name);
    bool api = bare.size() != std::strlen(entry->name);
    uint32_t id = d.sending.api_msg_id;
    if (api) api_message_id(bare.c_str(), &id);
    if (position_is_its) write_job_position(d, 0);
    platform::FolderFile place;
    int cancelled = 0;
    if (open_job_file(d.sending, bare, place) == nullptr) {
        if (FILE* file = ::fdopen(::dup(place.file.get()), "rb")) {
            unsigned char bytes[kJobHeaderSize];
            JobHeader header;
            struct stat st;
            if (::fstat(fileno(file), &st) == 0 && std::fread(bytes, 1, sizeof bytes, file) == sizeof bytes &&
                read_job_header(bytes, sizeof bytes, static_cast<long>(st.st_size), &header)) {
                long start = usable_offset(header, static_cast<long>(st.st_size), entry->resume_offset)
                                 ? entry->resume_offset
                                 : header.recipients_start;
                std::fseek(file, start, SEEK_SET);
                int done = static_cast<int>((start - header.recipients_start) / static_cast<long>(kRecipientRecordSize));
                cancelled = cancel_recipients(d, file, bare.c_str(), done, api ? id : 0);
            }
            std::fclose(file);
        }
    }
    GSMLINKD_DIAG(d, "queued job cancelled, %d recipient(s) not sent:[%s]", cancelled, entry->name);
    report_cancelled(d, bare, place, api, id, entry->recipients_done > 0 || entry->resume_offset > 0 ? 1 : 4);
}

}  // namespace

bool cancel_job(Daemon& d, const std::string& name) {
    std::string wanted = without_api_prefix(name);
    job_entry* head = d.sending.jobs.head();
    if (head != nullptr && d.sending.job_file != nullptr && without_api_prefix(head->name) == wanted) {
        cancel_open_job(d, head);
        return true;
    }
    for (job_entry* e = head; e != nullptr; e = e->next) {
        if (without_api_prefix(e->name) != wanted) continue;
        // the position counts the head job's recipients (also one not opened yet)
        bool position_is_its = e == head;
        cancel_closed_job(d, d.sending.jobs.take(e), position_is_its);
        return true;
    }
    if (d.sending.suspended_job && without_api_prefix(d.sending.suspended_job->name) == wanted) {
        // held by a suspension: the position is still its own unless a job is open now
        cancel_closed_job(d, std::move(d.sending.suspended_job), d.sending.job_file == nullptr);
        return true;
    }
    return false;
}

void report_refused_job(Daemon& d, const char* name) {
    uint32_t message_id = d.sending.api_msg_id;
    bool api = std::strncmp(name, kApiPrefix, kApiPrefixLength) == 0;
    if (api) api_message_id(name + kApiPrefixLength, &message_id);
    report_result(d, 0, message_id);
    if (api) {
        hand_on_record(d, received_record::encode_api_result(message_id, 4), false);
    }
}

void send_direct_message(Daemon& d, const DirectMessage& message) {
    char* text = copy_text(message.text.c_str());
    if (text == nullptr) {
        GSMLINKD_DIAG(d, "no memory for direct message %u; ignored", message.id);
        return;
    }
    // an open job keeps its text, encoding, message id and character set
    bool job_open = d.sending.job_file != nullptr;
    uint32_t job_message_id = d.sending.api_msg_id;
    JobCharsetGuard guard(d, job_open);
    const int32_t enctype = message.enctype;
    if (!job_open) d.sending.api_msg_id = message.id;
    d.character_set.enctype = enctype;
    SplitPlan plan = send_plan(d.pdu, static_cast<long>(std::strlen(text)), enctype);
    char number[sizeof d.sending.pending_send.number];
    std::snprintf(number, sizeof number, "%s", message.number.c_str());

    bool held = false;
    int result = 0;  // nothing sent (an empty text) counts as failed
    begin_direct_outcome(d, d.outcomes, message.id, number, plan.is_spanned ? plan.total_span : 1);
    if (d.health.modem_enabled == 0) {
        held = hold_pending(d.sending, number, text, enctype, plan, 1, true, message.id);
        if (!held) GSMLINKD_DIAG(d, "a message is already waiting for the modem; direct message %u failed", message.id);
    } else {
        long remaining = static_cast<long>(std::strlen(text));
        if (remaining <= 0) fail_outcome(d, d.outcomes, "the text is empty");
        d.sending.direct_in_flight = remaining > 0;
        d.sending.direct_in_flight_id = message.id;
        for (int part = 1; remaining > 0; ++part) {
            set_current_part(d.outcomes, part);
            if (job_open) guard.enter(enctype);
            else if (d.character_set.enctype_switch == 0 && enctype != d.character_set.modem_enctype) {
                switch_character_set(d, enctype);
                d.character_set.enctype_switch = 2;
            }
            d.character_set.enctype = enctype;
            char to[sizeof number];
            std::memcpy(to, number, sizeof to);
            if (plan.is_spanned) {
                char part_text[kPartTextSize];
                build_part_text(part_text, sizeof part_text, enctype, part, plan.total_span, text, plan.span_len);
                GSMLINKD_DIAG(d, "Calling sendsms(), number:[%s], sms_text:[%s])", to, part_text);
                result = sendsms(d, to, part_text);
                remaining -= plan.span_len;
            } else {
                result = sendsms(d, to, text);
                remaining -= static_cast<long>(std::strlen(text));
            }
            take_job_names_meanwhile(d);
            if (result == -1) {
                held = hold_pending(d.sending, number, text, enctype, plan, part, true, message.id);
                if (!held) GSMLINKD_DIAG(d, "direct message %u cannot be held for the modem; it failed", message.id);
                break;
            }
        }
    }
    d.sending.direct_in_flight = false;
    if (held) {
        hold_outcome(d.outcomes);
        if (d.character_set.enctype_switch == 2) d.character_set.enctype_switch = 3;
    } else {
        if (result == -1) fail_outcome(d, d.outcomes, kReasonModemDisabled);
        else finish_outcome(d, d.outcomes);
        report_result(d, result == -1 ? 0 : result, message.id);
        serve_due_sweep(d);
    }
    std::free(text);
    guard.leave();
    if (job_open) d.sending.api_msg_id = job_message_id;
}

void report_direct_message_in_flight(Daemon& d) {
    if (d.sending.direct_in_flight) {
        d.sending.direct_in_flight = false;
        const uint32_t id = d.sending.direct_in_flight_id;
        GSMLINKD_DIAG(d, "stopping: direct message %u not sent", id);
        fail_outcome(d, d.outcomes, "the daemon stopped before it was sent");
        std::string line = msg_modem_line(d.modem_index, 0, id);
        send_to_ld_fifo(d, line.c_str(), line.size());
    }
    // a direct message held for a disabled modem lives only in memory: it
    // ends with this process, so it is reported as not sent (a job's held
    // recipient is sent again by the next start, from the position file)
    const pending_message& pending = d.sending.pending_send;
    if (pending.flag && pending.direct) {
        GSMLINKD_DIAG(d, "stopping: direct message %u waited for the modem and is not sent", pending.message_id);
        std::string line = msg_modem_line(d.modem_index, 0, pending.message_id);
        send_to_ld_fifo(d, line.c_str(), line.size());
        // its outcome, held with it, is failed by the stop's outcome step
        release_pending(d.sending);
    }
}

void resend_pending_sms(Daemon& d) {
    GSMLINKD_DIAG(d, "Send pending sms");
    pending_message& pending = d.sending.pending_send;
    resume_held_outcome(d.outcomes);
    if (!pending.flag || pending.text == nullptr) {
        fail_outcome(d, d.outcomes, "its text was lost");
        release_pending(d.sending);
        return;
    }
    bool job_open = d.sending.job_file != nullptr;
    JobCharsetGuard guard(d, job_open && pending.direct);
    d.character_set.enctype = pending.enctype;
    bool multipart = pending.total_parts >= 2;
    long length = static_cast<long>(std::strlen(pending.text));
    long skipped = multipart ? static_cast<long>(pending.current_part - 1) * pending.part_length : 0;
    long remaining = length - (skipped < length ? skipped : length);
    int result = 0;
    while (remaining > 0) {
        if (job_open && pending.direct) guard.enter(pending.enctype);
        else if (d.character_set.enctype_switch == 0 && pending.enctype != d.character_set.modem_enctype) {
            switch_character_set(d, pending.enctype);
            d.character_set.enctype_switch = job_open ? 1 : 2;
        }
        d.character_set.enctype = pending.enctype;
        char number[sizeof pending.number];
        std::memcpy(number, pending.number, sizeof number);
        set_current_part(d.outcomes, multipart ? pending.current_part : 1);
        if (multipart) {
            char part_text[kPartTextSize];
            build_part_text(part_text, sizeof part_text, pending.enctype, pending.current_part, pending.total_parts,
                            pending.text, pending.part_length);
            result = sendsms(d, number, part_text);
            if (result == -1) break;
            remaining -= pending.part_length;
            ++pending.current_part;
        } else {
            result = sendsms(d, number, pending.text);
            if (result == -1) break;
            remaining -= length;
        }
    }
    if (result == -1) {
        // disabled again: the message keeps waiting, from the part that did not go
        GSMLINKD_DIAG(d, "modem disabled again; the pending message waits from part %d", pending.current_part);
        hold_outcome(d.outcomes);
        guard.leave();
        return;
    }
    finish_outcome(d, d.outcomes);
    bool direct = pending.direct != 0;
    uint32_t message_id = pending.message_id;
    release_pending(d.sending);
    if (d.character_set.enctype_switch == 3) d.character_set.enctype_switch = 2;
    if (direct) report_result(d, result, message_id);
    guard.leave();
}

void send_timesettings_loopback(Daemon& d) {
    char number[128] = {};
    if (config_lookup(initstrings_path(d.modem_index).c_str(), "sim_number", number, sizeof number) != 0) return;
    if (!number_has_digit(number)) return;
    if (d.character_set.modem_enctype != 0) {
        d.character_set.enctype = 0;
        if (!in_pdu_mode(d.pdu)) issue_command_to_modem(d, charset_commands[0].csmp);
        d.character_set.enctype_switch = 1;
        if (!in_pdu_mode(d.pdu)) issue_command_to_modem(d, cscs_command(d.family, 0));
    }
    char text[] = "TIMESETTINGS_LOOP_BACK_MSG";
    sendsms(d, number, text);
    if (d.character_set.modem_enctype == 1 || d.character_set.modem_enctype == 2) restore_character_set(d);
}

}  // namespace gsmlinkd
