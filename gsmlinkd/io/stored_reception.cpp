// Stored reception: the sweep that reads again the messages not handed on
// before and lists the unread stored messages, the +CMTI indications, and
// the read, hand-on and deletion of each message.
#include "gsmlinkd.h"

#include "log_names.h"
#include "platform.h"
#include "received_sms.h"
#include "text_helpers.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kStoredReceptionUnit

namespace gsmlinkd {

namespace {

// "+CMGL: 0,..." names index 0; "+CMGL: ," names none.
bool listed_index_has_digits(const std::string& line) {
    size_t at = line.find(':');
    if (at == std::string::npos) return false;
    ++at;
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    return at < line.size() && line[at] >= '0' && line[at] <= '9';
}

ModemCharset charset_of(const Daemon& d) {
    ModemCharset charset;
    charset.modem_enctype = d.character_set.modem_enctype;
    charset.enctype_switch = d.character_set.enctype_switch;
    charset.text_charset = d.family.text_charset;
    return charset;
}

// The messages read before and not deleted yet (a record the spool could
// not take, a delete not answered OK, a run that ended between the read
// and the delete) are read again, oldest first. If one still cannot be
// handed on, the spool is still full: the others wait for the next sweep
// rather than cost a read each now.
void reread_noted_messages(Daemon& d) {
    const std::string store = d.family.read_store;
    for (int index : noted_indexes(d.reception, store.c_str())) {
        // a +CMTI may have named it meanwhile, and it was handed on then
        if (!stored_noted(d.reception, store.c_str(), index)) continue;
        GSMLINKD_DIAG(d, "reading message %d again: it was read before and is not deleted yet", index);
        CMGR_read_message(d, index);
        if (hand_off_full(d.hand_off)) break;
    }
}

}  // namespace

// One listing of the selected store, each message read, handed on and
// deleted; the listing ends by its final result or its time.
static void list_and_read(Daemon& d, const Exchange& row) {
    Answer listing;
    {
        // +CMTI indications wait until the listing has been read
        WorkInFlight hold(d.channel, Work::Listing);
        // a failed write shows as silence
        listing = run_exchange(d, row);
        if (listing.read_failed || (listing.timed_out && listing.raw.empty())) {
            GSMLINKD_DIAG(d, "Error reading from modem");
        } else if (listing.state == EndState::Done) {
            bool entries = false;
            for (const Frame& frame : listing.frames) entries = entries || frame.begins_with("+CMGL:");
            if (entries) GSMLINKD_DIAG(d, "Found end of +CMGL response. Response:[%s]", listing.shown().c_str());
            else GSMLINKD_DIAG(d, "Found end of response, no +CMGL messages found. Response:[%s]", listing.shown().c_str());
        } else if (listing.timed_out) {
            GSMLINKD_DIAG(d, "Timed out waiting for response.");
        } else {
            GSMLINKD_DIAG(d, "Response buffer full. May have lost data. Response:[%s]", listing.shown().c_str());
        }
        if (!listing.raw.empty()) CMGL_parse_indexes(d, listing.frames);
    }
    // +CMT results and +CMTI indications that came in with the listing are handled now
    dispatch_frames(d, listing.unsolicited);
}

// The unread messages of the selected store (and, at its first sweep in a
// run, those a listing of an earlier run marked read), each read, handed
// on and deleted.
static void list_and_read_unread(Daemon& d) {
    if (!d.reception.noted.empty()) {
        reread_noted_messages(d);
    }
    // the spool takes no more: the messages stay in the store until it does
    if (hand_off_full(d.hand_off)) {
        GSMLINKD_DIAG(d, "the received spool is full: the stored messages stay on the modem for a later sweep");
        return;
    }
    const FamilyProfile& profile = *d.family.profile;
    const SendPace pace = d.sending.pace.pace;
    list_and_read(d, in_pdu_mode(d.pdu) ? profile.pdu_listing(pace) : profile.listing(pace));
    std::vector<std::string>& listed = d.reception.read_messages_listed;
    const std::string store = d.family.read_store;
    // the wind family only where receive_mode=store was chosen: its default bytes stay
    const bool lists_read = profile.lists_read_messages_at_start || d.hand_off.reception.mode == ReceiveMode::Store;
    if (!lists_read || store.empty() ||
        std::find(listed.begin(), listed.end(), store) != listed.end() || hand_off_full(d.hand_off)) {
        return;
    }
    listed.push_back(store);
    list_and_read(d, profile.read_listing(pace, in_pdu_mode(d.pdu)));
}

bool sweep_due(const Daemon& d) { return d.channel.queued(FollowUp::Kind::Sweep); }

void serve_due_sweep(Daemon& d) {
    if (sweep_due(d)) process_rec_unread(d);
}

void process_rec_unread(Daemon& d) {
    // a reset inside one of the sweep's reads: the running sweep goes on
    if (d.channel.within(Work::Listing)) {
        GSMLINKD_DIAG(d, "a sweep of stored messages is running already; this one waits for the next");
        return;
    }
    // a sweep that starts is the one the timer asked for
    d.channel.take(FollowUp::Kind::Sweep);
    WorkInFlight sweep(d.channel, Work::Sweep);
    GSMLINKD_DIAG(d, "Read Stored Messages on Modem");
    GSMLINKD_DEBUG("the sweep of stored messages starts, modem enabled: %d", d.health.modem_enabled);
    // without a line the listing would only wait out its time-out
    if (d.health.modem_enabled == 0 || d.channel.ttyfd < 0) return;

    // output already waiting is handled first
    receive_new_sms(d);
    {
        // +CMTI indications that come while another store is selected wait
        // until the first is selected again
        WorkInFlight sweeping(d.channel, Work::SweepStores);
        // the standard family lists the store of its init list (a +CMTI may
        // have had another selected since)
        const FamilyProfile& profile = *d.family.profile;
        if (select_read_store(d, profile.sweep_stores[0])) list_and_read_unread(d);
        else GSMLINKD_DIAG(d, "the store %s is listed at the next sweep", profile.sweep_stores[0]);
        // the standard family: messages the module kept in its own store (where
        // many modules put them until AT+CPMS says otherwise) are swept there too
        for (size_t i = 1; i < profile.sweep_store_count; ++i) {
            if (!select_read_store(d, profile.sweep_stores[i])) continue;
            list_and_read_unread(d);
            select_read_store(d, profile.sweep_stores[0]);
        }
    }
    // the stored messages indicated while another store was selected
    serve_follow_ups(d, false);

    issue_command_to_modem(d, new_message_indication_command(indication_mode(d)));
    std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: Finished processing +CMGL response\n", GSMLINKD_UNIT,
                 __LINE__, __func__, d.global_ttySX);
}

