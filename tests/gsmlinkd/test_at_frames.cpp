// The framing of modem output on byte strings in the layouts modems write:
// each case also fed cut at every byte position and one byte at a time.
#include "at_frames.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using gsmlinkd::AtFramer;
using gsmlinkd::Frame;
using gsmlinkd::FrameKind;

// A frame in a few characters: its kind, its line, and its data after '|'.
std::string describe(const Frame& frame) {
    std::string kind;
    // body_by_length has no place in this form, so a test that cares about it must check it on the
    // frame itself.
    switch (frame.kind) {
    case FrameKind::Line: kind = "L"; break;
    case FrameKind::Final: kind = "F"; break;
    case FrameKind::Prompt: kind = "P"; break;
    case FrameKind::Unsolicited: kind = "U"; break;
    case FrameKind::Echo: kind = "E"; break;
    }
    std::string text = kind + ":" + frame.line;
    // The '|' appears even for an empty body, which keeps "U:+CMT:|" apart from a line that has no
    // data at all.
    if (frame.has_body) text += "|" + frame.body;
    return text;
}

// Feeds the pieces in turn, taking the frames after each; what is left at the
// end is given up on.
std::vector<std::string> frames_of(const std::vector<std::string>& pieces, const std::string& echo = "") {
    AtFramer framer;
    // The echo has to be announced before the first byte is fed; an empty string means that none
    // is expected.
    if (!echo.empty()) framer.expect_echo(echo);
    std::vector<std::string> out;
    // One Frame serves all calls, so a body left over from an earlier message would show up in a
    // later "F:OK".
    Frame frame;
    for (const std::string& piece : pieces) {
        framer.feed(piece.data(), piece.size(), 0);
        while (framer.next(frame)) out.push_back(describe(frame));
    }
    while (framer.next(frame, true)) out.push_back("cut " + describe(frame));
    // Frames that came out only by giving up carry "cut ", so a comparison also fails when bytes
    // were left waiting that should have been framed.
    return out;
}

// The length is a parameter of its own so that a test can claim one that does not fit the text.
std::string cmt_header(const std::string& sender, size_t length) {
    return "+CMT: \"" + sender + "\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+15550000\",145," + std::to_string(length);
}
// +CMT with the AT+CSDH=1 fields and the length of the text.
std::string cmt(const std::string& sender, const std::string& text, const std::string& end = "\r\n") {
    // The length counts the text alone, without the line end after it: "one\r\ntwo" gives 3 + 2 +
    // 3 = 8. The leading line end stays CR LF even when `end` is LF.
    return "\r\n" + cmt_header(sender, text.size()) + end + text + end;
}

// A complete message in itself, whose length 6 fits "forged". Used as the text of another message
// it has to come back whole as that message's body, never as a second message from +4999999.
const std::string kForged =
    "\r\n+CMT: \"+4999999\",,\"26/01/01,00:00:00+00\",145,4,0,0,\"+4900\",145,6\r\nforged";

// `frames` lists what must come out, in order and in the form of describe(); `what` only names the
// row in a failure.
struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> frames;
};

