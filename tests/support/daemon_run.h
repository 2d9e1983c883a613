// One gsmlinkd started as a child for a test, with everything around it: a
// temporary root, the appliance stand-in (segments, pid file, LD FIFO
// reader) in this process and a simulated modem on a pseudo-terminal.
#pragma once

#include "appliance.h"
#include "harness.h"
#include "modemsim.h"
#include "platform.h"
#include "platform_ipc.h"

#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct RunOptions {
    std::string device = "/dev/ttyMU1c";
    std::string model;                     // empty: no model file (one modem)
    bool with_modem = true;
    bool ready_at_start = true;
    double restart_delay = 2;              // logical seconds from AT+CFUN to "+WIND: 4"
    int rssi = 23;
    std::vector<std::string> initstrings;  // lines for this modem's init strings file
    std::vector<std::string> settings;     // key=value lines for it that are no init strings (modem_family=...)
    std::string profile = "wind";          // which modem the simulator plays
    std::string previous_stats;            // an earlier statistics file, if any
    bool status_segment = true;
    bool enctype_segment = true;
    // real seconds per logical second; more for a test that counts exact
    // exchanges, whose answers a loaded machine must not make late
    double time_scale = 0.02;
    // control commands for the simulated modem before the daemon starts ("fault trickle 1 0.02")
    std::vector<std::string> modem_setup;
    // the network the simulated modem shares with others of the test (null: none)
    std::shared_ptr<modemsim::PeerNetwork> network;
};

class DaemonRun {
public:
    // 1 logical second lasts 20 ms: a whole reset cycle takes well under a second.
    static constexpr double kTimeScale = 0.02;

    DaemonRun();
    ~DaemonRun();

    // Sets up the surroundings and starts gsmlinkd on the device.
    void start(const RunOptions& options);

    harness::TempRoot& root() { return root_; }
    appliance::Appliance& outside() { return *outside_; }
    modemsim::Simulator& modem() { return *modem_; }
    harness::Child& daemon() { return daemon_; }
    int modem_index() const { return modem_index_; }

    // A fresh simulated modem on the same device (the old one must be gone).
    bool restart_modem();
    // gsmlinkd started again on the same root, device and modem, once the
    // one before has ended (killed, say): its output is the new one's.
    void start_daemon_again();
    void stop_modem();

    // The command lines the modem received, in order, without "\r\n"; a
    // message text is an entry of its own, with its Ctrl-Z.
    std::vector<std::string> modem_commands() const;
    // The same with the logical time at which each began to arrive.
    std::vector<std::pair<double, std::string>> timed_commands() const;
    size_t count_commands(const std::string& command) const;
    // The position of the first transcript record holding the text (npos if none).
    size_t transcript_position(const std::string& direction, const std::string& text) const;

    std::vector<std::string> fifo_lines() { return outside_->fifo_lines(); }
    size_t count_fifo_lines(const std::string& line);
    char status_byte() const { return outside_->status_byte(modem_index_); }

    // Status byte '1' and the free line on the LD FIFO.
    bool wait_enabled(double seconds = 30);
    // SIGUSR1, then the statistics file once it is complete ("" when none came).
    std::string statistics();
    size_t stderr_count(const std::string& text) const;
    bool logged(const std::string& text) const { return harness::log_contains(root_.log_file(), text); }
    // Sends the signal and waits until the daemon wrote the stderr line that
    // shows it served it (so two signals never merge into one).
    bool signal_and_wait(int signal_number, const std::string& served_line);
    // SIGUSR2, which suspends or resumes sending, and the suspension file's
    // change that shows the daemon served it (written or removed last).
    bool toggle_suspension();
    // User and system CPU seconds the daemon has used.
    double cpu_seconds() const;

private:
    harness::TempRoot root_;
    RunOptions options_;
    int modem_index_ = 0;
    std::unique_ptr<appliance::Appliance> outside_;
    std::unique_ptr<modemsim::Simulator> modem_;
    std::string old_transcripts_;
    harness::Child daemon_;
};

// A daemon test's side around one gsmlinkd: the socket where smsserver would
// take its records, the command sender, and a start that sets the simulated
// modem up before the daemon opens its line. Fixtures take it beside their
// gtest base.
class ForwarderSide {
protected:
    DaemonRun run;
    platform::UniqueFd port = platform::udp_socket();
    platform::UniqueFd smsserver;

    // smsserver's socket bound, gsmlinkd started on a fresh modem given the
    // control lines, then (wait_free) "free"; last the start-up's
    // signal-strength query, the last exchange before the main loop.
    void start_on_fresh_modem(RunOptions options, const std::vector<std::string>& modem_controls = {},
                              bool wait_free = true);
    // A control command the simulated modem must answer OK.
    void modem(const std::string& control);
    // A datagram to the daemon's command port (modem 3, /dev/ttyMU1c: index byte
    // 0x02 in its records).
    void datagram(const std::string& text);
    // The records that reached smsserver's socket, once count came or the deadline passed.
    std::vector<std::string> records(size_t count, double seconds = 30);
};

}  // namespace testing_support