size_t CMGL_parse_indexes(Daemon& d, const std::vector<Frame>& listing) {
    // a listing that names an index twice gets it read once
    std::set<int> listed;
    std::vector<int> to_read;
    size_t entries = 0;
    for (const Frame& frame : listing) {
        if (!frame.begins_with("+CMGL:")) continue;
        ++entries;
        int index = 0;
        next_stored_index(frame.line.data(), frame.line.size(), 0, "+CMGL:", false, &index);
        if (index >= lowest_stored_index(d.family) && listed_index_has_digits(frame.line) && listed.insert(index).second)
            to_read.push_back(index);
    }
    // the listing marked them read: noted before the first is read
    note_stored_reads(d, d.reception, d.family.read_store, to_read);
    size_t next = 0;
    for (const Frame& frame : listing) {
        if (!frame.begins_with("+CMGL:")) continue;
        int index = 0;
        next_stored_index(frame.line.data(), frame.line.size(), 0, "+CMGL:", false, &index);
        std::fprintf(stderr, "debug: %s: %d: %s: Found CMGL index:[%d], tty: [%s]\n", GSMLINKD_UNIT, __LINE__,
                     __func__, index, d.global_ttySX);
        if (next < to_read.size() && to_read[next] == index) CMGR_read_message(d, to_read[next++]);
    }
    if (entries == 0) {
        std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: No +CMGL: response found\n", GSMLINKD_UNIT, __LINE__,
                     __func__, d.global_ttySX);
    }
    return entries;
}

