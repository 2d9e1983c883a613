#include "pdu_mode.h"

#include "gsmlinkd.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "status_report.h"
#include "text_helpers.h"

#include <cstring>
#include <ctime>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kPduModeUnit

namespace gsmlinkd {

namespace {

// The store holds this many entries (parts and marks) at most: a part past
// it stays on the modem (or unacknowledged in the network) until there is room.
constexpr size_t kMostStoredEntries = 2000;

int64_t now_seconds() { return static_cast<int64_t>(platform::logical_clock()); }

// "AT+CSMP=17,167,0,0" among the lines of the init strings file
bool csmp_of_init_strings(const std::string& text, std::string& command) {
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.compare(0, 8, "AT+CSMP=") == 0) command = line;
        at = end + 1;
    }
    return !command.empty();
}

std::string shown_text(const received_record::Record& record) {
    return record.coding == 0 ? record.text : "[" + record.text + "]";
}

// A record to smsserver (or its spool); false when neither takes it.
bool hand_on(Daemon& d, const received_record::Record& record, bool can_be_had_again) {
    std::string bytes = received_record::encode(record);
    std::string text = shown_text(record);
    log_message(record.sender.c_str(), "RECV FROM", "recvlog", &text[0]);
    std::fprintf(stderr, "%s: %d: %s: tty:[%s], Send to smsserver:[%s]\n", GSMLINKD_UNIT, __LINE__, __func__,
                 d.global_ttySX, bytes.c_str());
    return hand_on_record(d, bytes, can_be_had_again) != HandOn::Refused;
}

enum class Taken { HandedOn, Stored, Kept, Unreadable };

// One received PDU (the frame's header and data) handed on or stored.
Taken take_pdu(Daemon& d, const Frame& frame, bool can_be_had_again) {
    std::string hex, error;
    PduMessage message;
    if (pdu_of_frame(frame.line, frame.body, hex, error)) {
        message = read_pdu_message(hex, d.modem_index, now_seconds());
    } else {
        message.kind = PduMessage::Kind::Unreadable;
        message.error = error;
    }
    if (message.kind == PduMessage::Kind::Unreadable) {
        // logged whole: the header and every byte of the data, escaped
        std::string whole =
            common::escape_bytes(frame.line + "\r\n" + frame.body, "\r\n\t\\\"", common::HexDigits::kUpper);
        GSMLINKD_DIAG(d, "a PDU that does not decode (%s):[%s]", message.error.c_str(), whole.c_str());
        platform::log_write(LOG_WARNING, "modem %d: a received PDU does not decode (%s): %s", d.modem_index + 1,
                            message.error.c_str(), whole.c_str());
        if (can_be_had_again) return Taken::Unreadable;
        // a direct message is in no store: its digits go on as an error record
        // (data that is no digits at all goes as the digits of its bytes)
        received_record::Record& record = message.record;
        if (record.sender.empty()) {
            record.modem_index = d.modem_index;
            record.sender = kUnreadableSender;
            record.text = pdu::to_hex(frame.body);
            record.coding = 1;
        }
        return hand_on(d, record, false) ? Taken::HandedOn : Taken::Kept;
    }
    if (message.kind == PduMessage::Kind::Whole) {
        return hand_on(d, message.record, can_be_had_again) ? Taken::HandedOn : Taken::Kept;
    }
    // a part: safe once it is in the store
    ConcatStore* store = d.pdu.store.get();
    if (store != nullptr && store->add(message.part) == ConcatStore::Stored::stored) {
        GSMLINKD_DIAG(d, "part %d of %d (reference %d) from %s stored", message.part.number, message.part.key.total,
                      message.part.key.reference, message.part.key.sender.c_str());
        return Taken::Stored;
    }
    if (can_be_had_again) {
        GSMLINKD_DIAG(d, "the concat store takes no part now: it stays on the modem");
        return Taken::Kept;
    }
    // a direct part the store cannot take: on its own rather than lost
    concat_join::Entry entry;
    entry.part = message.part;
    concat_join::Decision alone = concat_join::decide({entry}, INT64_MAX / 2, 0);
    GSMLINKD_DIAG(d, "the concat store takes no part now: part %d of %d from %s goes on by itself",
                  message.part.number, message.part.key.total, message.part.key.sender.c_str());
    return hand_on(d, record_of_joined(alone.ready[0], d.modem_index), false) ? Taken::HandedOn : Taken::Kept;
}

}  // namespace

