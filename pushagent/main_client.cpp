// The request loop of pushagent: start-up settings, the request socket and
// its language, the interval timer and the notices to msgvault.
#include "parsing.h"
#include "platform_alarm.h"
#include "pushagent.h"
#include "text_helpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace pushagent {

namespace {

// Sleeps in one select on the request socket and, if open, the broker's socket, and turns whatever
// wakes it into work. The signal handlers set flags in the shared SignalShared object, and the
// alarm handler also re-arms the timer; logging, sending and exiting are left to the loop. Each
// round clears the wake flag, serves a stop and then a tick, waits, and passes at most one
// datagram to handle_request. Requests change State, restart the timer or run a delivery to its
// end, and notices to msgvault leave through the same socket.
constexpr int kMaxShortening = 6;

// What the tick handler needs and may not compute itself: the database's
// host path and the timer setting of every period it can choose.
struct TickContext {
    // A plain array, filled in advance, because building the path allocates memory and a signal
    // handler may not do that.
    char inbox_host_path[PATH_MAX] = "";
    // Indexed by the seconds taken off the base: with a base of 60, entry 0 holds 60 seconds and
    // entry 6 holds 54.
    platform::PreparedTimer periods[kMaxShortening + 1];
    int base = 0;
};
// Global because a signal handler receives no argument of its own. It is written with SIGALRM
// blocked, so the handler cannot meet it half filled.
TickContext tick_context;

using common::cut;

// Signals are held back while the main flow reads and clears what the
// handlers write, so no tick is lost between the two.
class BlockedSignals {
public:
    // Keeps the mask that was in force. A signal that arrives while blocked stays pending and is
    // delivered once the mask is restored.
    BlockedSignals() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGALRM);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    // Restores the earlier mask instead of unblocking the three signals, so a guard inside another
    // guard does not open the outer one early.
    ~BlockedSignals() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

private:
    sigset_t previous_;
};

// Runs between any two instructions of the main flow, so it touches flags and prepared data and
// leaves the rest to serve_tick. The flags do not count: two expiries before the loop comes round
// are served as one tick.
void sig_alarm(int) {
    // The interrupted code may be about to test errno after a failed call, so the value is put
    // back at the end.
    int saved = errno;
    SignalShared& s = signals();
    // the decision and the re-arming both belong to the moment of expiry
    if (!s.delivery_in_progress) s.tick_sends_request = 1;
    // An alarm that was pending while stopRealtimer held signals back still arrives afterwards.
    // timer_running is 0 by then, which keeps it from arming the timer again.
    if (s.timer_running && s.interval > 0) {
        off_t size = platform::file_size_signal_safe(tick_context.inbox_host_path);
        // A size that cannot be read counts as 0 and gives the full period. With a base of 60 and
        // an inbox of 3 MiB the period is 57, so entry 3 is armed.
        int period = tick_period(tick_context.base, size < 0 ? 0 : size);
        int shortening = tick_context.base - period;
        // Keeps the index inside the array; a difference outside 0 to 6 falls back to the full
        // period.
        if (shortening < 0 || shortening > kMaxShortening) shortening = 0;
        platform::arm_prepared_timer(tick_context.periods[shortening]);
        s.tick_period = period;
    }
    s.tick_pending = 1;
    s.wake = 1;
    errno = saved;
}

// The settings of protocol 3, by their request names (the files spell them with hyphens).
void apply_mqtt_setting(MqttSettings& mqtt, const char* name, const char* value) {
    if (std::strcmp(name, "mqtt_topic") == 0) mqtt.topic_template = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "mqtt_appliance") == 0) mqtt.appliance = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "mqtt_client_id") == 0) mqtt.client_id = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "mqtt_keepalive") == 0) mqtt.keepalive = std::atoi(value);
    else if (std::strcmp(name, "mqtt_tls") == 0) mqtt.tls = std::atoi(value);
    else if (std::strcmp(name, "mqtt_cafile") == 0) mqtt.cafile = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "mqtt_status") == 0) mqtt.status = std::atoi(value);
}

// The settings that go into the request line, a header or the host name
// lookup: a CR, LF or NUL in them would end a line of the request and start
// lines of the setter's choosing.
bool goes_into_request_head(const std::string& name) {
    return name == "hostname" || name == "port" || name == "default_page" || name == "default-page";
}

