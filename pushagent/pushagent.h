// pushagent, the push delivery client: its one state struct and the
// operations of the request loop, the bodies, the transports, the delivery
// logs and the delivery procedures. One thread; the state is passed to every
// operation that needs it.
#pragma once

#include "contract.h"
#include "mqtt_link.h"
#include "platform.h"
#include "platform_folder.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace pushagent {

// Source units as debug lines name them ("debug: <unit>: <function>: ...").
constexpr const char* kMainUnit = "main_client";
constexpr const char* kUtilitiesUnit = "utilities";

constexpr const char* kRequestSocketPath = contract::kPushagentSocket;
constexpr const char* kMsgvaultSocketPath = contract::kMsgvaultPushSocket;
constexpr const char* kHttpServerConf = contract::kHttpServerConf;
constexpr const char* kBatchFilePath = contract::kPostBodyPath;
// The batch file's folder and its name there: kind-2 and kind-3 requests may
// name this file only, and it is opened and removed through its folder.
constexpr const char* kBatchFolder = contract::kPostBodyFolder;
constexpr const char* kBatchFileName = contract::kPostBodyName;
constexpr const char* kInboxDbPath = contract::kInboxDbPath;

constexpr size_t kRequestSize = contract::kPushagentRequestSize;  // bytes taken from one request datagram
constexpr size_t kSettingCapacity = 100;    // text fields of ModemSettings, NUL included
constexpr size_t kConfValueCapacity = 24;   // values read from http_server_conf
constexpr size_t kConfLineLength = 255;
constexpr size_t kUrlCapacity = 512;
constexpr size_t kTcpReplySize = 512;
constexpr size_t kLogPieceSize = 800;
constexpr size_t kMaxResponseHead = 65536;  // a server that never ends its head is cut off here

// Waits, in logical seconds.
constexpr double kStartupWaitSeconds = 5;
constexpr double kHttpByteWaitSeconds = 30;
constexpr double kTcpReplyWaitSeconds = 20;
constexpr double kConnectWaitSeconds = 30;
constexpr double kSendWaitSeconds = 30;
constexpr int kMinimumFileInterval = 30;
// Every acknowledgement of an MQTT batch (and the connection, when one has
// to be made first) comes within this time, or the batch fails.
constexpr double kMqttBatchWaitSeconds = 30;

// The protocol setting: 1 HTTP POST, 0 raw TCP, 3 an MQTT broker, 4 the
// run-on-receive hook.
constexpr int kProtocolMqtt = 3;
constexpr int kProtocolHook = 4;
// The hook's program may take this long per message unless hook-deadline= says otherwise.
constexpr double kHookDefaultSeconds = 30;

// protocol=4: the program of hook= and its deadline per message, read at start.
struct HookSettings {
    std::string path;     // a logical path; empty: none
    double seconds = kHookDefaultSeconds;
};

// Server settings of one modem.
struct ModemSettings {
    std::string hostname;      // empty: not configured
    std::string port = "80";
    bool port_configured = false;  // MQTT's own port applies when not
    std::string default_page;  // without the leading slash
    int send_enc = 0;
    int authentication = 0;
    std::string username;
    std::string password;
    MqttSettings mqtt;         // protocol 3 only
};

// The message being rendered; reused for every message.
struct MessageRecord {
    uint16_t length = 0;
    std::string sender;    // 54 bytes
    std::string message;   // 806 bytes, XML-escaped for HTTP
    std::string modem;     // 100 bytes
    std::string date;      // 20 bytes
    std::string time;      // 20 bytes
    std::string encoding;  // 4 bytes
};
constexpr size_t kSenderCapacity = 54;
constexpr size_t kModemCapacity = 100;
constexpr size_t kDateCapacity = 20;
constexpr size_t kEncodingCapacity = 4;
constexpr size_t kMessageWorkCapacity = 300;
constexpr size_t kMessageCapacity = 806;
constexpr size_t kBatchSummaryCapacity = 512;

// What the signal handlers share with the main flow. Only handlers write the
// tick and stop flags; the main flow clears them after serving.
struct SignalShared {
    volatile sig_atomic_t interval = 0;
    volatile sig_atomic_t delivery_in_progress = 0;
    volatile sig_atomic_t timer_running = 0;
    volatile sig_atomic_t tick_pending = 0;
    volatile sig_atomic_t tick_sends_request = 0;  // decided at the expiry
    volatile sig_atomic_t tick_period = 0;         // the period re-armed at the expiry
    volatile sig_atomic_t stop_requested = 0;
    volatile sig_atomic_t wake = 0;                // any of the above: end the loop's wait
};
SignalShared& signals();

