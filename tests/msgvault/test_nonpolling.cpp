// Push delivery through the built msgvault: a stand-in pushagent bound at
// /var/run/UNIXSOCKETHTTP takes each kind-3 request and the prepared body
// file, and answers with the notices pushagent sends.
#include "harness.h"
#include "platform.h"
#include "vault_db.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

using vault_db::Rows;

// Logical paths: files are reached through root.host(), root.read() and root.write(), which place
// them under each test's own root. Records go to kMessageSocket, notices to kPushSocket, and
// requests from the daemon arrive at kPushagentSocket.
const char kMessageSocket[] = "/var/run/INBOXSQL_SMS";
const char kPushSocket[] = "/var/run/TEMP_UNIXSOCKETHTTP";
const char kPushagentSocket[] = "/var/run/UNIXSOCKETHTTP";
const char kPostBody[] = "/var/run/inbox_sms_post_1";
// Holds the delete statement for the batch that is out. The tests expect it to exist from hand-off
// until the success notice has been processed.
const char kUQuery[] = "/var/run/undelivered_sms_uquery_1";
const char kHttpServerConf[] = "/var/config/http_server_conf";
const char kModemConf[] = "/var/config/http_server_conf_1";
const char kInboxDb[] = "/var/Inbox/Inbox.db";
const char kUndeliveredDb[] = "/var/Inbox/Undelivered.db";
// Start of each HTTP body these tests expect. Msg_Count or the first entry follows directly, so
// the trailing line break belongs to it.
const char kXmlLine[] = "XMLDATA=<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n<Response>\r\n";

// The NUL becomes part of the string's size, so it is both sent and compared. A plain C string
// would lose it.
std::string with_nul(const std::string& text) { return text + '\0'; }

// Compared byte for byte with the file at kUQuery, so the double space after "from", the space
// before the NUL and the NUL itself all matter. delete_of(1, 3) covers keys 1, 2 and 3.
std::string delete_of(int lowest, int highest) {
    return with_nul("delete from  undelivered where msg_key>='" + std::to_string(lowest) + "' AND msg_key<='" +
                    std::to_string(highest) + "' ");
}

// Filled by position in brace lists, so a new or moved field has to be matched in numbered() and
// in each test that lists messages.
struct QueuedMessage {
    int modem;
    std::string number, date, time, text;
    const char* enc_type;  // nullptr: NULL
};

// Builds an SQL string literal by doubling each single quote: it's becomes 'it''s'. Without this,
// a quote in a message text would end the literal early.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// An Undelivered.db as an earlier run left it, keys 1 to n in order.
std::string queue_sql(const std::vector<QueuedMessage>& messages) {
    // The inserts leave out msg_key, so SQLite assigns it, starting at 1 in the fresh table; the
    // key ranges the tests expect rest on this. One transaction around the inserts avoids a commit
    // per row, which matters for the 800-row queue.
    std::string sql = "create table undelivered (msg_key INTEGER PRIMARY KEY, modem_index INTEGER, number "
                      "varchar(60),iDate datetime, iTime datetime, sms_txt varchar(281), status varchar(4),"
                      "enc_type INTEGER); begin;";
    for (const QueuedMessage& m : messages) {
        // A null enc_type must become the bare word NULL; in quotes it would be stored as text.
        // Quoted digits such as '0' turn into integers through the column's INTEGER affinity.
        sql += "insert into undelivered (modem_index,number,iDate,iTime,sms_txt,status,enc_type) values ('" +
               std::to_string(m.modem) + "'," + quoted(m.number) + "," + quoted(m.date) + "," + quoted(m.time) +
               "," + quoted(m.text) + ",'1'," + (m.enc_type ? quoted(m.enc_type) : "NULL") + ");";
    }
    return sql + "commit;";
}

