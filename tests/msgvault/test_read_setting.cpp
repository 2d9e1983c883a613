/*
 * Checks that msgvault::read_setting reads a file in pieces of limited length and tests each one
 * as if it were a line, so a key counts only at the start of a piece.
 */
#include "harness.h"
#include "msgvault.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadSetting, TestsEachPieceOfALineAsALine) {
    static const struct {
        const char* what;
        std::string content;  // empty: no file
        // With 255, the seven characters of "status=" leave 248 for the value. After 254 filler
        // characters only the "s" falls into the first piece, so the key is missed.
        int piece;
        bool found;
        std::string value;
    } cases[] = {
        {"second line", "protocol=1\nstatus=disable\n", 255, true, "disable"},
        {"first match wins", "status=one\nstatus=two\n", 255, true, "one"},
        {"last line without newline", "status=disable", 255, true, "disable"},
        {"long value is cut at the piece", "status=" + std::string(300, 'a') + "\n", 255, true,
         std::string(248, 'a')},
        {"key at the start of the second piece", std::string(255, 'x') + "status=disable\n", 255, true,
         "disable"},
        {"key across two pieces", std::string(254, 'x') + "status=disable\n", 255, false, ""},
        {"smaller pieces", std::string(99, 'x') + "status=enable\n", 99, true, "enable"},
        {"no such key", "protocol=1\n", 255, false, ""},
        {"no file", "", 255, false, ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.what);
        harness::TempRoot root;
        if (!row.content.empty()) root.write("/var/config/http_server_conf", row.content);
        // This marker shows that a failed lookup leaves the caller's string untouched.
        std::string value = "unchanged";
        EXPECT_EQ(msgvault::read_setting("/var/config/http_server_conf", "status", value, row.piece), row.found);
        EXPECT_EQ(value, row.found ? row.value : "unchanged");
    }
}

}  // namespace