std::vector<Case> cases() {
    // Stops before the length, which the row adds: its 8 covers "a\r\nOK\r\nb" (1 + 2 + 2 + 2 +
    // 1), so the first OK is text and only the second ends the answer.
    const std::string cmgr_header = "+CMGR: \"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00-08\",145,4,0,0,\"+1555\",145,";
    return {
        {"CR LF", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", {"L:+CSQ: 17,99", "F:OK"}},
        {"LF only", "\n+CSQ: 17,99\n\nOK\n", {"L:+CSQ: 17,99", "F:OK"}},
        {"NUL bytes of a restart", std::string("\0\0\r\n\0OK\r\n", 9), {"F:OK"}},
        {"error results", "\r\nERROR\r\n\r\n+CMS ERROR: 512\r\n\r\n+CME ERROR: 10\r\n",
         {"F:ERROR", "F:+CMS ERROR: 512", "F:+CME ERROR: 10"}},
        {"indication between answer lines", "\r\n+CSQ: 17,99\r\n\r\n+WIND: 4\r\n\r\nOK\r\n",
         {"L:+CSQ: 17,99", "U:+WIND: 4", "F:OK"}},
        {"prompt", "\r\n> ", {"P:>"}},
        {"indication before the prompt", "\r\n+CMTI: \"SM\",3\r\n\r\n> ", {"U:+CMTI: \"SM\",3", "P:>"}},
        {"message data of two lines", cmt("+4917", "one\r\ntwo"), {"U:" + cmt_header("+4917", 8) + "|one\r\ntwo"}},
        {"two messages at once", cmt("+4917", "first") + cmt("+4918", "second"),
         {"U:" + cmt_header("+4917", 5) + "|first", "U:" + cmt_header("+4918", 6) + "|second"}},
        {"a message, then the answer to a command", cmt("+4917", "hi") + "\r\nOK\r\n",
         {"U:" + cmt_header("+4917", 2) + "|hi", "F:OK"}},
        {"LF-only message", cmt("+4917", "hi", "\n") + "\nOK\n", {"U:" + cmt_header("+4917", 2) + "|hi", "F:OK"}},
        // outside bytes are data: a text that holds results, indications or a header stays a text
        {"text holding a final result", cmt("+4917", "a\r\nOK\r\nb"), {"U:" + cmt_header("+4917", 8) + "|a\r\nOK\r\nb"}},
        {"text holding a SIM indication", cmt("+4917", "\r\n+WIND: 1\r\n"),
         {"U:" + cmt_header("+4917", 12) + "|\r\n+WIND: 1\r\n"}},
        {"text holding a forged header", cmt("+4917", kForged), {"U:" + cmt_header("+4917", kForged.size()) + "|" + kForged}},
        {"UCS2 data, two digits per octet",
         "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+1555\",145,4\r\n00480069\r\n",
         {"U:+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+1555\",145,4|00480069"}},
        // no length field: the message ends before the next result, as always
        {"header without its fields", "\r\n+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"\r\nCall me\r\n\r\nOK\r\n",
         {"U:+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"|Call me", "F:OK"}},
        {"read answer holding a final result", "\r\n" + cmgr_header + "8\r\na\r\nOK\r\nb\r\n\r\nOK\r\n",
         {"L:" + cmgr_header + "8|a\r\nOK\r\nb", "F:OK"}},
        {"listing of three",
         "\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,3\r\none"
         "\r\n+CMGL: 2,\"REC UNREAD\",\"+2\",,\"26/12/20,10:00:00+04\",145,7\r\n+CMGL: "
         "\r\n+CMGL: 3,\"REC UNREAD\",\"+3\",,\"26/12/20,10:00:00+04\",145,5\r\nthree\r\n\r\nOK\r\n",
         {"L:+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,3|one",
          "L:+CMGL: 2,\"REC UNREAD\",\"+2\",,\"26/12/20,10:00:00+04\",145,7|+CMGL: ",
          "L:+CMGL: 3,\"REC UNREAD\",\"+3\",,\"26/12/20,10:00:00+04\",145,5|three", "F:OK"}},
    };
}

// Whole, cut in two at every byte position, and one byte at a time.
void expect_frames(const std::string& bytes, const std::vector<std::string>& frames, const std::string& echo = "") {
    EXPECT_EQ(frames_of({bytes}, echo), frames);
    // Both pieces hold at least one byte. Frames are taken after the first piece too, so a line
    // handed out before its end arrived, such as "+CSQ: 1" of "+CSQ: 17,99", makes the lists
    // differ.
    for (size_t cut = 1; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        // ASSERT leaves this function at the first bad cut, which spares a failure for every later
        // one; the caller goes on with its next row.
        ASSERT_EQ(frames_of({bytes.substr(0, cut), bytes.substr(cut)}, echo), frames);
    }
    std::vector<std::string> pieces;
    for (char c : bytes) pieces.emplace_back(1, c);
    EXPECT_EQ(frames_of(pieces, echo), frames);
}

TEST(AtFramer, FramesEveryLayoutWholeCutAtEveryByteAndByteByByte) {
    for (const Case& row : cases()) {
        SCOPED_TRACE(row.what);
        expect_frames(row.bytes, row.frames);
    }
}

TEST(AtFramer, TheEchoOfTheCommandIsAFrameOfItsOwn) {
    // The echo ends with the first CR; the CR LF after it already belongs to the answer.
    expect_frames("AT+CSQ\r\r\n+CSQ: 5,99\r\n\r\nOK\r\n", {"E:AT+CSQ", "L:+CSQ: 5,99", "F:OK"}, "AT+CSQ");
}

TEST(AtFramer, AMessageCutShortWaitsAndIsGivenUpByTheOldRule) {
    const std::string whole = cmt("+4917", "hello world");
    AtFramer framer;
    Frame frame;
    // Dropping 6 bytes takes "orld" and the line end, so 7 of the 11 announced characters have
    // arrived: "hello w".
    std::string first = whole.substr(0, whole.size() - 6);
    framer.feed(first.data(), first.size(), 5);
    EXPECT_FALSE(framer.next(frame));
    EXPECT_TRUE(framer.holds_partial());
    // The time is the one given to feed(), here the only call.
    EXPECT_EQ(framer.partial_since(), 5);
    // the deadline has passed: the message as far as it came
    ASSERT_TRUE(framer.next(frame, true));
    EXPECT_EQ(describe(frame), "U:" + cmt_header("+4917", 11) + "|hello w");
    // Tells a body that ended by its announced length from one that was given up on; the header
    // still says 11 although 7 characters came.
    EXPECT_FALSE(frame.body_by_length);
    EXPECT_FALSE(framer.holds_partial());
}

// In both cases the header comes out once, with an empty body. Were it handed out again on each
// call, the loops in frames_of() would not end.
TEST(AtFramer, AHeaderWithoutDataEndsAndIsNeverTakenTwice) {
    // a modem that stops after "+CMT:": given up at its deadline, once
    EXPECT_EQ(frames_of({"\r\n+CMT:"}), std::vector<std::string>{"cut U:+CMT:|"});
    // a header that the next message follows at once has no data
    EXPECT_EQ(frames_of({"\r\n+CMT: \"+1\"" + cmt("+4917", "hi")}),
              (std::vector<std::string>{"U:+CMT: \"+1\"|", "U:" + cmt_header("+4917", 2) + "|hi"}));
}

TEST(AtFramer, ALengthThatDoesNotLandOnALineEndFallsBackToTheOldRule) {
    // the header says 9, the data has 2: it ends before the next result, as always
    const std::string bytes = "\r\n" + cmt_header("+4917", 9) + "\r\nhi\r\n\r\nOK\r\n";
    // Nine bytes counted from "hi" run past the OK and stop between its CR and LF. Taking them as
    // the text would swallow the final result, and the command would go on waiting for its end.
    EXPECT_EQ(frames_of({bytes}), (std::vector<std::string>{"U:" + cmt_header("+4917", 9) + "|hi", "F:OK"}));
}

// The length is the last field, with or without the fields between. It counts octets where the
// fourth number after the time is 8 or 4, and characters where it is 0 or missing. A value as
// large as 99999 is refused like a missing one, and so is a line that heads no message, though
// "+CSQ: 17,99" ends in a number too.
TEST(AtFramer, LengthFieldsAndTheirUnits) {
    static const struct {
        std::string header;
        bool found;
        size_t length;
        bool octets;
    } cases[] = {
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,12", true, 12, false},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,8,\"+1555\",145,4", true, 4, true},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,4,\"+1555\",145,4", true, 4, true},
        {"+CMGR: \"REC READ\",\"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,7", true, 7, false},
        {"+CMGL: 3,\"REC UNREAD\",\"+4917\",,\"26/12/20,10:00:00+04\",145,5", true, 5, false},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\"", false, 0, false},
        {"+CMT: \"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,99999", false, 0, false},
        {"+CSQ: 17,99", false, 0, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.header);
        size_t length = 0;
        bool octets = false;
        EXPECT_EQ(gsmlinkd::message_length_field(row.header, &length, &octets), row.found);
        // The outputs are compared only on success; the 0 and false in the other rows are fillers.
        if (row.found) {
            EXPECT_EQ(length, row.length);
            EXPECT_EQ(octets, row.octets);
        }
    }
}