// Only visible ASCII goes into the request line, the HOST: header and the
// host lookup: a blank, a control byte (VT, CR, LF, NUL ...) or a byte above
// 0x7E could split the line or add a header.
bool fits_request_head(const std::string& value) {
    for (char c : value) {
        if (c < 0x21 || c > 0x7e) return false;  // char may be signed: bytes above 0x7F are negative
    }
    return true;
}

void apply_setting(State& state, int modem_number, const char* name, const char* value) {
    if (std::strcmp(name, "protocol") == 0) {
        state.protocol = std::atoi(value);
        return;
    }
    if (std::strcmp(name, "status") == 0) {
        if (std::strcmp(value, "enable") == 0) {
            state.enabled = 1;
        } else if (state.enabled == 1) {
            state.enabled = 0;
            end_as_on_sigterm();
        }
        return;
    }
    // The table has the one entry of modem 1; a request for any other modem
    // has no entry to change.
    if (modem_number != 1) {
        debug_log(state, kMainUnit, "handle_request",
                  format("set-sms for modem %d ignored: only modem 1 has settings", modem_number));
        return;
    }
    if (std::strcmp(name, "mqtt_topic") == 0 && !is_publish_topic(value)) {
        debug_log(state, kMainUnit, "handle_request",
                  format("set-sms mqtt_topic refused: a topic to publish to holds no '+' or '#' and is not empty"));
        return;
    }
    if (goes_into_request_head(name) && !fits_request_head(value)) {
        debug_log(state, kMainUnit, "handle_request",
                  format("set-sms %s refused: only visible ASCII (no blank or control byte) goes into a request "
                         "line, header or host name",
                         name));
        return;
    }
    ModemSettings& modem = state.modems[1];
    if (std::strcmp(name, "hostname") == 0) modem.hostname = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "port") == 0) {
        modem.port = cut(value, kSettingCapacity);
        modem.port_configured = true;
    }
    else if (std::strcmp(name, "authentication") == 0) modem.authentication = std::atoi(value);
    else if (std::strcmp(name, "username") == 0) modem.username = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "password") == 0) modem.password = cut(value, kSettingCapacity);
    else if (std::strcmp(name, "default_page") == 0)
        modem.default_page = std::strcmp(value, "]NULL[") == 0 ? std::string() : cut(value, kSettingCapacity);
    else if (std::strcmp(name, "send_enc") == 0) modem.send_enc = std::atoi(value);
    else apply_mqtt_setting(modem.mqtt, name, value);
}

}  // namespace

// One object for the whole process, reachable from handlers that have no State. As a local static
// it exists from the first call, whichever source file makes it.
SignalShared& signals() {
    static SignalShared shared;
    return shared;
}

// Reads the file again for every key. If the file cannot be read, destination keeps its content
// and the result is false, so callers stay with their defaults.
bool read_config_value(const char* file, const char* key, std::string& destination, size_t capacity) {
    std::string text;
    if (!platform::read_file(file, text)) return false;
    return find_config_value(text.data(), text.size(), key, destination, capacity);
}

// For the main flow, not for a signal handler, since std::exit is not allowed there. It does not
// unwind the stack, so the batch file is removed explicitly first.
[[noreturn]] void end_as_on_sigterm() {
    platform::remove_file(kBatchFilePath);
    std::exit(1);
}

// Requests the end without carrying it out; the loop sees the flag and calls end_as_on_sigterm
// from ordinary code.
void on_sigterm(int) {
    signals().stop_requested = 1;
    signals().wake = 1;
}

void load_startup_settings(State& state) {
    std::string value;
    if (read_config_value(kHttpServerConf, "timeout", value, kConfValueCapacity)) {
        int seconds = std::atoi(value.c_str());
        state.set_interval(seconds < kMinimumFileInterval ? kMinimumFileInterval : seconds);
    }
    if (read_config_value(kHttpServerConf, "protocol", value, kConfValueCapacity)) {
        state.protocol = std::atoi(value.c_str());
    }
    // "hook=" with its '=': the key "hook" alone would match "hook-deadline=" as well
    if (read_config_value(kHttpServerConf, "hook=", value, kConfLineLength)) state.hook.path = value;
    if (read_config_value(kHttpServerConf, "hook-deadline", value, kConfValueCapacity)) {
        char* end = nullptr;
        double seconds = std::strtod(value.c_str(), &end);
        if (end != value.c_str() && *end == '\0' && seconds > 0 && seconds <= 3600) state.hook.seconds = seconds;
    }
    if (read_config_value(kHttpServerConf, "status", value, kConfValueCapacity)) {
        if (value == "enable") state.enabled = 1;
        else end_as_on_sigterm();
    }
}

