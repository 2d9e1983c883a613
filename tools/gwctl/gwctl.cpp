// gwctl: the operator tool of the gateway core. One program, one command
// per thing an operator or integrator does, each speaking the daemons' own
// interfaces (command ports, signals, sockets, files).
#include "gwctl_commands.h"
#include "gwctl_io.h"
#include "gwctl_text.h"

#include "contract.h"
#include "received_record.h"
#include "job_file_format.h"
#include "record_file.h"
#include "parsing.h"
#include "pdu_messages.h"
#include "platform.h"
#include "platform_ipc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <clocale>
#include <ctime>
#include <langinfo.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gwctl {

namespace {

using contract::kInboxQueryReply;
using contract::kInboxQuerySocket;
using contract::kRecvApiReply;
using contract::kRecvApiSocket;
const char* const kMessageSocket = contract::kInboxMessageSocket;
const char* const kPushSocket = contract::kMsgvaultPushSocket;
const char* const kPushAgentSocket = contract::kPushagentSocket;

// run asks this before a command starts, so a --help or -h anywhere after the command name prints
// that command's help and nothing is sent, even where the word stands in the place of a message
// text.
bool wants_help(const std::vector<std::string>& args) {
    for (const std::string& a : args)
        if (a == "--help" || a == "-h") return true;
    return false;
}

// Whether the modem is one of the model's (/var/run/model-no).
bool in_model(const char* command, int number, int& status) {
    // status is written just when the modem is refused. Callers therefore start it at kOk and
    // return it when this gives false.
    int count = modem_count_for_model();
    if (number <= count) return true;
    status = fail(command, "modem " + std::to_string(number) + " is not one of the " + std::to_string(count) +
                               " modem(s) of this model", kUsage);
    return false;
}

// The modem argument of a command that takes exactly one.
bool one_modem(const char* command, const std::vector<std::string>& args, int& number, int& status) {
    std::string error;
    // The checks go from cheap to costly: the number of words, then the word itself, then the
    // model. number is filled before the model is asked, and a false result means that status
    // already holds the exit code to return.
    if (args.size() != 1) {
        status = fail(command, args.empty() ? "which modem? (1 to 8)" : "too many arguments", kUsage);
        return false;
    }
    if (!parse_modem(args[0], number, error)) {
        status = fail(command, error, kUsage);
        return false;
    }
    return in_model(command, number, status);
}

// A pid of 0 means that no daemon was found, and status then holds the exit code for the caller to
// return. Callers chain it behind in_model with ||, so no daemon is looked for when the modem is
// outside the model.
long modem_daemon_or_fail(const char* command, int number, int& status) {
    std::string why;
    long pid = find_modem_daemon(number, why);
    if (pid == 0) status = fail(command, why);
    return pid;
}

// The modification time of a file in nanoseconds; 0 when it is missing.
long long modified_ns(const std::string& logical) {
    struct stat st;
    if (::stat(platform::host_path(logical).c_str(), &st) != 0) return 0;
    // The seconds are widened before the multiplication, so a narrow time_t cannot overflow. A
    // file changed at 2 s and 5 ns gives 2000000005, which lets two writes within the same second
    // be told apart.
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

// Sends SIGUSR1 and waits for the statistics file to be rewritten.
bool fresh_statistics(long pid, int number, double seconds, std::string& text) {
    // The operator counts modems from 1, the files from 0: modem 1 has the statistics file of
    // index 0. The same number - 1 stands wherever a path from contract is built.
    std::string path = contract::stats_file_path(number - 1);
    // The old time must be taken before the signal goes out. Taken afterwards, it could already be
    // that of the new file, and the wait below would run to its timeout. A missing file counts as
    // time 0, so its first creation is seen as a change too.
    long long before = modified_ns(path);
    if (::kill(static_cast<pid_t>(pid), SIGUSR1) != 0) return false;
    bool written = wait_for([&] { return modified_ns(path) != before; }, seconds);
    // the daemon truncates, then writes: let it finish the five lines
    wait_for([&] { return platform::read_file(path, text) && text.find("sim_status=") != std::string::npos; },
             written ? 1.0 : 0.0);
    // The result says whether the file's time changed, not what text holds. Without a change the
    // second wait gets no time of its own, and a caller should not take text for fresh statistics.
    return written;
}

// ---------------------------------------------------------------- send

// "1 message", "3 parts" or why it will not go, for the modem's message_mode
// and max_parts in /var/config/mdmN_initstrings.
std::string parts_note(int number, const std::string& text, int encoding) {
    // This is a forecast for the operator's eyes. cmd_send prints it but does not act on it, so a
    // text over the limit is still handed to the modem daemon.
    std::string path = contract::initstrings_path(number - 1);
    char mode[16] = {}, most[16] = {};
    gsmlinkd::MessageMode message_mode = gsmlinkd::MessageMode::Text;
    // PDU mode needs all three: the setting is found, it parses, and it names Pdu. A missing or
    // unreadable message_mode leaves the count at that of text mode.
    bool pdu_mode = config_lookup(path.c_str(), "message_mode", mode, sizeof mode) == 0 &&
                    gsmlinkd::parse_message_mode(mode, message_mode) && message_mode == gsmlinkd::MessageMode::Pdu;
    // 10 parts is assumed when max_parts is missing or not a number from 1 to 255. A setting of
    // 300, for example, is passed over and 10 stays.
    long long max_parts = 10, value = 0;
    if (config_lookup(path.c_str(), "max_parts", most, sizeof most) == 0 && parse_number(most, 1, 255, value))
        max_parts = value;
    int parts = parts_for(text, encoding, pdu_mode, static_cast<int>(max_parts));
    if (parts == 0) return "more than the " + std::to_string(max_parts) + " parts max_parts allows: it will fail";
    if (parts == 1) return "1 message";
    return std::to_string(parts) + (pdu_mode ? " parts of one concatenated message" : " numbered parts");
}

// A message leaves in one of two ways: as one datagram with the text in it (--direct), or as a job
// file whose name is sent to the modem daemon. The arguments, the model and the daemon are checked
// before a job file is made, so a refusal there leaves nothing to clean up. Options may stand
// between the plain words, whose order is MODEM, TEXT, NUMBER and further numbers.
int cmd_send(Context&, const std::vector<std::string>& args) {
    int number = 0, encoding = -1;
    bool direct = false, api = false, id_given = false;
    uint32_t id = 0;
    std::vector<std::string> words;
    std::string error;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        long long value;
        if (arg == "--direct") {
            direct = true;
        } else if (arg == "--api" || arg == "--id" || arg == "--encoding") {
            // The next word is taken as the value whatever it looks like. The test comes before
            // ++i, which would otherwise step past the end of args.
            if (i + 1 >= args.size()) return fail("send", arg + " needs a value", kUsage);
            const std::string& v = args[++i];
            if (arg == "--encoding") {
                if (!parse_number(v, 0, 2, value)) return fail("send", "--encoding is 0, 1 or 2, not '" + v + "'", kUsage);
                encoding = static_cast<int>(value);
            } else {
                // The limit stops one short of the largest uint32_t. 4294967295 is the id in the
                // LD FIFO line that cmd_signal describes for a suspended modem, so a message of
                // that id could not be told from it.
                if (!parse_number(v, 0, 4294967294LL, value))
                    return fail("send", arg + " needs a message id from 0 to 4294967294, not '" + v + "'", kUsage);
                id = static_cast<uint32_t>(value);
                if (arg == "--api") api = true;
                else id_given = true;
            }
        } else if (arg.size() > 1 && arg[0] == '-' && arg[1] == '-') {
            // Just words with two leading dashes are taken for options. A text such as "-5
            // degrees" has one dash and passes as a plain word, while "--5 degrees" is refused
            // here.
            return fail("send", "unknown option '" + arg + "'", kUsage);
        } else {
            words.push_back(arg);
        }
    }
    // Three words are the least that the indexes below need: words[0] is the modem, words[1] the
    // text, and the rest are the recipients.
    if (words.size() < 3) return fail("send", "needs MODEM, TEXT and at least one NUMBER", kUsage);
    if (!parse_modem(words[0], number, error)) return fail("send", error, kUsage);
    // Both options fill the same id, so these two tests keep them apart: --id belongs to a direct
    // message and --api to a job. Without either, id stays 0.
    if (direct && api) return fail("send", "--api is for jobs; a direct message takes --id", kUsage);
    if (!direct && id_given) return fail("send", "--id is for --direct; an API job takes --api ID", kUsage);
    if (direct && words.size() != 3) return fail("send", "a direct message goes to one number", kUsage);
    std::vector<std::string> numbers(words.begin() + 2, words.end());
    for (const std::string& n : numbers)
        if (!valid_number(n, error)) return fail("send", error, kUsage);
    // without --encoding the text decides: ISO 8859-1 when it holds it, else UTF-16
    if (encoding < 0) encoding = encoding_for(words[1]);
    // From here on text holds the bytes of the chosen encoding, not the words as typed. The size
    // checks, the part count and the job file work on these bytes.
    std::string text;
    if (!message_text(encoding, words[1], text, error)) return fail("send", error, kUsage);
    if (text.empty()) return fail("send", "the text is empty", kUsage);
    std::string parts = parts_note(number, text, encoding);

    int status = kOk;
    // Both calls set status when they refuse, so one return serves both. The pid itself is not
    // needed, since the message goes through the command port; the search just makes sure that a
    // daemon is there to read it.
    if (!in_model("send", number, status) || modem_daemon_or_fail("send", number, status) == 0) return status;
    if (direct) {
        std::string datagram = direct_datagram(id, numbers[0], encoding, text);
        // the modem daemon looks for "cmd" before "message ": such a text would be taken for a command
        if (datagram.find("cmd") != std::string::npos)
            return fail("send", "a direct message holding \"cmd\" would be taken for a command by the modem daemon; "
                                "send it as a job (without --direct)", kUsage);
        // The finished datagram is measured, with the id, the number and the encoding that go
        // along with the text, so the longest text that fits is shorter than this limit.
        if (datagram.size() > 5119) return fail("send", "the message is too long for one command datagram", kUsage);
        if (!send_to_command_port(number, datagram, error)) return fail("send", error);
        std::printf("direct message %u (%zu characters, encoding %d, %s) handed to modem %d; its result comes on the "
                    "LD FIFO as Msg_Modem:%d:<result>:%u\n",
                    id, text.size(), encoding, parts.c_str(), number, number - 1, id);
        return kOk;
    }
    const std::string folder = contract::kJobFolder;
    // The X's are a pattern that make_temp_file fills in, and name then holds the real file name
    // for the datagram and for a removal. With --api 42 the pattern is job-42-XXXXXX in the job
    // folder, so the id can be seen in the name.
    std::string name = api ? folder + "/job-" + std::to_string(id) + "-XXXXXX" : folder + "/job-XXXXXX";
    platform::UniqueFd fd = platform::make_temp_file(name);
    if (!fd) return fail("send", "cannot create a job file under " + platform::host_path(contract::kJobFolder) + ": " + std::strerror(errno));
    std::string bytes = job_file::job_file_bytes(encoding, text, numbers);
    // A short write counts as a failure too, because a job file cut off in the middle could lose
    // recipients or text.
    bool written = ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    // The file is complete and closed before the daemon hears of it. Sending the name first could
    // let the daemon read a file that is still being written.
    fd.reset();
    std::string datagram = (api ? "api " : "") + name;
    // The || keeps a job that was not fully written from being announced. The file is ours until
    // the datagram has gone out: on either failure it is removed here, and after a successful send
    // it is left to the modem daemon.
    if (!written || !send_to_command_port(number, datagram, error)) {
        platform::remove_file(name);
        return fail("send", written ? error : "cannot write the job file " + platform::host_path(name));
    }
    std::printf("job %s queued on modem %d: %zu recipient(s), %zu characters, encoding %d, %s%s\n", datagram.c_str(),
                number, numbers.size(), text.size(), encoding, parts.c_str(),
                api ? " (API job: its result goes to smsserver)" : "");
    // A job without --api is reported with id 0. The LD FIFO counts modems from 0, so a plain job
    // on modem 3 ends as Msg_Modem:2:1:0.
    std::printf("its end comes on the LD FIFO as Msg_Modem:%d:1:%u\n", number - 1, api ? id : 0);
    return kOk;
}

// ---------------------------------------------------------------- cmd, signals, reregister

int cmd_cmd(Context&, const std::vector<std::string>& args) {
    int number = 0;
    std::string error, datagram;
    // This must stay first: args[0] and args.begin() + 1 below need at least one argument.
    if (args.empty()) return fail("cmd", "which modem? (1 to 8)", kUsage);
    if (!parse_modem(args[0], number, error)) return fail("cmd", error, kUsage);
    // The words are turned into a datagram before the model and the daemon are looked at, so a
    // mistyped command is told as a usage error even when no daemon runs.
    if (!command_datagram(std::vector<std::string>(args.begin() + 1, args.end()), datagram, error))
        return fail("cmd", error, kUsage);
    int status = kOk;
    if (!in_model("cmd", number, status) || modem_daemon_or_fail("cmd", number, status) == 0) return status;
    if (!send_to_command_port(number, datagram, error)) return fail("cmd", error);
    std::printf("sent \"%s\" to modem %d (the command port does not answer)\n", datagram.c_str(), number);
    return kOk;
}

// Whether the modem daemon with this pid holds a SIGUSR2 suspension: its
// suspension file names it.
bool suspended(long pid, int number) {
    // The pid is compared because the file alone proves little: one left behind by an earlier
    // daemon holds another pid and counts as not suspended. A missing file counts as not suspended
    // as well.
    std::string text;
    return platform::read_file(contract::suspension_path(number - 1), text) && std::atol(text.c_str()) == pid;
}

// suspend and resume: SIGUSR2 toggles, so the daemon's state is read first
// and again afterwards, and what it is now is reported.
int cmd_signal(const char* command, Context& context, const std::vector<std::string>& args) {
    int number = 0, status = kOk;
    if (!one_modem(command, args, number, status)) return status;
    long pid = modem_daemon_or_fail(command, number, status);
    if (pid == 0) return status;
    bool suspend = std::strcmp(command, "suspend") == 0;
    // One signal serves both directions, so it may go out just when the state differs from the
    // wanted one. Sent to a modem that is suspended already, the signal of "suspend" would resume
    // it.
    if (suspended(pid, number) == suspend) {
        std::printf("modem %d (gsmlinkd pid %ld) is %s; nothing sent\n", number, pid,
                    suspend ? "suspended already" : "not suspended (nothing to resume)");
        return kOk;
    }
    if (::kill(static_cast<pid_t>(pid), SIGUSR2) != 0) return fail(command, std::string("kill: ") + std::strerror(errno));
    // kill tells no more than that the signal was delivered. The daemon's suspension file is
    // watched until it agrees with the wanted state. A timeout does not take the signal back, so
    // the change may still come after the error.
    if (!wait_for([&] { return suspended(pid, number) == suspend; }, context.timeout))
        return fail(command, "SIGUSR2 sent to gsmlinkd pid " + std::to_string(pid) + ", but modem " + std::to_string(number) +
                                 " is still " + (suspend ? "not suspended" : "suspended") + " after " +
                                 std::to_string(static_cast<int>(context.timeout)) +
                                 " s (the daemon serves the signal in its main loop, once the exchange under way is "
                                 "done; gwctl status or the LD FIFO tells when)");
    if (suspend)
        std::printf("modem %d (gsmlinkd pid %ld) is suspended now: an open job is held until resume (the LD FIFO says "
                    "Msg_Modem:%d:1:4294967295, or busy:%d while the modem is not enabled)\n",
                    number, pid, number - 1, number - 1);
    else
        std::printf("modem %d (gsmlinkd pid %ld) is not suspended now: a held job is back in the queue and goes on "
                    "after its last completed recipient\n",
                    number, pid);
    return kOk;
}

// The statistics are asked for anew on every call. When the daemon does not rewrite the file in
// time the command fails, and the old figures are not shown as if they were current.
int cmd_stats(Context& context, const std::vector<std::string>& args) {
    int number = 0, status = kOk;
    if (!one_modem("stats", args, number, status)) return status;
    long pid = modem_daemon_or_fail("stats", number, status);
    if (pid == 0) return status;
    std::string text;
    if (!fresh_statistics(pid, number, context.timeout, text))
        return fail("stats", "gsmlinkd pid " + std::to_string(pid) + " did not write " +
                                 platform::host_path(contract::stats_file_path(number - 1)) + " within " +
                                 std::to_string(static_cast<int>(context.timeout)) + " s");
    std::printf("%s (modem %d):\n%s", contract::stats_file_path(number - 1).c_str(), number, text.c_str());
    return kOk;
}

// The request is an empty file whose presence is the message, and its disappearance is the
// daemon's receipt. No datagram or signal is sent.
int cmd_reregister(Context& context, const std::vector<std::string>& args) {
    int number = 0, status = kOk;
    if (!one_modem("reregister", args, number, status)) return status;
    if (modem_daemon_or_fail("reregister", number, status) == 0) return status;
    std::string request = contract::reregister_path(number - 1);
    if (platform::write_file(request, "") != 0) return fail("reregister", "cannot create " + platform::host_path(request));
    // After a timeout the request file is left in place, so the daemon can still take it later.
    // The failure means "not yet", not "withdrawn".
    if (!wait_for([&] { return !platform::path_exists(request); }, context.timeout))
        return fail("reregister", "the modem daemon has not taken " + platform::host_path(request) +
                                      " yet (it does in its main loop, after a reset under way)");
    std::printf("modem %d re-registers (AT+CFUN=1); the live log shows the reset\n", number);
    return kOk;
}

// ---------------------------------------------------------------- cancel

// The job leaves the queue of the modem whose jobs file lists it; done once
// its line is gone from that file.
int cmd_cancel(Context& context, const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("cancel", "needs one job name, job file or message id", kUsage);
    const std::string& wanted = args[0];
    // The modems are searched in order and the first one with a matching job is used. A modem
    // whose jobs file cannot be read is passed over.
    for (int number = 1; number <= modem_count_for_model(); ++number) {
        std::string jobs, line;
        if (!platform::read_file(contract::jobs_file_path(number - 1), jobs)) continue;
        for (const std::string& l : parse_jobs_file(jobs))
            if (queued_job_matches(l, wanted)) {
                // The line is kept as the file has it, not as the operator typed it. The cancel
                // datagram is built from it and still_listed looks for the very same text, while
                // wanted may be just a message id.
                line = l;
                break;
            }
        if (line.empty()) continue;
        int status = kOk;
        if (modem_daemon_or_fail("cancel", number, status) == 0) return status;
        std::string error;
        if (!send_to_command_port(number, cancel_datagram(line), error)) return fail("cancel", error);
        // The file is read again at each call, since the daemon rewrites it while we wait. The
        // whole line is compared, so another job with a similar name does not keep the wait going.
        auto still_listed = [&] {
            std::string now;
            platform::read_file(contract::jobs_file_path(number - 1), now);
            for (const std::string& l : parse_jobs_file(now))
                if (l == line) return true;
            return false;
        };
        // the daemon reads its port between two recipients, and not during a send
        if (!wait_for([&] { return !still_listed(); }, context.timeout))
            return fail("cancel", "modem " + std::to_string(number) + " still lists " + line + " after " +
                                      std::to_string(static_cast<int>(context.timeout)) +
                                      " s (it reads its command port between two sends; --timeout waits longer)");
        std::printf("job %s cancelled on modem %d: the recipients not sent are recorded cancelled (gwctl sent); its end "
                    "comes on the LD FIFO as Msg_Modem:%d:0:<id>\n",
                    line.c_str(), number, number - 1);
        // The search ends with the first modem that had the job. A match for the same id in a
        // later modem's file is left alone.
        return kOk;
    }
    return fail("cancel", "no modem's jobs file lists " + wanted +
                              " (a job that has ended, or a name the modem daemon has not read yet)");
}

// ---------------------------------------------------------------- inbox store

// Every message of a modem, through msgvault's display requests (ten a page).
bool inbox_records(Context& context, ReplySocket& reply, int modem, std::vector<std::string>& records, std::string& why) {
    for (long p = 1;; ++p) {
        std::string answer, path;
        long count = 0;
        // Requests name the first record wanted, counted from 1: page 1 starts at 1, page 2 at 11,
        // page 3 at 21.
        if (!send_to_socket("msgvault", kInboxQuerySocket, display_request(modem, (p - 1) * 10 + 1), why, context.timeout))
            return false;
        if (!reply.receive(answer, context.timeout)) {
            why = "msgvault did not answer the display request within " + std::to_string(static_cast<int>(context.timeout)) +
                  " s";
            return false;
        }
        if (!parse_display_reply(answer, count, path)) {
            why = "msgvault's reply is not \"<count> <file>\"";
            return false;
        }
        std::string bytes;
        bool has_file = platform::read_file(path, bytes);
        platform::remove_file(path);  // the reader removes a display file
        std::vector<std::string> page = has_file ? record_file::decode_file_records(bytes) : std::vector<std::string>();
        records.insert(records.end(), page.begin(), page.end());
        // With a count of 23 the loop ends after page 3, as 30 is not below 23. The empty page is
        // a second way out: without it a count higher than the records that really come would keep
        // the loop asking.
        if (page.empty() || p * 10 >= count) return true;
    }
}

// inbox --all, or one modem's with --since, --number or --json: the
// messages that match, newest first.
int inbox_filtered(Context& context, const std::vector<int>& modems, const std::string& since, const std::string& number,
                   bool json) {
    // The reply socket is bound before the first request goes out, or msgvault's answer would find
    // nobody. It serves all modems in turn.
    ReplySocket reply(kInboxQueryReply);
    if (!reply.valid()) return fail("inbox", "cannot bind " + platform::host_path(kInboxQueryReply) + ": " + std::strerror(errno));
    // Once the modems' records are merged and sorted, the record's place no longer tells its
    // modem, so the number travels with the fields.
    struct Row {
        int modem;
        std::vector<std::string> fields;
    };
    std::vector<Row> rows;
    for (int modem : modems) {
        std::vector<std::string> records;
        std::string why;
        if (!inbox_records(context, reply, modem, records, why)) return fail("inbox", why);
        for (const std::string& record : records) {
            std::vector<std::string> fields = inbox_record_fields(record);
            if (inbox_record_matches(fields, since, number)) rows.push_back({modem, fields});
        }
    }
    // Date and time are joined and compared as plain text. That gives the order in time because
    // the parts have fixed widths and run from year to second: "26/01/0209:00:00" is greater than
    // "25/12/3123:59:59". Rows need at least four fields for this. The stable sort keeps messages
    // of the same second in the order they were read.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return a.fields[2] + a.fields[3] > b.fields[2] + b.fields[3];
    });
    if (json) {
        std::string out = "[";
        // The comma goes before every element but the first, so no rows give "[]". The count line
        // below belongs to the plain form; printed here it would spoil the JSON.
        for (size_t i = 0; i < rows.size(); ++i) out += (i ? "," : "") + inbox_record_json(rows[i].modem, rows[i].fields);
        std::printf("%s]\n", out.c_str());
        return kOk;
    }
    std::printf("%zu message(s)%s%s%s%s\n", rows.size(), since.empty() ? "" : " since ", since.c_str(),
                number.empty() ? "" : " from ", number.c_str());
    for (const Row& row : rows) std::printf("%s\n", format_inbox_all_row(row.modem, row.fields, context.terminal).c_str());
    return kOk;
}

