// Pure pieces of push delivery: the settings that shape a batch, the
// entries of a batch (plain TCP lines or XML for an HTTP form), the headers
// in front of them, the statement that removes a delivered batch from the
// queue and the request that hands a batch to pushagent.
#pragma once

#include "contract.h"

#include <cstddef>
#include <string>

namespace msgvault {

// the entries of one batch stay within this many bytes
constexpr size_t kEntriesLimit = 56000;
// room for the entries of one batch
constexpr size_t kEntriesRoom = 68000;

constexpr const char* kPostBodyPath = contract::kPostBodyPath;
constexpr const char* kUQueryPath = "/var/run/undelivered_sms_uquery_1";
constexpr const char* kPushagentSocketPath = contract::kPushagentSocket;

struct NonpollingSettings {
    bool enabled = false;  // "status" exactly "enable"
    int protocol = 1;      // 0 plain TCP body, 3 an MQTT batch, anything else XML for HTTP
    int authentication = 0;
    std::string username, password;
    int send_enc = 0;
    int send_msgindex = 0;
    int max_msgs = 1;
    // push_outcomes=1: outcomes and status reports ride in HTTP and TCP
    // batches too (in MQTT batches they always do)
    int push_outcomes = 0;
};

// How an outcome or a status report is written into a batch, as a JSON
// object on one line (outcome_json, report_json):
//   MQTT  "<modem> outcome <JSON>\n"
//   HTTP  "<OutcomeNotification>\r\n<ModemNumber>2</ModemNumber>\r\n<Outcome><JSON, XML-escaped></Outcome>\r\n</OutcomeNotification>\r\n"
//   TCP   "Outcome: <JSON>\r\n" after the messages
enum class OutcomeForm { Mqtt, Http, Tcp };
std::string outcome_entry(OutcomeForm form, int modem, const std::string& json);

// The protocol whose batches are lines for pushagent to publish to an MQTT broker.
constexpr int kProtocolMqtt = 3;
// The run-on-receive hook: pushagent hands each message of the same batch
// to a program of the operator's.
constexpr int kProtocolHook = 4;
// Whether a protocol's batches are those lines (one JSON payload a message).
inline bool json_line_batches(int protocol) { return protocol == kProtocolMqtt || protocol == kProtocolHook; }

// One queued row, its columns as SQLite gives them as text.
struct QueuedRow {
    long long key = 0;  // msg_key
    std::string modem_index, number, date, time, text;
    bool has_enc_type = false;  // false for a NULL enc_type
    std::string enc_type;
    // the "sim_number" of the row's modem, "" when it has none
    std::string sim_number;
};

// The batch being built.
struct Batch {
    std::string entries;
    int entry_count = 0;
    int overflow_at_entry = 0;  // 0, or the number of the first row that did not fit
    long long lowest_key = -1, highest_key = -1;
};

enum class EntryResult { Placed, Skipped, Overflow };

// "1:+4917..." when the SIM number is longer than 3 characters (cut to 29)
// and the modem index is 1 to 8; otherwise the modem index alone.
std::string modem_field(const std::string& modem_index, const std::string& sim_number);

// "ASCII", "Extended ASCII" (TCP) or "Extended%20ASCII" (HTTP), "Unicode".
const char* encoding_name(bool has_enc_type, const std::string& enc_type, bool http);

// The four characters that would change the meaning of the XML around a
// message, replaced as pushagent replaces them in the bodies it builds.
std::string xml_escape(const std::string& text);

// Entry n of a batch appended to batch.entries. Skipped once a row has not
// fitted; Overflow (overflow_at_entry set to the entry count) when the entry
// would take the entries past kEntriesLimit.
EntryResult append_entry_TCP(Batch& batch, const NonpollingSettings& settings, int n, const QueuedRow& row);
EntryResult append_entry_HTTP(Batch& batch, const NonpollingSettings& settings, int n, const QueuedRow& row);

// One line of an MQTT batch (mqtt_batch.h) for the row, with the same
// limits: Overflow when it would take the entries past kEntriesLimit.
EntryResult append_entry_MQTT(Batch& batch, const QueuedRow& row);

std::string tcp_header(const NonpollingSettings& settings, int message_count);
std::string http_header(const NonpollingSettings& settings, int message_count);

// The whole request body of a batch of message_count entries.
std::string batch_body(const NonpollingSettings& settings, const std::string& entries, int message_count);

// "delete from  undelivered where msg_key>='<lowest>' AND msg_key<='<highest>' "
std::string delete_statement(long long lowest, long long highest);

// The statement file's bytes (the statement and one NUL) when they are
// exactly a delete statement of two decimal keys, lowest first; false for
// anything else, so that no file can make msgvault run other SQL.
bool parse_delete_statement(const std::string& bytes, long long& lowest, long long& highest);

// "post-sms-modem 3 /var/run/inbox_sms_post_1]|[" and its NUL.
std::string post_request();

}  // namespace msgvault
