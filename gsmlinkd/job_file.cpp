/*
 * Converts between a job's parts and its file bytes: three 32-bit integers, the text, then
 * fixed-size recipient records. read_job_header checks that layout against the file size and finds
 * where the records start, recipient_number decodes one record, and job_file_bytes builds the
 * whole in memory.
 */
#include "job_file.h"

#include <cstring>

namespace gsmlinkd {

static int32_t host_int(const unsigned char* bytes) {
    int32_t value;
    // The bytes need not be aligned for an int32_t; they are taken in host byte order.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

static void append_host_int(std::string& out, int32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof bytes);
}

bool read_job_header(const unsigned char* bytes, size_t length, long file_size, JobHeader* header) {
    if (bytes == nullptr || header == nullptr || length < kJobHeaderSize) return false;
    if (file_size < static_cast<long>(kJobHeaderSize)) return false;
    JobHeader h;
    h.no_of_recp = host_int(bytes);
    h.enctype = host_int(bytes + 4);
    h.sms_len = host_int(bytes + 8);
    if (h.sms_len < 0) return false;
    long text_end = static_cast<long>(kJobHeaderSize) + h.sms_len;
    if (text_end > file_size) return false;
    long area = file_size - text_end;
    // Only whole records may follow the text; an empty area passes with a count of 0.
    if (area % static_cast<long>(kRecipientRecordSize) != 0) return false;
    h.recipients_start = text_end;
    // Counted from the file size; no_of_recp is not compared with it.
    h.recipient_count = area / static_cast<long>(kRecipientRecordSize);
    *header = h;
    return true;
}

std::string recipient_number(const unsigned char record[kRecipientRecordSize]) {
    const void* nul = std::memchr(record, '\0', kRecipientRecordSize);
    // A number that fills its record has no NUL, so the length stops at the record's end.
    size_t length = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - record) : kRecipientRecordSize;
    return std::string(reinterpret_cast<const char*>(record), length);
}

std::string job_file_bytes(int32_t enctype, const std::string& text, const std::vector<std::string>& recipients) {
    std::string out;
    append_host_int(out, static_cast<int32_t>(recipients.size()));
    append_host_int(out, enctype);
    append_host_int(out, static_cast<int32_t>(text.size()));
    out += text;
    for (const std::string& number : recipients) {
        // A longer number is cut to the record size, a shorter one padded with NULs.
        std::string record = number.substr(0, kRecipientRecordSize);
        record.resize(kRecipientRecordSize, '\0');
        out += record;
    }
    return out;
}

}  // namespace gsmlinkd
