/*
 * Runs a table of SMS records through push_record in both directions: encode builds the text,
 * check_post_request judges it, post_request wraps it for sending, and decode reads the encoded
 * text back. Fields are closed by "^|^", and the request ends with "]|[". Encoding does not itself
 * refuse anything, so a writer must ask check_post_request first; the refused rows show what a
 * reader would otherwise get.
 */
#include "push_record.h"

#include "contract.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using push_record::Record;
using push_record::Refusal;

// Without an encoding the record has five fields; with one, even an empty one, it has six.
Record record(const std::string& text, std::optional<std::string> encoding = std::nullopt,
              const std::string& modem = "1", const std::string& sender = "+4917012345") {
    Record r;
    r.modem = modem;
    r.sender = sender;
    r.date = "26/12/20";
    r.time = "10:00:00";
    r.text = text;
    r.encoding = std::move(encoding);
    return r;
}

const std::string kHead = "1^|^+4917012345^|^26/12/20^|^10:00:00^|^";
// the longest text whose kind-1 request is exactly as long as pushagent reads
const size_t kLongestText = contract::kPushagentRequestSize - std::string(push_record::kPostRequestStart).size() -
                            kHead.size() - std::string("^|^]|[").size();

// The record text gwctl writes, pushagent appends to its batch file and
// reads back, what it reads, and whether the request may go out.
TEST(PushRecord, RoundTrip) {
    // With a limit of 512 bytes this is 449: 17 for the request start, 40 for kHead and 6 for the
    // closing "^|^]|[" are taken off.
    const std::string longest(kLongestText, 'x');
    static const struct {
        const char* what;
        Record written;
        std::string bytes;
        Refusal refusal;
        // The number decode returns, counting fields closed by a separator. For the text "x^|" the
        // bytes end in "x^|^|^": the first separator found starts right after x, and the leftover
        // "|^" closes nothing, so the count is 5. A NUL in the text stops reading before the
        // closing separator, which leaves 4.
        size_t fields;
        Record read;  // its first `fields` fields are compared
    } cases[] = {
        {"a request record: five fields", record("hi there"), kHead + "hi there^|^", Refusal::None, 5,
         record("hi there")},
        {"a batch record: ASCII", record("hi", "0"), kHead + "hi^|^0^|^", Refusal::None, 6, record("hi", "0")},
        {"a batch record: Extended ASCII", record("\xfc\xe9", "1"), kHead + "\xfc\xe9^|^1^|^", Refusal::None, 6,
         record("\xfc\xe9", "1")},
        {"a batch record: Unicode", record("00E400F6", "2"), kHead + "00E400F6^|^2^|^", Refusal::None, 6,
         record("00E400F6", "2")},
        {"an empty encoding field", record("hi", ""), kHead + "hi^|^^|^", Refusal::None, 6, record("hi", "")},
        {"empty fields", record("", std::nullopt, "", ""), "^|^^|^26/12/20^|^10:00:00^|^^|^", Refusal::None, 5,
         record("", std::nullopt, "", "")},
        {"pieces of both separators and line breaks in the text", record("a|b^c ^| |^ ]| |[ ]\r\nline^"),
         kHead + "a|b^c ^| |^ ]| |[ ]\r\nline^^|^", Refusal::None, 5, record("a|b^c ^| |^ ]| |[ ]\r\nline^")},
        {"a request of 512 bytes", record(longest), kHead + longest + "^|^", Refusal::None, 5, record(longest)},
        // the rows below are refused by every writer; they show why
        {"a request of 513 bytes", record(longest + "y"), kHead + longest + "y^|^", Refusal::TooLong, 5,
         record(longest + "y")},
        {"a separator in the text ends it there", record("x^|^1"), kHead + "x^|^1^|^", Refusal::SeparatorInField, 6,
         record("x", "1")},
        {"a text ending in \"^|\" loses its separator", record("x^|"), kHead + "x^|^|^", Refusal::SeparatorInField, 5,
         record("x")},
        {"\"]|[\" would end the request's data", record("a]|[b"), kHead + "a]|[b^|^", Refusal::SeparatorInField, 5,
         record("a]|[b")},
        {"a NUL ends the record text", record(std::string("a\0b", 3)), kHead + std::string("a\0b^|^", 6),
         Refusal::SeparatorInField, 4, record("")},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        const std::string bytes = push_record::encode(row.written);
        EXPECT_EQ(harness::visible(bytes), harness::visible(row.bytes));
        EXPECT_EQ(push_record::check_post_request(row.written), row.refusal);
        const std::string request = push_record::post_request(row.written);
        // The 1 belongs to the fixed request start, not to the record: it is there even in the row
        // whose modem is empty.
        EXPECT_EQ(request, "post-sms-modem 1 " + row.bytes + "]|[");
        if (row.refusal == Refusal::None) {
            EXPECT_LE(request.size(), contract::kPushagentRequestSize);
        }
        // Exactly one byte over, so together with the longest accepted row this pins the limit
        // from both sides.
        if (row.refusal == Refusal::TooLong) {
            EXPECT_EQ(request.size(), contract::kPushagentRequestSize + 1);
        }

        Record read;
        read.encoding = "kept";  // a field the text lacks keeps what it held
        ASSERT_EQ(push_record::decode(bytes.data(), bytes.size(), read), row.fields);
        // Pointers to members in the order of the encoded fields, so that index i is the field at
        // position i + 1.
        const std::string Record::*fields[] = {&Record::modem, &Record::sender, &Record::date, &Record::time,
                                               &Record::text};
        // Stops at five because the encoding is optional and has another type; it is compared
        // separately below.
        for (size_t i = 0; i < row.fields && i < 5; ++i) {
            EXPECT_EQ(harness::visible(read.*fields[i]), harness::visible(row.read.*fields[i])) << "field " << i + 1;
        }
        // Six fields replace the old value, even by an empty string; with fewer, decode leaves it
        // alone. A caller that reuses a Record must therefore reset the encoding itself.
        EXPECT_EQ(read.encoding, row.fields == 6 ? row.read.encoding : std::optional<std::string>("kept"));
    }
}

}  // namespace