int cmd_inbox(Context& context, const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    // Page 0 stands for "no --page given", which is why the option itself accepts numbers from 1.
    // Without it all pages are shown, with it just that one.
    long page = 0;
    bool all = false, json = false;
    std::string since, sender, error;
    for (size_t i = 0; i < args.size(); ++i) {
        long long value;
        if (args[i] == "--page") {
            if (i + 1 >= args.size() || !parse_number(args[++i], 1, 100000000, value))
                return fail("inbox", "--page needs a number from 1", kUsage);
            page = static_cast<long>(value);
        } else if (args[i] == "--all") {
            all = true;
        } else if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--since" || args[i] == "--number") {
            // The value is known to exist from here on, so the ++i in both branches stays within
            // args. --since is turned into a stamp at once, measured from the present time, while
            // the sender is kept as typed.
            if (i + 1 >= args.size()) return fail("inbox", args[i] + " needs a value", kUsage);
            if (args[i] == "--number") {
                sender = args[++i];
            } else if (!since_stamp(args[++i], std::time(nullptr), since, error)) {
                return fail("inbox", error, kUsage);
            }
        } else {
            rest.push_back(args[i]);
        }
    }
    // A filter, --json or --all needs every record before it can choose and sort, so these go
    // through inbox_filtered. The plain listing below prints page by page as the replies come in,
    // and --page has a meaning just there.
    bool filtered = all || json || !since.empty() || !sender.empty();
    if (filtered && page > 0) return fail("inbox", "--page is for one modem's pages, without filters", kUsage);
    int number = 0, status = kOk;
    if (all) {
        if (!rest.empty()) return fail("inbox", "--all takes no MODEM", kUsage);
        std::vector<int> modems;
        for (int m = 1; m <= modem_count_for_model(); ++m) modems.push_back(m);
        return inbox_filtered(context, modems, since, sender, json);
    }
    if (!one_modem("inbox", rest, number, status)) return status;
    if (filtered) return inbox_filtered(context, {number}, since, sender, json);
    ReplySocket reply(kInboxQueryReply);
    if (!reply.valid()) return fail("inbox", "cannot bind " + platform::host_path(kInboxQueryReply) + ": " + std::strerror(errno));
    long first_page = page > 0 ? page : 1, count = 0, shown = 0;
    for (long p = first_page;; ++p) {
        std::string why, answer, path;
        if (!send_to_socket("msgvault", kInboxQuerySocket, display_request(number, (p - 1) * 10 + 1), why, context.timeout))
            return fail("inbox", why);
        if (!reply.receive(answer, context.timeout))
            return fail("inbox", "msgvault did not answer the display request within " +
                                     std::to_string(static_cast<int>(context.timeout)) + " s");
        if (!parse_display_reply(answer, count, path)) return fail("inbox", "msgvault's reply is not \"<count> <file>\"");
        std::string bytes;
        bool has_file = platform::read_file(path, bytes);
        platform::remove_file(path);  // the reader removes a display file
        // The total is known from the first reply and not before, so the heading is printed inside
        // the loop, once, ahead of the first rows.
        if (p == first_page) std::printf("modem %d: %ld message(s)\n", number, count);
        std::vector<std::string> records = has_file ? record_file::decode_file_records(bytes) : std::vector<std::string>();
        // Rows are numbered through the whole inbox and not within the page: the first row of page
        // 3 is (3 - 1) * 10 + 0 + 1 = 21.
        for (size_t i = 0; i < records.size(); ++i)
            std::printf("%s\n", format_inbox_row((p - 1) * 10 + static_cast<long>(i) + 1, records[i], context.terminal).c_str());
        shown += static_cast<long>(records.size());
        if (page > 0 || records.empty() || p * 10 >= count) break;
    }
    // The division rounds up to whole pages: 23 messages give 32 / 10 = 3 pages, 20 give 29 / 10 =
    // 2. An empty inbox gets no such note, as the heading already says 0.
    if (page > 0 && shown == 0 && count > 0) std::printf("(page %ld is past the last of %ld)\n", page, (count + 9) / 10);
    return kOk;
}

