// The job file: written by the web interface, the send API and gwctl send
// before they name it on a modem's command port; read, and removed when the
// job is done, by gsmlinkd. Integers are 32 bits in the host's byte order:
//
//   0   no_of_recp   number of recipients (informative: the list ends with the file)
//   4   enctype      encoding of the text (0 code page 437 text, 1 8-bit, 2 UCS2 hex)
//   8   sms_len      bytes of text
//   12  text         sms_len bytes, no terminator
//   12 + sms_len     recipients: 50-byte records, each a number padded with NUL bytes
//
// Pure functions: the reader checks a header against the file's size and
// takes one recipient record at a time (gsmlinkd reads a job as it sends
// it); the writer builds a whole file's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace job_file {

constexpr size_t kJobHeaderSize = 12;
constexpr size_t kRecipientRecordSize = 50;

struct JobHeader {
    int32_t no_of_recp = 0;
    int32_t enctype = 0;
    int32_t sms_len = 0;
    // where the recipient records begin, and how many whole ones the file holds
    long recipients_start = 0;
    long recipient_count = 0;
};

// Reads the header from the first kJobHeaderSize bytes of a file of
// file_size bytes. False for a bad job: a file shorter than the header, a
// negative sms_len, a text that runs past the end of the file, or a
// recipient area that ends inside a record.
bool read_job_header(const unsigned char* bytes, size_t length, long file_size, JobHeader* header);

// The number in one recipient record: up to its first NUL byte, at most 50
// characters.
std::string recipient_number(const unsigned char record[kRecipientRecordSize]);

// The bytes of a job file. Numbers longer than 50 characters fill the record
// and are cut there.
std::string job_file_bytes(int32_t enctype, const std::string& text, const std::vector<std::string>& recipients);

// A whole job file, as read back by read_job_header and recipient_number.
struct Job {
    int32_t no_of_recp = 0;
    int32_t enctype = 0;
    std::string text;
    std::vector<std::string> recipients;
};
bool decode_job_file(const std::string& bytes, Job& job);

}  // namespace job_file
