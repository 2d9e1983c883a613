// protocol=4: the run-on-receive hook. msgvault's batch is the one it
// builds for the broker (one JSON payload a message); each message is given
// to the program named by hook= in /var/config/http_server_conf, in order,
// and the batch counts delivered only when the program exited 0 for every
// one of them. The program is checked before each batch (platform_process.h)
// and run directly, with a clean environment and a deadline.
#include "pushagent.h"

#include "mqtt_batch.h"
#include "platform_process.h"
#include "text_helpers.h"

#include <cstdlib>

namespace pushagent {

namespace {
constexpr const char* kHookFailed = "HOOK NON-POLLING RECEIVE API DELIVERY FAILED: ";
}  // namespace

std::vector<std::string> hook_environment(const mqtt_batch::ReadPayload& m, const std::string& root) {
    std::vector<std::string> env = {
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "GSMGW_MODEM=" + std::to_string(m.modem),
        "GSMGW_SIM_NUMBER=" + m.sim_number,
        "GSMGW_SENDER=" + m.sender,
        "GSMGW_DATE=" + m.date,
        "GSMGW_TIME=" + m.time,
        "GSMGW_ENCODING=" + m.encoding,
        "GSMGW_KEY=" + std::to_string(m.key),
    };
    // a sandbox's root, so that the program finds the gateway's files there too
    if (!root.empty()) env.push_back("GSMGW_ROOT=" + root);
    return env;
}

bool run_hook_on_batch(State& state, const std::string& body) {
    std::vector<mqtt_batch::Entry> entries;
    if (!mqtt_batch::parse_batch(body, entries)) {
        recv_log(state, kHookFailed,
                 "the prepared body is not a batch of protocol 4 (msgvault builds one only when protocol=4 is in "
                 "/var/config/http_server_conf)",
                 kLiveAndFail);
        return false;
    }
    const std::string& hook = state.hook.path;
    if (hook.empty()) {
        recv_log(state, kHookFailed, "no hook= in /var/config/http_server_conf names the program to run", kLiveAndFail);
        return false;
    }
    const std::string program = platform::host_path(hook);
    // the settings reader takes lines of at most 256 bytes: a longer one may have been cut into another path
    const std::string why = hook[0] != '/'        ? std::string("the path is not absolute")
                            : hook.size() > 200 ? std::string("the path is longer than 200 characters")
                                                : platform::refuse_program(program);
    if (!why.empty()) {
        recv_log(state, kHookFailed, common::escape_controls(hook) + " refused: " + why, kLiveAndFail);
        return false;
    }
    for (const mqtt_batch::Entry& entry : entries) {
        if (entry.outcome) continue;  // outcomes ride with protocol 3 only
        mqtt_batch::ReadPayload message;
        if (!mqtt_batch::read_payload(entry.payload, message)) {
            recv_log(state, kHookFailed, "a line of the batch is no message: " + common::bounded_line(entry.payload),
                     kLiveAndFail);
            return false;
        }
        platform::ProgramRun run =
            platform::run_program(program, hook_environment(message, platform::root_dir()), message.text,
                                  state.hook.seconds, &signals().stop_requested);
        std::string said = "hook " + common::escape_controls(hook) + " for the message of key " +
                           std::to_string(message.key) + " from " + common::escape_controls(message.sender) +
                           ": " + platform::describe_run(run, state.hook.seconds);
        if (!run.first_error_line.empty())
            said += "; its standard error: " + common::escape_controls(run.first_error_line);
        if (!run.succeeded()) {
            // the batch stays queued, this message and those after it included
            recv_log(state, kHookFailed, said, kLiveAndFail);
            return false;
        }
        recv_log(state, said, kLiveOnly);
    }
    return true;
}

}  // namespace pushagent