// Message i is predictable from its key: number 5 is from +491705 at 10:00:05 with "text 5". The
// seconds use i % 10 to stay two digits wide, so message 10 has 10:00:00 again. All are on modem 1
// with enc_type "0".
std::vector<QueuedMessage> numbered(int count, const std::string& text_prefix = "text ") {
    std::vector<QueuedMessage> messages;
    for (int i = 1; i <= count; ++i) {
        messages.push_back({1, "+49170" + std::to_string(i), "26/12/20", "10:00:0" + std::to_string(i % 10),
                            text_prefix + std::to_string(i), "0"});
    }
    return messages;
}

// msgvault under its own root with a stand-in pushagent.
struct Push {
    // Declared first and therefore destroyed last, after the daemon handle and both sockets. Keep
    // it above them.
    harness::TempRoot root;
    harness::Child daemon;
    platform::UniqueFd pushagent;  // bound at /var/run/UNIXSOCKETHTTP
    platform::UniqueFd client = platform::unix_dgram_socket();

    void settings(const std::string& server_conf, const std::string& modem_conf) {
        root.write(kHttpServerConf, server_conf);
        root.write(kModemConf, modem_conf);
    }
    // Creates the table unconditionally, so it can be called only once per root, and before the
    // daemon runs, since it sets up the state an earlier run would have left.
    void queue(const std::vector<QueuedMessage>& messages) {
        vault_db::execute(root.host(kUndeliveredDb), queue_sql(messages));
    }
    void bind_pushagent() { pushagent = platform::bind_unix_dgram(kPushagentSocket); }

    // Settings, a queue left by an earlier run, and the daemon started.
    void start_with(const std::string& server_conf, const std::string& modem_conf,
                    const std::vector<QueuedMessage>& queued, double time_scale = 1.0) {
        settings(server_conf, modem_conf);
        if (!queued.empty()) queue(queued);
        start(time_scale);
    }

    void start(double time_scale = 1.0) {
        if (!pushagent) bind_pushagent();
        daemon = harness::Child(harness::built_program("msgvault"), {}, root.environment(time_scale), root.path());
        // Also stops waiting when the daemon exits, so a crash at startup fails at the running()
        // check below with its stderr text instead of using up the whole timeout.
        ASSERT_TRUE(harness::wait_until([&] {
            return harness::log_contains(root.log_file(), "Calling process_request.") || !daemon.running();
        }));
        ASSERT_TRUE(daemon.running()) << daemon.stderr_text();
    }

    void send(const char* socket, const std::string& bytes) {
        // A datagram goes out whole or not at all, so the full size is the only good result. Sizes
        // come from the string, which keeps embedded NULs in the message.
        ASSERT_EQ(platform::send_unix_dgram(client.get(), socket, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()))
            << socket << ": " << std::strerror(errno);
    }
    // the notices as pushagent sends them: the text and its NUL
    void notice(const std::string& text) { send(kPushSocket, with_nul(text)); }
    void send_record(const std::string& bytes) {
        // A record takes two datagrams in this order: a header of two 32-bit integers in host byte
        // order, the second being the record's length, then the record itself without an added
        // NUL.
        int32_t header[2] = {1, static_cast<int32_t>(bytes.size())};
        send(kMessageSocket, std::string(reinterpret_cast<const char*>(header), sizeof header));
        send(kMessageSocket, bytes);
    }

    // The body of the next batch handed over, without its NUL; "<nothing>" when none came.
    std::string next_batch(double seconds = 10.0) {
        // Takes one request off the socket and then reads the body file it names. The file is read
        // only after the request has arrived, because the path is reused from batch to batch.
        const std::string request = harness::receive_datagram(pushagent.get(), seconds);
        if (request == "<nothing>") return request;
        // EXPECT rather than ASSERT throughout: a fatal assertion needs a function returning void,
        // and this one returns the body.
        EXPECT_EQ(request, with_nul(std::string("post-sms-modem 3 ") + kPostBody + "]|["));
        const std::string body = root.read(kPostBody);
        EXPECT_FALSE(body.empty());
        EXPECT_EQ(body.back(), '\0') << "the body file ends with one NUL";
        return body.empty() ? body : body.substr(0, body.size() - 1);
    }
    // Uses a zero timeout, so it sees only what has already arrived. Call it after waiting for a
    // log line or a database change that shows the daemon has dealt with the trigger. It also
    // consumes a request if there is one.
    bool nothing_handed_over() { return harness::receive_datagram(pushagent.get(), 0) == "<nothing>"; }

