// msgvault's readers of datagrams from other processes: the 8-byte header,
// the received-message record, the inbox page request and the receive-API request;
// and the statement file that a delivery success lets it run.
#include "nonpolling_bodies.h"
#include "requests.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    msgvault::Header header;
    msgvault::parse_header(reinterpret_cast<const char*>(data), size, header);
    // the daemon treats a datagram as text up to its first NUL
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    msgvault::Record record;
    msgvault::parse_record(text, record);
    msgvault::parse_inbox_query(text);
    msgvault::parse_recvapi_request(text);
    long long lowest = 0, highest = 0;
    msgvault::parse_delete_statement(std::string(reinterpret_cast<const char*>(data), size), lowest, highest);
    return 0;
}
