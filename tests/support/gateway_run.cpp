#include "gateway_run.h"

#include "contract.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace testing_support {

Gateway::Gateway(double time_scale) : env_(root_.environment(time_scale)) {
    env_["LC_ALL"] = "C.UTF-8";  // gwctl shows texts in the locale's character set
}

// Daemons stop first, while their modems and gwctl setup still exist. root_ is declared first and
// so destroyed last, after the children that use it.
Gateway::~Gateway() {
    for (auto& d : daemons_) d.stop();
    modems_.clear();
    setup_.stop();
}

void Gateway::setup(std::vector<std::string> args) {
    args.insert(args.begin(), "setup");
    setup_ = harness::Child(harness::built_program("gwctl"), args, env_, root_.path());
    ASSERT_TRUE(harness::wait_until([&] { return root_.exists("/var/run/gwctl_setup.ready"); }))
        << setup_.stderr_text();
}

// Searches all output since setup started, so text from an earlier screen matches too.
bool Gateway::setup_shows(const std::string& text, double seconds) {
    return harness::wait_until([&] { return setup_view().find(text) != std::string::npos; }, seconds);
}

modemsim::Simulator& Gateway::modem(const std::string& device, bool ready, double restart_delay,
                                    const std::string& profile) {
    modemsim::Options options;
    options.device = device;
    options.profile = profile;
    options.ready_at_start = ready;
    options.restart_delay = restart_delay;
    modems_.push_back(std::make_unique<modemsim::Simulator>(options));
    EXPECT_TRUE(modems_.back()->start()) << modems_.back()->error();
    return *modems_.back();
}

harness::Child& Gateway::daemon(const std::string& program, const std::vector<std::string>& args) {
    int passed = -1;
    if (program == "smsserver") {
        if (!forwarder_socket_) forwarder_socket_ = platform::bind_unix_dgram(contract::kSmsServerSocket);
        EXPECT_TRUE(forwarder_socket_.valid()) << std::strerror(errno);
        passed = forwarder_socket_.get();
    }
    daemons_.emplace_back(harness::built_program(program), args, env_, root_.path(), passed);
    return daemons_.back();
}

Result Gateway::gwctl(const std::vector<std::string>& args) {
    harness::Child run(harness::built_program("gwctl"), args, env_, root_.path());
    // Stays -1 when the run outlasts 60 s; the destructor of run then kills it.
    int status = run.wait_exit(60);
    return {status, run.stdout_text(), run.stderr_text()};
}

void Gateway::store_record(const std::string& record) {
    // Two datagrams in this order: 8 bytes holding 1 and the record's length, then the record
    // itself.
    int32_t header[2] = {1, static_cast<int32_t>(record.size())};
    platform::UniqueFd fd = platform::unix_dgram_socket();
    ASSERT_EQ(platform::send_unix_dgram(fd.get(), "/var/run/INBOXSQL_SMS", header, sizeof header), 8);
    ASSERT_EQ(platform::send_unix_dgram(fd.get(), "/var/run/INBOXSQL_SMS", record.data(), record.size()),
              static_cast<ssize_t>(record.size()));
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Advances by one character, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace testing_support
