// A widely used SMS tool drives the standard profiles of the simulated
// modem unchanged: gammu identifies it, lists, reads and deletes stored
// messages and sends short and long ones; gammu-smsd receives and sends
// through it in PDU and in text mode. Skipped (with the reason) when the
// Debian packages gammu and gammu-smsd are not installed.
#include "harness.h"
#include "modemsim.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs real SMS programs as child processes on the device of a simulated modem and checks both
// ends: what the program prints or files, and what the simulator says it stored or sent. Each test
// has its own root directory and starts the simulator before the program that opens its device.
// The settings files hold host paths, since these programs know nothing of the logical paths used
// elsewhere in the tests. The daemons work on their own schedule, so their effects are polled for
// with a time limit, while a gammu command is finished when its check begins.
const char kGammu[] = "/usr/bin/gammu";
const char kSmsd[] = "/usr/bin/gammu-smsd";

// Looks at one absolute path and not along PATH, for a file that the user running the tests may
// execute.
bool installed(const char* program) { return ::access(program, X_OK) == 0; }

using harness::files_in;

// A file that appears whole, as a spool reader must see it: written beside, then moved.
void place(const harness::TempRoot& root, const std::string& logical, const std::string& content) {
    // The intermediate name is fixed, so one file must be in its place before the next is begun.
    // It lies under the same root as the target, where a rename swaps the name in one step and a
    // reader finds either no file or the whole one.
    root.write("/var/tmp/placing", content);
    ASSERT_EQ(::rename(root.host("/var/tmp/placing").c_str(), root.host(logical).c_str()), 0) << logical;
}

// The result of one finished run. out is the standard output followed by the standard error, not
// the two in the order they were written.
struct Tool {
    int status = -1;
    std::string out;
};

class GammuInterop : public ::testing::TestWithParam<const char*> {
protected:
    // Declared before sim and so destroyed after it: the simulator ends while its directory still
    // exists.
    harness::TempRoot root;
    std::unique_ptr<modemsim::Simulator> sim;

    void SetUp() override {
        // A skip here returns from SetUp and the test body isn't run, so the tests may use sim
        // without asking whether it is set.
        if (!installed(kGammu) || !installed(kSmsd))
            GTEST_SKIP() << "gammu or gammu-smsd not installed (Debian packages gammu, gammu-smsd; make test "
                            "installs them)";
        modemsim::Options options;
        options.profile = GetParam();
        sim.reset(new modemsim::Simulator(options));
        ASSERT_TRUE(sim->start()) << sim->error();
    }

    // gammu's settings; text mode through the feature that asks for it
    std::string config(bool text_mode) {
        std::string name = text_mode ? "/var/tmp/gammurc-text" : "/var/tmp/gammurc";
        std::string smsd_dir = root.host("/var/tmp/smsd");
        // The slashes at the end of the four paths are needed, because gammu-smsd puts the file
        // name straight behind the path. The one-second receive interval keeps a run far below the
        // 60 seconds the tests wait.
        root.write(name, "[gammu]\ndevice = " + root.host("/dev/ttyMU1a") + "\nconnection = at\n" +
                             (text_mode ? "features = USE_SMSTEXTMODE\n" : "") +
                             "\n[smsd]\nservice = files\ninboxpath = " + smsd_dir + "/in/\noutboxpath = " + smsd_dir +
                             "/out/\nsentsmspath = " + smsd_dir + "/sent/\nerrorsmspath = " + smsd_dir +
                             "/error/\nlogfile = " + smsd_dir + "/log\ndebuglevel = 1\nReceiveFrequency = 1\n"
                             "CommTimeout = 1\nCheckSecurity = 0\nCheckBattery = 0\nCheckSignal = 0\n"
                             "StatusFrequency = 0\nDeliveryReport = no\n");
        ::mkdir(smsd_dir.c_str(), 0755);
        // The results are ignored on purpose of repetition: config() runs again for each gammu()
        // call, and from the second call on the directories are already there.
        for (const char* dir : {"in", "out", "sent", "error"}) ::mkdir((smsd_dir + "/" + dir).c_str(), 0755);
        return root.host(name);
    }

    // Writes the settings anew, runs gammu to its end (60 seconds at most) and returns its exit
    // status and output. The simulator keeps its state between calls, so one call can list what
    // another left.
    Tool gammu(const std::vector<std::string>& args, bool text_mode = false) {
        std::vector<std::string> all = {"-c", config(text_mode)};
        all.insert(all.end(), args.begin(), args.end());
        harness::Child child(kGammu, all, root.environment(), root.path());
        Tool tool;
        tool.status = child.wait_exit(60);
        tool.out = child.stdout_text() + child.stderr_text();
        return tool;
    }