bool open_request_socket(State& state) {
    // Tries the socket call by itself and does not keep the result, so that failing to create a
    // socket and failing to bind one give different messages.
    if (!platform::unix_dgram_socket()) {
        std::fprintf(stderr, "Cannot open socket \n");
        return false;
    }
    // Serves both directions: the loop receives requests on it and sendmessagetomsgvault sends
    // from it.
    state.request_socket = platform::bind_unix_dgram(kRequestSocketPath);
    if (!state.request_socket) {
        std::fprintf(stderr, "Cannot bind port\n");
        return false;
    }
    // notices to msgvault must never wait for room in its queue
    int flags = ::fcntl(state.request_socket.get(), F_GETFL);
    ::fcntl(state.request_socket.get(), F_SETFL, flags | O_NONBLOCK);
    return true;
}

void load_modem_settings(State& state, int modem_number) {
    if (modem_number != 1) return;
    std::string file = format("%s_%d", kHttpServerConf, modem_number);
    ModemSettings modem;
    std::string value;
    // a value that would break the request head is not taken: the default applies
    auto head_value = [&](const char* key, std::string& destination) {
        if (!read_config_value(file.c_str(), key, value, kSettingCapacity)) return false;
        if (fits_request_head(value)) {
            destination = value;
            return true;
        }
        debug_log(state, kMainUnit, "load_modem_settings",
                  format("%s of %s refused: only visible ASCII (no blank or control byte) goes into a request "
                         "line, header or host name",
                         key, file.c_str()));
        return false;
    };
    head_value("hostname", modem.hostname);
    modem.port_configured = head_value("port", modem.port);
    head_value("default-page", modem.default_page);
    if (read_config_value(file.c_str(), "send-enc", value, kSettingCapacity)) modem.send_enc = std::atoi(value.c_str());
    if (read_config_value(file.c_str(), "authentication", value, kSettingCapacity))
        modem.authentication = std::atoi(value.c_str());
    if (read_config_value(file.c_str(), "username", value, kSettingCapacity)) modem.username = value;
    if (read_config_value(file.c_str(), "password", value, kSettingCapacity)) modem.password = value;
    MqttSettings& mqtt = modem.mqtt;
    if (read_config_value(file.c_str(), "mqtt-topic", value, kSettingCapacity)) {
        if (is_publish_topic(value)) {
            mqtt.topic_template = value;
        } else {
            debug_log(state, kMainUnit, "load_modem_settings",
                      format("mqtt-topic of %s refused: a topic to publish to holds no '+' or '#' and is not empty; "
                             "%s is used",
                             file.c_str(), kDefaultTopicTemplate));
        }
    }
    if (read_config_value(file.c_str(), "mqtt-appliance", value, kSettingCapacity)) mqtt.appliance = value;
    if (read_config_value(file.c_str(), "mqtt-client-id", value, kSettingCapacity)) mqtt.client_id = value;
    if (read_config_value(file.c_str(), "mqtt-keepalive", value, kSettingCapacity))
        mqtt.keepalive = std::atoi(value.c_str());
    if (read_config_value(file.c_str(), "mqtt-tls", value, kSettingCapacity)) mqtt.tls = std::atoi(value.c_str());
    if (read_config_value(file.c_str(), "mqtt-cafile", value, kSettingCapacity)) mqtt.cafile = value;
    if (read_config_value(file.c_str(), "mqtt-status", value, kSettingCapacity)) mqtt.status = std::atoi(value.c_str());
    state.modems[1] = modem;
}

// Takes one second off for each full MiB from 1 to 6: 60 seconds with 2.5 MiB give 58. Below 1 MiB
// and from 7 MiB on the full interval applies. The alarm handler calls this, so it must stay plain
// arithmetic without allocation, locks or logging.
int tick_period(int interval, long long inbox_bytes) {
    long long mib = inbox_bytes / 1048576;
    int period = interval;
    if (mib >= 1 && mib <= kMaxShortening) period = interval - static_cast<int>(mib);
    // a small interval must not shorten into a timer that never fires again
    return period < 1 ? 1 : period;
}