// What the fleet's status has published on the current connection.
struct FleetStatus {
    std::string appliance;              // the name its topics were made with
    std::map<int, std::string> published;  // each modem's last payload
    double next_look = 0, next_repeat = 0, next_connect = 0;  // logical clock
};

struct State {
    int protocol = 1;  // 1 HTTP POST, 0 raw TCP, 3 MQTT, anything else sends nothing
    int enabled = 0;
    platform::UniqueFd request_socket;
    std::array<ModemSettings, 2> modems;  // modem numbers index it; only modem 1 exists
    MessageRecord record;
    size_t literal_prefix_length = 0;
    // while a prepared body is posted, the password in the settings file now:
    // msgvault built the body from it, maybe newer than the one pushagent
    // holds; masked in the logs too
    std::string body_password;
    std::string batch_summary;
    MqttLink mqtt;     // the broker connection of protocol 3, kept across batches
    HookSettings hook; // protocol 4
    FleetStatus fleet; // protocol 3: the modems' status

    int interval() const { return signals().interval; }
    void set_interval(int seconds) { signals().interval = seconds; }
    int delivery_in_progress() const { return signals().delivery_in_progress; }
    void set_delivery_in_progress(int on) { signals().delivery_in_progress = on; }
};

// ---------------------------------------------------------------- main_client

bool read_config_value(const char* file, const char* key, std::string& destination, size_t capacity);
// The same lookup in the bytes of a settings file: the first line that starts
// with the key decides; its value after '=', cut to capacity - 1.
bool find_config_value(const char* text, size_t length, const char* key, std::string& destination,
                       size_t capacity);

// One request datagram, read up to its first NUL. A request whose fields stop
// early is not complete; set-sms still says whether its name came.
struct Request {
    enum class Kind { None, SetTimer, Post, SetSetting };
    Kind kind = Kind::None;
    bool complete = false;
    bool has_name = false;   // set-sms
    int number = 0;          // the timer's seconds, the post kind or the modem number
    std::string name;        // set-sms: the setting
    std::string data;        // post-sms-modem: the data; set-sms: the value
};
Request parse_request(const char* text);
void load_startup_settings(State& state);  // step 2 of start-up
bool open_request_socket(State& state);
void load_modem_settings(State& state, int modem_number);
[[noreturn]] void end_as_on_sigterm();
void start_waiting_on_socket(State& state);  // never returns
void handle_request(State& state, const char* text);
void append_post_record(const char* text);
void startRealtimer(int seconds);
void stopRealtimer();
void serve_tick(State& state);
void on_sigterm(int);
void sendmessagetomsgvault(State& state, const std::string& text);
void send_req_sms_data(State& state);

// The tick's next period: interval - M for an inbox database of M MiB (1 to
// 6), otherwise the interval; never below one second.
int tick_period(int interval, long long inbox_bytes);

// ---------------------------------------------------------------- delivery procedures

void sms_per_modem(State& state, int modem_number, const char* text);
void send_messages_to_httpserver(State& state, const char* path, int modem_number);
// True when the prepared body got through.
bool send_nonpolling_to_server(State& state, const char* path);
// The batch file of kinds 2 and 3, the same for every protocol: the one path
// msgvault writes and nothing else (a refusal is logged), opened through its
// folder as a regular file of its own (not a link, FIFO or device), read
// whole up to its first NUL, and removed only while its name still names the
// file that was read.
bool is_batch_file_path(State& state, const char* function, const char* path);
bool read_prepared_body(State& state, const char* path, platform::FolderFile& file, std::string& body);
void remove_batch_file(State& state, const char* function, const platform::FolderFile& file);
// The end of every non-polling delivery, over HTTP or to the broker: the
// debug and receive-log lines and the outcome msgvault hears.
void report_nonpolling_outcome(State& state, const char* function, bool delivered);

// A prepared body file of protocol 4 (the same batch as protocol 3's): each
// message to the hook's program; np_delivery_success only when it exited 0
// for every one. True when the batch got through.
bool send_nonpolling_to_hook(State& state, const char* path);
bool run_hook_on_batch(State& state, const std::string& body);

