// Message records, the four body layouts, the escapes and encodings, and URLs.
#include "harness.h"
#include "pushagent.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>

namespace {

using pushagent::State;

// The expected HTTP bodies carry this declaration right after "XMLDATA=", which is also the spot
// where percent-encoding has to begin.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";

// One batch-file record: a 32-bit length (text and NUL), the text, the NUL.
std::string batch_record(const std::string& text) {
    // The length is copied in the byte order of the host. For "abc" it is 4, and the whole record
    // takes 8 bytes.
    uint32_t length = static_cast<uint32_t>(text.size() + 1);
    return std::string(reinterpret_cast<const char*>(&length), 4) + text + std::string(1, '\0');
}

// A bare length word, used to build batch files whose length does not fit the bytes behind it.
std::string word(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// The caller owns the returned stream and has to close it. Without the rewind the position would
// stay behind the written bytes, and a reader would see the end of the file at once.
FILE* memory_file(const std::string& bytes) {
    FILE* file = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    return file;
}

// The same fields arrive in two ways. A request loses everything from the first CR LF and its
// sixth field, while a batch record keeps both. Escaping depends on the protocol: 1 replaces
// markup and the percent sign, 0 leaves the text alone.
TEST(PushRecord, FieldsFromARequestAndFromTheBatchFile) {
    struct Case {
        const char* name;
        int protocol;
        bool from_file;
        std::string text;
        std::string message, encoding;
        // Sum of the stored field sizes, with a one-digit modem number counted as 2. The message
        // counts after escaping: "a<b&c 5%>" has 9 characters but adds 23.
        int length;
    } cases[] = {
        {"request cuts at CR LF", 1, false, "1^|^+4917^|^26/12/20^|^10:00:00^|^Hello\r\nWorld^|^", "Hello", "", 2 + 5 + 8 + 8 + 5},
        {"file keeps both lines", 1, true, "1^|^+4917^|^26/12/20^|^10:00:00^|^Hello\r\nWorld^|^2^|^", "Hello\r\nWorld", "2",
         2 + 5 + 8 + 8 + 12 + 1},
        {"HTTP escapes", 1, false, "1^|^+4917^|^d^|^t^|^a<b&c 5%>^|^", "a&lt;b&amp;c 5&#37;&gt;", "", 2 + 5 + 1 + 1 + 23},
        {"TCP keeps the text", 0, false, "1^|^+4917^|^d^|^t^|^a<b&c^|^", "a<b&c", "", 2 + 5 + 1 + 1 + 5},
        {"request ignores field 6", 1, false, "1^|^+4917^|^d^|^t^|^m^|^2^|^", "m", "", 2 + 5 + 1 + 1 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        state.protocol = c.protocol;
        if (c.from_file) {
            FILE* file = memory_file(batch_record(c.text));
            ASSERT_EQ(pushagent::fill_structure(state, file), 1);
            std::fclose(file);
        } else {
            ASSERT_EQ(pushagent::fill_structure_from_buffer(state, c.text.c_str()), 1);
        }
        EXPECT_EQ(state.record.modem, "1");
        EXPECT_EQ(state.record.sender, "+4917");
        EXPECT_EQ(state.record.message, c.message);
        EXPECT_EQ(state.record.encoding, c.encoding);
        EXPECT_EQ(state.record.length, c.length);
    }
}

TEST(PushRecord, MissingFieldsKeepWhatTheLastRecordLeftAndLimitsCut) {
    State state;
    ASSERT_EQ(pushagent::fill_structure_from_buffer(state, "7^|^+111^|^01/01/21^|^09:00:00^|^first^|^"), 1);
    // a field counts only when its separator follows: "second" is not closed
    ASSERT_EQ(pushagent::fill_structure_from_buffer(state, "8^|^+222^|^second"), 1);
    EXPECT_EQ(state.record.modem, "8");
    EXPECT_EQ(state.record.sender, "+222");
    EXPECT_EQ(state.record.date, "01/01/21");
    EXPECT_EQ(state.record.message, "");  // a fresh, empty message every time
    // The modem number adds 2 and "+222" adds 4. The date kept from the record before is not
    // counted again.
    EXPECT_EQ(state.record.length, 2 + 4);

    // fields are cut at their sizes; an escaped message never ends in half an entity
    std::string text = std::string(60, '9') + "^|^d^|^t^|^" + std::string(400, '&') + "^|^";
    ASSERT_EQ(pushagent::fill_structure_from_buffer(state, ("1^|^" + text).c_str()), 1);
    EXPECT_EQ(state.record.sender, std::string(53, '9'));
    // The 400 ampersands would grow to 2000 characters; the limit leaves 805, which is exactly 161
    // whole entities.
    ASSERT_EQ(state.record.message.size(), 805u / 5 * 5);
    EXPECT_EQ(state.record.message.substr(state.record.message.size() - 5), "&amp;");
}

// The reader has to stop at a length it cannot use, not skip it: in the row with the zero word a
// complete record follows and still must not be counted.
TEST(PushRecord, BatchFileEndsAtEndOfFileZeroOrAllOnes) {
    const std::string record = batch_record("1^|^+4917^|^d^|^t^|^m^|^0^|^");
    struct Case {
        const char* name;
        std::string bytes;
        int records;
    } cases[] = {
        {"two records", record + record, 2},
        {"empty file", "", 0},
        {"zero length word", record + word(0) + record, 1},
        {"length -1", word(0xFFFFFFFFu) + record, 0},
        {"length beyond the file", record + word(5000) + "abc", 1},
        {"half a length word", record + "\x01\x00", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state;
        FILE* file = memory_file(c.bytes);
        int count = 0;
        while (pushagent::fill_structure(state, file) == 1) ++count;
        std::fclose(file);
        EXPECT_EQ(count, c.records);
    }
}

// Sets up entry 1 of the modems, the number with which the records below begin. The credentials
// are filled in whatever the authentication is, so a body without them proves that the
// authentication value held them back.
State settings(int protocol, int authentication, int send_enc) {
    State state;
    state.protocol = protocol;
    state.modems[1].authentication = authentication;
    state.modems[1].send_enc = send_enc;
    state.modems[1].username = "user";
    state.modems[1].password = "pw";
    return state;
}

// Authentication 1 puts the credentials in front, while 0 and 2 leave them out. With send_enc set
// the encoding has its own element or line, and code 7 leaves that empty instead of dropping it,
// so a TCP reader still finds the message on the same line. In this HTTP layout the message comes
// before the date, unlike in the batch layout.
TEST(PushBody, SingleMessageLayouts) {
    struct Case {
        const char* name;
        int protocol, authentication, send_enc;
        std::string encoding;
        std::string body;
        // Number of leading characters that url_encode must leave alone.
        // "username=user&password=pw&XMLDATA=" has 13 + 1 + 11 + 1 + 8 = 34; a TCP body has no
        // such part.
        size_t prefix;
    } cases[] = {
        {"HTTP, flag 7 empty", 1, 0, 1, "7",
         std::string("XMLDATA=") + kDecl +
             "\r\n<Response>\r\n<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n"
             "<SenderNumber>+4917</SenderNumber>\r\n<Message>a&lt;b</Message>\r\n<Date>26/12/20</Date>\r\n"
             "<Time>10:00:00</Time>\r\n<EncodingFlag></EncodingFlag>\r\n</MessageNotification>\r\n</Response>\r\n",
         8},
        {"HTTP with credentials, no flag", 1, 1, 0, "2",
         std::string("username=user&password=pw&XMLDATA=") + kDecl +
             "\r\n<Response>\r\n<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n"
             "<SenderNumber>+4917</SenderNumber>\r\n<Message>a&lt;b</Message>\r\n<Date>26/12/20</Date>\r\n"
             "<Time>10:00:00</Time>\r\n</MessageNotification>\r\n</Response>\r\n",
         34},
        {"TCP without authentication", 0, 0, 1, "1", "1\r\n+4917\r\n26/12/20\r\n10:00:00\r\nExtended ASCII\r\na<b\r\n", 0},
        {"TCP flag 7 is an empty line", 0, 1, 1, "7", "user\r\npw\r\n1\r\n+4917\r\n26/12/20\r\n10:00:00\r\n\r\na<b\r\n", 0},
        {"TCP authentication 2 sends no credentials", 0, 2, 0, "0", "1\r\n+4917\r\n26/12/20\r\n10:00:00\r\na<b\r\n", 0},
        {"protocol 5 stays empty", 5, 1, 1, "0", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state = settings(c.protocol, c.authentication, c.send_enc);
        ASSERT_EQ(pushagent::fill_structure_from_buffer(state, "1^|^+4917^|^26/12/20^|^10:00:00^|^a<b^|^"), 1);
        // Filling from a request leaves the encoding empty, so the code of the row is put in
        // afterwards.
        state.record.encoding = c.encoding;
        // Old content must vanish: this function replaces the body, while the batch variant adds
        // to it.
        std::string postdata = "left over";
        ASSERT_EQ(pushagent::fill_header_message_details(state, postdata, 0), 1);
        EXPECT_EQ(postdata, c.body) << harness::visible(postdata);
        EXPECT_EQ(state.literal_prefix_length, c.prefix);
    }
}

// The batch body grows by one call per record, all on the same string. Only the first call writes
// the credentials and the opening, then each record adds its entry. The encoding goes before the
// message here, and the HTTP body stays open at the end.
TEST(PushBody, BatchLayoutsAndSummary) {
    const char* records[] = {"1^|^+111^|^d1^|^t1^|^one^|^0^|^", "1^|^+222^|^d2^|^t2^|^two^|^2^|^"};
    struct Case {
        const char* name;
        int protocol, authentication, send_enc;
        std::string body;
    } cases[] = {
        {"HTTP", 1, 1, 1,
         std::string("username=user&password=pw&XMLDATA=") + kDecl +
             "\r\n<Response>\r\n"
             "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+111</SenderNumber>\r\n"
             "<Date>d1</Date>\r\n<Time>t1</Time>\r\n<EncodingFlag>ASCII</EncodingFlag>\r\n<Message>one</Message>\r\n"
             "</MessageNotification>\r\n"
             "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+222</SenderNumber>\r\n"
             "<Date>d2</Date>\r\n<Time>t2</Time>\r\n<EncodingFlag>Unicode</EncodingFlag>\r\n<Message>two</Message>\r\n"
             "</MessageNotification>\r\n"},
        {"TCP without authentication opens with an empty line", 0, 0, 0,
         "\r\n1\r\n+111\r\nd1\r\nt1\r\none\r\n1\r\n+222\r\nd2\r\nt2\r\ntwo\r\n"},
        {"TCP with authentication", 0, 1, 1,
         "user\r\npw\r\n1\r\n+111\r\nd1\r\nt1\r\nASCII\r\none\r\n1\r\n+222\r\nd2\r\nt2\r\nUnicode\r\ntwo\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state = settings(c.protocol, c.authentication, c.send_enc);
        // The first record of a batch has to throw this away, or the summary would mix two
        // batches.
        state.batch_summary = "from an earlier batch";
        std::string postdata;
        int first = 0;
        for (const char* text : records) {
            FILE* file = memory_file(batch_record(text));
            ASSERT_EQ(pushagent::fill_structure(state, file), 1);
            std::fclose(file);
            ASSERT_EQ(pushagent::fill_header_message_details_from_file(state, postdata, first, 0), 1);
            // The function sets the flag itself; the caller must pass the same variable again,
            // otherwise the opening would be repeated for the second record.
            EXPECT_EQ(first, 1);
        }
        EXPECT_EQ(postdata, c.body) << harness::visible(postdata);
        // The summary has the same form in all three rows, whatever the protocol, credentials or
        // encoding flag.
        EXPECT_EQ(state.batch_summary,
                  "FROM:+111\r\nDATE:d1\r\nTIME:t1\r\nSMS:one\r\nFROM:+222\r\nDATE:d2\r\nTIME:t2\r\nSMS:two\r\n");
    }
}

// Each protocol protects what marks its field borders. XML escapes markup and may keep line breaks
// inside an element. TCP separates fields by lines, so a CR or LF within a field becomes %0D or
// %0A; left raw, the message here would read as a second entry from +4999.
TEST(PushBody, FieldsFromOutsideStayData) {
    // a record whose sender has markup and whose fields carry line breaks: in
    // the batch file the text is not cut, so it could carry a TCP entry of its own
    const std::string record = "1&<2>^|^A&B<x>^|^d\n1^|^t1^|^hi\r\n1\r\n+4999\r\nd\r\nt\r\nforged^|^0^|^";
    struct Case {
        const char* name;
        int protocol;
        std::string body;
    } cases[] = {
        {"HTTP", 1,
         std::string("XMLDATA=") + kDecl +
             "\r\n<Response>\r\n<MessageNotification>\r\n<ModemNumber>1&amp;&lt;2&gt;</ModemNumber>\r\n"
             "<SenderNumber>A&amp;B&lt;x&gt;</SenderNumber>\r\n<Date>d\n1</Date>\r\n<Time>t1</Time>\r\n"
             "<Message>hi\r\n1\r\n+4999\r\nd\r\nt\r\nforged</Message>\r\n</MessageNotification>\r\n"},
        {"TCP", 0, "\r\n1&<2>\r\nA&B<x>\r\nd%0A1\r\nt1\r\nhi%0D%0A1%0D%0A+4999%0D%0Ad%0D%0At%0D%0Aforged\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        State state = settings(c.protocol, 0, 0);
        FILE* file = memory_file(batch_record(record));
        ASSERT_EQ(pushagent::fill_structure(state, file), 1);
        std::fclose(file);
        std::string postdata;
        int first = 0;
        ASSERT_EQ(pushagent::fill_header_message_details_from_file(state, postdata, first, 0), 1);
        EXPECT_EQ(postdata, c.body) << harness::visible(postdata);
    }
    // one message at once: a lone line feed survives the cut at CR LF, and a sender may hold markup
    State tcp = settings(0, 1, 0);
    // The configured credentials go through the same line-break encoding as the fields of a
    // record.
    tcp.modems[1].username = "user\rX";
    ASSERT_EQ(pushagent::fill_structure_from_buffer(tcp, "1^|^A\nB^|^d^|^t^|^one\ntwo\r\ncut^|^"), 1);
    std::string postdata;
    ASSERT_EQ(pushagent::fill_header_message_details(tcp, postdata, 0), 1);
    EXPECT_EQ(postdata, "user%0DX\r\npw\r\n1\r\nA%0AB\r\nd\r\nt\r\none%0Atwo\r\n") << harness::visible(postdata);
    State http = settings(1, 0, 0);
    ASSERT_EQ(pushagent::fill_structure_from_buffer(http, "1^|^A&B<x>^|^d^|^t^|^one^|^"), 1);
    ASSERT_EQ(pushagent::fill_header_message_details(http, postdata, 0), 1);
    EXPECT_NE(postdata.find("<SenderNumber>A&amp;B&lt;x&gt;</SenderNumber>"), std::string::npos) << postdata;
}

TEST(PushBody, SummaryIsCutAt511Characters) {
    State state;
    std::string postdata;
    int first = 0;
    // One entry takes 12 + 8 + 8 + 206 = 234 characters. Two fit with 468, the third is cut after
    // 43 more, and the last two add nothing.
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(pushagent::fill_structure_from_buffer(
                      state, ("1^|^+4917^|^d^|^t^|^" + std::string(200, 'x') + "^|^").c_str()),
                  1);
        ASSERT_EQ(pushagent::fill_header_message_details_from_file(state, postdata, first, 0), 1);
    }
    EXPECT_EQ(state.batch_summary.size(), 511u);
    EXPECT_EQ(postdata.find("</Response>"), std::string::npos);  // the sender closes the batch
}

// Codes without a text of their own, such as "" and "x", fall back to ASCII. Only 7 gives an empty
// text.
TEST(PushEncoding, FlagTexts) {
    struct Case {
        const char* code;
        const char* text;
    } cases[] = {{"0", "ASCII"}, {"", "ASCII"}, {"x", "ASCII"}, {"1", "Extended ASCII"}, {"2", "Unicode"}, {"7", ""}};
    for (const Case& c : cases) EXPECT_EQ(pushagent::encoding_flag_text(c.code), c.text) << c.code;
}

TEST(PushEncoding, UrlEncodeKeepsThePrefixAndEncodesReservedAndWhiteSpace) {
    std::string body = std::string("XMLDATA=") + kDecl + "\r\n<a>\xE9\x01" + "%</a>";
    // The prefix of 8 covers "XMLDATA=", whose equals sign would otherwise become %3D and no
    // longer separate the name from the value. The bytes 0xE9 and 0x01 pass through unchanged.
    std::string encoded = pushagent::url_encode(body, 8);
    EXPECT_EQ(encoded,
              "XMLDATA=%3C%3Fxml%20version%3D%221.0%22%20encoding%3D%22ISO-8859-1%22%3F%3E%0D%0A%3Ca%3E\xE9\x01"
              "%25%3C%2Fa%3E");

    // all 25 reserved characters and the six white-space ones; nothing else
    std::string reserved = "\"$&+,/:;=?@ <>#%{}|[]\\^~`\t\n\v\f\r";
    EXPECT_EQ(pushagent::url_encode(reserved, 0),
              "%22%24%26%2B%2C%2F%3A%3B%3D%3F%40%20%3C%3E%23%25%7B%7D%7C%5B%5D%5C%5E%7E%60%09%0A%0B%0C%0D");
    EXPECT_EQ(pushagent::url_encode("az09-_.!*'()\x7f", 0), "az09-_.!*'()\x7f");
    EXPECT_EQ(pushagent::url_encode("a b", 10), "a b");  // a prefix longer than the body

    // a percent sign in a message: escaped for XML, then percent-encoded
    std::string escaped;
    ASSERT_EQ(pushagent::xml_escape("%", &escaped), 1);
    // XML escaping first gives "&#37;", and then the ampersand, the hash and the semicolon are
    // encoded while the digits stay.
    EXPECT_EQ(pushagent::url_encode(escaped, 0), "%26%2337%3B");
    // A null source or target is answered with 0, where success gives 1.
    EXPECT_EQ(pushagent::xml_escape(nullptr, &escaped), 0);
    EXPECT_EQ(pushagent::xml_escape("x", nullptr), 0);
}

TEST(PushEncoding, PreparedBodyLiteralPrefix) {
    EXPECT_EQ(pushagent::prepared_literal_prefix("username=u&password=p&XMLDATA=<?xml version"), 30u);
    EXPECT_EQ(pushagent::prepared_literal_prefix("XMLDATA=<?xml"), 8u);
    EXPECT_EQ(pushagent::prepared_literal_prefix("XMLDATA=<x>XMLDATA=<?xml"), 19u);
    EXPECT_EQ(pushagent::prepared_literal_prefix("From: x\r\n1\r\n"), 0u);
}

// Building puts the slash before the path itself, so an empty path still gives "/", and the result
// is cut at 511 characters.
TEST(PushUrl, BuildAndParse) {
    EXPECT_EQ(pushagent::build_url("example.com", "8080", "http", "in/recv.php"), "http://example.com:8080/in/recv.php");
    EXPECT_EQ(pushagent::build_url("h", "80", "http", ""), "http://h:80/");
    EXPECT_EQ(pushagent::build_url(std::string(600, 'h'), "80", "http", "").size(), 511u);

    struct Case {
        const char* url;
        const char* scheme;
        const char* host;
        const char* path;
        int port;
    } cases[] = {
        {"http://127.0.0.1:8080/recv", "http", "127.0.0.1", "/recv", 8080},
        {"http://bad_host:80/p", "http", "bad", "_host:80/p", 80},
        {"http://h:81", "http", "h", "", 81},
        {"example.com/x", "HTTP", "example.com", "/x", 80},
        {"http:/h/p", "http", "", "/h/p", 80},
        {"HTTP://up.example:99/a?b=c", "HTTP", "up.example", "/a?b=c", 99},
    };
    // The host ends at the first character it cannot contain. The underscore in "bad_host:80/p"
    // ends it after "bad", the rest with its ":80" becomes the path, and the port is the default
    // 80. Without "://" the scheme defaults to "HTTP", but "http:/h/p" keeps its scheme and gets
    // an empty host.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        pushagent::ParsedUrl parsed = pushagent::parse_url(c.url);
        EXPECT_EQ(parsed.scheme, c.scheme);
        EXPECT_EQ(parsed.host, c.host);
        EXPECT_EQ(parsed.path, c.path);
        EXPECT_EQ(parsed.port, c.port);
    }
}

TEST(PushResponse, HeadReaderEndsAtTheFirstEmptyLine) {
    pushagent::HeadReader reader;
    std::string bytes = "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody";
    size_t used = 0;
    // The reader takes one byte at a time and reports the end on the last byte of the empty line,
    // so nothing of the body has been taken by then.
    while (used < bytes.size() && reader.add(bytes[used++]) == pushagent::HeadProgress::More) {
    }
    EXPECT_EQ(reader.head, "HTTP/1.1 200 OK\r\nA: b\r\n\r\n");
    pushagent::HeadReader lf_only;
    // Bare line feeds end lines too. The one after "X: y" only closes that line; the next one
    // makes an empty line and completes the head.
    for (char c : std::string("HTTP/1.0 200 OK\nX: y\n")) EXPECT_EQ(lf_only.add(c), pushagent::HeadProgress::More);
    EXPECT_EQ(lf_only.add('\n'), pushagent::HeadProgress::Complete);
    pushagent::HeadReader half;
    for (char c : std::string("HTTP/1.1 200 OK\r\nContent-Ty")) half.add(c);
    // This counts the characters of the unfinished line, not the lines: "Content-Ty" has 10.
    EXPECT_EQ(half.line_count, 10u);
}

// Blank lines and spaces before the first word are skipped, and the protocol name is compared
// without regard to case. Another protocol still yields its code and reason, with from_http false.
// A missing code is -1, and a missing reason is empty.
TEST(PushResponse, StatusLines) {
    struct Case {
        const char* head;
        bool has_word, from_http;
        int code;
        const char* reason;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", true, true, 200, "OK"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", true, true, 404, "Not Found"},
        {"HTTP/1.1 500\r\n\r\n", true, true, 500, ""},
        {"SMTP 220 ready\r\n\r\n", true, false, 220, "ready"},
        {"\n\n  http/1.0 302 Found\n\n", true, true, 302, "Found"},
        {"HTTP/1.1\r\n\r\n", true, true, -1, ""},
        {"\r\n", false, false, -1, ""},
        {"", false, false, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(harness::visible(c.head));
        pushagent::StatusLine status = pushagent::parse_status_line(c.head);
        EXPECT_EQ(status.has_word, c.has_word);
        EXPECT_EQ(status.from_http, c.from_http);
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.reason, c.reason);
    }
}

// Each full MiB takes one unit off the interval, so 3 MiB turn 60 into 57, and one byte less than
// a MiB changes nothing. The result does not drop below 1: an interval of 5 with 6 MiB would give
// -1. At 7 MiB the full interval applies again.
TEST(PushTimer, PeriodShortensWithTheInboxUpToSixMiB) {
    const long long mib = 1048576;
    struct Case {
        int interval;
        long long bytes;
        int period;
    } cases[] = {
        {60, 0, 60},           {60, mib - 1, 60},      {60, 3 * mib, 57}, {60, 6 * mib + 5, 54},
        {60, 7 * mib, 60},     {5, 6 * mib, 1},        {6, 6 * mib, 1},   {10, 2 * mib, 8},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pushagent::tick_period(c.interval, c.bytes), c.period) << c.interval << " " << c.bytes;
    }
}

}  // namespace