void startRealtimer(int seconds) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    action.sa_handler = sig_alarm;  // no SA_RESTART: a tick ends the loop's wait
    sigaction(SIGALRM, &action, nullptr);
    platform::log_debug(kMainUnit, "startRealtimer", "Setting timer. Time interval: %d", seconds);

    // A timer from an earlier call may still be running, so signals stay blocked until
    // tick_context is complete and the new period is armed.
    BlockedSignals blocked;
    SignalShared& s = signals();
    // Immediate mode needs no tick, so a set-sms-timer of 0 ends here with the timer off.
    if (seconds <= 0) {
        s.timer_running = 0;
        platform::set_interval_timer(0, 0);
        return;
    }
    std::snprintf(tick_context.inbox_host_path, sizeof tick_context.inbox_host_path, "%s",
                  platform::host_path(kInboxDbPath).c_str());
    tick_context.base = seconds;
    for (int shortening = 0; shortening <= kMaxShortening; ++shortening) {
        // Uses the same floor of 1 as tick_period, so the handler's index finds the period it
        // computed. For 4 seconds the entries are 4, 3, 2, 1, 1, 1, 1; with 5 MiB tick_period
        // gives 1, the index is 3, and entry 3 is 1.
        int period = seconds - shortening < 1 ? 1 : seconds - shortening;
        tick_context.periods[shortening] = platform::prepare_interval_timer(period);
    }
    s.timer_running = 1;
    // The first tick comes after the full interval; the inbox size counts from the second one on.
    platform::arm_prepared_timer(tick_context.periods[0]);
}

// Clears the flag and the timer together, so no handler runs between the two. A tick already
// recorded stays pending and is served in the loop's next round.
void stopRealtimer() {
    BlockedSignals blocked;
    signals().timer_running = 0;
    platform::set_interval_timer(0, 0);
}

// The loop's half of a tick. Flags are copied and cleared with signals blocked, and logging and
// sending follow after they are released, so an alarm during that work marks a new tick for the
// next round.
void serve_tick(State& state) {
    bool sends;
    int period;
    bool running;
    {
        BlockedSignals blocked;
        SignalShared& s = signals();
        sends = s.tick_sends_request != 0;
        period = s.tick_period;
        running = s.timer_running != 0;
        s.tick_pending = 0;
        s.tick_sends_request = 0;
    }
    debug_log(state, kMainUnit, "sig_alarm", "Non-Polling Interval Timer Fired.");
    // False when every tick since the last round fell into a marked delivery; msgvault is then not
    // asked for more while a batch is still going out.
    if (sends) send_req_sms_data(state);
    if (running) debug_log(state, kMainUnit, "startRealtimer", format("Setting timer. Time interval: %d", period));
}

// Sends the text with its closing NUL. A missing socket and a failed send end in the same log
// line, and the notice is not repeated.
void sendmessagetomsgvault(State& state, const std::string& text) {
    debug_log(state, kMainUnit, "sendmessagetomsgvault", "Pushagent sending message to msgvault: " + text);
    ssize_t sent = -1;
    if (state.request_socket) {
        sent = platform::send_unix_dgram(state.request_socket.get(), kMsgvaultSocketPath, text.c_str(),
                                         text.size() + 1);
    }
    if (sent < 0) debug_log(state, kMainUnit, "sendmessagetomsgvault", "Error sending message to msgvault.");
}

// The number tells msgvault the mode: "req_sms_data 60" for a 60-second interval, "req_sms_data 0"
// for immediate posting.
void send_req_sms_data(State& state) { sendmessagetomsgvault(state, format("req_sms_data %d", state.interval())); }

void append_post_record(const char* text) {
    platform::UniqueFd fd(platform::open_path(kBatchFilePath, O_WRONLY | O_CREAT | O_APPEND));
    if (!fd) return;
    // The length counts the NUL, so "abc" gives 4 and a record of 8 bytes. An empty text gives 1,
    // which keeps it apart from the 0 that ends a batch when the file is read.
    uint32_t length = static_cast<uint32_t>(std::strlen(text) + 1);
    std::string record(reinterpret_cast<const char*>(&length), sizeof length);
    record.append(text, length);  // the text and its NUL
    // one write, so a record is never half in the file
    ssize_t written = ::write(fd.get(), record.data(), record.size());
    (void)written;
}

