/*
 * Checks the text records that carry the result of a sent message and the delivery report for it,
 * and the words given to network error and status codes. Each record goes through encode, is
 * recognised by kind_of from its bytes, and is read by the decode overload that fits the target
 * type. The expected bytes are spelled out, so a change of field order, separator or escaping
 * fails here even if encode and decode still agree with each other. Malformed records must be
 * refused as a whole.
 */
#include "outcome_record.h"
#include "sms_causes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using outcome_record::Outcome;
using outcome_record::Report;

// The sample for several tests: recipient 2 of a job, sent in two parts. A part lists its number,
// its reference and its sent_after, so {2, 13, 3} is written as 2:13@3. It is returned by value,
// so a test can change its own copy.
Outcome job_outcome() {
    Outcome o;
    o.modem_index = 0;
    o.job = "/var/tmp/job17";
    o.recipient = 2;
    o.number = "+4917099990";
    o.taken_at = 1767225600;
    o.finished_at = 1767225604;
    o.total_parts = 2;
    o.parts = {{1, 12, 0}, {2, 13, 3}};
    o.sent = true;
    return o;
}

void expect_same(const Outcome& a, const Outcome& b) {
    EXPECT_EQ(a.modem_index, b.modem_index);
    EXPECT_EQ(a.job, b.job);
    EXPECT_EQ(a.recipient, b.recipient);
    EXPECT_EQ(a.message_id, b.message_id);
    EXPECT_EQ(a.number, b.number);
    EXPECT_EQ(a.taken_at, b.taken_at);
    EXPECT_EQ(a.finished_at, b.finished_at);
    EXPECT_EQ(a.total_parts, b.total_parts);
    // The ASSERT leaves this helper when the sizes differ, so the loop cannot index past the end
    // of the shorter list. It ends only the helper, not the calling test.
    ASSERT_EQ(a.parts.size(), b.parts.size());
    for (size_t i = 0; i < a.parts.size(); ++i) {
        EXPECT_EQ(a.parts[i].number, b.parts[i].number);
        EXPECT_EQ(a.parts[i].reference, b.parts[i].reference);
        EXPECT_EQ(a.parts[i].sent_after, b.parts[i].sent_after);
    }
    EXPECT_EQ(a.sent, b.sent);
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.report_requested, b.report_requested);
}

