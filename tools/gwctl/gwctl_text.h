// The pure half of gwctl: argument checks, text conversion, the datagrams
// and files it writes, the replies it reads and the screens it prints. No
// I/O here, so that each piece is tested on byte strings.
#pragma once

#include "modem_status.h"

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace gwctl {

// ---------------------------------------------------------------- modems
// One modem has several numbers: the device /dev/ttyMU1b, the index 1 the
// modem daemon uses (LD FIFO lines, statistics file, init strings, the
// reregister file), and the number 2 the web pages and the inbox use.

// "2", "ttyMU1b" or "/dev/ttyMU1b" give the modem number 2; false with a
// reason for anything else.
bool parse_modem(const std::string& text, int& number, std::string& error);
std::string device_of(int number);              // 2 -> "/dev/ttyMU1b"
int command_port_base(int number);              // 2 -> 40404; 8 -> 40411

// A whole decimal number within [low, high]; false for anything else.
bool parse_number(const std::string& text, long long low, long long high, long long& value);

// ---------------------------------------------------------------- text
// Texts come from the command line as UTF-8. Encoding 0 and 1 messages carry
// ISO 8859-1 bytes, encoding 2 UTF-16 written as four upper-case hexadecimal
// digits per unit (a character past U+FFFF, an emoji, is a surrogate pair:
// eight digits). A character that cannot be written is refused and named in
// *error ("U+20AC '€' (character 3)").
bool utf8_to_latin1(const std::string& utf8, std::string& out, std::string& error);
bool utf8_to_ucs2_hex(const std::string& utf8, std::string& out, std::string& error);
// The message text of an encoding (0, 1 or 2) from UTF-8.
bool message_text(int encoding, const std::string& utf8, std::string& out, std::string& error);
// The encoding a text needs when the operator names none: 0 when ISO 8859-1
// holds every character, 2 otherwise (and for text that is not UTF-8, whose
// refusal message_text then gives).
int encoding_for(const std::string& utf8);
// How many messages the modem daemon makes of a text in its encoding (as
// message_text wrote it): in PDU mode a concatenated message of that many
// parts (0 when more than max_parts), in text mode its numbered parts.
int parts_for(const std::string& text, int encoding, bool pdu_mode, int max_parts);

// ---------------------------------------------------------------- the terminal
// Texts the daemons keep are ISO 8859-1 (or UCS2 digits); a terminal shows
// UTF-8, ISO 8859-1 or only ASCII, as its locale's character set says.
enum class Charset { kUtf8, kLatin1, kAscii };
// The character set named by nl_langinfo(CODESET): "UTF-8", "ISO-8859-1" ...;
// anything else (the C locale's "ANSI_X3.4-1968") counts as ASCII.
Charset charset_named(const std::string& codeset);
// One character (a code point) as the terminal can show it. Control
// characters, and what the character set cannot show, become escapes:
// "\n", "\r", "\t" for line ends and tabs, "\xHH" up to U+00FF, "\uHHHH" beyond.
std::string terminal_character(long code, Charset charset);
// An ISO 8859-1 text for the terminal; with keep_layout tabs and line
// feeds stay as they are.
std::string latin1_for_terminal(const std::string& latin1, Charset charset, bool keep_layout = false);
// A stored message text for the terminal: ISO 8859-1, or for Unicode
// messages UCS2 hexadecimal digits (shown as they are when they are not
// four-digit groups).
std::string message_for_terminal(const std::string& text, bool ucs2, Charset charset);

// ---------------------------------------------------------------- command port
constexpr size_t kMaxNumber = 49;  // a recipient record (50 bytes) keeps a terminating NUL

// (The job file itself is job_file::job_file_bytes, common/job_file_format.h.)

// "message <id>^|^<number>^|^<encoding>^|^<length>^|^<text>"
std::string direct_datagram(uint32_t id, const std::string& number, int encoding, const std::string& text);

// The settings and reset commands: "cmd <keyword>[ <rest>]". False with a
// reason for an unknown keyword or missing or unexpected words.
bool command_datagram(const std::vector<std::string>& words, std::string& datagram, std::string& error);
// gwctl cancel: whether a jobs-file line is the job asked for: a message id
// (all digits) names the API job "api /var/tmp/job-<id>-...", anything else
// the job file's path or its name in the folder.
bool queued_job_matches(const std::string& line, const std::string& wanted);
// "cmd cancel_job <line>": the command-port word that cancels that job.
std::string cancel_datagram(const std::string& line);

// A number that a job file or direct message may carry: digits, an optional
// leading '+', at most 49 characters.
bool valid_number(const std::string& number, std::string& error);

// ---------------------------------------------------------------- inbox store
// A received-message record as a modem daemon hands it to smsserver: "SMSG",
// the index byte for modems 2 to 8 (none for modem 1), then sender, date
// (yy/MM/dd), time (hh:mm:ss), text and encoding, each closed by "^|^".
std::string received_record(int modem, const std::string& sender, const std::string& date, const std::string& time,
                            const std::string& text, int encoding);

std::string display_request(int modem, long first_row);  // "display 2 11"
std::string clear_request(int modem);                    // "clear 2"
// The reply "<count> <display file>" and its NUL.
bool parse_display_reply(const std::string& reply, long& count, std::string& path);
// One display file record ("2^|^+4917^|^26/12/20^|^10:00:00^|^hi^|^0^|^0") as a screen line.
std::string format_inbox_row(long row_number, const std::string& record, Charset charset = Charset::kUtf8);
// The seven fields of a display record: modem_index, number, iDate, iTime,
// sms_txt, status, enc_type (missing ones empty).
std::vector<std::string> inbox_record_fields(const std::string& record);
// --since: "1h", "30m", "2d", "90s" before `now`, or a moment
// "2027-01-04T10:00[:00]" or "2027-01-04", as the stored "yy/MM/dd hh:mm:ss"
// (local time) that a message's date and time compare with as text.
bool since_stamp(const std::string& value, std::time_t now, std::string& stamp, std::string& error);
// Whether a record's date and time are at or after the stamp (empty: any)
// and its sender is the number (empty: any).
bool inbox_record_matches(const std::vector<std::string>& fields, const std::string& since, const std::string& number);
// A row of gwctl inbox --all: "modem 2  26/12/20 10:00:00  from +4917  unread  ASCII: text"
std::string format_inbox_all_row(int modem, const std::vector<std::string>& fields, Charset charset = Charset::kUtf8);
// One message as a JSON object on one line (the text as UTF-8):
// {"modem":2,"sender":"+4917","date":"26/12/20","time":"10:00:00","status":"unread","encoding":"ASCII","text":"hi"}
std::string inbox_record_json(int modem, const std::vector<std::string>& fields);

// The push-mode switch: the 8-byte header of type 4 with value 1 or 0.
std::string push_switch_header(bool on);

// Filters of the receive API; an empty one is sent as "Nil".
struct PollFilter {
    std::string limit, sender, first_date, last_date, first_time, last_time, text;
};
// "[tcp^|^ or http^|^]querycount^|^..." or "...recvmsg^|^<limit>^|^...": each
// field closed by "^|^".
std::string poll_request(bool fetch, bool xml, const PollFilter& filter);
// The 8-byte reply header: status (3 last, 2 more follow) and body length.
bool parse_reply_header(const std::string& header, int32_t& status, int32_t& length);
// A plain recvmsg body (lines ended by CR LF: From, Response_End,
// Unread_Available, Msg_Count, then index, sender, date, time, encoding and
// text of each message) with each value labelled and each text shown for
// the terminal. False when the body does not have that layout.
bool label_plain_reply(const std::string& body, Charset charset, std::string& out);

// ---------------------------------------------------------------- push client
// "set-sms <modem> <name> <value>^|^" and "set-sms-timer <seconds>^|^".
bool set_sms_request(int modem, const std::string& name, const std::string& value, std::string& request,
                     std::string& error);
std::string set_sms_timer_request(long seconds);
// A settings file's text with the first "key=" line replaced by key=value,
// or the line added at the end.
std::string with_setting(const std::string& text, const std::string& key, const std::string& value);
// "post-sms-modem 1 <modem>^|^<sender>^|^<date>^|^<time>^|^<text>^|^]|[": one
// message record for pushagent to post. False (and why) when a field holds a
// separator (or ends in "^|") or the request would not fit pushagent's 512-byte
// datagram. The record is push_record's.
bool post_record_request(int modem, const std::string& sender, const std::string& date, const std::string& time,
                         const std::string& text, std::string& request, std::string& error);

// ---------------------------------------------------------------- files
// "key=value" lines (the statistics file) as a map; later keys do not
// replace earlier ones; the job names of a jobs file (one per line, empty
// lines end the list); the pid of a modem's 20-byte record in
// /var/run/gsmlinkd_pid_file, 0 when none: common/modem_status.h
using modem_status::parse_key_values;
using modem_status::parse_jobs_file;
using modem_status::pid_of_record;
// The 32-bit counters of /var/run/inbox_count (host order); fewer when the file is short.
std::vector<int32_t> parse_inbox_counts(const std::string& bytes);

// ---------------------------------------------------------------- status screen
struct ModemView {
    modem_status::ModemStatus status;  // what the modem daemon's files say
    long inbox = -1;           // -1: unknown
    long undelivered = -1;
    // recipients of the last hour from the outcome database; -1: no database
    long sent_last_hour = -1, failed_last_hour = -1;
};
// What msgvault says of itself in /var/run/msgvault_status.
struct MsgvaultStatus {
    long held = 0;                        // messages the inbox has not taken yet
    std::string held_because;             // SQLite's reason
    std::vector<std::string> recoveries;  // each damaged database moved aside and what was recovered
};
MsgvaultStatus parse_msgvault_status(const std::string& text);

struct GatewayView {
    std::string root, model;
    int port_offset = 0, ipc_key_offset = 0;
    std::string push_mode;     // "on", "off"
    bool msgvault = false;     // its sockets are there
    MsgvaultStatus msgvault_status;
    std::vector<ModemView> modems;
};
std::string format_status(const GatewayView& view);
// The same as one JSON object on one line (the modems as modem_status's
// objects, with "inbox" and "undelivered").
std::string format_status_json(const GatewayView& view);

// ---------------------------------------------------------------- help
// The text of "gwctl --help" (command empty) or "gwctl <command> --help";
// empty for an unknown command.
std::string help_text(const std::string& command);

}  // namespace gwctl
