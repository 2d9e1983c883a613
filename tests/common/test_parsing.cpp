/*
 * Runs the parsing helpers on small inputs and pins their exact results, including the return
 * codes and what an output buffer holds after a failure. Files are named by absolute paths such as
 * /var/config/test.conf and written through a TempRoot, which therefore has to exist before the
 * write and outlive the lookups. Helpers that change text in place get writable arrays, not
 * literals. The plain field splitter remembers its position between calls, so the order of those
 * calls is part of the test.
 */
#include "harness.h"
#include "parsing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Blanks before the key are skipped, and the key ends at the first "=" or blank; in "timeout = 45"
// the space ends it, so the value starts at the "=". A key without a value does not count, and the
// search goes on to a later line. Only the line feed is taken off the end: a carriage return or
// trailing blanks stay in the value.
TEST(ConfigLookup, FindsValuesAsTheFileFormSays) {
    harness::TempRoot root;
    static const struct {
        const char* file;
        const char* key;
        // Includes the terminating NUL: a capacity of 5 leaves four characters, "0123". It must
        // not exceed the 64 bytes of the buffer below.
        int capacity;
        int result;
        const char* value;  // what the buffer holds afterwards ("untouched" when not found)
    } cases[] = {
        {"timeout=\nother=1\ntimeout=45\n", "timeout", 64, 0, "45"},
        {"timeout = 45\n", "timeout", 64, 0, "= 45"},
        {"  timeout=45\n", "timeout", 64, 0, "45"},
        {"timeout 45\n", "timeout", 64, 0, "45"},
        {"timeout=45\r\n", "timeout", 64, 0, "45\r"},
        {"timeout=45  ", "timeout", 64, 0, "45  "},
        {"timeout\n", "timeout", 64, -3, "untouched"},
        {"Timeout=45\n", "timeout", 64, -3, "untouched"},
        {"#timeout=45\n", "timeout", 64, -3, "untouched"},
        {"#timeout=45\n", "#timeout", 64, 0, "45"},
        {"timeouts=45\n", "timeout", 64, -3, "untouched"},
        {"timeout=0123456789\n", "timeout", 5, 0, "0123"},
        {"", "timeout", 64, -3, "untouched"},
        {"a=1\n\n==\ntimeout=last", "timeout", 64, 0, "last"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.file);
        root.write("/var/config/test.conf", row.file);
        // Filled afresh for each row, so that "untouched" proves a failed lookup wrote nothing.
        char value[64] = "untouched";
        EXPECT_EQ(config_lookup("/var/config/test.conf", row.key, value, row.capacity), row.result);
        EXPECT_STREQ(value, row.value);
    }
}

// The codes tell the failures apart: -1 for a null pointer or no capacity, -2 for a file that is
// not there, and -3 in the table above for a key not found.
TEST(ConfigLookup, ReportsBadArgumentsAndMissingFiles) {
    harness::TempRoot root;
    root.write("/var/config/c", "k=v\n");
    char value[16] = "untouched";
    EXPECT_EQ(config_lookup(nullptr, "k", value, 16), -1);
    EXPECT_EQ(config_lookup("/var/config/c", nullptr, value, 16), -1);
    EXPECT_EQ(config_lookup("/var/config/c", "k", nullptr, 16), -1);
    EXPECT_EQ(config_lookup("/var/config/c", "k", value, 0), -1);
    EXPECT_EQ(config_lookup("/var/config/missing", "k", value, 16), -2);
    EXPECT_STREQ(value, "untouched");
}

TEST(ConfigLookup, ReadsLongLinesInPiecesOf1023) {
    harness::TempRoot root;
    // the second piece of a long line starts with "key=" and counts as a line of its own
    root.write("/var/config/long", std::string(1023, 'x') + "key=tail\n");
    // The 1023 characters fill the first piece exactly. With one fewer the second piece would
    // start with "ey=", with one more with "xkey=", and the key would not be found.
    char value[16] = "";
    EXPECT_EQ(config_lookup("/var/config/long", "key", value, sizeof value), 0);
    EXPECT_STREQ(value, "tail");
}

// Text behind the last newline goes with it: "a\nb\nc" loses "\nc", not just a newline at the end.
TEST(StripNewline, CutsAtTheLastNewline) {
    char a[] = "abc\n", b[] = "a\nb\nc", c[] = "none";
    EXPECT_STREQ(strip_newline(a), "abc");
    EXPECT_STREQ(strip_newline(b), "a\nb");
    EXPECT_STREQ(strip_newline(c), "none");
}

TEST(FileSize, GivesBytesOrZero) {
    harness::TempRoot root;
    root.write("/var/Inbox/Inbox.db", std::string(1234, 'z'));
    EXPECT_EQ(file_size("/var/Inbox/Inbox.db"), 1234);
    // A caller cannot tell a missing file from an empty one by this result.
    EXPECT_EQ(file_size("/var/Inbox/missing.db"), 0);
}

// "KVQUAD4-B" counts as "KVQUAD4", while in "KVQUAD\n" the seventh character is the newline and
// nothing matches. Case matters, and whatever is not recognised, a missing file included, counts
// as one modem.
TEST(Model, CountsModemsByTheFirstSevenCharacters) {
    harness::TempRoot root;
    static const struct {
        const char* content;
        int modems;
    } cases[] = {
        {"KVOCTA8\n", 8}, {"KVQUAD4-B\n", 4}, {"KVQUAD4", 4}, {"KV-MONO\n", 1},
        {"", 1},          {"KVQUAD\n", 1},    {"kvocta8\n", 1},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.content);
        root.write("/var/run/model-no", row.content);
        EXPECT_EQ(modem_count_for_model(), row.modems);
    }
    ::unlink(root.host("/var/run/model-no").c_str());
    EXPECT_EQ(modem_count_for_model(), 1);
}

