/*
 * Builds and reads job files: three 32-bit integers in host order, the text, then recipient
 * records of fixed size. decode_job_file relies on read_job_header to check the sizes before it
 * cuts out the text and the numbers. The reader derives the number of recipients from the space
 * after the text, not from the stored count.
 */
#include "job_file_format.h"

#include <cstring>

namespace job_file {

namespace {
int32_t host_int(const unsigned char* bytes) {
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void append_host_int(std::string& out, int32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof bytes);
}
}  // namespace

// The file's size is passed apart from the bytes, so a caller needs only the header in memory. The
// output is written only when every check has passed.
bool read_job_header(const unsigned char* bytes, size_t length, long file_size, JobHeader* header) {
    if (bytes == nullptr || header == nullptr || length < kJobHeaderSize) return false;
    if (file_size < static_cast<long>(kJobHeaderSize)) return false;
    JobHeader h;
    h.no_of_recp = host_int(bytes);
    h.enctype = host_int(bytes + 4);
    h.sms_len = host_int(bytes + 8);
    // A negative length would put the end of the text before the end of the header and upset the
    // sums below.
    if (h.sms_len < 0) return false;
    long text_end = static_cast<long>(kJobHeaderSize) + h.sms_len;
    if (text_end > file_size) return false;
    long area = file_size - text_end;
    // The rest must be whole records. No rest at all passes and gives zero recipients.
    if (area % static_cast<long>(kRecipientRecordSize) != 0) return false;
    h.recipients_start = text_end;
    h.recipient_count = area / static_cast<long>(kRecipientRecordSize);
    *header = h;
    return true;
}

std::string recipient_number(const unsigned char record[kRecipientRecordSize]) {
    const void* nul = std::memchr(record, '\0', kRecipientRecordSize);
    // A number that fills its record has no zero byte after it, so the search stops at the
    // record's size.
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
        // A longer number is cut to the record size and a shorter one padded with zero bytes,
        // which keeps the recipient area a multiple of that size, as read_job_header demands.
        std::string record = number.substr(0, kRecipientRecordSize);
        record.resize(kRecipientRecordSize, '\0');
        out += record;
    }
    return out;
}

bool decode_job_file(const std::string& bytes, Job& job) {
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    JobHeader header;
    // All bytes are in memory here, so their number serves as both sizes. On failure the job is
    // left as it was.
    if (!read_job_header(data, bytes.size(), static_cast<long>(bytes.size()), &header)) return false;
    job.no_of_recp = header.no_of_recp;
    job.enctype = header.enctype;
    job.text = bytes.substr(kJobHeaderSize, static_cast<size_t>(header.sms_len));
    job.recipients.clear();
    for (long i = 0; i < header.recipient_count; ++i) {
        // The header check has shown that these records lie within the bytes, so the pointer stays
        // inside the buffer.
        job.recipients.push_back(recipient_number(
            data + header.recipients_start + static_cast<size_t>(i) * kRecipientRecordSize));
    }
    return true;
}

}  // namespace job_file