namespace {

// The first +CMGR line of an answer, with its data.
const Frame* read_reply(const Answer& answer) {
    for (const Frame& frame : answer.frames) {
        if (frame.has_body && frame.begins_with("+CMGR:")) return &frame;
    }
    return nullptr;
}

bool holds_final(const Answer& answer, const char* line) {
    for (const Frame& frame : answer.frames) {
        if (frame.is_final() && frame.begins_with(line)) return true;
    }
    return false;
}

// The module says nothing is stored at the index ("+CMS ERROR: 321"): the
// note goes, said in the system log. An indication may have named a message
// the module keeps elsewhere, so one read outside a sweep asks for a sweep,
// which lists every unread message of the stores it sweeps.
void forgotten_as_empty(Daemon& d, const char* store, int index) {
    const bool sweeping = d.channel.within(Work::SweepStores);
    platform::log_write(LOG_WARNING, "modem %d: no message at index %d of store %s (+CMS ERROR: 321)%s",
                        d.modem_index + 1, index, store[0] != '\0' ? store : "?",
                        sweeping ? "" : "; a sweep of the stores follows");
    forget_stored(d, d.reception, store, index);
    if (!sweeping) d.channel.queue_sweep();
}

// One read of the message at the index, handed on and deleted as its answer
// decides. The index is noted on disk before the read and forgotten once
// the delete was answered OK, the message empty or never to be handed on.
void read_stored_message(Daemon& d, int index) {
    char sender[kCmgrSenderSize];
    const FamilyProfile& profile = *d.family.profile;
    const std::string store = d.family.read_store;
    note_stored_read(d, d.reception, store.c_str(), index);

    for (int attempt = 1;; ++attempt) {
        std::memset(sender, 0, sizeof sender);
        // what came before the command is no part of its answer
        set_aside_earlier_output(d);
        // the answer pace waits for the answer itself (a second once it stirs)
        Answer answer = run_exchange(d, profile.stored_read(index, d.sending.pace.pace));
        if (answer.write_failed) {
            return;
        }
        if (answer.state != EndState::Done) {
            // the message stays in the store (and noted) for the next sweep
            GSMLINKD_DIAG(d, "Error reading response to %s=%d:[%s]\n\n", "AT+CMGR", index, answer.shown().c_str());
            // "+CMS ERROR: 321": nothing is stored at that index
            if (holds_final(answer, "+CMS ERROR: 321")) forgotten_as_empty(d, store.c_str(), index);
            // an answer still to come belongs to this command, not to the next one
            else note_answer_outstanding(d.reception, answer);
            return;
        }
        GSMLINKD_DIAG(d, "Response to %s=%d: [%s]\n\n", "AT+CMGR", index, answer.shown().c_str());

        const Frame* reply = read_reply(answer);
        d.reception.hand_on_failed = false;
        d.reception.reading_store = store;
        d.reception.reading_index = index;
        int parsed = reply != nullptr ? CMGR_parse_message(d, *reply, sender) : -2;
        d.reception.reading_index = -1;
        if (parsed == -1 && !d.reception.hand_on_failed) {
            // stays stored, but reading it again would not hand it on
            forget_stored(d, d.reception, store.c_str(), index);
        } else if (parsed == -3 && attempt >= 4) {
            forget_stored(d, d.reception, store.c_str(), index);
        }
        if (parsed >= 0) {
            if (parsed == 0) ++d.report.recv_in_window;
            deletesms(d, index);
        } else if (parsed == -3) {
            // the modem lost AT+CSDH=1: set it up again and read once more, four reads in all
            if (attempt < 4) {
                issue_init_commands(d);
                continue;
            }
        } else if (parsed == -2) {
            GSMLINKD_DIAG(d, "Error parsing Message, Index: %d, Deleting message:[%s]", index, answer.shown().c_str());
            deletesms(d, index);
        }
        return;
    }
}

}  // namespace

