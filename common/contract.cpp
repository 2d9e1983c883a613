#include "contract.h"

#include <cstdio>

namespace contract {

namespace {
std::string numbered(const char* base, int modem_index) { return base + std::to_string(modem_index); }

// modem 0 keeps the plain name, so a one-modem appliance's files are the ones it always had
std::string with_modem_suffix(const char* base, int modem_index) {
    // Negative indexes get the plain name too, while 3 gives ".3" at the end.
    if (modem_index <= 0) return base;
    return std::string(base) + "." + std::to_string(modem_index);
}
}  // namespace

const char* modem_device(int modem_index) {
    static const char* const devices[] = {"/dev/ttyMU1a", "/dev/ttyMU1b", "/dev/ttyMU1c", "/dev/ttyMU1d",
                                          "/dev/ttyMU1e", "/dev/ttyMU1f", "/dev/ttyMU1g", "/dev/ttyMU1h"};
    // The mask keeps the lookup inside the eight entries: 8 reads entry 0 and -1 reads entry 7.
    return devices[modem_index & 7];
}

int command_port(int modem_index) {
    // Index 2 gives 40405. The last entry is written out because base + 7 would be 40410, not the
    // port that modem has.
    static const int ports[] = {kCommandPortBase,     kCommandPortBase + 1, kCommandPortBase + 2,
                                kCommandPortBase + 3, kCommandPortBase + 4, kCommandPortBase + 5,
                                kCommandPortBase + 6, 40411};
    return ports[modem_index & 7];
}

bool is_signal_query_command(const std::string& command) {
    if (command.size() < 4 || !(command.compare(0, 2, "AT") == 0 || command.compare(0, 2, "at") == 0)) return false;
    if (command[2] != '+' && command[2] != '^' && command[2] != '#' && command[2] != '$') return false;
    size_t end = command.back() == '?' ? command.size() - 1 : command.size();
    if (end <= 3) return false;
    for (size_t i = 3; i < end; ++i) {
        char c = command[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    }
    return true;
}

std::string stats_file_path(int modem_index) { return numbered("/var/run/sms_stats_modem", modem_index); }
std::string modem_state_path(int modem_index) { return numbered("/var/run/modem_state_modem", modem_index); }
std::string received_spool_path(int modem_index) {
    return numbered("/var/spool/gsmlinkd/received_modem", modem_index) + ".spool";
}

std::string outcome_spool_path(int modem_index) {
    return numbered("/var/spool/gsmlinkd/outcomes_modem", modem_index) + ".spool";
}
std::string stored_indexes_path(int modem_index) {
    return numbered("/var/spool/gsmlinkd/stored_indexes_modem", modem_index);
}
std::string suspension_path(int modem_index) { return numbered("/var/run/gsmlinkd_suspended.", modem_index); }
std::string reregister_path(int modem_index) { return numbered("/var/run/reregister_now.", modem_index); }
std::string initstrings_path(int modem_index) {
    return "/var/config/mdm" + std::to_string(modem_index) + "_initstrings";
}
std::string jobs_file_path(int modem_index) { return with_modem_suffix("/var/run/unfinished_jobs", modem_index); }
std::string position_file_path(int modem_index) {
    return with_modem_suffix("/var/run/ftell_pos_of_jobs_file", modem_index);
}

const char* syslog_ident(int modem_index) {
    static const char* const idents[] = {"modem",           "gsmlinkd1-modem", "gsmlinkd2-modem",
                                         "gsmlinkd3-modem", "gsmlinkd4-modem", "gsmlinkd5-modem",
                                         "gsmlinkd6-modem", "gsmlinkd7-modem"};
    if (modem_index < 0 || modem_index > 7) return idents[0];
    return idents[modem_index];
}

}  // namespace contract
