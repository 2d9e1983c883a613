// A stand-in for the appliance's smsserver: it takes the datagrams that the
// modem daemons send to /var/run/UNIXSOCKET and forwards each received-message
// record to the inbox store on /var/run/INBOXSQL_SMS as a header datagram
// (type 1, record length) followed by the record unchanged.
#pragma once

#include "contract.h"
#include "inbox_message_header.h"
#include "received_record.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace smsserver {

constexpr const char* kListenPath = contract::kSmsServerSocket;
constexpr const char* kInboxPath = contract::kInboxMessageSocket;
constexpr const char* kSpoolPath = contract::kSmsServerSpoolPath;
constexpr const char* kStoredPath = contract::kSmsServerStoredSocket;
constexpr const char* kKeeperPath = contract::kSmsServerKeeperSocket;
// While this many records wait, the modem daemons are not read (they spool theirs).
constexpr size_t kMaxSpooled = 10000;
// Nor while this many records handed on or waiting are not acknowledged
// (a msgvault that never acknowledges stops the forwarder there).
constexpr size_t kMaxKept = 20000;
// a modem daemon builds its record in a 650-byte buffer and sends it without
// the NUL; a joined concatenated message (PDU mode) may be longer
constexpr size_t kMaxRecord = received_record::kMaxJoinedLength;

enum class Kind { Record, ApiResult, Empty, Oversized, Unknown };

struct Datagram {
    Kind kind = Kind::Unknown;
    int modem_index = 0;           // Record: 0 to 7
    unsigned api_message_id = 0;   // ApiResult
    int api_status = 0;            // ApiResult
};

// What a datagram on the listening socket is. Pure.
Datagram classify(const char* data, size_t length);

// The 8-byte header that goes before a record: type 1 and the length, host order.
std::string frame_header(uint32_t record_length);

// A record as the spool keeps it: "\x01NR1", the series and the number
// (32-bit big-endian each), then the record, so that a forwarder started
// again hands it on under the number it had and msgvault knows it again.
std::string spool_entry(inbox_message_header::RecordNumber number, const std::string& record);
// The number and the record of a spool entry; false for an entry an earlier
// forwarder wrote (the record alone, "SMSG..."), which is then all record.
bool read_spool_entry(const std::string& entry, inbox_message_header::RecordNumber* number, std::string* record);

// The record with separators kept and unprintable bytes shown as \xNN, for the live view.
std::string printable(const char* data, size_t length);

}  // namespace smsserver