    // The inbox of the SIM (folder 1) or of the phone (folder 3), as gammu numbers them.
    const char* inbox_folder() const { return std::string(GetParam()) == "std-qind" ? "3" : "1"; }
    // Must agree with inbox_folder(): folder 3 goes with "ME", folder 1 with "SM". The parameter
    // is made a std::string first, as == on two char pointers would compare addresses.
    const char* store_name() const { return std::string(GetParam()) == "std-qind" ? "ME" : "SM"; }
};

TEST_P(GammuInterop, IdentifiesListsReadsAndDeletesStoredMessages) {
    Tool identify = gammu({"identify"});
    ASSERT_EQ(identify.status, 0) << identify.out;
    EXPECT_NE(identify.out.find("modemsim"), std::string::npos) << identify.out;
    // The number differs between the profiles, so this also shows that the chosen profile is the
    // one answering.
    EXPECT_NE(identify.out.find(std::string(GetParam()) == "std-qind" ? "356938035643809" : "490154203237518"),
              std::string::npos)
        << identify.out;

    ASSERT_EQ(sim->command("store from=+4917011 time=\"26/12/20,10:00:00+04\" text=\"Stored in the modem\"").compare(0, 2, "OK"), 0);
    // The doubled backslashes reach the simulator as its own escapes: \xFC is the ISO 8859-1
    // u-umlaut, and dcs=8 has it stored as UCS2. gammu must turn that into the UTF-8 bytes C3 BC
    // looked for below.
    ASSERT_EQ(sim->command("store from=+4917022 time=\"26/12/20,10:00:01+04\" dcs=8 text=\"Gr\\xFC\\xDFe\"").compare(0, 2, "OK"), 0);
    Tool list = gammu({"getallsms"});
    ASSERT_EQ(list.status, 0) << list.out;
    EXPECT_NE(list.out.find("Stored in the modem"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("+4917011"), std::string::npos) << list.out;
    // The literal is split before the "e" because a C++ hex escape takes in every hex digit that
    // follows, and "\x9Fe" would be one number.
    EXPECT_NE(list.out.find("Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos) << list.out;  // shown in UTF-8
    EXPECT_NE(list.out.find("2 SMS parts in 2 SMS sequences"), std::string::npos) << list.out;

    // The first message goes and the second keeps its place: index 2 must still answer, not move
    // down to 1.
    Tool remove = gammu({"deletesms", inbox_folder(), "1"});
    ASSERT_EQ(remove.status, 0) << remove.out;
    EXPECT_EQ(sim->command(std::string("message 1 mem=") + store_name()), "ERR no message at 1");
    EXPECT_EQ(sim->command(std::string("message 2 mem=") + store_name()).compare(0, 10, "OK index=2"), 0);
}

TEST_P(GammuInterop, SendsAShortAndALongMessage) {
    Tool short_one = gammu({"sendsms", "TEXT", "+4917099", "-text", "Short one"});
    ASSERT_EQ(short_one.status, 0) << short_one.out;
    ASSERT_EQ(sim->sent_messages().size(), 1u);
    EXPECT_EQ(sim->sent_messages()[0].number, "+4917099");
    EXPECT_EQ(sim->sent_messages()[0].text, "Short one");

    std::string long_text;
    // The loop passes 400 characters and resize cuts back to exactly 400. The counter in each
    // sentence makes the parts differ, so parts swapped or repeated would show in the joined text.
    for (int i = 0; long_text.size() < 400; ++i) long_text += "Part of a long message, sentence " + std::to_string(i) + ". ";
    long_text.resize(400);
    // -len raises gammu's limit on the text, which would otherwise be cut.
    Tool long_one = gammu({"sendsms", "TEXT", "+4917099", "-len", "400", "-text", long_text});
    ASSERT_EQ(long_one.status, 0) << long_one.out;
    std::vector<modemsim::SentMessage> sent = sim->sent_messages();
    // One short message and three parts. A part with a concatenation header holds 153 characters
    // of the default alphabet, so 400 become 153 + 153 + 94.
    ASSERT_EQ(sent.size(), 4u);
    std::string joined;
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].result, "ok");
        EXPECT_EQ(sent[i].concat_part, static_cast<int>(i));
        EXPECT_EQ(sent[i].concat_total, 3);
        // The shared reference is what lets a receiver put the parts together.
        EXPECT_EQ(sent[i].concat_reference, sent[1].concat_reference);
        joined += sent[i].text;
    }
    EXPECT_EQ(joined, long_text);
    // The control command counts from 1, so "sent 2" is sent[1], the first part of the long text.
    EXPECT_NE(sim->command("sent 2").find(" concat="), std::string::npos);
}