void CMGR_read_message(Daemon& d, int index) {
    if (index < lowest_stored_index(d.family)) return;
    // the spool takes no more: the message stays stored, unread, for a later sweep
    if (hand_off_full(d.hand_off)) {
        GSMLINKD_DIAG(d, "the received spool is full: message %d stays on the modem", index);
        return;
    }
    {
        // a +CMTI in its answers is followed once this message is done
        WorkInFlight read(d.channel, Work::Read);
        read_stored_message(d, index);
    }
    serve_follow_ups(d, false);
}

int CMGR_parse_message(Daemon& d, const Frame& reply, char* sender) {
    if (in_pdu_mode(d.pdu)) return take_pdu_cmgr(d, reply);
    // a stored status report (delivery_reports=1) goes to msgvault and is deleted
    if (d.outcomes.delivery_reports && take_stored_report(d, d.outcomes, reply.line)) return 1;
    ReceivedMessage received;
    CmgrParse result;
    if (reply.body_by_length) {
        result = parse_cmgr_data(reply.line.data(), reply.line.size(), reply.body.data(), reply.body.size(),
                                 charset_of(d), received);
    } else {
        // no length to go by: the answer as the modem wrote it, by the old ending rule
        std::string answer = reply.message() + "\r\nOK\r\n";
        result = parse_cmgr(answer.data(), answer.size(), charset_of(d), received);
    }
    switch (result) {
    case CmgrParse::Ok:
        break;
    case CmgrParse::TooLong:
        GSMLINKD_DIAG(d, "System Error when parsing CMGR message!");
        return -1;
    case CmgrParse::ShortHeader:
        GSMLINKD_DIAG(d, "Parse Error, modem is set to AT+CSDH=0!");
        return -3;
    case CmgrParse::NoServiceCentre:
        GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because sca is null", d.channel.ttyfd);
        resetmodem(d);
        return -2;
    case CmgrParse::ParseError:
        GSMLINKD_DIAG(d, "Parse Error when parsing CMGR message!");
        return -2;
    }
    keep_record_fields_apart(d, received);
    std::memcpy(sender, received.sender, kCmgrSenderSize);
    sender[kCmgrSenderSize - 1] = '\0';

    char record[kRecordSize];
    build_record(d.modem_index, received, record);
    log_message(sender, "RECV FROM", "recvlog", received.text);
    std::fprintf(stderr, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX, common::bounded_line(record).c_str());
    const char* store = d.reception.reading_store.c_str();
    const int index = d.reception.reading_index;
    // read again after a delete that did not answer OK: it was handed on then
    if (index >= 0 && stored_handed_on_before(d.reception, store, index, record)) {
        GSMLINKD_DIAG(d, "message %d was handed on before: deleted without a second hand-on", index);
        return 0;
    }
    if (hand_on_record(d, record, true) == HandOn::Refused) {
        // not handed on: the message stays stored for the next sweep
        d.reception.hand_on_failed = true;
        GSMLINKD_DIAG(d, "System Error when parsing CMGR message!");
        return -1;
    }
    if (index >= 0) note_stored_handed_on(d, d.reception, store, index, record);
    return 0;
}

void deletesms(Daemon& d, int index) {
    Answer answer = run_exchange(d, d.family.profile->stored_delete(index));
    if (answer.write_failed) return;
    GSMLINKD_DIAG(d, "Delete SMS Index %d Response:[%s]", index, answer.shown().c_str());
    // the note goes once the message is gone; otherwise the next sweep reads
    // it again and, finding the same record, deletes it once more
    if (answer_end_state(AnswerEnd::FinalOk, nullptr, answer.frames, answer.unsolicited) == EndState::Done)
        forget_stored(d, d.reception, d.family.read_store, index);
    if (!answer.raw.empty()) dispatch_frames(d, answer.unsolicited);
}

}  // namespace gsmlinkd