TEST(Model, DetectModelNoFillsTheBuffer) {
    harness::TempRoot root;
    char buffer[64] = "before";
    // No model file has been written yet, so this is the default name.
    EXPECT_STREQ(detect_model_no(buffer, sizeof buffer), "KV-MONO");
    char small[4] = "";
    EXPECT_STREQ(detect_model_no(small, sizeof small), "KV-");
    root.write("/var/run/model-no", "KVQUAD4-B\nsecond line\n");
    EXPECT_STREQ(detect_model_no(buffer, sizeof buffer), "KVQUAD4-B\n");
    root.write("/var/run/model-no", "");
    strcpy(buffer, "kept");
    // An empty file leaves the buffer as it was, unlike a missing one, which gives the default. A
    // caller therefore has to initialise the buffer before the call.
    EXPECT_STREQ(detect_model_no(buffer, sizeof buffer), "kept");
    EXPECT_EQ(detect_model_no(nullptr, 10), nullptr);
    EXPECT_EQ(detect_model_no(buffer, 0), nullptr);
}

// The letters a to h map to 0 to 7 and the whole path must match, so a trailing space is enough to
// miss. Index 0 stands for the first line as well as for any path not recognised.
TEST(TtyToModemIndex, MapsTheEightLines) {
    static const struct {
        const char* path;
        int index;
    } cases[] = {
        {"/dev/ttyMU1a", 0}, {"/dev/ttyMU1c", 2}, {"/dev/ttyMU1h", 7}, {"/dev/ttyMU1i", 0},
        {"/dev/console", 0}, {"/dev/ttyMU1c ", 0}, {"", 0},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(tty_to_modem_index(row.path), row.index);
    }
    EXPECT_EQ(tty_to_modem_index(nullptr), 0);
}

// A field is delivered only when its separator follows, so the "b" at the end of "a^|^b" is
// dropped. A null text continues in the text of the previous call.
TEST(NextField, DeliversOnlyClosedFields) {
    char two[] = "a^|^b^|^";
    EXPECT_STREQ(next_field(two, "^|^"), "a");
    EXPECT_STREQ(next_field(nullptr, "^|^"), "b");
    EXPECT_EQ(next_field(nullptr, "^|^"), nullptr);

    char open_tail[] = "a^|^b";
    EXPECT_STREQ(next_field(open_tail, "^|^"), "a");
    EXPECT_EQ(next_field(nullptr, "^|^"), nullptr);

    char none[] = "no separator";
    EXPECT_EQ(next_field(none, "^|^"), nullptr);

    // single "|" and "^" inside a field are part of it; an empty field is a field
    char mixed[] = "x|y^z^|^^|^w^|^";
    EXPECT_STREQ(next_field(mixed, "^|^"), "x|y^z");
    EXPECT_STREQ(next_field(nullptr, "^|^"), "");
    EXPECT_STREQ(next_field(nullptr, "^|^"), "w");
    EXPECT_EQ(next_field(nullptr, "^|^"), nullptr);
}

TEST(NextField, ReentrantCursorsDoNotMeet) {
    char first[] = "1^|^2^|^", second[] = "a]|[b]|[";
    char *cursor1 = nullptr, *cursor2 = nullptr;
    EXPECT_STREQ(next_field_r(first, "^|^", &cursor1), "1");
    EXPECT_STREQ(next_field_r(second, "]|[", &cursor2), "a");
    EXPECT_STREQ(next_field_r(nullptr, "^|^", &cursor1), "2");
    EXPECT_STREQ(next_field_r(nullptr, "]|[", &cursor2), "b");
    // Without a place to keep the position the call is refused, even though a text is given.
    EXPECT_EQ(next_field_r(first, "^|^", nullptr), nullptr);
    char* fresh = nullptr;
    EXPECT_EQ(next_field_r(nullptr, "^|^", &fresh), nullptr);
}

TEST(LameImitationTr, ReplacesInPlaceAndTraces) {
    char number[] = "+4917+1";
    testing::internal::CaptureStderr();
    EXPECT_EQ(lame_imitation_tr(number, '+', '0'), number);
    std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(number, "0491701");
    // The entry line shows the text before the replacement and the exit line the text after it.
    EXPECT_NE(trace.find("entering lame_imitation_tr(str:[+4917+1], oldc:[+], newc:[0]\n"), std::string::npos);
    EXPECT_NE(trace.find("exiting  lame_imitation_tr(str:[0491701], oldc:[+], newc:[0]\n"), std::string::npos);

    char same[] = "a\rb";
    testing::internal::CaptureStderr();
    EXPECT_STREQ(lame_imitation_tr(same, 'a', 'a'), "a\rb");
    // The terminating NUL is not a character to replace, so the string keeps its end.
    EXPECT_STREQ(lame_imitation_tr(same, '\0', 'x'), "a\rb");
    EXPECT_STREQ(lame_imitation_tr(same, '\r', '\n'), "a\nb");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(lame_imitation_tr(nullptr, 'a', 'b'), nullptr);
}

}  // namespace