void read_message_mode(const ModemIdentity& modem, PduState& p) {
    std::string path = contract::initstrings_path(modem.modem_index);
    std::string text;
    platform::read_file(path, text);
    char value[64] = {};
    if (config_lookup_in_text(text.data(), text.size(), "message_mode", value, sizeof value) == 0 &&
        !parse_message_mode(value, p.mode))
        GSMLINKD_DIAG(modem, "message_mode=%s is neither text nor pdu: text", value);
    long count = 0;
    if (config_lookup_in_text(text.data(), text.size(), "max_parts", value, sizeof value) == 0) {
        if (parse_count_setting(value, 255, &count)) p.max_parts = static_cast<int>(count);
        else GSMLINKD_DIAG(modem, "max_parts=%s is no count from 1 to 255: %d", value, p.max_parts);
    }
    if (config_lookup_in_text(text.data(), text.size(), "concat_timeout", value, sizeof value) == 0) {
        if (parse_count_setting(value, 100000000, &count)) p.concat_timeout = count;
        else GSMLINKD_DIAG(modem, "concat_timeout=%s is no number of seconds from 1 up: %lld", value,
                           static_cast<long long>(p.concat_timeout));
    }
    std::string csmp;
    if (csmp_of_init_strings(text, csmp) && !validity_of_csmp(csmp, p.validity_format, p.validity))
        GSMLINKD_DIAG(modem, "%s gives no validity: a relative one of a day", csmp.c_str());
    // references of one run follow each other; a new run starts elsewhere
    p.next_reference = static_cast<int>(platform::logical_clock()) & 0xFF;
    if (p.mode != MessageMode::Pdu) return;
    GSMLINKD_DIAG(modem, "PDU mode: at most %d parts, parts wait %lld s for the rest", p.max_parts,
                  static_cast<long long>(p.concat_timeout));
    p.store.reset(new ConcatStore(concat_store_path(modem.modem_index), kMostStoredEntries));
    if (!p.store->open()) {
        GSMLINKD_DIAG(modem, "concat store %s cannot be opened: %s; parts go on one by one",
                      concat_store_path(modem.modem_index).c_str(), std::strerror(errno));
        p.store.reset();
    }
}

bool in_pdu_mode(const PduState& pdu) { return pdu.mode == MessageMode::Pdu; }

std::string message_mode_init_command(const PduState& pdu, const std::string& command) {
    if (in_pdu_mode(pdu) && command == "AT+CMGF=1") return "AT+CMGF=0";
    return command;
}

// A status report PDU to msgvault; false when it is none.
bool hand_on_pdu_report(Daemon& d, const std::string& hex) {
    pdu::Type type;
    int length = 0;
    if (!pdu::pdu_type(hex, type, length) || type != pdu::Type::StatusReport) return false;
    outcome_record::Report report;
    std::string error;
    if (!parse_status_report_pdu(hex, report, error)) {
        GSMLINKD_DIAG(d, "status report not understood (%s), not handed on:[%s]", error.c_str(), hex.c_str());
        return true;
    }
    report.modem_index = d.modem_index;
    report.received_at = static_cast<long long>(std::time(nullptr));
    GSMLINKD_DIAG(d, "status report for reference %d: status %d", report.reference, report.status);
    hand_on_report(d, d.outcomes, report);
    return true;
}

void take_pdu_cmt(Daemon& d, const Frame& frame) {
    const bool acknowledging = acknowledging_cmt(d);
    Taken taken = take_pdu(d, frame, acknowledging);
    if (taken == Taken::Stored) serve_concat_store(d);
    if (!acknowledging) return;
    // unreadable: the network would only deliver it again, unreadable again
    if (taken != Taken::Kept) acknowledge_cmt_later(d);
    else GSMLINKD_DIAG(d, "+CMT not acknowledged: the network delivers it again");
}