// Success means that the request was handed over. No reply is awaited, so the inbox may still hold
// its messages for a moment after this returns.
int cmd_clear(Context& context, const std::vector<std::string>& args) {
    int number = 0, status = kOk;
    if (!one_modem("clear", args, number, status)) return status;
    std::string why;
    if (!send_to_socket("msgvault", kInboxQuerySocket, clear_request(number), why, context.timeout)) return fail("clear", why);
    std::printf("asked msgvault to clear the inbox of modem %d\n", number);
    return kOk;
}

// This builds the kind of record that a modem daemon makes for a received message and gives it to
// smsserver directly. For that reason the modem must belong to the model, but its daemon need not
// run.
int cmd_inject(Context& context, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    std::string sender = "+15550100", error;
    int encoding = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        long long value;
        // The missing value is caught here for both options, so the branches below can step to
        // args[++i] without a test of their own.
        if ((args[i] == "--from" || args[i] == "--encoding") && i + 1 >= args.size()) {
            return fail("inject", args[i] + " needs a value", kUsage);
        } else if (args[i] == "--from") {
            sender = args[++i];
            if (!valid_number(sender, error)) return fail("inject", error, kUsage);
        } else if (args[i] == "--encoding") {
            if (!parse_number(args[++i], 0, 2, value)) return fail("inject", "--encoding is 0, 1 or 2", kUsage);
            encoding = static_cast<int>(value);
        } else {
            words.push_back(args[i]);
        }
    }
    int number = 0;
    if (words.size() != 2) return fail("inject", "needs MODEM and TEXT", kUsage);
    if (!parse_modem(words[0], number, error)) return fail("inject", error, kUsage);
    int status = kOk;
    if (!in_model("inject", number, status)) return status;
    std::string text;
    if (!message_text(encoding, words[1], text, error)) return fail("inject", error, kUsage);
    // The separator divides the fields of a record, so a text holding it would be read as more
    // fields than there are. The test runs on the converted text, the form that goes into the
    // record.
    if (text.find(contract::kFieldSeparator) != std::string::npos) return fail("inject", "the text cannot hold \"^|^\"", kUsage);
    time_t now = ::time(nullptr);
    struct tm local;
    ::localtime_r(&now, &local);
    // Both stamps are 8 characters and a closing zero, such as 26/01/02 and 09:05:00, so 16 bytes
    // are ample.
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%y/%m/%d", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    std::string record = received_record(number, sender, date, clock, text, encoding);
    if (record.size() > received_record::kMaxLength)
        return fail("inject", "the record is longer than a modem daemon makes one (649 bytes)", kUsage);
    if (!send_to_socket("smsserver", contract::kSmsServerSocket, record, error, context.timeout)) return fail("inject", error);
    // For modems above 1 the record has one raw byte with the modem's index after "SMSG", which a
    // terminal would not show. It is spelled out here: modem 3 prints as SMSG\x02, and the rest is
    // taken from position 5. Modem 1 has no such byte, so its rest starts at 4.
    std::string shown = "SMSG" + (number > 1 ? "\\x0" + std::to_string(number - 1) : std::string()) +
                        record.substr(number > 1 ? 5 : 4);
    std::printf("record for modem %d handed to smsserver: %s\n", number, shown.c_str());
    return kOk;
}