    Rows undelivered(const std::string& sql) { return vault_db::query(root.host(kUndeliveredDb), sql); }
    Rows keys() { return undelivered("select msg_key from undelivered order by msg_key"); }

    int log_count(const std::string& text) {
        int count = 0;
        for (const harness::LogEntry& entry : harness::read_log(root.log_file())) {
            // Adds one per matching entry, however often the text occurs within that entry.
            count += entry.message.find(text) != std::string::npos;
        }
        return count;
    }
    // waits for one more log line with the text than there were before
    bool wait_log(const std::string& text, int before) {
        // Take the count before sending the notice. Taken afterwards, it could already include the
        // line being waited for, and the wait would run out.
        return harness::wait_until([&] { return log_count(text) > before; });
    }
};

// Query results are text, so the keys are turned into strings: {4, 5} becomes the rows {"4"} and
// {"5"}.
Rows key_rows(std::initializer_list<int> keys) {
    Rows rows;
    for (int key : keys) rows.push_back({std::to_string(key)});
    return rows;
}

// Matches only batches with send_msgindex=1 and without send-enc, as it has an index and no
// encoding flag. The date is the fixed one from numbered(), and the text goes in as given, without
// escaping.
std::string http_entry(int index, const std::string& modem, const std::string& number, const std::string& time,
                       const std::string& text) {
    return "<MessageNotification>\r\n<Message_Index>" + std::to_string(index) + "</Message_Index>\r\n<ModemNumber>" +
           modem + "</ModemNumber>\r\n<SenderNumber>" + number + "</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>" +
           time + "</Time>\r\n<Message>" + text + "</Message>\r\n</MessageNotification>\r\n";
}

TEST(PushDelivery, FullBatchIsFollowedAtOnceByTheRestAfterSuccess) {
    Push push;
    // Five messages with max_msgs=3 make one full batch of 3 and a short one of 2, which covers
    // both outcomes after a success.
    push.start_with("status=enable\nprotocol=1\n", "max_msgs=3\nsend_msgindex=1\n", numbered(5));

    push.notice("req_sms_data 60");
    EXPECT_EQ(push.next_batch(), std::string(kXmlLine) + "<Msg_Count>3</Msg_Count>\r\n" +
                                     http_entry(1, "1", "+491701", "10:00:01", "text 1") +
                                     http_entry(2, "1", "+491702", "10:00:02", "text 2") +
                                     http_entry(3, "1", "+491703", "10:00:03", "text 3") + "</Response>");
    // The statement is only prepared at this point. It runs when the success notice comes, which
    // is why keys 1 to 5 are all still in the queue below.
    EXPECT_EQ(push.root.read(kUQuery), delete_of(1, 3));
    // noted after the hand-off
    EXPECT_TRUE(harness::wait_until(
        [&] { return harness::log_contains(push.root.log_file(), "interval_deliver_unread: Setting more_deliveries"); }));
    EXPECT_EQ(push.keys(), key_rows({1, 2, 3, 4, 5})) << "nothing leaves the queue before the notice";

    push.notice("np_delivery_success");
    // No second req_sms_data is sent: the success alone has to bring this batch. Message_Index
    // starts again at 1 although the keys go on at 4.
    EXPECT_EQ(push.next_batch(), std::string(kXmlLine) + "<Msg_Count>2</Msg_Count>\r\n" +
                                     http_entry(1, "1", "+491704", "10:00:04", "text 4") +
                                     http_entry(2, "1", "+491705", "10:00:05", "text 5") + "</Response>");
    EXPECT_EQ(push.keys(), key_rows({4, 5}));
    EXPECT_EQ(push.root.read(kUQuery), delete_of(4, 5));

    // Counted first because the earlier success may have logged the same line.
    const int ready = push.log_count("Non-polling is ready for next delivery.");
    push.notice("np_delivery_success");
    ASSERT_TRUE(push.wait_log("Non-polling is ready for next delivery.", ready));
    EXPECT_EQ(push.keys(), Rows{});
    EXPECT_FALSE(push.root.exists(kUQuery));
    EXPECT_TRUE(push.nothing_handed_over()) << "a batch short of max_msgs asks for no further attempt";
}

