#include "gsmlinkd.h"

#include <cstdio>
#include <cstring>

namespace {

const char kUsage[] =
    "usage: gsmlinkd [ignored ...] DEVICE\n"
    "The modem daemon: one process per GSM modem. It owns the modem's serial line\n"
    "DEVICE (/dev/ttyMU1a ... /dev/ttyMU1h are modems 0 to 7; any other path is\n"
    "modem 0), sends the job files and direct messages handed to its UDP command\n"
    "port (127.0.0.1:40403 + modem, modem 7 on 40411), passes received messages to\n"
    "smsserver (/var/run/UNIXSOCKET) and reports on /var/run/LD_FIFO, the shared\n"
    "memory status byte and /var/run/sms_stats_modemN. Only the last argument is\n"
    "used. Runs in the foreground until SIGTERM or Ctrl-C (status byte '0',\n"
    "statistics written); SIGUSR1 writes the statistics file, SIGUSR2 suspends or\n"
    "resumes the open job. Needs the two shared memory segments and a reader of\n"
    "the LD FIFO (gwctl setup provides them).\n"
    "\n"
    "Settings in /var/config/mdmN_initstrings besides the init strings:\n"
    "  modem_family=wind|standard|auto  the modem's commands and indications (wind:\n"
    "                        +WIND, the default; standard: 3GPP TS 27.005/27.007\n"
    "                        only; auto: AT+CGMI decides)\n"
    "  sim_pin=NNNN          the SIM's PIN (standard family), entered once per start\n"
    "                        or reset, never again after a refusal\n"
    "  modem_reset=radio|restart  standard family: AT+CFUN=0 and =1, or AT+CFUN=1,1\n"
    "  message_mode=text|pdu text mode as always, or PDU mode (AT+CMGF=0): every\n"
    "                        character, concatenated messages sent and joined\n"
    "  max_parts=N           PDU mode: the most parts a sent text may take (10)\n"
    "  concat_timeout=S      PDU mode: how long parts wait for the rest (86400)\n"
    "  delivery_reports=1    every send asks for a status report (AT+CSMP with the\n"
    "                        report bit, AT+CNMI <ds> 1); reports go to msgvault\n"
    "  message_log_ids=1     the sent and fail log lines name the message, and a\n"
    "                        fail line the reason\n"
    "The outcome of every recipient goes to msgvault (/var/run/OUTCOMES_SMS) and\n"
    "waits in /var/spool/gsmlinkd/outcomes_modemN.spool while msgvault is away.\n"
    "\n"
    "Environment:\n"
    "  GSMGW_ROOT            folder put in front of every path (a sandbox; unset: /)\n"
    "  GSMGW_TIME_SCALE      factor for every wait and timer (0.1 = ten times faster)\n"
    "  GSMGW_PORT_OFFSET     added to the command port\n"
    "  GSMGW_IPC_KEY_OFFSET  added to the shared memory keys 99 and 9\n"
    "  GSMGW_LOG_FILE        system-log entries go to this file instead of syslog\n";

}  // namespace

int main(int argc, char** argv) {
    // Help is looked for in every position before the device is checked, so "/dev/ttyMU1a --help"
    // prints the usage and starts nothing.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    }
    // the device is the last argument; earlier ones are ignored, but a last
    // one that is an option cannot be a device
    if (argc < 2) {
        std::fprintf(stderr, "gsmlinkd: missing the serial device (for example /dev/ttyMU1a); see --help\n");
        return 2;
    }
    // The check above guarantees at least one argument, so this index cannot reach the program
    // name. With "-x /dev/ttyMU1a" the option is ignored and the daemon starts; with "/dev/ttyMU1a
    // -x" it is refused.
    if (argv[argc - 1][0] == '-') {
        std::fprintf(stderr, "gsmlinkd: unknown option %s; the last argument must be the serial device (see --help)\n",
                     argv[argc - 1]);
        return 2;
    }
    return gsmlinkd::run(argc, argv);
}