int cmd_poll(Context& context, const std::vector<std::string>& args) {
    if (args.empty() || (args[0] != "count" && args[0] != "fetch"))
        return fail("poll", "say count or fetch", kUsage);
    bool fetch = args[0] == "fetch", xml = false, raw = false;
    // The table below ties each option name to the field of filter it fills, so one loop serves
    // them all. Its pointers refer to this local filter, which must therefore outlive the table. A
    // new filter option needs a field and a row.
    PollFilter filter;
    struct Option {
        const char* name;
        std::string* field;
    } options[] = {{"--limit", &filter.limit},          {"--from", &filter.sender},
                   {"--date-from", &filter.first_date}, {"--date-to", &filter.last_date},
                   {"--time-from", &filter.first_time}, {"--time-to", &filter.last_time},
                   {"--text", &filter.text}};
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--xml" || args[i] == "--raw") {
            (args[i] == "--xml" ? xml : raw) = true;
            continue;
        }
        bool known = false;
        for (Option& o : options) {
            if (args[i] != o.name) continue;
            // An empty value is refused, because an empty field means that the filter was not
            // given, as the test of filter.limit below shows.
            if (i + 1 >= args.size() || args[i + 1].empty()) return fail("poll", std::string(o.name) + " needs a value", kUsage);
            *o.field = args[++i];
            if (o.field->find(contract::kFieldSeparator) != std::string::npos)
                return fail("poll", std::string(o.name) + " cannot hold \"^|^\"", kUsage);
            known = true;
        }
        if (!known) return fail("poll", "unknown argument '" + args[i] + "'", kUsage);
    }
    long long limit;
    // The limit may be absent; if present it must go with fetch and be a number in range. The
    // parsed number is for checking alone, since the request carries the text in filter.
    if (!filter.limit.empty() && (!fetch || !parse_number(filter.limit, 1, 100000, limit)))
        return fail("poll", fetch ? "--limit needs a number from 1" : "--limit is for fetch", kUsage);
    ReplySocket reply(kRecvApiReply);
    if (!reply.valid()) return fail("poll", "cannot bind " + platform::host_path(kRecvApiReply) + ": " + std::strerror(errno));
    std::string why;
    if (!send_to_socket("msgvault", kRecvApiSocket, poll_request(fetch, xml, filter), why, context.timeout)) return fail("poll", why);
    // One request can bring several replies, each a header followed by a body in a datagram of its
    // own. Status 3 marks the last one; after any other status the loop waits for the next pair
    // without asking again. The timeout holds for each receive, not for the whole answer.
    for (;;) {
        std::string header, body;
        int32_t status = 0, length = 0;
        if (!reply.receive(header, context.timeout) || !reply.receive(body, context.timeout))
            return fail("poll", "msgvault did not answer within " + std::to_string(static_cast<int>(context.timeout)) + " s");
        if (!parse_reply_header(header, status, length)) return fail("poll", "msgvault's reply header is not 8 bytes of status and length");
        // The header's length may cut the body short but not lengthen it: a length of 500 with a
        // body of 120 bytes keeps 120. The min is what keeps the two in agreement when they
        // differ.
        std::string text = body.substr(0, std::min(body.size(), static_cast<size_t>(length)));
        std::string labelled;
        // label_plain_reply may decline a text by returning false, and the reply is then printed
        // as it came by the code below, just as with --xml and --raw.
        if (fetch && !xml && !raw && label_plain_reply(text, context.terminal, labelled)) {
            std::fputs(labelled.c_str(), stdout);
            if (status == 3) break;
            std::printf("-- (more follows)\n");
            continue;
        }
        std::string shown;
        // A carriage return is dropped just when a line feed follows it, so "a\r\nb" becomes
        // "a\nb". A lone one stays in the text and is left to latin1_for_terminal.
        for (size_t i = 0; i < text.size(); ++i)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
        // the XML reply too: its bytes come from senders
        shown = latin1_for_terminal(shown, context.terminal, true);
        // A newline is added when the reply lacks one, so that the "more follows" line or the
        // shell prompt starts on a line of its own. An empty reply adds nothing.
        std::printf("%s%s", shown.c_str(), shown.empty() || shown.back() == '\n' ? "" : "\n");
        if (status == 3) break;
        std::printf("-- (more follows)\n");
    }
    return kOk;
}

