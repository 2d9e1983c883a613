/*
 * Builds a picture of one modem from the files of its gsmlinkd, the status byte it is given and
 * /proc, and writes it as a JSON object. read_modem_status drives the work and first settles which
 * process is meant, because a running, ended or unrecorded daemon changes how the suspension, the
 * signal and the enabled flag are taken. The parsers and calculations work on file contents handed
 * to them as strings, so they need no file system. Values that cannot be had end as marks such as
 * -1, "-" or an empty text, and status_json turns the negative numbers and the empty failure text
 * into null.
 */
#include "modem_status.h"

#include "contract.h"
#include "job_file_format.h"
#include "mqtt_batch.h"
#include "platform.h"
#include "platform_ipc.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

namespace modem_status {

namespace {

// A line feed at the very end opens no extra line: "a\nb\n" gives "a" and "b". An empty line in
// the middle is kept, because parse_jobs_file takes it as the end of its list. A last line without
// a line feed still counts.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// A gsmlinkd whose last argument is the device and whose GSMGW_ROOT is ours.
bool is_modem_daemon(long pid, const std::string& device) {
    // The system can give the pid of an ended daemon to some other process, so the name, the last
    // argument and the root must all match. If one of the three files cannot be read the answer is
    // false, which also covers a process that ends between two reads.
    std::string proc = "/proc/" + std::to_string(pid);
    std::string comm, cmdline, environ;
    // The kernel ends the name in comm with a line feed, so the comparison includes one.
    if (!platform::read_host_file(proc + "/comm", comm) || comm != "gsmlinkd\n") return false;
    if (!platform::read_host_file(proc + "/cmdline", cmdline) || cmdline.empty()) return false;
    // Each argument in cmdline ends with a NUL byte. The final one is dropped so that rfind finds
    // the separator in front of the last argument and not the end of the text.
    if (cmdline.back() == '\0') cmdline.pop_back();
    size_t last = cmdline.rfind('\0');
    if (cmdline.substr(last == std::string::npos ? 0 : last + 1) != device) return false;
    if (!platform::read_host_file(proc + "/environ", environ)) return false;
    std::string root, cwd;
    char link[4096];
    // readlink writes no terminating NUL, so the length has to come from its result.
    ssize_t n = ::readlink((proc + "/cwd").c_str(), link, sizeof link - 1);
    if (n > 0) cwd.assign(link, static_cast<size_t>(n));
    // Entries of environ are separated by NUL bytes, and 11 is the length of "GSMGW_ROOT=".
    // Without such an entry root stays empty, and the daemon matches only if our own root resolves
    // to empty too.
    size_t at = 0;
    while (at < environ.size()) {
        size_t end = environ.find('\0', at);
        std::string entry = environ.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (entry.compare(0, 11, "GSMGW_ROOT=") == 0) root = entry.substr(11);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // the daemon's root may be relative to its own folder, ours to ours
    return resolved_root(root, cwd) == resolved_root(platform::root_dir(), "");
}

// Texts of the files are ISO 8859-1 (what a module said may be any byte).
std::string json_text(const std::string& latin1) { return mqtt_batch::json_string(mqtt_batch::text_as_utf8(latin1, 0)); }

// The counters use -1 for "not known"; it becomes null so that a reader can tell it from a real 0.
std::string json_number(long value) { return value < 0 ? "null" : std::to_string(value); }

}  // namespace

std::map<std::string, std::string> parse_key_values(const std::string& text) {
    std::map<std::string, std::string> values;
    for (const std::string& line : lines_of(text)) {
        // Only the first equals sign splits, so "a=b=c" gives the key "a" with the value "b=c".
        // Lines without one, or with nothing before it, are skipped. emplace does not overwrite,
        // which is what keeps the first value of a repeated key.
        size_t equals = line.find('=');
        if (equals != std::string::npos && equals > 0) values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    return values;
}

std::vector<std::string> parse_jobs_file(const std::string& text) {
    std::vector<std::string> names;
    for (const std::string& line : lines_of(text)) {
        if (line.empty()) break;  // the modem daemon stops at an empty line too
        names.push_back(line);
    }
    return names;
}

long pid_of_record(const std::string& pid_file, int number) {
    // Modems count from 1 and records from 0. A number below 1 gives a meaningless offset here,
    // but the range test that follows returns before the offset is used to read anything.
    size_t at = static_cast<size_t>(number - 1) * contract::kPidRecordSize;
    if (number < 1 || number > 8 || pid_file.size() < at + contract::kPidRecordSize) return 0;
    // A record counts only if it starts with this modem's device name; one that was never filled
    // in therefore gives 0, the same as no record.
    if (pid_file.compare(at, 12, contract::modem_device(number - 1)) != 0) return 0;
    // Copied with memcpy because two bytes inside a string need not be aligned for a uint16_t. The
    // bytes are taken in host order.
    uint16_t pid;
    std::memcpy(&pid, pid_file.data() + at + 16, 2);
    return pid;
}

std::string resolved_root(const std::string& root, const std::string& cwd) {
    // Empty has to return before the relative branch, which would otherwise turn the real root
    // into the current folder.
    if (root.empty()) return root;
    std::string path = root;
    if (path[0] != '/') {
        std::string base = cwd;
        if (base.empty()) {
            char here[4096];
            if (::getcwd(here, sizeof here) != nullptr) base = here;
        }
        path = base + "/" + path;
    }
    char real[PATH_MAX];
    // "/" is turned into the empty string so that both spellings of the real root compare equal.
    if (::realpath(path.c_str(), real) != nullptr) return std::string(real) == "/" ? std::string() : std::string(real);
    // a folder that is not there (yet): "." and ".." taken out by hand
    std::vector<std::string> parts;
    // Each turn takes the part up to the next slash, and the last turn takes what follows the
    // final one. "/srv/a/../b/./c" collects srv and a, drops a at "..", then adds b and c, giving
    // "/srv/b/c". A ".." with nothing left to drop is ignored, as it is at the top of a real path.
    for (size_t at = 0; at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out;  // "/" itself is the real root: empty
}

// Tries the recorded pid first and searches /proc only if that process is not the daemon. `why` is
// written only on the paths that return 0.
long find_modem_daemon(int number, std::string& why) {
    std::string pid_file;
    if (!platform::read_file(contract::kPidFilePath, pid_file)) {
        why = "no pid file " + platform::host_path(contract::kPidFilePath) + " (has gwctl setup run?)";
        return 0;
    }
    long pid = pid_of_record(pid_file, number);
    std::string device = contract::modem_device(number - 1);
    if (pid == 0) {
        why = "no gsmlinkd has started on " + device + " (its pid file record is empty)";
        return 0;
    }
    if (is_modem_daemon(pid, device)) return pid;
    // the record holds 16 bits of the pid: on a machine with larger pids,
    // look for the daemon whose pid has those low bits
    if (DIR* dir = ::opendir("/proc")) {
        long found = 0;
        while (struct dirent* entry = ::readdir(dir)) {
            char* end = nullptr;
            long candidate = std::strtol(entry->d_name, &end, 10);
            // Names such as "self" stop strtol early and are passed over. Pids up to 65535 fit the
            // record whole and were checked above. A daemon with pid 70000 is recorded as 70000 -
            // 65536 = 4464, and 70000 & 0xFFFF gives 4464 again, so it becomes a candidate;
            // is_modem_daemon then decides, since several pids can share those bits.
            if (*end != '\0' || candidate <= 65535 || (candidate & 0xFFFF) != pid) continue;
            if (is_modem_daemon(candidate, device)) {
                found = candidate;
                break;
            }
        }
        ::closedir(dir);
        if (found != 0) return found;
    }
    why = "the gsmlinkd of " + device + " (pid " + std::to_string(pid) + " in the pid file) is not running";
    return 0;
}

SignalLevel signal_level(const std::string& sig_val) {
    SignalLevel level;
    char* end = nullptr;
    long csq = std::strtol(sig_val.c_str(), &end, 10);
    // The empty text needs its own test, because strtol leaves `end` on the terminator there just
    // as it does after a good number. Trailing characters, as in "17x", make the whole value
    // unknown.
    if (sig_val.empty() || *end != '\0' || csq < 0 || csq > 31) return level;  // 99: not known
    level.csq = static_cast<int>(csq);
    level.dbm = -113 + 2 * level.csq;
    // The tests run upwards, so each needs only its upper limit: 9 is weak, 10 and 14 are fair, 15
    // is good. Level 0 keeps its number and -113 dBm although its word is "none", so signal_text
    // gives "0 (-113 dBm, none)" for it and plain "none" for an unknown level.
    level.word = csq == 0 ? "none" : csq < 10 ? "weak" : csq < 15 ? "fair" : "good";
    return level;
}

std::string signal_text(const SignalLevel& level) {
    if (level.csq < 0) return "none";
    return std::to_string(level.csq) + " (" + std::to_string(level.dbm) + " dBm, " + level.word + ")";
}

std::string job_path_of_line(const std::string& line) { return line.compare(0, 4, "api ") == 0 ? line.substr(4) : line; }

Waiting waiting_recipients(const std::string& jobs_file, const std::string& position_file,
                           const std::map<std::string, std::string>& job_files) {
    Waiting waiting;
    // A missing or empty position file arrives as empty text and gives 0, which lies before any
    // recipient area, so nothing is subtracted.
    long position = std::atol(position_file.c_str());
    bool head_seen = false;
    for (const std::string& line : parse_jobs_file(jobs_file)) {
        ++waiting.jobs;
        auto file = job_files.find(job_path_of_line(line));
        // The job has been counted already; it adds no recipients and does not take the place of
        // the head job.
        if (file == job_files.end()) continue;
        job_file::JobHeader header;
        const std::string& bytes = file->second;
        if (!job_file::read_job_header(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                       static_cast<long>(bytes.size()), &header))
            continue;
        long left = header.recipient_count;
        // the position is the head job's: the first listed job that is one
        if (!head_seen && position > header.recipients_start) {
            // With recipients starting at byte 32 and a position of 132, (132 - 32) / 50 = 2 are
            // done, so a job of 5 has 3 left. A position inside a record rounds down, leaving that
            // recipient among those waiting. A position past the end gives 0, not a negative
            // count.
            long done = (position - header.recipients_start) / static_cast<long>(job_file::kRecipientRecordSize);
            left = done >= left ? 0 : left - done;
        }
        // Set even when the position took nothing off, so that it is not applied to a later job.
        head_seen = true;
        waiting.recipients += left;
    }
    return waiting;
}

bool udp_port_has_unread(const std::string& proc_net_udp, int port) {
    char wanted[16];
    // The kernel writes ports as four uppercase hexadecimal digits, so port 5000 is looked for as
    // ":1388" at the end of the local address.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const std::string& line : lines_of(proc_net_udp)) {
        std::istringstream words(line);
        std::string slot, local, remote, state, queues;
        // The fifth word holds the send and receive queue sizes in hexadecimal, joined by a colon;
        // the part after the colon is what waits to be read. The title line has "local_address" as
        // its second word and so matches no port.
        if (!(words >> slot >> local >> remote >> state >> queues)) continue;
        if (local.size() < 5 || local.compare(local.size() - 5, 5, wanted) != 0) continue;
        size_t colon = queues.find(':');
        if (colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) > 0) return true;
    }
    return false;
}

char status_byte(int index) {
    size_t size = 0;
    void* address = platform::shm_attach_existing(platform::ipc_key(contract::kStatusShmKey), 1, 0444, true, &size);
    if (address == nullptr) return '?';
    // A negative index becomes a huge size_t and fails the size test, giving '?'. The byte is
    // copied out before the detach, after which the address must not be used.
    char byte = static_cast<size_t>(index) < size ? static_cast<const char*>(address)[index] : '?';
    platform::shm_detach(address);
    return byte;
}

ModemStatus read_modem_status(int number, char status_byte) {
    ModemStatus s;
    int index = number - 1;
    s.number = number;
    s.status_byte = status_byte;
    std::string why, pid_file;
    // The reason in `why` is not passed on. If no daemon runs but the record still names a pid,
    // that pid is kept and the state becomes "gone"; with no usable record it stays "none".
    s.pid = find_modem_daemon(number, why);
    if (s.pid != 0) {
        s.daemon = "running";
    } else if (platform::read_file(contract::kPidFilePath, pid_file) && (s.pid = pid_of_record(pid_file, number)) != 0) {
        s.daemon = "gone";
    }
    std::string text;
    // The suspension holds only if the file names the pid of the daemon now running, so a file
    // left behind by an earlier daemon has no effect.
    if (s.daemon == "running" && platform::read_file(contract::suspension_path(index), text))
        s.suspended = std::atol(text.c_str()) == s.pid;
    text.clear();
    std::map<std::string, std::string> stats;
    if (platform::read_file(contract::stats_file_path(index), text)) stats = parse_key_values(text);
    // Gives -1 for a missing or empty value, which keeps "not known" apart from a counter that
    // stands at 0.
    auto number_of = [&stats](const char* key) {
        auto it = stats.find(key);
        return it == stats.end() || it->second.empty() ? -1L : std::atol(it->second.c_str());
    };
    // The statistics file can outlast its daemon, so for an ended one its SIM status and signal
    // are not used. The counters below are still taken from it.
    s.sim_status = s.daemon == "gone" ? "GONE" : stats.count("sim_status") ? stats["sim_status"] : "-";
    if (s.daemon != "gone") s.signal = signal_level(stats.count("sigVal") ? stats["sigVal"] : "");
    s.sent = number_of("smsCount");
    s.send_per_minute = number_of("send_rate");
    s.receive_per_minute = number_of("recv_rate");
    s.enabled = s.daemon == "running" && status_byte == '1';
    text.clear();
    std::map<std::string, std::string> state;
    if (platform::read_file(contract::modem_state_path(index), text)) state = parse_key_values(text);
    auto state_of = [&state](const char* key) {
        auto it = state.find(key);
        return it == state.end() || it->second.empty() ? std::string("-") : it->second;
    };
    s.family = state_of("family");
    s.registration = state_of("registration");
    s.sim = state_of("sim");
    s.last_failure = state.count("last_failure") ? state["last_failure"] : "";
    if (state.count("spooled")) s.spooled = std::atol(state["spooled"].c_str());
    s.spool_full = state_of("spool_full") == "yes";

    std::string jobs, position;
    // Whether the jobs file could be read is kept apart from its contents, because status_json
    // shows null jobs without the file and 0 for an empty one.
    s.have_jobs_file = platform::read_file(contract::jobs_file_path(index), jobs);
    platform::read_file(contract::position_file_path(index), position);
    std::map<std::string, std::string> job_files;
    // Files are stored under the path that job_path_of_line gives, the same key waiting_recipients
    // looks up. Unreadable ones are left out and count there as jobs without recipients.
    for (const std::string& line : parse_jobs_file(jobs)) {
        std::string path = job_path_of_line(line), bytes;
        if (platform::read_file(path, bytes)) job_files[path] = bytes;
    }
    s.waiting = waiting_recipients(jobs, position, job_files);
    std::string udp;
    if (platform::read_host_file("/proc/net/udp", udp))
        s.unread_on_command_port = udp_port_has_unread(udp, platform::udp_port(contract::command_port(index)));
    return s;
}

std::string status_json(const ModemStatus& s, const std::string& extra) {
    std::string out = "{\"modem\":" + std::to_string(s.number);
    out += ",\"daemon\":" + json_text(s.daemon);
    out += std::string(",\"enabled\":") + (s.enabled ? "true" : "false");
    out += std::string(",\"suspended\":") + (s.suspended ? "true" : "false");
    out += ",\"status_byte\":" + json_text(std::string(1, s.status_byte));
    out += ",\"sim_status\":" + json_text(s.sim_status);
    out += ",\"signal\":";
    // The test is for a negative level, so a measured 0 is written with its numbers. The word goes
    // in without escaping because signal_level picks it from four plain words.
    if (s.signal.csq < 0) out += "{\"csq\":null,\"dbm\":null,\"quality\":\"none\"}";
    else out += "{\"csq\":" + std::to_string(s.signal.csq) + ",\"dbm\":" + std::to_string(s.signal.dbm) +
                ",\"quality\":\"" + s.signal.word + "\"}";
    out += ",\"family\":" + json_text(s.family);
    out += ",\"registration\":" + json_text(s.registration);
    out += ",\"sim\":" + json_text(s.sim);
    out += ",\"sent\":" + json_number(s.sent);
    out += ",\"send_per_minute\":" + json_number(s.send_per_minute);
    out += ",\"receive_per_minute\":" + json_number(s.receive_per_minute);
    out += ",\"jobs\":" + json_number(s.have_jobs_file ? s.waiting.jobs : -1);
    out += ",\"recipients_waiting\":" + std::to_string(s.waiting.recipients);
    out += std::string(",\"unread_on_command_port\":") + (s.unread_on_command_port ? "true" : "false");
    out += ",\"last_failure\":" + (s.last_failure.empty() ? std::string("null") : json_text(s.last_failure));
    // `extra` is inserted as it stands, so the caller must pass complete members, already escaped
    // and without a leading comma.
    if (!extra.empty()) out += "," + extra;
    return out + "}";
}

}  // namespace modem_status