// gammu-smsd in one mode: a delivered message lands in its inbox, a file in
// its outbox is sent.
void run_smsd(GammuInterop& test, harness::TempRoot& root, modemsim::Simulator& sim, const std::string& config,
              const std::string& text) {
    harness::Child smsd(kSmsd, {"-c", config}, root.environment(), root.path());
    // exists() is asked first because the daemon makes its log some time after it is started.
    ASSERT_TRUE(harness::wait_until(
        [&] { return root.exists("/var/tmp/smsd/log") && root.read("/var/tmp/smsd/log").find("Starting phone communication") != std::string::npos; },
        60))
        << smsd.stdout_text() << smsd.stderr_text();
    ASSERT_EQ(sim.command("deliver from=+4930111222 text=\"" + text + " in\"").compare(0, 2, "OK"), 0);
    std::string inbox = root.host("/var/tmp/smsd/in");
    // (the file may appear before it is written)
    std::string name;
    // The whole content is compared, so a file that is still empty or half written means another
    // round. name is set anew in each round and afterwards names the file that matched.
    ASSERT_TRUE(harness::wait_until([&] {
        std::vector<std::string> names = files_in(inbox, "IN");
        name = names.empty() ? "" : names[0];
        return !name.empty() && root.read("/var/tmp/smsd/in/" + name) == text + " in";
    }, 60)) << name << " " << root.read("/var/tmp/smsd/log");
    EXPECT_NE(name.find("+4930111222"), std::string::npos) << name;

    // Counted before the file is placed; counted later, a message sent quickly would already be in
    // the number and the wait would run out.
    size_t before = sim.sent_messages().size();
    // The receiver is taken from the file name: OUT+4917055.txt goes to +4917055.
    place(root, "/var/tmp/smsd/out/OUT+4917055.txt", text + " out");
    ASSERT_TRUE(harness::wait_until([&] { return sim.sent_messages().size() > before; }, 60))
        << root.read("/var/tmp/smsd/log");
    modemsim::SentMessage sent = sim.sent_messages().back();
    EXPECT_EQ(sent.number, "+4917055");
    EXPECT_EQ(sent.text, text + " out");
    // The file is moved to "sent" after the modem has answered, so it can still be missing when
    // the message is already recorded.
    EXPECT_TRUE(harness::wait_until([&] { return !files_in(root.host("/var/tmp/smsd/sent"), "OUT").empty(); }, 30))
        << root.read("/var/tmp/smsd/log");
    (void)test;
    EXPECT_EQ(smsd.stop(10), 0);
}

TEST_P(GammuInterop, SmsDaemonReceivesAndSendsInPduMode) {
    run_smsd(*this, root, *sim, config(false), "PDU mode");
    // Shows which mode the daemon really put the modem in. The messages alone would look the same
    // in either mode, so without this a setting that had no effect would go unnoticed.
    EXPECT_NE(sim->command("status").find(" cmgf=0 "), std::string::npos) << sim->command("status");
}

TEST_P(GammuInterop, SmsDaemonReceivesAndSendsInTextMode) {
    run_smsd(*this, root, *sim, config(true), "Text mode");
    EXPECT_NE(sim->command("status").find(" cmgf=1 "), std::string::npos) << sim->command("status");
}

INSTANTIATE_TEST_SUITE_P(Profiles, GammuInterop, ::testing::Values("std-qind", "std-smsready"));