// The words after the subcommand, with "--modem N" taken out of them.
bool split_modem_option(const std::vector<std::string>& args, int& modem, std::vector<std::string>& rest,
                        std::string& error) {
    // Counting starts at 1 because args[0] is the subcommand. modem is left as the caller set it
    // when the option is absent, which makes modem 1 the default. A --modem without a word after
    // it is kept as a plain word.
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--modem" && i + 1 < args.size()) {
            if (!parse_modem(args[++i], modem, error)) return false;
        } else {
            rest.push_back(args[i]);
        }
    }
    return true;
}

// The subcommands go to two different daemons: on and off switch msgvault and wait until the
// change can be seen, while timer, set and post each build a request that is sent to pushagent at
// the end, with no answer to wait for.
int cmd_push(Context& context, const std::vector<std::string>& args) {
    std::string why, request, new_protocol;
    if (args.size() == 1 && (args[0] == "on" || args[0] == "off")) {
        bool on = args[0] == "on";
        if (!send_to_socket("msgvault", kMessageSocket, push_switch_header(on), why, context.timeout)) return fail("push", why);
        // msgvault binds its push socket in push mode and closes it when it ends
        if (!wait_for([&] { return socket_bound(kPushSocket) == on; }, context.timeout))
            return fail("push", std::string("msgvault has not switched push mode ") + (on ? "on" : "off") + " within " +
                                    std::to_string(static_cast<int>(context.timeout)) + " s");
        std::printf("push mode %s%s\n", on ? "on" : "off",
                    on ? ": new messages are stored read and queued for pushagent" : ": new messages stay unread for polling");
        return kOk;
    }
    if (!args.empty() && args[0] == "timer") {
        long long seconds;
        if (args.size() != 2 || !parse_number(args[1], 0, 86400, seconds))
            return fail("push", "timer needs the seconds (0: each message at once)", kUsage);
        request = set_sms_timer_request(static_cast<long>(seconds));
    } else if (!args.empty() && args[0] == "set") {
        std::vector<std::string> rest;
        int modem = 1;
        if (!split_modem_option(args, modem, rest, why)) return fail("push", why, kUsage);
        if (rest.size() != 2) return fail("push", "set needs NAME and VALUE", kUsage);
        if (!set_sms_request(modem, rest[0], rest[1], request, why)) return fail("push", why, kUsage);
        // Remembered for after the send: the protocol is the one setting that msgvault needs as
        // well, and it learns it from a file and not from pushagent's request.
        if (rest[0] == "protocol") new_protocol = rest[1];
    } else if (!args.empty() && args[0] == "post") {
        std::vector<std::string> rest;
        int modem = 1;
        if (!split_modem_option(args, modem, rest, why)) return fail("push", why, kUsage);
        if (rest.size() != 2) return fail("push", "post needs SENDER and TEXT", kUsage);
        // the record carries the moment it is posted, as a received message carries its own
        char date[16], time[16];
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        std::strftime(date, sizeof date, "%y/%m/%d", &local);
        std::strftime(time, sizeof time, "%H:%M:%S", &local);
        if (!post_record_request(modem, rest[0], date, time, rest[1], request, why)) return fail("push", why, kUsage);
    } else {
        return fail("push", "say on, off, set NAME VALUE, timer SECONDS or post SENDER TEXT", kUsage);
    }
    // The request goes out before the configuration file is touched, so when pushagent cannot be
    // reached the file keeps the old protocol and the two daemons do not drift apart.
    if (!send_to_socket("pushagent", kPushAgentSocket, request, why, context.timeout)) return fail("push", why);
    std::printf("sent \"%s\" to pushagent (it does not answer)\n", request.c_str());
    if (!new_protocol.empty()) {
        // msgvault reads the protocol from the file before every batch, as the web pages write it
        const char* conf = contract::kHttpServerConf;
        // The file is written back whole, so its present text is read first and just the protocol
        // line is changed in it. If it cannot be read, the new text is built from nothing.
        std::string text;
        platform::read_file(conf, text);
        if (platform::write_file(conf, with_setting(text, "protocol", new_protocol)) != 0)
            return fail("push", std::string("cannot write ") + conf);
        std::printf("protocol=%s written to %s, for msgvault's batches\n", new_protocol.c_str(), conf);
    }
    return kOk;
}

