// The hand-off of received-message records (and API results) to smsserver.
// A datagram smsserver does not take at once (its queue is full, it is not
// there) is not lost: it goes to this modem's spool on disk, synced before
// the caller acknowledges or deletes the message at the modem, and is handed
// on oldest first as smsserver takes datagrams again. While records wait,
// every new one queues behind them, so the order stays. The daemon never
// waits for smsserver: it keeps reading its modem and spooling.
//
// The spool is bounded (spool_max_records in /var/config/gsmlinkd.conf,
// 10,000 by default). A full spool takes no record of a message that can be
// had again (one stored on the modem, a +CMT the network delivers again
// without AT+CNMA): the caller leaves it where it is. What cannot be had
// again (a +CMT without acknowledgement, an API result) is spooled past the
// bound rather than dropped. Full is said loudly: the system log, standard
// error and gwctl status (the modem state file).
#pragma once

#include "record_spool.h"
#include "reception_settings.h"

#include <memory>
#include <string>

namespace gsmlinkd {

struct Daemon;
struct ModemIdentity;

struct HandOff {
    std::unique_ptr<record_spool::RecordSpool> spool;  // null until opened (or when it cannot be)
    size_t max_records = record_spool::kDefaultMaxRecords;
    bool peer_away_reported = false;  // "smsserver does not take" said once while records wait
    bool full_reported = false;       // "spool full" said once while it is full
    size_t count_in_state_file = 0;   // what gwctl status was last told
    ReceptionSettings reception;      // receive_ack and receive_mode of this modem
};

enum class HandOn {
    HandedOn,  // smsserver has it
    Spooled,   // on disk in the spool, handed on later
    Refused,   // neither: the caller keeps the message where it is
};

// Start-up: spool_max_records from /var/config/gsmlinkd.conf, receive_ack
// and receive_mode from the init strings file.
void read_hand_off_settings(const ModemIdentity& modem, HandOff& hand_off);
// Start-up: opens the spool (records left by the last run are handed on
// from the main loop). False when it cannot be opened (logged).
bool open_hand_off_spool(Daemon& d);

// Hands one record on, or spools it. `can_be_had_again`: the message stays
// at the modem or the network when the record is refused (a full spool
// refuses it); otherwise a full spool takes it past its bound.
HandOn hand_on_record(Daemon& d, const std::string& record, bool can_be_had_again);
// Hands on spooled records, oldest first, as long as smsserver takes them.
// The number handed on.
size_t hand_on_spooled(Daemon& d);

// Records wait in the spool.
bool records_spooled(const HandOff& hand_off);
// The spool takes no record of a message that can be had again.
bool hand_off_full(const HandOff& hand_off);

// The lines the modem state file carries about the spool while records wait:
// "spooled=<records>\nspool_max=<bound>\nspool_full=yes|no\n" (none when it is empty).
std::string spool_state_lines(const HandOff& hand_off);

}  // namespace gsmlinkd