// A prepared body file of protocol 3 (an MQTT batch from msgvault): each
// message published to the broker of modem 1. The outcome comes later, from
// serve_mqtt, when the broker has acknowledged every message or the batch
// failed; np_delivery_success or np_delivery_failed goes to msgvault then.
void send_nonpolling_to_broker(State& state, const char* path);
// The request loop's turn for the broker connection, after each wait.
void serve_mqtt(State& state, bool readable, bool writable);
// The fleet's status (protocol 3, fleet_status.cpp): the loop's turn, and
// how long its wait may last at most (negative: no bound needed).
void serve_fleet_status(State& state);
double fleet_status_wait(const State& state);

// The connection every batch of modem 1 goes over, from its settings (the
// appliance name read from the first modem's init strings when not set).
MqttTarget mqtt_target(const ModemSettings& modem, const std::string& appliance);
std::string current_appliance_name(const ModemSettings& modem);

// ---------------------------------------------------------------- bodies

int fill_structure_from_buffer(State& state, const char* text);
int fill_structure(State& state, FILE* file);
int fill_header_message_details(State& state, std::string& postdata, int modem_index);
int fill_header_message_details_from_file(State& state, std::string& postdata, int& first_record,
                                          int modem_index);
int xml_escape(const char* source, std::string* destination);
std::string url_encode(const std::string& body, size_t literal_prefix_length);
std::string encoding_flag_text(const std::string& code);
std::string form_prefix(const ModemSettings& modem);
// Where the literal part of a prepared body ends: just after the "XMLDATA="
// of the first "XMLDATA=<?xml", or 0.
size_t prepared_literal_prefix(const std::string& body);

// ---------------------------------------------------------------- URLs and transports

struct ParsedUrl {
    std::string scheme;
    std::string host;
    std::string path;
    int port = 80;
};
std::string build_url(const std::string& host, const std::string& port, const std::string& scheme,
                      const std::string& page);
ParsedUrl parse_url(const std::string& url);

// The first line of a response head, judged.
struct StatusLine {
    std::string first_line;
    bool has_word = false;
    bool from_http = false;
    int code = -1;
    std::string reason;
};
StatusLine parse_status_line(const std::string& head);
int check_http_response(State& state, const std::string& head);

// Outcome 1 when a head came back; the request sent replaces the body then.
int http_post(State& state, const std::string& url, std::string& body, std::string& head,
              std::string& response_body);
int http_exchange(State& state, const std::string& url, const std::string& extra_header,
                  const std::string& body, long length, std::string& request_sent, std::string& head);
// Outcome 1 when a reply (possibly empty) came back.
int tcp_post(State& state, std::string& body, int modem_index, std::string& reply);
int tcp_exchange(State& state, const std::string& host, const std::string& port, const std::string& body,
                 long length, int authentication, std::string& request_sent, std::string& reply);
ssize_t recv_with_timeout(int fd, char* buffer, size_t size, double seconds);

// What the head reader makes of the bytes so far.
enum class HeadProgress { More, Complete };
struct HeadReader {
    std::string head;
    size_t line_count = 0;  // characters of the current line other than CR
    HeadProgress add(char byte);
};

// ---------------------------------------------------------------- logs

enum LogMode { kLiveOnly = 0, kLiveAndFail = 1, kFailOnly = 2 };
void recv_log(State& state, const std::string& text, const std::string& extra, int mode);
inline void recv_log(State& state, const std::string& text, int mode) { recv_log(state, text, "", mode); }
void faillog_summary(State& state, const std::string& line);
// An entry at LOG_INFO under the current identity.
void info_log(State& state, const std::string& text);
// "debug: <unit>: <function>: <text>" and "debug: <unit>: <function>(<arguments>".
void debug_log(State& state, const char* unit, const char* function, const std::string& text);
void debug_call(State& state, const char* unit, const char* function, const std::string& arguments);
// Every occurrence of the password, as it stands and percent-encoded, as eight asterisks.
std::string mask_password(const std::string& text, const std::string& password);
// Every form value "password=<value>" (up to '&', CR, LF or the end) as
// "password=********", whoever built the form and with whichever password.
std::string mask_form_passwords(const std::string& text);

std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace pushagent
