// The request language of the push socket and the settings-file lookup, on bytes.
#include "pushagent.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = pushagent::Request::Kind;

TEST(PushRequests, Parsing) {
    static const struct {
        const char* text;
        Kind kind;
        bool complete;
        bool has_name;
        int number;
        const char* name;
        const char* data;
    } cases[] = {
        {"set-sms-timer 30^|^", Kind::SetTimer, true, false, 30, "", ""},
        {"set-sms-timer -5^|^", Kind::SetTimer, true, false, -5, "", ""},
        // the seconds are not closed by their separator: the timer is still stopped
        {"set-sms-timer 30", Kind::SetTimer, false, false, 0, "", ""},
        {"post-sms-modem 1 SMSG^|^+49^|^hi^|^]|[", Kind::Post, true, false, 1, "", "SMSG^|^+49^|^hi^|^"},
        {"post-sms-modem 3 /var/run/inbox_sms_post_1]|[trailing", Kind::Post, true, false, 3, "",
         "/var/run/inbox_sms_post_1"},
        {"post-sms-modem 1 no closing separator", Kind::Post, false, false, 0, "", ""},
        {"set-sms 1 protocol 1^|^", Kind::SetSetting, true, true, 1, "protocol", "1"},
        {"set-sms 2 url http://h/p^|^", Kind::SetSetting, true, true, 2, "url", "http://h/p"},
        // a status request without a value still stops the timer
        {"set-sms 1 status ", Kind::SetSetting, false, true, 1, "status", ""},
        {"set-sms 1", Kind::SetSetting, false, false, 0, "", ""},
        {"set-sms-timers 30^|^", Kind::None, false, false, 0, "", ""},
        {"", Kind::None, false, false, 0, "", ""},
        {"no-space-at-all", Kind::None, false, false, 0, "", ""},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text);
        pushagent::Request request = pushagent::parse_request(row.text);
        EXPECT_EQ(request.kind, row.kind);
        EXPECT_EQ(request.complete, row.complete);
        EXPECT_EQ(request.has_name, row.has_name);
        if (request.complete) {
            EXPECT_EQ(request.number, row.number);
            EXPECT_EQ(request.data, row.data);
        }
        if (request.has_name) {
            EXPECT_EQ(request.name, row.name);
        }
    }
}

TEST(PushRequests, ConfigValueInText) {
    const std::string long_line = "url=" + std::string(300, 'x') + "\n";
    static const struct {
        std::string text;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"timeout=45\nstatus=enable\n", "status", true, "enable"},
        {"timeout=45\nstatus=enable", "status", true, "enable"},
        // the first line that starts with the key decides, even when empty
        {"status=\nstatus=enable\n", "status", false, ""},
        // a prefix matches: "statusx=..." starts with "status"
        {"statusx=on\n", "status", true, "on"},
        {"# status=enable\n", "status", false, ""},
        // the rest of an overlong line is not a line of its own
        {long_line.substr(0, 260) + "status=cut\n" + "\nstatus=real\n", "status", true, "real"},
        {std::string("a=1\0status=hidden\nstatus=seen\n", 30), "status", true, "seen"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.text.substr(0, 40));
        std::string value = "unchanged";
        bool found = pushagent::find_config_value(row.text.data(), row.text.size(), row.key, value, 256);
        EXPECT_EQ(found, row.found);
        if (row.found) {
            EXPECT_EQ(value, row.value);
        }
    }
    std::string cut;
    ASSERT_TRUE(pushagent::find_config_value(long_line.data(), long_line.size(), "url", cut, 256));
    EXPECT_EQ(cut.size(), 252u);  // 256 bytes read from the line, less "url=", within a 256-byte field
}

}  // namespace