int take_pdu_cmgr(Daemon& d, const Frame& reply) {
    const char* store = d.reception.reading_store.c_str();
    const int index = d.reception.reading_index;
    // read again after a delete that did not answer OK: it was taken then
    if (index >= 0 && stored_handed_on_before(d.reception, store, index, reply.body)) {
        GSMLINKD_DIAG(d, "message %d was handed on before: deleted without a second hand-on", index);
        return 0;
    }
    // a stored status report (delivery_reports=1) goes to msgvault and is deleted
    if (d.outcomes.delivery_reports && hand_on_pdu_report(d, reply.body)) return 1;
    switch (take_pdu(d, reply, true)) {
    case Taken::HandedOn:
    case Taken::Stored:
        if (index >= 0) note_stored_handed_on(d, d.reception, store, index, reply.body);
        serve_concat_store(d);
        return 0;
    case Taken::Kept:
        d.reception.hand_on_failed = true;
        return -1;
    case Taken::Unreadable:
        break;
    }
    return -1;  // stays stored; reading it again would not decode it either
}

void serve_concat_store(Daemon& d) {
    ConcatStore* store = d.pdu.store.get();
    if (store == nullptr || store->entries() == 0) return;
    const int64_t now = now_seconds();
    concat_join::Decision decision = store->decide(now, d.pdu.concat_timeout);
    d.pdu.next_check = decision.next_expiry;
    for (const concat_join::Joined& joined : decision.ready) {
        if (!joined.missing.empty())
            GSMLINKD_DIAG(d, "the message from %s (reference %d) goes on without %zu of its %d parts",
                          joined.key.sender.c_str(), joined.key.reference, joined.missing.size(), joined.key.total);
        // the parts are on disk: smsserver's spool may take it, and a refusal keeps it here
        if (!hand_on(d, record_of_joined(joined, d.modem_index), true)) {
            d.pdu.next_check = now + 1;  // smsserver and its spool take nothing now: soon again
            return;
        }
        if (!store->mark_handed_on(joined.key))
            GSMLINKD_DIAG(d, "the hand-on of the message from %s is not marked: it goes on again after a restart",
                          joined.key.sender.c_str());
    }
    if (!decision.ready.empty()) store->compact(now, d.pdu.concat_timeout);
    if (store->entries() == 0) d.pdu.next_check = -1;
}

void serve_concat_timeouts(Daemon& d) {
    if (d.pdu.store == nullptr || d.pdu.next_check < 0 || now_seconds() < d.pdu.next_check) return;
    serve_concat_store(d);
}

int send_pdu_message(Daemon& d, const char* number, const char* text) {
    PduState& p = d.pdu;
    std::vector<SubmitPart> parts;
    std::string error;
    std::string digits = number[0] == '+' ? number + 1 : number;
    if (digits.size() > 20) error = "a number of more than 20 digits has no place in a PDU";
    int reference = p.next_reference;
    if (error.empty() && !submit_parts(number, text, d.character_set.enctype, p.validity_format, p.validity, reference,
                                       p.max_parts, parts, error, d.outcomes.delivery_reports)) {
        if (error.empty()) error = "the text cannot be written in a PDU";
    }
    if (!error.empty()) {
        GSMLINKD_DIAG(d, "not sent to [%s]: %s", number, error.c_str());
        note_part_failed(d.outcomes, error);
        record_send_failure(d, number, error);
        std::string copy(text);
        log_message(number, "FAILED TO", "faillog", &copy[0], message_log_detail(d.outcomes, error.c_str()).c_str());
        return 0;
    }
    if (parts.size() > 1) p.next_reference = (p.next_reference + 1) & 0xFF;
    set_total_parts(d.outcomes, static_cast<int>(parts.size()));
    const FamilyProfile& profile = *d.family.profile;
    for (size_t i = 0; i < parts.size(); ++i) {
        set_current_part(d.outcomes, static_cast<int>(i + 1));
        PartEntry entry;
        entry.command = profile.send_pdu_command(parts[i].length, d.sending.pace.pace);
        entry.bytes = parts[i].hex;
        // the live view: the digits the modem gets, and what they say
        entry.shown = parts[i].hex + "  (" + parts[i].readable + ")";
        entry.diag_label = "Sent to modem(pdu)";
        entry.diag_text = parts[i].hex;
        entry.log_sent = i + 1 == parts.size();
        GSMLINKD_DIAG(d, "part %zu of %zu to [%s]", i + 1, parts.size(), number);
        int result = send_part(d, number, text, entry);
        if (result != 1) return result;
    }
    return 1;
}

}  // namespace gsmlinkd
