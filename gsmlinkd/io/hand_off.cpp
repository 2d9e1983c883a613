// The hand-off to smsserver: send at once, or spool and hand on in order later.
#include "gsmlinkd.h"

#include "contract.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"

#include <cerrno>
#include <cstring>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kHandOffUnit

namespace gsmlinkd {

namespace {

using record_spool::RecordSpool;

// Spooled records handed on in one go: the main loop comes back soon, and
// its modem and command port keep their turn meanwhile.
constexpr size_t kMostHandedOnAtOnce = 500;
// Past this many records gwctl status is told the count again only after this many came or went.
constexpr size_t kStateFileStep = 100;

void tell_status(Daemon& d, bool now) {
    HandOff& h = d.hand_off;
    size_t count = h.spool ? h.spool->count() : 0;
    size_t before = h.count_in_state_file;
    size_t step = count > before ? count - before : before - count;
    // a few records are told as they come and go; many only every hundred
    if (!now && (count == before || (count >= kStateFileStep && before >= kStateFileStep && step < kStateFileStep)))
        return;
    h.count_in_state_file = count;
    write_modem_state(d);
}

void report_full(Daemon& d) {
    HandOff& h = d.hand_off;
    if (h.full_reported) return;
    h.full_reported = true;
    platform::log_write(LOG_ERR,
                        "received spool %s is full (%zu records): smsserver takes no records; messages stay on "
                        "the modem or the network until it does",
                        h.spool->path().c_str(), h.spool->count());
    GSMLINKD_DIAG(d, "received spool %s is full (%zu records): messages stay on the modem or the network",
                  h.spool->path().c_str(), h.spool->count());
    tell_status(d, true);
    if (indication_mode(d) != h.reception.mode) {
        // the sweep that follows ends with the AT+CNMI of a full spool
        platform::log_write(LOG_WARNING, "modem %d: new messages are kept in the modem's store until the received "
                            "spool has room", d.modem_index + 1);
        d.channel.queue_sweep();
    }
}

void report_room_again(Daemon& d) {
    HandOff& h = d.hand_off;
    if (!h.full_reported || !h.spool || h.spool->full()) return;
    h.full_reported = false;
    platform::log_write(LOG_WARNING, "received spool %s has room again (%zu records)", h.spool->path().c_str(),
                        h.spool->count());
    GSMLINKD_DIAG(d, "received spool has room again (%zu records)", h.spool->count());
    tell_status(d, true);
    // the stored messages left on the modem meanwhile are read by a sweep now, not in half an hour
    d.channel.queue_sweep();
}

void report_peer_away(Daemon& d, int error) {
    HandOff& h = d.hand_off;
    if (h.peer_away_reported) return;
    h.peer_away_reported = true;
    platform::log_write(LOG_WARNING, "smsserver takes no records (%s): they wait in %s", std::strerror(error),
                        h.spool ? h.spool->path().c_str() : "no spool");
    GSMLINKD_DIAG(d, "smsserver takes no records (%s): spooling them", std::strerror(error));
}

bool spool_open(Daemon& d) {
    HandOff& h = d.hand_off;
    if (h.spool && h.spool->is_open()) return true;
    return open_hand_off_spool(d);
}

}  // namespace

void read_hand_off_settings(const ModemIdentity& modem, HandOff& hand_off) {
    char value[64] = {};
    if (config_lookup("/var/config/gsmlinkd.conf", "spool_max_records", value, sizeof value) == 0) {
        long count = 0;
        if (parse_count_setting(value, 100000000, &count)) hand_off.max_records = static_cast<size_t>(count);
        else GSMLINKD_DIAG(modem, "spool_max_records=[%s] is no count from 1 up: %zu records", value, hand_off.max_records);
    }
    std::string text;
    platform::read_file(contract::initstrings_path(modem.modem_index), text);
    ReceptionSettings& r = hand_off.reception;
    r = parse_reception_settings(text.data(), text.size());
    if (!r.ack_unknown.empty()) GSMLINKD_DIAG(modem, "receive_ack=%s is neither none nor cnma: none", r.ack_unknown.c_str());
    if (!r.mode_unknown.empty())
        GSMLINKD_DIAG(modem, "receive_mode=%s is neither direct nor store: direct", r.mode_unknown.c_str());
}

bool open_hand_off_spool(Daemon& d) {
    HandOff& h = d.hand_off;
    h.spool.reset(new RecordSpool(contract::received_spool_path(d.modem_index), h.max_records));
    if (!h.spool->open()) {
        GSMLINKD_DIAG(d, "received spool %s cannot be opened: %s", h.spool->path().c_str(), std::strerror(errno));
        return false;
    }
    if (!h.spool->empty()) {
        GSMLINKD_DIAG(d, "%zu records of the last run wait in %s for smsserver", h.spool->count(),
                      h.spool->path().c_str());
        platform::log_write(LOG_INFO, "%zu received records of the last run wait in %s for smsserver",
                            h.spool->count(), h.spool->path().c_str());
    }
    if (h.spool->full()) report_full(d);
    tell_status(d, !h.spool->empty());
    return true;
}

bool records_spooled(const HandOff& hand_off) { return hand_off.spool && !hand_off.spool->empty(); }

bool hand_off_full(const HandOff& hand_off) { return hand_off.spool && hand_off.spool->full(); }

size_t hand_on_spooled(Daemon& d) {
    HandOff& h = d.hand_off;
    if (!records_spooled(h)) return 0;
    size_t sent = 0;
    std::string record;
    while (sent < h.spool->count() && sent < kMostHandedOnAtOnce) {
        if (!h.spool->read(sent, record)) break;
        // tried ten times a second while smsserver is away: no line for each try
        if (platform::send_unix_dgram(d.report.smsserver_fd, d.report.cliAddr_domain, record.data(), record.size()) < 0)
            break;
        ++sent;
    }
    if (sent == 0) return 0;
    // a crash before this is on disk hands these on once more: twice, never not at all
    h.spool->remove_oldest(sent);
    if (h.spool->empty()) {
        GSMLINKD_DIAG(d, "smsserver has taken every spooled record");
        platform::log_write(LOG_INFO, "smsserver has taken every record of %s", h.spool->path().c_str());
        h.peer_away_reported = false;
    }
    report_room_again(d);
    tell_status(d, false);
    return sent;
}

HandOn hand_on_record(Daemon& d, const std::string& record, bool can_be_had_again) {
    HandOff& h = d.hand_off;
    // records that wait go first: a new one never overtakes them
    if (records_spooled(h)) hand_on_spooled(d);
    if (!records_spooled(h)) {
        if (sendmessagetosmsserver(d, d.report, record.c_str()) == 0) return HandOn::HandedOn;
        report_peer_away(d, errno);
    }
    if (!spool_open(d)) {
        if (can_be_had_again) return HandOn::Refused;
        platform::log_write(LOG_ERR, "a received record is lost: smsserver does not take it and there is no spool");
        GSMLINKD_DIAG(d, "record lost: no spool [%s]", record.c_str());
        return HandOn::Refused;
    }
    RecordSpool::Append result = can_be_had_again ? h.spool->append(record) : h.spool->append_beyond_bound(record);
    switch (result) {
    case RecordSpool::Append::stored:
        if (h.spool->full()) report_full(d);
        tell_status(d, false);
        return HandOn::Spooled;
    case RecordSpool::Append::full:
        report_full(d);
        return HandOn::Refused;
    case RecordSpool::Append::failed:
        break;
    }
    if (!can_be_had_again) {
        platform::log_write(LOG_ERR, "a received record is lost: smsserver does not take it and %s cannot be written",
                            h.spool->path().c_str());
        GSMLINKD_DIAG(d, "record lost: spool write failed [%s]", record.c_str());
    }
    return HandOn::Refused;
}

std::string spool_state_lines(const HandOff& h) {
    size_t count = h.spool ? h.spool->count() : 0;
    // nothing waits: the file keeps the lines it always had
    if (count == 0) return std::string();
    return "spooled=" + std::to_string(count) + "\nspool_max=" + std::to_string(h.max_records) +
           "\nspool_full=" + (hand_off_full(h) ? "yes" : "no") + "\n";
}

}  // namespace gsmlinkd
