// The surroundings of a gwctl or whole-gateway test under a temporary root:
// gwctl setup as a child, simulated modems in this process, the daemons as
// children, and gwctl runs with their status and output.
#pragma once

#include "harness.h"
#include "modemsim.h"
#include "platform.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

struct Result {
    int status;
    std::string out, err;
};

class Gateway {
public:
    // 1 logical second lasts 20 ms
    static constexpr double kTimeScale = 0.02;

    // time_scale: how long one logical second of the daemons lasts, in real seconds
    explicit Gateway(double time_scale = kTimeScale);
    ~Gateway();

    harness::TempRoot& root() { return root_; }

    // gwctl setup with these arguments, until its ready file exists.
    void setup(std::vector<std::string> args = {});
    std::string setup_view() const { return setup_.stdout_text(); }
    bool setup_shows(const std::string& text, double seconds = 10);

    modemsim::Simulator& modem(const std::string& device, bool ready = true, double restart_delay = 2,
                               const std::string& profile = "wind");
    // The forwarder (smsserver) gets its listening socket from here, made at
    // its first start and kept by the fixture, as a supervisor's socket unit
    // keeps it: a forwarder killed and started again reads what waited there.
    harness::Child& daemon(const std::string& program, const std::vector<std::string>& args = {});
    Result gwctl(const std::vector<std::string>& args);

    // A received-message record as the forwarder hands it to msgvault.
    void store_record(const std::string& record);

private:
    harness::TempRoot root_;
    std::map<std::string, std::string> env_;
    harness::Child setup_;
    std::vector<std::unique_ptr<modemsim::Simulator>> modems_;
    std::deque<harness::Child> daemons_;  // a deque: the references daemon() gives stay valid
    platform::UniqueFd forwarder_socket_;  // /var/run/UNIXSOCKET, for every forwarder started
};

size_t count_of(const std::string& text, const std::string& what);

}  // namespace testing_support
