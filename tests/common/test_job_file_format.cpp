/*
 * Pins the job file layout byte for byte: a row is encoded, compared with bytes put together by
 * hand, then decoded and compared with its inputs. The layout is three 4-byte integers (recipient
 * count, enctype, text length), the text itself, then one 50-byte record for each recipient. The
 * decoder reads the encoder's own output, so the comparison of bytes in between is what keeps a
 * matching mistake on both sides from passing.
 */
#include "job_file_format.h"

#include "harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string host_int(int32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The number must not be longer than 50 characters, since the unsigned subtraction would wrap.
// "555" gets 47 NUL bytes behind it.
std::string padded(const std::string& number) { return number + std::string(50 - number.size(), '\0'); }

TEST(JobFileFormat, RoundTrip) {
    const std::string number50(50, '9');
    static const struct {
        const char* what;
        int32_t enctype;
        std::string text;
        std::vector<std::string> recipients;
        std::string bytes;
        // Differs from the recipients only in the last row, where 52 digits go in and 50 come
        // back.
        std::vector<std::string> read_back;
    } cases[] = {
        {"two recipients", 0, "hello", {"+4917012345", "555"},
         host_int(2) + host_int(0) + host_int(5) + "hello" + padded("+4917012345") + padded("555"),
         {"+4917012345", "555"}},
        {"UCS2 digits", 2, "20AC", {"+4917"}, host_int(1) + host_int(2) + host_int(4) + "20AC" + padded("+4917"),
         {"+4917"}},
        {"empty text, no recipient", 1, "", {}, host_int(0) + host_int(1) + host_int(0), {}},
        // the text is taken by its length: separators, NUL bytes and line ends are data
        {"separators and NUL in the text", 0, std::string("a^|^b\0\r\n", 8), {"1"},
         host_int(1) + host_int(0) + host_int(8) + std::string("a^|^b\0\r\n", 8) + padded("1"), {"1"}},
        {"a 50-digit number fills its record", 0, "x", {number50},
         host_int(1) + host_int(0) + host_int(1) + "x" + number50, {number50}},
        {"a longer number is cut at 50", 0, "x", {number50 + "12"},
         host_int(1) + host_int(0) + host_int(1) + "x" + number50, {number50}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string bytes = job_file::job_file_bytes(row.enctype, row.text, row.recipients);
        EXPECT_EQ(harness::visible(bytes), harness::visible(row.bytes));
        job_file::Job job;
        ASSERT_TRUE(job_file::decode_job_file(bytes, job));
        EXPECT_EQ(job.no_of_recp, static_cast<int32_t>(row.recipients.size()));
        EXPECT_EQ(job.enctype, row.enctype);
        EXPECT_EQ(harness::visible(job.text), harness::visible(row.text));
        EXPECT_EQ(job.recipients, row.read_back);
    }
}

}  // namespace