void handle_request(State& state, const char* text) {
    Request request = parse_request(text);
    switch (request.kind) {
    case Request::Kind::SetTimer:
        if (state.interval() != 0) stopRealtimer();
        if (!request.complete) return;
        // a negative period means nothing; it is immediate mode as 0 is
        state.set_interval(request.number < 0 ? 0 : request.number);
        send_req_sms_data(state);
        startRealtimer(state.interval());
        break;
    case Request::Kind::Post:
        if (!request.complete) return;
        switch (request.number) {
        case 1:
            if (state.interval() > 0) {
                append_post_record(request.data.c_str());
            } else {
                sms_per_modem(state, 1, request.data.c_str());
                state.record.message.clear();
            }
            break;
        case 2: send_messages_to_httpserver(state, request.data.c_str(), 1); break;
        case 3:
            if (state.protocol == kProtocolMqtt) send_nonpolling_to_broker(state, request.data.c_str());
            else if (state.protocol == kProtocolHook) send_nonpolling_to_hook(state, request.data.c_str());
            else send_nonpolling_to_server(state, request.data.c_str());
            break;
        default: break;
        }
        break;
    case Request::Kind::SetSetting:
        if (!request.has_name) return;
        if (request.name == "status" && state.interval() != 0) stopRealtimer();
        if (!request.complete) return;
        apply_setting(state, request.number, request.name.c_str(), request.data.c_str());
        break;
    case Request::Kind::None: break;
    }
}

void start_waiting_on_socket(State& state) {
    platform::log_open("recvapi", 0, LOG_USER);
    SignalShared& s = signals();
    platform::select_wait(0, nullptr, nullptr, kStartupWaitSeconds, &s.stop_requested);
    if (s.stop_requested) end_as_on_sigterm();
    send_req_sms_data(state);
    if (state.interval() != 0) startRealtimer(state.interval());

    if (state.protocol == kProtocolMqtt && !MqttLink::available()) {
        recv_log(state, "MQTT NON-POLLING RECEIVE API DELIVERY FAILED: ",
                 "MQTT is unavailable: this pushagent was built without libmosquitto", kLiveAndFail);
    }

    char buffer[kRequestSize + 1];
    int fd = state.request_socket.get();
    for (;;) {
        s.wake = 0;
        if (s.stop_requested) end_as_on_sigterm();
        if (s.tick_pending) serve_tick(state);
        serve_fleet_status(state);

        std::memset(buffer, 0, sizeof buffer);
        fd_set readable, writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_SET(fd, &readable);
        // the broker's socket, when there is one, is waited on here as well
        const int broker = state.mqtt.socket();
        if (broker >= 0) {
            FD_SET(broker, &readable);
            if (state.mqtt.wants_write()) FD_SET(broker, &writable);
        }
        double wait = state.mqtt.wait_seconds();
        const double fleet = fleet_status_wait(state);
        if (fleet >= 0 && (wait < 0 || fleet < wait)) wait = fleet;
        const int ready = platform::select_wait((broker > fd ? broker : fd) + 1, &readable, &writable, wait, &s.wake);
        if (broker >= 0 || state.mqtt.batch_open()) {
            const bool broker_ready = ready > 0 && broker >= 0;
            serve_mqtt(state, broker_ready && FD_ISSET(broker, &readable), broker_ready && FD_ISSET(broker, &writable));
            // the broker's turn alone is no request
            if (ready == 0 || (ready > 0 && !FD_ISSET(fd, &readable))) continue;
        }
        if (ready == 0) continue;  // the wait's bound, for the fleet's status
        ssize_t n = -1;
        if (ready > 0 && FD_ISSET(fd, &readable)) n = ::recv(fd, buffer, kRequestSize, MSG_DONTWAIT);
        if (n <= 0) {
            debug_log(state, kMainUnit, "start_waiting_on_socket", "n==-1 || n==0");
            continue;
        }
        handle_request(state, buffer);  // the text ends at the first NUL
    }
}

}  // namespace pushagent