TEST(PushDelivery, WithoutMaxMsgsEachBatchCarriesOneMessage) {
    Push push;
    // Neither protocol nor max_msgs is set, and the expected body is still the HTTP form with a
    // single entry. With send_msgindex=0, both Msg_Count and Message_Index are absent.
    push.start_with("status=enable\n", "send_msgindex=0\n", numbered(2));
    const std::string missing = "read_nonpolling_settings: Error Reading Max Messages Per Post, setting value to 1 "
                                "for backwards compatibility. ";

    push.notice("req_sms_data 60");
    EXPECT_EQ(push.next_batch(), std::string(kXmlLine) +
                                     "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+491701"
                                     "</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>10:00:01</Time>\r\n<Message>"
                                     "text 1</Message>\r\n</MessageNotification>\r\n</Response>");
    EXPECT_EQ(push.log_count(missing), 1);
    push.notice("np_delivery_success");
    // A batch of one is full when the limit is one, so the success is followed by the second
    // message without a new request.
    EXPECT_NE(push.next_batch().find("<SenderNumber>+491702</SenderNumber>"), std::string::npos);
    EXPECT_EQ(push.log_count(missing), 2) << "logged at every attempt";
    EXPECT_EQ(push.root.read(kUQuery), delete_of(2, 2));
    EXPECT_EQ(push.keys(), key_rows({2}));
}

