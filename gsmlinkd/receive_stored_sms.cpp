// Stored reception: the sweep that reads again the messages not handed on
// before and lists the unread stored messages, the +CMTI indications, and
// the read, hand-on and deletion of each message.
#include "gsmlinkd.h"

#include "platform.h"
#include "received_sms.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <set>

#define GSMLINKD_UNIT "receive_stored_sms"

namespace gsmlinkd {

namespace {

constexpr size_t kListingSize = 35350;
constexpr int kListingTimeout = 60;
// A sweep may start inside another once (when the AT+CNMI that ends a sweep
// finds another one due, or a reset inside a read sweeps again), a message
// read inside another when an answer names a further message. A modem that
// keeps naming messages must not make either go deeper without end.
constexpr int kMostSweepsRunning = 2;
constexpr int kMostReadsRunning = 8;

// Counts a running call for as long as it lives.
class Running {
public:
    explicit Running(int& counter) : counter_(counter) { ++counter_; }
    ~Running() { --counter_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

private:
    int& counter_;
};

// The buffers are cleared before each gathering, so the gathered text ends
// at the last byte that is not NUL (NUL bytes inside it stay).
size_t gathered_length(const char* buffer, size_t size) {
    while (size > 0 && buffer[size - 1] == '\0') --size;
    return size;
}

// "+CMGL: 0,..." names index 0; "+CMGL: ," names none. at is just past the tag.
bool listed_index_has_digits(const char* text, size_t length, size_t at) {
    while (at < length && (text[at] == ' ' || text[at] == '\t')) ++at;
    return at < length && text[at] >= '0' && text[at] <= '9';
}

std::unique_ptr<char[]> cleared_buffer(size_t size) { return std::unique_ptr<char[]>(new (std::nothrow) char[size]()); }

ModemCharset charset_of(const Daemon& d) {
    ModemCharset charset;
    charset.modem_enctype = d.modem_enctype;
    charset.enctype_switch = d.enctype_switch;
    return charset;
}

// The init command list again; messages it brings in do not start another re-send.
void resend_init_commands(Daemon& d) {
    bool was_resending = d.reception.resending_init;
    d.reception.resending_init = true;
    issue_init_commands(d, d.ttyfd);
    d.reception.resending_init = was_resending;
}

bool is_kept(const Daemon& d, int index) {
    const ReceptionState& r = d.reception;
    for (int i = 0; i < r.kept_count; ++i)
        if (r.kept_indexes[i] == index) return true;
    return false;
}

// A message read but not handed on: read it again at the next sweep.
void keep_for_next_sweep(Daemon& d, int index) {
    ReceptionState& r = d.reception;
    if (is_kept(d, index)) return;
    if (r.kept_count >= ReceptionState::kMostKeptMessages) {
        GSMLINKD_DIAG(d, "no room to remember message %d: it stays on the modem, marked read, and is not read again",
                      index);
        return;
    }
    r.kept_indexes[r.kept_count++] = index;
    GSMLINKD_DIAG(d, "message %d stays stored; it is read again at the next sweep", index);
}

// The index no longer holds a message that waits for its hand-on: it was
// deleted, the modem says it is empty, or its message is never handed on.
void forget_kept(Daemon& d, int index) {
    ReceptionState& r = d.reception;
    for (int i = 0; i < r.kept_count; ++i) {
        if (r.kept_indexes[i] != index) continue;
        for (int j = i + 1; j < r.kept_count; ++j) r.kept_indexes[j - 1] = r.kept_indexes[j];
        --r.kept_count;
        return;
    }
}

// The messages whose hand-on failed before are read again, oldest first. If
// one still cannot be handed on, smsserver is still away: the others wait
// for the next sweep rather than cost a read each now.
void reread_kept_messages(Daemon& d) {
    int indexes[ReceptionState::kMostKeptMessages];
    const int count = d.reception.kept_count;
    std::copy(d.reception.kept_indexes, d.reception.kept_indexes + count, indexes);
    for (int i = 0; i < count; ++i) {
        // a +CMTI may have named it meanwhile, and it was handed on then
        if (!is_kept(d, indexes[i])) continue;
        GSMLINKD_DIAG(d, "reading message %d again: it was not handed on before", indexes[i]);
        CMGR_read_message(d, indexes[i]);
        if (is_kept(d, indexes[i])) break;
    }
}

}  // namespace

void process_rec_unread(Daemon& d) {
    if (d.reception.sweeps_running >= kMostSweepsRunning) {
        GSMLINKD_DIAG(d, "a sweep of stored messages is running already; this one waits for the next");
        return;
    }
    Running sweep(d.reception.sweeps_running);
    double start = platform::logical_clock();
    d.modem_busy = 1;
    GSMLINKD_DIAG(d, "Read Stored Messages on Modem");
    GSMLINKD_DEBUG("the sweep of stored messages starts, modem enabled: %d", d.modem_enabled);
    // without a line the listing would only wait out its time-out
    if (d.modem_enabled == 0 || d.ttyfd < 0) {
        d.sweep_pending = 0;
        d.modem_busy = 0;
        return;
    }
    std::unique_ptr<char[]> listing = cleared_buffer(kListingSize);
    if (!listing) {
        d.modem_busy = 0;
        d.sweep_pending = 0;
        return;
    }

    // output already waiting is handled first
    receive_new_sms(d);
    // the standard family lists the store of its init list (a +CMTI may have
    // had another selected since)
    select_read_store(d, "SM");
    if (d.reception.kept_count > 0) {
        reread_kept_messages(d);
        d.modem_busy = 1;  // each read let go of it
    }
    const char* command = "AT+CMGL=\"REC UNREAD\"";
    write_at(d.ttyfd, command);
    log_live(command, "SEND");
    nap(d, 1);
    int32_t outer_listing = d.reception.listing_in_progress;
    d.reception.listing_in_progress = 1;

    char* text = listing.get();
    size_t gathered = 0;
    int timeout = kListingTimeout;
    for (;;) {
        int count = read_from_modem(d, d.ttyfd, text + gathered, static_cast<int>(kListingSize - gathered), timeout);
        if (count == -1) {
            GSMLINKD_DIAG(d, "Error reading from modem");
            break;
        }
        gathered += static_cast<size_t>(count);
        const char* first_entry = find_bytes(text, gathered, "+CMGL:");
        if (first_entry != nullptr) {
            if (holds_final_result(first_entry, gathered - static_cast<size_t>(first_entry - text))) {
                GSMLINKD_DIAG(d, "Found end of +CMGL response. Response:[%s]", text);
                break;
            }
        } else if (holds_final_result(text, gathered)) {
            GSMLINKD_DIAG(d, "Found end of response, no +CMGL messages found. Response:[%s]", text);
            break;
        }
        long elapsed = platform::whole_seconds_since(start);
        if (elapsed > kListingTimeout - 2) {
            GSMLINKD_DIAG(d, "Timed out waiting for response. Elapsed: %d", static_cast<int>(elapsed));
            break;
        }
        timeout = kListingTimeout - static_cast<int>(elapsed);
        if (gathered > kListingSize - 2) {
            GSMLINKD_DIAG(d, "Response buffer full. May have lost data. Response:[%s]", text);
            break;
        }
        nap(d, 2);
    }

    if (gathered > 0) {
        log_live(text, "RECV");
        CMGL_parse_indexes(d, text, gathered);
    }
    // +CMT results and +CMTI indications that came in with the listing are handled now
    d.reception.listing_in_progress = outer_listing;
    if (gathered > 0) dispatch_unsolicited(d, text, gathered);

    listing.reset();
    issue_command_to_modem(d, "AT+CNMI=2,2,0,0,0");
    d.sweep_pending = 0;
    d.modem_busy = 0;
    std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: Finished processing +CMGL response\n", GSMLINKD_UNIT,
                 __LINE__, __func__, d.global_ttySX);
}

size_t CMGL_parse_indexes(Daemon& d, const char* text, size_t length) {
    if (find_bytes(text, length, "+CMGL:") == nullptr) {
        std::fprintf(stderr, "debug: %s: %d: %s: tty[%s]: No +CMGL: response found\n", GSMLINKD_UNIT, __LINE__,
                     __func__, d.global_ttySX);
        return 0;
    }
    // a listing that names an index twice gets it read once
    std::set<int> read_already;
    size_t last = 0;
    int index = 0;
    for (size_t at = 0; (at = next_stored_index(text, length, at, "+CMGL:", false, &index)) != 0;) {
        last = at;
        std::fprintf(stderr, "debug: %s: %d: %s: Found CMGL index:[%d], tty: [%s]\n", GSMLINKD_UNIT, __LINE__,
                     __func__, index, d.global_ttySX);
        if (index >= lowest_stored_index(d) && listed_index_has_digits(text, length, at) &&
            read_already.insert(index).second) {
            CMGR_read_message(d, index);
        }
    }
    return last;
}

void CMGR_read_all_CMTI(Daemon& d, const char* text, size_t length) {
    // during a listing the whole listing is dispatched afterwards; during a
    // read, the read follows its answer's indications once its message is done
    if (d.reception.listing_in_progress == 1 || d.reception.reading_answer) return;
    if (is_standard(d)) {
        // read and deleted in the store the indication names: "SM", "ME", "MT"
        StoredIndication found;
        for (size_t at = 0; (at = next_cmti(text, length, at, &found)) != 0;) {
            GSMLINKD_DIAG(d, "Found +CMTI Index - %d in store %s", found.index, found.store);
            if (select_read_store(d, found.store)) CMGR_read_message(d, found.index);
        }
        return;
    }
    int index = 0;
    for (size_t at = 0; (at = next_stored_index(text, length, at, "+CMTI:", true, &index)) != 0;) {
        GSMLINKD_DIAG(d, "Found +CMTI Index - %d", index);
        if (index > 0) CMGR_read_message(d, index);
    }
}

void CMGR_read_message(Daemon& d, int index) {
    if (index < lowest_stored_index(d)) return;
    if (d.reception.reads_running >= kMostReadsRunning) {
        GSMLINKD_DIAG(d, "too many reads inside each other; message %d stays stored for the next sweep", index);
        return;
    }
    Running read(d.reception.reads_running);
    std::unique_ptr<char[]> answer = cleared_buffer(kAnswerSize);
    if (!answer) return;
    char command[30];
    std::snprintf(command, sizeof command, "%s=%d", "AT+CMGR", index);
    char sender[kCmgrSenderSize];

    for (int attempt = 1;; ++attempt) {
        std::memset(sender, 0, sizeof sender);
        std::memset(answer.get(), 0, kAnswerSize);
        d.modem_busy = 1;
        int written = write_at(d.ttyfd, command);
        log_live(command, "SEND");
        if (written != 0) {
            d.modem_busy = 0;
            return;
        }
        nap(d, 3);
        bool outer_reading = d.reception.reading_answer;
        d.reception.reading_answer = true;
        int result = wait_for_response(d, d.ttyfd, answer.get(), kAnswerSize, "+CMGR:", 30);
        d.reception.reading_answer = outer_reading;
        size_t length = gathered_length(answer.get(), kAnswerSize);
        if (result < 0) {
            // the message stays in the store for the next sweep
            GSMLINKD_DIAG(d, "Error reading response to %s=%d:[%s]\n\n", "AT+CMGR", index, answer.get());
            // "+CMS ERROR: 321": nothing is stored at that index
            if (find_bytes(answer.get(), length, "+CMS ERROR: 321") != nullptr) forget_kept(d, index);
            if (length > 0) CMGR_read_all_CMTI(d, answer.get(), length);
            d.modem_busy = 0;
            return;
        }
        GSMLINKD_DIAG(d, "Response to %s=%d: [%s]\n\n", "AT+CMGR", index, answer.get());
        d.modem_busy = 0;

        const char* reply = find_bytes(answer.get(), length, "+CMGR:");
        size_t reply_length = reply != nullptr ? length - static_cast<size_t>(reply - answer.get()) : 0;
        d.reception.hand_on_failed = false;
        int parsed = reply != nullptr ? CMGR_parse_message(d, reply, reply_length, sender) : -2;
        // the sweep reads kept messages again in its own store, so only those are kept
        bool in_sweep_store = !is_standard(d) || std::strcmp(d.family.read_store, "SM") == 0;
        if (parsed == -1 && d.reception.hand_on_failed && in_sweep_store) {
            keep_for_next_sweep(d, index);
        } else if (parsed == -1 || (parsed == -3 && attempt >= 4)) {
            // stays stored, but reading it again would not hand it on
            forget_kept(d, index);
        }
        if (parsed >= 0) {
            ++d.recv_in_window;
            deletesms(d, index);
        } else if (parsed == -3) {
            // the modem lost AT+CSDH=1: set it up again and read once more, four reads in all
            if (attempt < 4) {
                resend_init_commands(d);
                continue;
            }
        } else if (parsed == -2) {
            GSMLINKD_DIAG(d, "Error parsing Message, Index: %d, Deleting message:[%s]", index, answer.get());
            deletesms(d, index);
        }
        CMGR_read_all_CMTI(d, answer.get(), length);
        return;
    }
}

int CMGR_parse_message(Daemon& d, const char* answer, size_t length, char* sender) {
    ReceivedMessage received;
    switch (parse_cmgr(answer, length, charset_of(d), received)) {
    case CmgrParse::Ok:
        break;
    case CmgrParse::TooLong:
        GSMLINKD_DIAG(d, "System Error when parsing CMGR message!");
        return -1;
    case CmgrParse::ShortHeader:
        GSMLINKD_DIAG(d, "Parse Error, modem is set to AT+CSDH=0!");
        return -3;
    case CmgrParse::NoServiceCentre:
        GSMLINKD_DIAG(d, "calling resetmodem(ttyfd:%d) because sca is null", d.ttyfd);
        resetmodem(d, d.ttyfd);
        return -2;
    case CmgrParse::ParseError:
        GSMLINKD_DIAG(d, "Parse Error when parsing CMGR message!");
        return -2;
    }
    std::memcpy(sender, received.sender, kCmgrSenderSize);
    sender[kCmgrSenderSize - 1] = '\0';

    char record[kRecordSize];
    build_record(d.modem_index, received, record);
    log_message(sender, "RECV FROM", "recvlog", received.text);
    std::fprintf(stderr, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX, record);
    if (sendmessagetosmsserver(d, record) != 0) {
        // not handed on: the message stays stored for the next sweep
        d.reception.hand_on_failed = true;
        GSMLINKD_DIAG(d, "System Error when parsing CMGR message!");
        return -1;
    }
    return 0;
}

void deletesms(Daemon& d, int index) {
    // once asked to go, the message is not read again (even if the deletion fails)
    forget_kept(d, index);
    char command[30];
    std::snprintf(command, sizeof command, "%s=%d", "AT+CMGD", index);
    int written = write_at(d.ttyfd, command);
    log_live(command, "SEND");
    if (written != 0) return;
    std::unique_ptr<char[]> answer = cleared_buffer(kAnswerSize);
    if (!answer) return;
    int count = read_from_modem(d, d.ttyfd, answer.get(), kAnswerSize, 30);
    GSMLINKD_DIAG(d, "Delete SMS Index %d Response:[%s]", index, answer.get());
    log_live(answer.get(), "RECV");
    if (count > 0) dispatch_unsolicited(d, answer.get(), static_cast<size_t>(count));
}

}  // namespace gsmlinkd
