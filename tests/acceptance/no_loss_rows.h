// The no-loss acceptance rows: the whole gateway as a user runs it (the
// built gwctl setup, gsmlinkd per modem, the smsserver forwarder, msgvault in
// push mode and pushagent, simulated wind modems at the fixed pace and the
// test push server), each row under a root, ports and IPC keys of its own.
// Every message has its own sender and text; a row offers them at its pace,
// takes a fault away on the way (msgvault killed, the inbox's file system
// full, the inbox locked by another process) and counts what reached the
// inbox and the push server. A lost message is traced back along its path:
// the modem's line, gsmlinkd's recvlog, the forwarder, msgvault's log.
#pragma once

#include <string>
#include <vector>

namespace acceptance {

enum class Fault {
    none,
    msgvault_killed,  // kill -9, started again one logical second later (as make run restarts it)
    disk_full,        // the file system of /var/Inbox (1 MiB) filled up by another file, then freed
    inbox_locked,     // another process holds BEGIN EXCLUSIVE on Inbox.db
};

struct Row {
    std::string name;   // "1", "2a" ...
    std::string title;  // the row as the table names it
    int modems = 4;
    int messages = 0;
    // messages a logical second to each modem; 0: as fast as the simulator writes them
    double rate_per_modem = 0;
    // more than 0: that many to each modem at once, then a pause (rate_per_modem unused)
    int wave = 0;
    double wave_pause = 10;  // logical seconds from one wave to the next
    // more than 0: every such message is stored on the modem and announced
    // with +CMTI (read, handed on, deleted); the others come as +CMT
    int stored_every = 0;
    double time_scale = 1;  // real seconds a logical second lasts
    Fault fault = Fault::none;
    int kills = 0;             // msgvault_killed: how often, spread evenly over the messages
    int fault_from = 0;        // disk_full, inbox_locked: the message before which it starts
    double fault_seconds = 0;  // disk_full, inbox_locked: logical seconds it lasts
    // logical seconds without progress after which the rest counts as lost
    double quiet_seconds = 30;
};

struct Counts {
    int offered = 0;
    int in_inbox = 0;  // distinct messages found in Inbox.db
    int lost = 0;
    int duplicates = 0;  // inbox rows beyond the first of a message
    int pushed = 0;      // distinct messages the push server received
    int pushed_again = 0;
};

struct Result {
    Row row;
    Counts counts;
    double seconds = 0;               // real seconds from the first message to the end of the count
    std::vector<std::string> notes;   // how the fault was made, where lost messages were last seen
    bool ran = false;                 // false: the gateway did not come up (the notes say why)
};

// The table: 1, 2a-2c, 3, 4, 5, 6, 7.
std::vector<Row> full_table();
// The rows no other drill covers, shortened to run in seconds: 2, 3, 5, 6, 7.
std::vector<Row> short_table();

// Before any thread starts: a mount namespace of this process's own, so that
// the full-disk row can mount its small file system without touching the
// host. False (and the reason) where mounting is not allowed; the row then
// limits msgvault's file sizes instead (RLIMIT_FSIZE) and says so.
bool enter_private_mounts(std::string* why);

Result run_row(const Row& row);

// "row 1: 10000 offered, 10000 in the inbox, 0 lost, 0 duplicates, 10000 pushed (0 again), 140 s"
std::string summary_line(const Result& result);
// The whole table in Markdown, one line per row.
std::string table_text(const std::vector<Result>& results);

}  // namespace acceptance