// ---------------------------------------------------------------- status

using modem_status::status_byte;

// Undelivered rows per modem number, read-only; empty when there is no table.
std::map<int, long> undelivered_counts() {
    std::map<int, long> counts;
    std::string path = platform::host_path(contract::kUndeliveredDbPath);
    // The existence test takes the logical path, as the platform functions do, while sqlite opens
    // files itself and needs the translated host path.
    if (!platform::path_exists(contract::kUndeliveredDbPath)) return counts;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        // A writer may hold the database for a moment. sqlite then retries for up to a second
        // before the query gives up.
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "select modem_index, count(*) from undelivered group by modem_index", -1,
                               &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW)
                counts[sqlite3_column_int(statement, 0)] = sqlite3_column_int(statement, 1);
            // The key 0 is a mark and no modem, since modems count from 1. It keeps the map from
            // being empty, by which cmd_status tells "no rows, so 0" from "not known".
            counts[0] = 0;  // a readable table: modems without rows have none
        }
        sqlite3_finalize(statement);
    }
    // sqlite wants its handle closed even when opening failed, so this stands outside the if. The
    // statement is finalized before, because a connection with an open statement does not close;
    // finalizing a null one does nothing.
    sqlite3_close(db);
    return counts;
}

int cmd_status(Context& context, const std::vector<std::string>& args) {
    bool json = args.size() == 1 && args[0] == "--json";
    if (!args.empty() && !json) return fail("status", "takes no arguments but --json", kUsage);
    // The view is filled from files, sockets and shared memory first and printed at the very end,
    // so the text and JSON forms show the same findings.
    GatewayView view;
    view.root = platform::root_dir();
    std::string shown_root = view.root.empty() ? "/ (GSMGW_ROOT is not set)" : view.root;
    struct stat folder;
    if (::stat(platform::host_path("/").c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return fail("status", "nothing runs under " + shown_root + ": there is no such folder");
    char model[64];
    view.model = strip_newline(detect_model_no(model, sizeof model));
    const char* port_offset = std::getenv("GSMGW_PORT_OFFSET");
    const char* ipc_offset = std::getenv("GSMGW_IPC_KEY_OFFSET");
    view.port_offset = port_offset ? std::atoi(port_offset) : 0;
    view.ipc_key_offset = ipc_offset ? std::atoi(ipc_offset) : 0;
    view.msgvault = socket_bound(kInboxQuerySocket);
    // With msgvault running, its push socket tells the mode in force. Otherwise there is just the
    // configured one, and it is marked as such so that nobody takes it for the live state.
    view.push_mode = view.msgvault ? (socket_bound(kPushSocket) ? "on" : "off") : push_mode_configured() + " (configured)";
    std::string vault_status;
    if (platform::read_file(contract::kMsgvaultStatusPath, vault_status)) {
        view.msgvault_status = parse_msgvault_status(vault_status);
    }
    std::string counts_file;
    platform::read_file(contract::kInboxCountPath, counts_file);
    std::vector<int32_t> counts = parse_inbox_counts(counts_file);
    std::map<int, long> undelivered = undelivered_counts();

    int modems = modem_count_for_model();
    // One slot more than there are modems lets both vectors be indexed by the modem number itself;
    // slot 0 stays unused.
    std::vector<long> pids(static_cast<size_t>(modems) + 1, 0);
    std::vector<long long> before(static_cast<size_t>(modems) + 1, 0);
    bool any_daemon = false;
    // ask every running daemon at once, then wait for them together
    for (int number = 1; number <= modems; ++number) {
        std::string why;
        pids[number] = find_modem_daemon(number, why);
        before[number] = modified_ns(contract::stats_file_path(number - 1));
        // The test for 0 matters beyond saving a call: kill with pid 0 signals the caller's whole
        // process group, gwctl and perhaps the shell script around it. The file's time is taken
        // just before, for the reason given in fresh_statistics.
        if (pids[number] != 0) ::kill(static_cast<pid_t>(pids[number]), SIGUSR1);
        any_daemon = any_daemon || pids[number] != 0;
    }
    // the status bytes live while gwctl setup (the appliance's part) runs
    bool segments = status_byte(0) != '?';
    if (!any_daemon && !view.msgvault && !segments)
        return fail("status", "nothing runs under " + shown_root +
                                  ": no gsmlinkd, no msgvault and no status bytes (gwctl setup) there. Start a gateway "
                                  "with make run, or name the root of one: --root DIR, or the export line make run printed");
    // The wait ends once every daemon that was asked has rewritten its file. It is capped at 3
    // seconds even under a longer --timeout, and its result is not used: a daemon busy with an
    // exchange is still shown, from what its files hold by then.
    wait_for([&] {
        for (int number = 1; number <= modems; ++number)
            if (pids[number] != 0 && modified_ns(contract::stats_file_path(number - 1)) == before[number]) return false;
        return true;
    }, std::min(context.timeout, 3.0));
    for (int number = 1; number <= modems; ++number) {
        ModemView m;
        m.status = modem_status::read_modem_status(number, status_byte(number - 1));
        // The counts file may list fewer modems than the model has, or be missing. Such a modem
        // keeps the default of ModemView instead of reading past the end.
        if (static_cast<size_t>(number) <= counts.size()) m.inbox = counts[static_cast<size_t>(number) - 1];
        // With a readable table a modem without rows gets 0. With an empty map the field keeps its
        // default, so "none" and "unknown" stay apart.
        if (!undelivered.empty()) m.undelivered = undelivered.count(number) ? undelivered[number] : 0;
        view.modems.push_back(m);
    }
    std::map<int, ModemOutcomes> outcomes;
    bool outcome_database = read_outcome_summary(outcomes);
    if (json) {
        for (ModemView& m : view.modems) {
            // Without the outcome database the two fields keep their defaults. With it, a modem
            // that does not appear in the summary sent and failed nothing in the hour, and gets 0.
            if (!outcome_database) continue;
            auto it = outcomes.find(m.status.number);
            m.sent_last_hour = it == outcomes.end() ? 0 : it->second.sent;
            m.failed_last_hour = it == outcomes.end() ? 0 : it->second.failed;
        }
        std::fputs(format_status_json(view).c_str(), stdout);
        return kOk;
    }
    std::fputs(format_status(view).c_str(), stdout);
    std::fputs(format_outcome_summary(outcomes, modems, outcome_database).c_str(), stdout);
    return kOk;
}

// ---------------------------------------------------------------- text-filter

// Standard input to standard output line by line, each line as ISO 8859-1
// shown in the terminal's character set (make run's live view of the log).
int cmd_text_filter(Context& context, const std::vector<std::string>& args) {
    if (!args.empty()) return fail("text-filter", "takes no arguments", kUsage);
    // getline allocates this buffer and enlarges it as lines grow, using it again for each line.
    // It is freed once, after the loop.
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    while ((n = ::getline(&line, &capacity, stdin)) > 0) {
        // The length from getline is used and not the closing zero, so a line with zero bytes in
        // it is kept whole. n is above 0 here, which makes text.back() below valid.
        std::string text(line, static_cast<size_t>(n));
        // The newline is taken off before the conversion and put back after it, so the conversion
        // sees just the line's own text. A last line without a newline is printed without one.
        bool newline = text.back() == '\n';
        if (newline) text.pop_back();
        std::string shown = latin1_for_terminal(text, context.terminal, true) + (newline ? "\n" : "");
        std::fwrite(shown.data(), 1, shown.size(), stdout);
        std::fflush(stdout);  // a line as soon as it comes
    }
    std::free(line);
    return kOk;
}

// ---------------------------------------------------------------- free-offsets

int cmd_free_offsets(Context&, const std::vector<std::string>& args) {
    // The answer is the exit code alone: kOk when the ports and the shared memory keys with these
    // offsets are all free. Nothing is reserved, so another process can still take them
    // afterwards.
    long long port_offset, ipc_offset;
    if (args.size() != 2 || !parse_number(args[0], 0, 25000, port_offset) || !parse_number(args[1], 0, 1000000000, ipc_offset))
        return fail("free-offsets", "needs PORT-OFFSET (0 to 25000) and IPC-KEY-OFFSET", kUsage);
    // All eight command ports are tried, whatever the model. Binding is the test, and the socket
    // is released again at the end of the statement, since nothing keeps the returned object.
    for (int number = 1; number <= 8; ++number) {
        int port = command_port_base(number) + static_cast<int>(port_offset);
        if (!platform::bind_udp_loopback(port).valid()) return kFailed;
    }
    // Without IPC_CREAT, shmget just looks the key up and makes no segment. ENOENT alone proves
    // the key free; another error, such as missing permission, means that a segment exists. An
    // offset of 1000 tests the keys 1009 and 1099.
    for (int key : {9, 99})
        if (::shmget(static_cast<key_t>(key + ipc_offset), 0, 0) >= 0 || errno != ENOENT) return kFailed;
    return kOk;
}

// Offsets that make run wrote for its sandbox, for the variables not set.
void take_sandbox_environment() {
    std::string env;
    // The file is looked for just when a root is set, so that a sandbox.env in the real root
    // folder is not picked up.
    if (platform::root_dir().empty() || !platform::read_file("/sandbox.env", env)) return;
    for (const auto& kv : parse_key_values(env)) {
        // Two names are accepted and other entries of the file are passed over. A variable that is
        // set already wins, so an operator can still override what the sandbox wrote.
        if ((kv.first == "GSMGW_PORT_OFFSET" || kv.first == "GSMGW_IPC_KEY_OFFSET") && std::getenv(kv.first.c_str()) == nullptr)
            ::setenv(kv.first.c_str(), kv.second.c_str(), 0);
    }
}

}  // namespace

// The order here carries meaning: the global options settle the root and the timeout, the
// command's name and help are dealt with while nothing has been touched, the sandbox offsets are
// taken from that root, and then the offsets are checked before a command may use a port or a key.
int run(int argc, char** argv) {
    Context context;
    // This has to come before nl_langinfo, which otherwise reports the character set of the plain
    // C locale and not the terminal's.
    std::setlocale(LC_CTYPE, "");
    context.terminal = charset_named(nl_langinfo(CODESET));
    int i = 1;
    // Global options stand before the command. The loop stops at the first word without a dash, so
    // a --timeout after the command name goes to the command as an argument of its own.
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string option = argv[i];
        long long seconds;
        bool has_value = i + 1 < argc && argv[i + 1][0] != '\0';
        if (option == "--help" || option == "-h") {
            std::fputs(help_text("").c_str(), stdout);
            return kOk;
        } else if ((option == "--timeout" || option == "--root") && !has_value) {
            std::fprintf(stderr, "gwctl: %s needs a value (see gwctl --help)\n", option.c_str());
            return kUsage;
        } else if (option == "--timeout") {
            if (!parse_number(argv[i + 1], 1, 3600, seconds)) {
                std::fprintf(stderr, "gwctl: --timeout needs a value of 1 to 3600 seconds, not '%s'\n", argv[i + 1]);
                return kUsage;
            }
            context.timeout = static_cast<double>(seconds);
            ++i;
        } else if (option == "--root") {
            ::setenv("GSMGW_ROOT", argv[++i], 1);
        } else {
            std::fprintf(stderr, "gwctl: unknown option %s (see gwctl --help)\n", option.c_str());
            return kUsage;
        }
    }
    // a relative root is taken from this folder, as the daemons of a run see it
    const char* root = std::getenv("GSMGW_ROOT");
    // A root from the environment is treated here like one from --root, since both are read back
    // from the same variable. An absolute or empty one is left as it is.
    if (root != nullptr && root[0] != '\0' && root[0] != '/') ::setenv("GSMGW_ROOT", resolved_root(root, "").c_str(), 1);
    if (i >= argc) {
        // Help that was asked for goes to stdout with kOk; help shown because the command is
        // missing goes to stderr with kUsage, so a script reading the output does not take it for
        // a result.
        std::fputs(help_text("").c_str(), stderr);
        return kUsage;
    }
    std::string command = argv[i];
    std::vector<std::string> args(argv + i + 1, argv + argc);
    // The help texts double as the list of commands: a name without one is unknown. The empty name
    // needs its own test, because help_text("") gives the general help.
    if (help_text(command).empty() || command.empty()) {
        std::fprintf(stderr, "gwctl: unknown command '%s' (see gwctl --help)\n", command.c_str());
        return kUsage;
    }
    if (wants_help(args)) {
        std::fputs(help_text(command).c_str(), stdout);
        return kOk;
    }
    // This must follow --root, which says where the file is, and precede offsets_are_valid, which
    // would otherwise judge the environment without the sandbox's offsets.
    take_sandbox_environment();
    // a daemon that went away must not end us in the middle of a reply
    ::signal(SIGPIPE, SIG_IGN);
    std::string why;
    // These two commands are exempt because they do not use the offsets of the environment:
    // text-filter just copies its input, and free-offsets tests the ones given as arguments.
    if (command != "text-filter" && command != "free-offsets" && !platform::offsets_are_valid(why)) {
        std::fprintf(stderr, "gwctl: %s\n", why.c_str());
        return kFailed;
    }
    // setup writes root's configuration and segments: only into a root no other user can write
    if (command == "setup" && !platform::root_is_private(why)) {
        std::fprintf(stderr, "gwctl: setup refused: %s\n", why.c_str());
        return kFailed;
    }

    if (command == "setup") return cmd_setup(context, args);
    if (command == "status") return cmd_status(context, args);
    if (command == "send") return cmd_send(context, args);
    if (command == "cmd") return cmd_cmd(context, args);
    if (command == "suspend" || command == "resume") return cmd_signal(command == "suspend" ? "suspend" : "resume", context, args);
    if (command == "stats") return cmd_stats(context, args);
    if (command == "reregister") return cmd_reregister(context, args);
    if (command == "inbox") return cmd_inbox(context, args);
    if (command == "cancel") return cmd_cancel(context, args);
    if (command == "sent") return cmd_sent(context, args);
    if (command == "trace") return cmd_trace(context, args);
    if (command == "clear") return cmd_clear(context, args);
    if (command == "poll") return cmd_poll(context, args);
    if (command == "inject") return cmd_inject(context, args);
    if (command == "push") return cmd_push(context, args);
    if (command == "text-filter") return cmd_text_filter(context, args);
    // free-offsets is reached by being the last one left. A new command needs a help text and a
    // line above: with the help text alone it would pass the check for unknown names and end up
    // here.
    return cmd_free_offsets(context, args);
}

}  // namespace gwctl

int main(int argc, char** argv) { return gwctl::run(argc, argv); }
