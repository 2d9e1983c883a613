// msgvault's readers of datagrams from other processes: the 8-byte header,
// the received-message record, the inbox page request and the receive-API request;
// and the statement file that a delivery success lets it run. The fields of
// a record then go into the bodies they end up in: whatever they hold, a
// plain entry stays its lines and an XML entry its markup.
#include "nonpolling_bodies.h"
#include "polling_formats.h"
#include "requests.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

size_t count_of(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

// CR and LF only as the line ends: exactly `lines` of them.
void check_lines(const std::string& entry, size_t lines) {
    if (count_of(entry, "\r\n") != lines || std::count(entry.begin(), entry.end(), '\n') != static_cast<long>(lines) ||
        std::count(entry.begin(), entry.end(), '\r') != static_cast<long>(lines)) {
        __builtin_trap();
    }
}

void check_bodies(const msgvault::Record& record) {
    msgvault::PolledMessage polled;
    polled.modem_index = std::to_string(record.modem_index + 1);
    polled.number = record.number;
    polled.date = record.date;
    polled.time = record.time;
    polled.text = record.text;
    polled.encoding = std::to_string(record.encoding);
    check_lines(msgvault::plain_entry(1, polled), 6);
    // the 16 tags of an entry and no other markup
    const std::string xml = msgvault::xml_entry(1, polled, record.number);
    if (std::count(xml.begin(), xml.end(), '<') != 16 || std::count(xml.begin(), xml.end(), '>') != 16) __builtin_trap();

    msgvault::QueuedRow row;
    row.modem_index = polled.modem_index;
    row.number = record.number;
    row.date = record.date;
    row.time = record.time;
    row.text = record.text;
    row.sim_number = record.text;
    msgvault::NonpollingSettings settings;
    msgvault::Batch batch;
    if (msgvault::append_entry_TCP(batch, settings, 1, row) == msgvault::EntryResult::Placed) check_lines(batch.entries, 5);
    msgvault::Batch http;
    if (msgvault::append_entry_HTTP(http, settings, 1, row) == msgvault::EntryResult::Placed &&
        (std::count(http.entries.begin(), http.entries.end(), '<') != 12)) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgvault::Header header;
    msgvault::parse_header(reinterpret_cast<const char*>(data), size, header);
    // the daemon treats a datagram as text up to its first NUL
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    msgvault::Record record;
    if (msgvault::parse_record(text, record) == msgvault::RecordStatus::Ok) check_bodies(record);
    msgvault::parse_inbox_query(text);
    msgvault::parse_recvapi_request(text);
    long long lowest = 0, highest = 0;
    msgvault::parse_delete_statement(std::string(reinterpret_cast<const char*>(data), size), lowest, highest);
    return 0;
}