// smstools' daemon, which works in PDU mode only, receives a message and
// sends a short and a long one (split into parts with a header).
class SmstoolsInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(SmstoolsInterop, ReceivesAndSendsSingleAndMultiPartMessages) {
    const char* program = "/usr/sbin/smsd";
    if (!installed(program)) GTEST_SKIP() << "smsd not installed (Debian package smstools; make test installs it)";
    harness::TempRoot root;
    modemsim::Options options;
    options.profile = GetParam();
    modemsim::Simulator sim(options);
    ASSERT_TRUE(sim.start()) << sim.error();
    std::string spool = root.host("/var/tmp/spool");
    ::mkdir(spool.c_str(), 0755);
    for (const char* dir : {"outgoing", "checked", "incoming", "failed", "sent"}) ::mkdir((spool + "/" + dir).c_str(), 0755);
    // autosplit = 3 splits long texts with a concatenation header, which is where the part numbers
    // checked below come from; other settings may write the numbering into the text. The section
    // name GSM1 is also the start of the names of received files.
    root.write("/var/tmp/smsd.conf", "devices = GSM1\noutgoing = " + spool + "/outgoing\nchecked = " + spool +
                                         "/checked\nincoming = " + spool + "/incoming\nfailed = " + spool +
                                         "/failed\nsent = " + spool + "/sent\nlogfile = " + root.host("/var/tmp/smsd.log") +
                                         "\ninfofile = " + root.host("/var/run/smsd.working") + "\npidfile = " +
                                         root.host("/var/run/smsd.pid") + "\nloglevel = 7\nautosplit = 3\n\n[GSM1]\n"
                                         "device = " + root.host("/dev/ttyMU1a") + "\nincoming = yes\nbaudrate = 115200\n");
    // -t keeps smsd in the foreground, so the child started here is the daemon itself and can be
    // stopped at the end.
    harness::Child smsd(program, {"-t", "-c", root.host("/var/tmp/smsd.conf")}, root.environment(), root.path());
    // Gives an empty text while there is no log, so it can be polled from the start and used in
    // failure messages.
    auto log = [&] { return root.exists("/var/tmp/smsd.log") ? root.read("/var/tmp/smsd.log") : std::string(); };
    ASSERT_TRUE(harness::wait_until([&] { return log().find("Modem is registered") != std::string::npos; }, 60))
        << log() << smsd.stderr_text();

    ASSERT_EQ(sim.command("deliver from=+4930111222 text=\"smstools in\"").compare(0, 2, "OK"), 0);
    // the file appears before smsd has written it: wait for its end
    std::string received;
    // The empty line ends the headers, so the match is on the message text. Each round reads the
    // file afresh.
    ASSERT_TRUE(harness::wait_until([&] {
        std::vector<std::string> names = files_in(spool + "/incoming", "GSM1");
        received = names.empty() ? "" : root.read("/var/tmp/spool/incoming/" + names[0]);
        return received.find("\n\nsmstools in") != std::string::npos;
    }, 60)) << received << log();
    EXPECT_NE(received.find("From: 4930111222\n"), std::string::npos) << received;
    // smsd deletes a message after reading it; the simulator's count shows that this reached the
    // modem.
    EXPECT_TRUE(harness::wait_until([&] { return sim.command("status").find(" stored=0 ") != std::string::npos; }, 30))
        << "the message was not deleted: " << log();

    std::string long_text;
    // 300 characters make two parts, 153 + 147, which with the short message gives the count of 3
    // awaited below.
    for (int i = 0; long_text.size() < 300; ++i) long_text += "Sentence " + std::to_string(i) + " of a long one. ";
    long_text.resize(300);
    place(root, "/var/tmp/spool/outgoing/short", "To: 4917055\n\nsmstools out\n");
    // The long text is placed after this wait, which fixes the order of the list: the short
    // message is sent[0], the parts are sent[1] and sent[2].
    ASSERT_TRUE(harness::wait_until([&] { return sim.sent_messages().size() == 1; }, 60)) << log();
    place(root, "/var/tmp/spool/outgoing/long", "To: 4917066\n\n" + long_text);
    ASSERT_TRUE(harness::wait_until([&] { return sim.sent_messages().size() == 3; }, 60)) << log();
    std::vector<modemsim::SentMessage> sent = sim.sent_messages();
    // smsd's files carry the number without a "+", in both directions, but the modem must be given
    // the international form.
    EXPECT_EQ(sent[0].number, "+4917055");
    EXPECT_EQ(sent[0].text, "smstools out");
    EXPECT_EQ(sent[0].result, "ok");
    EXPECT_EQ(sent[1].concat_part, 1);
    EXPECT_EQ(sent[2].concat_part, 2);
    EXPECT_EQ(sent[2].concat_total, 2);
    EXPECT_EQ(sent[1].text + sent[2].text, long_text);
    EXPECT_EQ(smsd.stop(10), 0);
}

INSTANTIATE_TEST_SUITE_P(Profiles, SmstoolsInterop, ::testing::Values("std-qind", "std-smsready"));

}  // namespace
