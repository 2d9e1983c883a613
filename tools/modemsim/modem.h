// The simulated modem itself, apart from any I/O: bytes from the line go in,
// timed output comes out. The pty thread (simulator.cpp) feeds it and writes
// what falls due; the control commands (control.cpp) change its state.
// Every time is a logical second on the caller's clock.
#pragma once

#include "sms_format.h"

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace modemsim {

// What the modem answers to the text of the next AT+CMGS.
struct SendResult {
    enum Kind { Accept, Error, CmsError, Silent, NoPrompt };
    Kind kind = Accept;
    int code = 0;  // the number of "+CMS ERROR: <n>"
};
std::string send_result_name(const SendResult& result);  // "ok", "error", "cms:512", "silent", "no-prompt"

// One message a client sent with AT+CMGS and Ctrl-Z.
struct SentMessage {
    std::string number;   // as in the command, without quotes
    std::string data;     // the bytes between the prompt and Ctrl-Z
    Charset charset;      // the AT+CSCS character set at the time
    int dcs;              // the data coding scheme of AT+CSMP at the time
    std::string text;     // data decoded to ISO 8859-1 (dcs 8: the hexadecimal digits)
    std::string result;   // send_result_name of what the modem answered
    int reference;        // the +CMGS reference; -1 when none was given
};

struct StoredMessage {
    SmsMessage message;
    bool read = false;
};

// Faults that apply to the answers of the next AT commands. A count of -1
// means "until cleared".
struct Faults {
    int silent = 0;              // commands answered with nothing at all (no echo either)
    int error = 0;               // commands answered with ERROR
    double delay = 0;            // answers held back this long
    int delay_count = 0;
    size_t trickle_size = 0;     // answers cut into pieces of this many bytes ...
    bool trickle_lines = false;  // ... or into lines
    double trickle_interval = 0; // ... this far apart
    int trickle_count = 0;
    std::string interleave;      // put before the final result code of the next answer
};

// The settings a client changes with AT commands; a restart puts them back.
struct LineSettings {
    bool echo = true;
    int cmee = 0;
    int cmgf = 1;
    int csdh = 0;
    int cnmi_mt = 1;  // 2: new messages as +CMT; 1 and 3: stored and +CMTI; 0: stored silently
    std::string cnmi = "0,1,0,0,0";
    Charset cscs = Charset::PCCP437;
    std::string csmp = "17,167,0,0";
    int csmp_dcs = 0;
    int wind = 0;
    int wuss = 0;
    int csms = 0;
};

class Modem {
public:
    struct Config {
        double restart_delay = 2.0;
        bool ready_at_start = true;
        int store_capacity = 30;
    };
    Modem(const Config& config, double now);

    // Bytes written to the modem by the client.
    void receive(const std::string& bytes, double now);
    // Fires the timers that are due (the end of a restart).
    void advance(double now);
    // The output whose time has come, in order.
    std::string take_output(double now);
    // When something next falls due (output or timer); negative when nothing waits.
    double next_event(double now) const;

    // ---- for the control commands
    void set_rssi(int rssi) { rssi_ = rssi; }
    int rssi() const { return rssi_; }
    // A message arrives from the network; where it goes depends on AT+CNMI.
    // Returns the store index, or 0 when it went to the line as +CMT, -1 when the store is full.
    int deliver(SmsMessage message, double now);
    // Stores a message; the index, or -1 when the store is full.
    int store(SmsMessage message, bool read, double now);
    // Unsolicited output right now (+CMT, +CMTI, +WIND, anything).
    void unsolicited(const std::string& bytes, double now);
    // The +CMT result for a message in the current character set.
    std::string cmt_text(SmsMessage message, bool full, double now) const;
    // Takes the modem down and up again, as AT+CFUN=0 does.
    void restart(double delay, double now);
    bool remove_stored(int index);
    void clear_store() { store_.clear(); }
    const std::map<int, StoredMessage>& stored() const { return store_; }
    void queue_send_results(const SendResult& result, int count);
    const std::vector<SentMessage>& sent() const { return sent_; }
    // Every AT command line the modem heard, in order (also those a fault swallowed).
    const std::vector<std::string>& commands() const { return commands_; }
    // Whether AT+CMGL and AT+CMGR mark unread messages read (a real modem does).
    void set_mark_read(bool mark) { mark_read_ = mark; }
    bool mark_read() const { return mark_read_; }
    Faults& faults() { return faults_; }
    const LineSettings& settings() const { return settings_; }
    bool ready() const { return ready_; }
    // The first half of a restart, when input is lost.
    bool booting() const { return early_wind_at_ >= 0; }
    bool in_text_mode() const { return text_mode_; }
    const Config& config() const { return config_; }

private:
    struct Answer {
        std::string body;   // information lines, or the prompt
        std::string final;  // "\r\nOK\r\n", "\r\nERROR\r\n" ...; empty for a prompt
    };
    struct Output {
        double due;
        std::string bytes;
    };

    void receive_command_byte(char c, double now);
    void receive_text_byte(char c, double now);
    void execute(const std::string& line, double now);
    Answer answer_command(const std::string& line, double now);
    Answer answer_cmgs(const std::string& argument);
    Answer answer_cmgl(const std::string& argument);
    Answer answer_cmgr(const std::string& argument);
    Answer answer_cmgd(const std::string& argument);
    void finish_text(double now);
    void respond(const Answer& answer, double now);
    void emit(const std::string& bytes, double due);
    // In the pieces and at the pace of the trickle fault.
    void emit_trickled(const std::string& text, double due);
    std::string error_text() const;
    void fill_timestamp(SmsMessage& message) const;
    int free_index() const;

    Config config_;
    LineSettings settings_;
    bool ready_ = true;
    double ready_at_ = -1;         // when "+WIND: 4" is due
    double early_wind_at_ = -1;    // when the SIM indications before it are due
    int rssi_ = 17;
    int next_reference_ = 1;

    std::string line_;             // the command being typed
    bool skip_line_feed_ = false;  // the LF after a command's CR
    bool text_mode_ = false;       // between the "> " prompt and Ctrl-Z
    std::string text_;
    std::string text_number_;

    std::map<int, StoredMessage> store_;
    std::deque<SendResult> send_results_;
    std::vector<SentMessage> sent_;
    std::vector<std::string> commands_;
    bool mark_read_ = true;
    Faults faults_;
    std::deque<Output> output_;
};

}  // namespace modemsim
