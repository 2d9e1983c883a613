// A simulated GSM modem on a pseudo-terminal, for tests and for running the
// gateway without hardware. The simulator opens a pty pair, makes the slave
// reachable at a logical device path ($GSMGW_ROOT/dev/ttyMU1a -> /dev/pts/N)
// and answers the text-mode AT commands there on a thread of its own. It is
// steered with control-protocol lines (control.h, `modemsim --help`).
#pragma once

#include "modem.h"
#include "peer_network.h"

#include <memory>
#include <string>
#include <vector>

namespace modemsim {

struct Options {
    std::string device = "/dev/ttyMU1a";  // logical path; a symlink $GSMGW_ROOT<device> -> pty slave
    double restart_delay = 2.0;           // logical seconds from AT+CFUN=0/1 to "+WIND: 4"
    bool ready_at_start = true;           // false: sends "+WIND: 4" only after restart_delay from start
    std::string transcript_path;          // logical path; empty = in memory only
    std::string control_path;             // logical path of the control socket; empty = none
    int store_capacity = 30;              // message store slots (indexes 1 to this)
    std::string profile = "wind";         // which modem: "wind", "std-qind", "std-smsready"
    double send_delay = 0;                // logical seconds from Ctrl-Z to "+CMGS: <mr>"
    double deliver_delay = 0;             // logical seconds from "deliver" to the message's arrival
    // the network shared with the other simulated modems of the process;
    // null: messages sent go nowhere
    std::shared_ptr<PeerNetwork> network;
    std::string sim_number;               // empty: default_sim_number(device)
};

class Simulator {
public:
    explicit Simulator(const Options&);
    ~Simulator();  // stops the thread, closes the pty, removes the symlink
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    bool start();  // opens the pty pair, makes the symlink, starts serving
    void stop();
    std::string command(const std::string& line);  // one control-protocol line; the reply text
    std::string transcript() const;                // everything received and sent so far, with times

    // Why start() failed.
    std::string error() const;
    // The pty slave the device symlink points to ("/dev/pts/7").
    std::string slave_path() const;
    const Options& options() const;
    // Every AT+CMGS the client made, in order.
    std::vector<SentMessage> sent_messages() const;
    // Every AT command line the modem heard, in order ("ATE0", "AT+CMGR=3" ...).
    std::vector<std::string> received_commands() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace modemsim