TEST(PushDelivery, TcpBodiesWithAndWithoutCredentials) {
    static const struct {
        const char* name;
        const char* modem_conf;
        const char* expected;
    } cases[] = {
        {"no authentication", "max_msgs=5\nsend_msgindex=1\nsend-enc=1\n",
         "\r\nMsg_Count: 2\r\n"
         "Msg_Index_1\r\n1\r\n+491701\r\n26/12/20\r\n10:00:01\r\nASCII\r\ntext 1\r\n"
         "Msg_Index_2\r\n1\r\n+491702\r\n26/12/20\r\n10:00:02\r\nASCII\r\ntext 2\r\n"},
        {"authentication", "max_msgs=5\nauthentication=1\nusername=gw-user\npassword=s3cret&x\n",
         "gw-user\r\ns3cret&x\r\n"
         "1\r\n+491701\r\n26/12/20\r\n10:00:01\r\ntext 1\r\n"
         "1\r\n+491702\r\n26/12/20\r\n10:00:02\r\ntext 2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new Push per case gives each its own root, queue and daemon, so keys start at 1 again
        // and no pending batch carries over.
        Push push;
        push.start_with("status=enable\nprotocol=0\n", c.modem_conf, numbered(2));
        push.notice("req_sms_data 60");
        EXPECT_EQ(harness::visible(push.next_batch()), harness::visible(c.expected));
        EXPECT_EQ(push.root.read(kUQuery), delete_of(1, 2));
    }
}

TEST(PushDelivery, HttpEntriesNameEncodingsAndSimNumbersAndEscapeTheirText) {
    Push push;
    push.settings("status=enable\nprotocol=1\n", "max_msgs=4\nsend-enc=1\nsend_msgindex=0\n");
    push.root.write("/var/config/mdm0_initstrings", "sim_number=123\n");
    // The files count from 0 and the modems from 1: mdm1 supplies the number in "2:+4915112345"
    // for modem 2. Modem 3 has no such file and is expected as a plain 3.
    push.root.write("/var/config/mdm1_initstrings", "pin=0000\nsim_number=+4915112345\n");
    // The three rows cover enc_type 1, 2 and NULL, expected as Extended%20ASCII, Unicode and
    // ASCII. The byte \xe9 has to pass through unchanged, which fits the ISO-8859-1 declaration in
    // the XML line, while &, <, > and % are escaped. The space after \xe9 also ends the hex
    // escape; a hex digit there would be taken into it.
    push.queue({{1, "+491701", "26/12/20", "10:00:01", "caf\xe9 & <b>", "1"},
                {2, "+491702", "26/12/20", "10:00:02", "0041", "2"},
                {3, "+491703", "26/12/20", "10:00:03", "100%", nullptr}});
    push.start();
    push.notice("req_sms_data 60");
    EXPECT_EQ(push.next_batch(),
              std::string(kXmlLine) +
                  "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+491701</SenderNumber>\r\n"
                  "<Date>26/12/20</Date>\r\n<Time>10:00:01</Time>\r\n<EncodingFlag>Extended%20ASCII</EncodingFlag>\r\n"
                  "<Message>caf\xe9 &amp; &lt;b&gt;</Message>\r\n</MessageNotification>\r\n"
                  "<MessageNotification>\r\n<ModemNumber>2:+4915112345</ModemNumber>\r\n<SenderNumber>+491702"
                  "</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>10:00:02</Time>\r\n<EncodingFlag>Unicode"
                  "</EncodingFlag>\r\n<Message>0041</Message>\r\n</MessageNotification>\r\n"
                  "<MessageNotification>\r\n<ModemNumber>3</ModemNumber>\r\n<SenderNumber>+491703</SenderNumber>\r\n"
                  "<Date>26/12/20</Date>\r\n<Time>10:00:03</Time>\r\n<EncodingFlag>ASCII</EncodingFlag>\r\n"
                  "<Message>100&#37;</Message>\r\n</MessageNotification>\r\n</Response>");
}

TEST(PushDelivery, SenderAndTextFromOutsideCannotForgeAnEntry) {
    // from the network: an alphanumeric sender with markup, a text that carries a TCP entry of its own
    const std::string forged = "hi\r\n1\r\n+4999\r\n26/01/01\r\n00:00:00\r\nforged";
    static const struct {
        const char* protocol;
        std::string expected;
    } cases[] = {
        {"0", "\r\n1\r\nA&B<x>\r\n26/12/20\r\n10:00:01\r\n"
              "hi%0D%0A1%0D%0A+4999%0D%0A26/01/01%0D%0A00:00:00%0D%0Aforged\r\n"
              "1\r\n+4917\r\n26/12/20\r\n10:00:02\r\nhonest\r\n"},
        {"1", std::string(kXmlLine) +
                  "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>A&amp;B&lt;x&gt;"
                  "</SenderNumber>\r\n<Date>26/12/20</Date>\r\n<Time>10:00:01</Time>\r\n<Message>" + forged +
                  "</Message>\r\n</MessageNotification>\r\n"
                  "<MessageNotification>\r\n<ModemNumber>1</ModemNumber>\r\n<SenderNumber>+4917</SenderNumber>"
                  "\r\n<Date>26/12/20</Date>\r\n<Time>10:00:02</Time>\r\n<Message>honest</Message>\r\n"
                  "</MessageNotification>\r\n</Response>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("protocol ") + c.protocol);
        Push push;
        push.start_with(std::string("status=enable\nprotocol=") + c.protocol + "\n", "max_msgs=5\n",
                        {{1, "A&B<x>", "26/12/20", "10:00:01", forged, "0"},
                         {1, "+4917", "26/12/20", "10:00:02", "honest", "0"}});
        push.notice("req_sms_data 60");
        EXPECT_EQ(harness::visible(push.next_batch()), harness::visible(c.expected));
    }
}

// Sets a file's last modification the given logical seconds into the past.
void age_file(const harness::TempRoot& root, const char* logical, double logical_seconds, double time_scale) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    // File times run on the real clock while the daemon's time is scaled, so the age is scaled as
    // well: 301 logical seconds at 0.1 put the file 30.1 real seconds back.
    const double then = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - logical_seconds * time_scale;
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(then);
    // The whole seconds were cut off above, so what remains is a fraction below one: 1000.25 gives
    // 1000 seconds and 250000000 nanoseconds.
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((then - static_cast<double>(times[0].tv_sec)) * 1e9);
    ASSERT_EQ(::utimensat(AT_FDCWD, root.host(logical).c_str(), times, 0), 0) << logical;
}

TEST(PushDelivery, PendingBatchIsAbandonedOnlyWhenBothFilesAreOlderThan300Seconds) {
    // At 0.1 the 300-second limit is 30 real seconds. A file aged 100 is 10 real seconds old,
    // which leaves about 20 seconds of slack before a slow run could push it over the limit.
    const double scale = 0.1;
    Push push;
    push.start_with("status=enable\n", "max_msgs=5\n", numbered(2), scale);
    push.notice("req_sms_data 60");
    const std::string first = push.next_batch();
    ASSERT_NE(first, "<nothing>");

    // One old file is not enough: {301, 100} and {100, 301} each have a single file past the
    // limit, and the batch must still count as pending.
    const struct {
        double body_age, uquery_age;
    } still_pending[] = {{100, 100}, {301, 100}, {100, 301}};
    for (const auto& ages : still_pending) {
        SCOPED_TRACE(std::to_string(ages.body_age) + " " + std::to_string(ages.uquery_age));
        age_file(push.root, kPostBody, ages.body_age, scale);
        age_file(push.root, kUQuery, ages.uquery_age, scale);
        const int before = push.log_count("Non-Polling Message Delivery still being sent by Pushagent");
        push.notice("req_sms_data 60");
        ASSERT_TRUE(push.wait_log("Non-Polling Message Delivery still being sent by Pushagent", before));
        EXPECT_TRUE(push.nothing_handed_over());
    }

    age_file(push.root, kPostBody, 301, scale);
    age_file(push.root, kUQuery, 301, scale);
    push.notice("req_sms_data 60");
    // No success notice came for the first batch, so its rows never left the queue and the new
    // body has to be identical.
    EXPECT_EQ(push.next_batch(), first) << "the same rows go out again";
    EXPECT_TRUE(harness::log_contains(push.root.log_file(), "File time out: /var/run/undelivered_sms_uquery_1"));
    EXPECT_EQ(push.keys(), key_rows({1, 2}));
}

TEST(PushDelivery, FailedDeliveryKeepsTheQueueForTheNextTrigger) {
    Push push;
    push.start_with("status=enable\n", "max_msgs=5\n", numbered(2));
    push.notice("req_sms_data 60");
    const std::string first = push.next_batch();
    ASSERT_NE(first, "<nothing>");

    const int failed = push.log_count("Pushagent Message: Non-Polling Delivery Failed");
    push.notice("np_delivery_failed");
    ASSERT_TRUE(push.wait_log("Pushagent Message: Non-Polling Delivery Failed", failed));
    EXPECT_EQ(push.keys(), key_rows({1, 2}));
    EXPECT_TRUE(push.nothing_handed_over()) << "a failure waits for the next trigger";

    push.notice("req_sms_data 60");
    EXPECT_EQ(push.next_batch(), first);
    push.notice("np_delivery_success");
    // Two rows are short of max_msgs=5, so no further batch will arrive to wait on; the emptied
    // queue is the sign that the success was handled.
    ASSERT_TRUE(harness::wait_until([&] { return push.keys().empty(); }));
}

TEST(PushDelivery, MessageArrivingWhileABatchIsPendingFollowsTheSuccess) {
    Push push;
    push.settings("status=enable\n", "max_msgs=5\n");
    push.start();
    // stored in push mode, each message is a trigger of its own
    push.send_record("SMSG^|^+491701^|^26/12/20^|^10:00:01^|^first^|^0^|^");
    EXPECT_NE(push.next_batch().find("<Message>first</Message>"), std::string::npos);
    // The byte 1 after SMSG comes out as modem 2 in the batch checked below. The fields between
    // the ^|^ separators are number, date, time, text and encoding.
    push.send_record("SMSG\x01^|^+491702^|^26/12/20^|^10:00:02^|^second^|^1^|^");
    // Key 1 is still there because its batch has had no success notice. The second message is
    // stored beside it but must not be sent while the first is out.
    ASSERT_TRUE(harness::wait_until([&] { return push.keys() == key_rows({1, 2}); }));
    EXPECT_TRUE(push.nothing_handed_over());

    // The first batch held one message of a possible five, so it was not full. What follows here
    // is due to the message that arrived in the meantime.
    push.notice("np_delivery_success");
    const std::string second = push.next_batch();
    EXPECT_NE(second.find("<ModemNumber>2</ModemNumber>"), std::string::npos) << second;
    EXPECT_EQ(second.find("first"), std::string::npos);
    EXPECT_EQ(push.root.read(kUQuery), delete_of(2, 2));
}

TEST(PushDelivery, HandOffToAnAbsentPushagentLeavesNoBatchPending) {
    Push push;
    push.settings("status=enable\n", "max_msgs=5\n");
    push.start();
    // Closing the descriptor leaves the socket's path behind, so the file is removed as well. The
    // daemon's send then fails, and the error is logged.
    push.pushagent.reset();
    platform::remove_file(kPushagentSocket);
    push.send_record("SMSG^|^+491701^|^26/12/20^|^10:00:01^|^nobody listens^|^0^|^");
    ASSERT_TRUE(push.wait_log("send_message_to_pushagent: send to /var/run/UNIXSOCKETHTTP: ", 0));

    push.bind_pushagent();
    // If the failed hand-off had left its batch pending, this request would only log "still being
    // sent by Pushagent" and no body would come.
    push.notice("req_sms_data 60");
    EXPECT_NE(push.next_batch().find("nobody listens"), std::string::npos);
    EXPECT_EQ(push.log_count("still being sent by Pushagent"), 0);
}

TEST(PushDelivery, RowsPastTheEntriesLimitGoOutInTheNextBatch) {
    Push push;
    // Each text is 10,002 bytes and its entry 10,218 with the markup. Five entries make 51,090
    // bytes and a sixth would make 61,308, past the 56,000 limit, so size ends the batch long
    // before max_msgs=20 does.
    push.start_with("status=enable\n", "max_msgs=20\nsend_msgindex=1\n", numbered(8, std::string(10000, 'x') + " "));

    push.notice("req_sms_data 60");
    const std::string first = push.next_batch();
    EXPECT_NE(first.find("<Msg_Count>5</Msg_Count>"), std::string::npos);
    EXPECT_NE(first.find("<Message_Index>5</Message_Index>"), std::string::npos);
    EXPECT_EQ(first.find("<Message_Index>6</Message_Index>"), std::string::npos);
    // The limit covers the entries alone. The 40 spare bytes take the Msg_Count line (26) and the
    // closing Response tag (11).
    EXPECT_LE(first.size(), 56000u + std::strlen(kXmlLine) + 40);
    // The range has to stop at the last entry sent. If it reached key 8, the success would delete
    // three messages that never went out.
    EXPECT_EQ(push.root.read(kUQuery), delete_of(1, 5));
    EXPECT_TRUE(harness::log_contains(push.root.log_file(), "Entries string overflow. Entry cout: 6"));
    EXPECT_TRUE(harness::log_contains(push.root.log_file(), "Overflow reached. overflow_at_entry: 6"));

    // The batch was below max_msgs, so here the overflow is what makes the success bring the
    // remaining rows.
    push.notice("np_delivery_success");
    const std::string second = push.next_batch();
    EXPECT_NE(second.find("<Msg_Count>3</Msg_Count>"), std::string::npos);
    EXPECT_NE(second.find("+491706"), std::string::npos);
    EXPECT_NE(second.find("+491708"), std::string::npos);
    EXPECT_EQ(push.root.read(kUQuery), delete_of(6, 8));
    push.notice("np_delivery_success");
    ASSERT_TRUE(harness::wait_until([&] { return push.keys().empty(); }));
}

TEST(PushDelivery, SuccessNoticeRunsOnlyTheDeleteStatementOfABatch) {
    Push push;
    push.start_with("status=enable\n", "max_msgs=5\n", numbered(3));
    push.notice("req_sms_data 60");
    ASSERT_NE(push.next_batch(), "<nothing>");

    // whoever can write /var/run must not be able to make msgvault run other SQL
    push.root.write(kUQuery, "delete from  undelivered where msg_key>='1' AND msg_key<='2' ; drop table "
                             "undelivered" + std::string(1, '\0'));
    const int refused = push.log_count("Error reading UQuery file.");
    push.notice("np_delivery_success");
    ASSERT_TRUE(push.wait_log("Error reading UQuery file.", refused));
    EXPECT_EQ(push.keys(), key_rows({1, 2, 3}));

    push.notice("req_sms_data 60");
    ASSERT_NE(push.next_batch(), "<nothing>") << "the refused batch is no longer pending";
    EXPECT_EQ(push.root.read(kUQuery), delete_of(1, 3));
}

TEST(PushQueue, DamagedUndeliveredFileNeitherStopsPushNorLosesMessages) {
    static const struct {
        const char* name;
        std::string content;  // of Undelivered.db before the start; "<sql>" runs sql instead
        bool queued;          // the message reaches the queue (and is stored read)
    } cases[] = {
        {"zero bytes", "", true},
        {"a database without the table", "<sql>create table other (x integer);", true},
        {"not a database", std::string(4096, 'z'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Push push;
        push.settings("status=enable\n", "max_msgs=5\n");
        // An empty content does not match the marker and takes the other branch, which writes the
        // zero-byte file.
        if (c.content.compare(0, 5, "<sql>") == 0) {
            vault_db::execute(push.root.host(kUndeliveredDb), c.content.substr(5));
        } else {
            push.root.write(kUndeliveredDb, c.content);
        }
        push.start();
        push.send_record("SMSG^|^+491701^|^26/12/20^|^10:00:01^|^keep me^|^0^|^");
        ASSERT_TRUE(harness::wait_until([&] {
            return vault_db::query(push.root.host(kInboxDb), "select count(*) from inbox") == Rows{{"1"}};
        })) << push.daemon.stderr_text();
        EXPECT_EQ(vault_db::query(push.root.host(kInboxDb), "select sms_txt, status from inbox"),
                  (Rows{{"keep me", c.queued ? "1" : "0"}}))
            << "a message the queue cannot take stays unread for the pollers";
        if (c.queued) {
            EXPECT_EQ(push.undelivered("select number, sms_txt from undelivered"), (Rows{{"+491701", "keep me"}}));
            // The stored message triggers its own delivery, so no req_sms_data is needed.
            EXPECT_NE(push.next_batch().find("keep me"), std::string::npos);
        }
    }
}

TEST(PushQueue, UndeliveredFileIsPrunedByATenthAt400KiBPerModem) {
    static const struct {
        const char* model;
        int rows;
        const char* expected_count;
        const char* expected_lowest;
    } cases[] = {
        {"KVQUAD4", 200, "201", "1"},
        {"KVQUAD4", 800, "721", "81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.rows));
        Push push;
        push.root.write("/var/run/model-no", std::string(c.model) + "\n");
        // With status=off no delivery removes rows, so a lower count can only come from pruning.
        push.start_with("status=off\n", "", numbered(c.rows, std::string(2100, 'u')));  // queued, not delivered
        push.send_record("SMSG^|^new^|^26/12/20^|^10:00:00^|^queued^|^0^|^");
        ASSERT_TRUE(harness::wait_until([&] {
            // The sender "new" cannot clash with the generated numbers, which all start with
            // +49170.
            return push.undelivered("select count(*) from undelivered where number='new'") == Rows{{"1"}};
        })) << push.daemon.stderr_text();
        EXPECT_EQ(push.undelivered("select count(*), min(msg_key) from undelivered"),
                  (Rows{{c.expected_count, c.expected_lowest}}));
    }
}

}  // namespace