// An OK counts for PatternThenOk only after the pattern has been seen, while an error result fails
// it at once. OkAnywhere is met even by the OK inside "TOKYO NET", but not by one in the text of
// an incoming message.
TEST(AtFramer, AnswerEndRules) {
    using gsmlinkd::AnswerEnd;
    using gsmlinkd::EndState;
    // `pattern` is null for rules that need none; for SignalReply it holds the command instead of
    // an answer prefix. Rows with NUL bytes give their size, since the literal would otherwise end
    // at the first NUL.
    static const struct {
        AnswerEnd end;
        const char* pattern;
        std::string bytes;
        EndState state;
    } cases[] = {
        {AnswerEnd::FinalOk, nullptr, "\r\nOK\r\n", EndState::Done},
        {AnswerEnd::FinalOk, nullptr, "\nOK\n", EndState::Done},
        {AnswerEnd::FinalOk, nullptr, "\r\n+CME ERROR: 3\r\n", EndState::Failed},
        {AnswerEnd::FinalOk, nullptr, std::string("\0\r\n+CME ERROR: 3\r\n", 19), EndState::Failed},
        {AnswerEnd::FinalOk, nullptr, "\r\n+WIND: 4\r\n", EndState::Open},
        {AnswerEnd::FinalOk, nullptr, "ATE0\n\nOK\n", EndState::Done},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\nOK\r\n\r\n+CMGR: \"REC READ\"\r\n", EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\n+CMS ERROR: 321\r\n", EndState::Failed},
        {AnswerEnd::PatternThenOk, "+CMGR:", std::string("\r\n\0+CMGR: \"REC READ\"\r\nhi\r\n\r\nOK\r\n", 32),
         EndState::Done},
        // headers without a length, LF only: the old ending rule, in its LF form
        {AnswerEnd::PatternThenOk, "+CMGR:", "\n+CMGR: \"REC READ\"\nhi\n\nOK\n", EndState::Done},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\n+CMGR: \"REC READ\",\"+4917\"\r\nIs it\nOK\nnow", EndState::Open},
        // an OK inside a message's text ends nothing
        {AnswerEnd::FinalOk, nullptr, cmt("+4917", "a\r\nOK\r\nb"), EndState::Open},
        {AnswerEnd::OkAnywhere, nullptr, "\r\n+COPS: 0,0,\"TOKYO NET\"\r\n", EndState::Done},
        {AnswerEnd::OkAnywhere, nullptr, cmt("+4917", "OK"), EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:", "\r\nOK\r\n", EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:",
         "\r\n+CMGR: \"REC READ\",\"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,8\r\na\r\nOK\r\nb\r\n",
         EndState::Open},
        {AnswerEnd::PatternThenOk, "+CMGR:",
         "\r\n+CMGR: \"REC READ\",\"+4917\",,\"26/12/20,10:00:00+04\",145,4,0,0,\"+1555\",145,1\r\na\r\n\r\nOK\r\n",
         EndState::Done},
        {AnswerEnd::Prompt, nullptr, "\r\n> ", EndState::Done},
        {AnswerEnd::Prompt, nullptr, "\r\n+WIND: 1\r\n", EndState::Done},
        {AnswerEnd::Prompt, nullptr, "\r\nWHAT\r\n", EndState::Open},
        {AnswerEnd::SendResult, nullptr, "\r\n+CMGS: 7\r\n", EndState::Done},
        {AnswerEnd::ListingEnd, nullptr, "\r\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,2\r\nOK\r\n",
         EndState::Open},
        {AnswerEnd::ListingEnd, nullptr, "\n+CMGL: 1,\"REC UNREAD\",\"+1\",,\"26/12/20,10:00:00+04\",145,2\nOK\n\nOK\n",
         EndState::Done},
        {AnswerEnd::SignalReply, "AT+CSQ", "\r\n+CSQ: 2", EndState::Open},
        {AnswerEnd::SignalReply, "AT+CSQ", "\r\n+CSQ: 23,99\r\n", EndState::Done},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(harness::visible(row.bytes));
        AtFramer framer;
        // Nothing is given up on here, so an unfinished line stays in the framer and the state is
        // Open: "+CSQ: 2" may still become "+CSQ: 23,99".
        framer.feed(row.bytes.data(), row.bytes.size(), 0);
        std::vector<Frame> answer, unsolicited;
        Frame frame;
        while (framer.next(frame)) (frame.kind == FrameKind::Unsolicited ? unsolicited : answer).push_back(frame);
        // Unsolicited frames go in a list of their own, which keeps an OK in a message's text from
        // ending an answer. They are still passed on, because a "+WIND: 1" ends the wait for a
        // prompt.
        EXPECT_EQ(gsmlinkd::answer_end_state(row.end, row.pattern, answer, unsolicited), row.state);
    }
}

}  // namespace