// The bytes on the wire, and back.
TEST(OutcomeRecord, RoundTripsWithTheExactBytes) {
    // A direct message has an id in place of a job path. The id 4000000000 lies above the signed
    // 32-bit maximum of 2147483647, so it must be handled as unsigned throughout.
    Outcome direct;
    direct.modem_index = 3;
    direct.message_id = 4000000000u;
    // The number contains the separator itself. Encoding ^, |, CR, LF and % as %5E, %7C, %0D, %0A
    // and %25 keeps the field count right, and escaping % as well lets decode restore the original
    // without ambiguity.
    direct.number = "0170^|^x\r\n%";
    direct.taken_at = 5;
    direct.finished_at = 7;
    direct.total_parts = 1;
    direct.reason = "+CMS ERROR: 38 (network out of order)";
    direct.report_requested = true;
    static const struct {
        const char* what;
        Outcome outcome;
        std::string bytes;
    } rows[] = {
        {"a job's recipient, two parts", job_outcome(),
         "OUTC^|^1^|^0^|^/var/tmp/job17^|^2^|^0^|^+4917099990^|^1767225600^|^1767225604^|^2^|^1:12@0,2:13@3^|^sent^|^^|^0^|^"},
        {"a failed direct message whose number holds separators and line breaks", direct,
         "OUTC^|^1^|^3^|^^|^0^|^4000000000^|^0170%5E%7C%5Ex%0D%0A%25^|^5^|^7^|^1^|^^|^failed^|^+CMS ERROR: 38 (network "
         "out of order)^|^1^|^"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes = outcome_record::encode(row.outcome);
        EXPECT_EQ(bytes, row.bytes);
        EXPECT_EQ(outcome_record::kind_of(bytes.data(), bytes.size()), outcome_record::Kind::Outcome);
        Outcome back;
        ASSERT_TRUE(outcome_record::decode(bytes.data(), bytes.size(), back));
        expect_same(back, row.outcome);
    }
}

TEST(OutcomeRecord, ReportRoundTrips) {
    Report r;
    r.modem_index = 1;
    r.reference = 255;
    r.number = "+4917099990";
    // Written in decimal on the wire: 0x46 appears as 70.
    r.status = 0x46;
    r.service_centre_time = "27/01/04,22:00:00+04";
    r.discharge_time = "27/01/04,22:00:05+04";
    r.received_at = 1767225700;
    std::string bytes = outcome_record::encode(r);
    EXPECT_EQ(bytes, "OSRP^|^1^|^1^|^255^|^+4917099990^|^70^|^27/01/04,22:00:00+04^|^27/01/04,22:00:05+04^|^1767225700^|^");
    EXPECT_EQ(outcome_record::kind_of(bytes.data(), bytes.size()), outcome_record::Kind::Report);
    Report back;
    ASSERT_TRUE(outcome_record::decode(bytes.data(), bytes.size(), back));
    EXPECT_EQ(back.reference, 255);
    EXPECT_EQ(back.number, r.number);
    EXPECT_EQ(back.status, 0x46);
    EXPECT_EQ(back.service_centre_time, r.service_centre_time);
    EXPECT_EQ(back.discharge_time, r.discharge_time);
    EXPECT_EQ(back.received_at, r.received_at);
}

// What is not a whole record is refused, never half read.
TEST(OutcomeRecord, RefusesWhatIsNotARecord) {
    const std::string good = outcome_record::encode(job_outcome());
    // Except for the first and the last, the rows are near copies of a valid record with one thing
    // wrong, so each points at one check: the layout number, the field count, the modem index, the
    // reference's limit of 255, a complete % escape and the result word. The last row drops the
    // four characters "0^|^", so the final flag is gone though the text still ends in a separator.
    static const struct {
        const char* what;
        std::string bytes;
    } rows[] = {
        {"a received-message record", "SMSG^|^+4917^|^26/12/20^|^10:11:12^|^hi^|^0^|^"},
        {"another layout", "OUTC^|^2^|^0^|^^|^0^|^1^|^0170^|^1^|^2^|^1^|^^|^sent^|^^|^0^|^"},
        {"a field short", "OUTC^|^1^|^0^|^^|^0^|^1^|^0170^|^1^|^2^|^1^|^^|^sent^|^^|^"},
        {"modem index 8", "OUTC^|^1^|^8^|^^|^0^|^1^|^0170^|^1^|^2^|^1^|^^|^sent^|^^|^0^|^"},
        {"a reference above 255", "OUTC^|^1^|^0^|^^|^0^|^1^|^0170^|^1^|^2^|^1^|^1:256@0^|^sent^|^^|^0^|^"},
        {"a cut escape", "OUTC^|^1^|^0^|^^|^0^|^1^|^0170%4^|^1^|^2^|^1^|^^|^sent^|^^|^0^|^"},
        {"a result word of its own", "OUTC^|^1^|^0^|^^|^0^|^1^|^0170^|^1^|^2^|^1^|^^|^maybe^|^^|^0^|^"},
        {"cut inside its last field", good.substr(0, good.size() - 4)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Outcome o;
        EXPECT_FALSE(outcome_record::decode(row.bytes.data(), row.bytes.size(), o));
    }
    // A valid outcome must not be read as a report: the overload for Report checks the leading tag
    // as well.
    Report r;
    EXPECT_FALSE(outcome_record::decode(good.data(), good.size(), r));
}

TEST(OutcomeRecord, NamesItsSource) {
    Outcome o = job_outcome();
    EXPECT_EQ(outcome_record::source_name(o), "/var/tmp/job17#2");
    // With the job path empty the name falls back to the message id alone; the recipient, still 2,
    // no longer appears.
    o.job.clear();
    o.message_id = 77;
    EXPECT_EQ(outcome_record::source_name(o), "77");
}

TEST(SmsCauses, MeaningsOfErrorsAndStatuses) {
    // cms_error_reason wraps the meaning in the modem's own wording, while cms_error_meaning gives
    // only the words. Codes without an entry still get a text: 513 a manufacturer's one, 400 a
    // general one.
    EXPECT_EQ(sms_causes::cms_error_reason(38), "+CMS ERROR: 38 (network out of order)");
    EXPECT_STREQ(sms_causes::cms_error_meaning(330), "SMSC address unknown");
    EXPECT_STREQ(sms_causes::cms_error_meaning(513), "manufacturer specific");
    EXPECT_STREQ(sms_causes::cms_error_meaning(400), "unknown error");
    // The range decides the class: the rows below 0x20 are delivered, those from 0x20 to 0x3F
    // still trying, and those from 0x40 up failed. Rows such as 0x10, 0x30 and 0x70 have no
    // meaning of their own and get the general text of their range. 0x62 counts as failed because
    // no more attempts follow.
    static const struct {
        int status;
        sms_causes::Delivery delivery;
        const char* meaning;
    } rows[] = {
        {0x00, sms_causes::Delivery::Delivered, "received by the recipient"},
        {0x02, sms_causes::Delivery::Delivered, "replaced by the service centre"},
        {0x10, sms_causes::Delivery::Delivered, "delivered (service centre specific status)"},
        {0x21, sms_causes::Delivery::Trying, "recipient busy, still trying"},
        {0x30, sms_causes::Delivery::Trying, "still trying (service centre specific status)"},
        {0x46, sms_causes::Delivery::Failed, "validity period expired"},
        {0x50, sms_causes::Delivery::Failed, "failed (service centre specific status)"},
        {0x62, sms_causes::Delivery::Failed, "no response from the recipient, no more attempts"},
        {0x70, sms_causes::Delivery::Failed, "no more attempts (service centre specific status)"},
        {0x80, sms_causes::Delivery::Failed, "failed (service centre specific status)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(sms_causes::status_class(row.status), row.delivery);
        EXPECT_STREQ(sms_causes::status_meaning(row.status), row.meaning);
    }
}

}  // namespace
