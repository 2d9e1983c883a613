/*
 * Sets up a private sandbox for a test and runs programs inside it. Building a TempRoot makes the
 * folders, chooses port and key offsets and puts them into this process's environment;
 * environment() hands the same values to children. A Child forks a program whose output goes to
 * files. running() is where a child that ends by itself is reaped, and signal(), wait_exit() and
 * stop() rely on the status it records. The log, file and datagram helpers let a test observe the
 * effects from outside.
 */
#include "harness.h"

#include "platform.h"
#include "text_helpers.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef GSMGW_BUILD_DIR
#error "GSMGW_BUILD_DIR must name the build folder"
#endif

namespace harness {

namespace {
std::atomic<int> call_counter{0};

// Tries a real bind on loopback and closes the socket again, so the answer holds for this moment
// only and reserves nothing.
bool udp_port_free(int port) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

void remove_tree(const std::string& path) {
    // never anything but a root that TempRoot made: <base>/gw.XXXXXX
    const size_t slash = path.rfind('/');
    // mkdtemp replaces six X's, so the last component is "/gw." plus six characters, ten in all:
    // "/tmp/gw.Ab12Cd" has its slash at 4 and size 14. A slash at 0 would mean a folder directly
    // under "/", which is refused.
    if (slash == std::string::npos || slash == 0 || path.compare(slash, 4, "/gw.") != 0 || path.size() != slash + 10 ||
        path.find("/../") != std::string::npos) {
        return;
    }
    // No shell is involved, so the path reaches rm as one argument whatever characters $TMPDIR
    // holds. The parent waits, so rm has finished when this returns.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("rm", "rm", "-rf", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid > 0) {
        int status;
        ::waitpid(pid, &status, 0);
    }
}
}  // namespace

int unique_port_offset() {
    // spread by process id so that ctest -j processes start apart, then probe
    for (int attempt = 0; attempt < 200; ++attempt) {
        // With pid 1000 and a counter of 0, the first try gives 7000 % 2400 = slot 2200, offset
        // 23000 and ports 63403 to 63411. A failed try moves on by 44 slots (13 + 31), as the
        // counter rises too.
        int slot = (static_cast<int>(::getpid()) * 7 + call_counter++ * 13 + attempt * 31) % 2400;
        // Slots lie 10 apart and the probed range spans 9 ports, so neighbouring slots never
        // overlap. The highest slot, 2399, gives offset 24990 and port 65401, still below 65536.
        int offset = 1000 + slot * 10;
        bool all_free = true;
        for (int port = 40403; port <= 40411 && all_free; ++port) all_free = udp_port_free(port + offset);
        if (all_free) return offset;
    }
    return 1000;
}

// Pid 1234 gives 100000 + 315904 = 415904, or 416004 when the counter is odd. The modulus keeps
// the result near 1.02 billion at most, within an int.
int unique_ipc_key_offset() {
    // offsets differ by 256 * pid + 100 * n; such a difference is never 90, so
    // key 9 of one test never equals key 99 of another
    return 100000 + (static_cast<int>(::getpid()) % 4000000) * 256 + (call_counter++ % 2) * 100;
}

TempRoot::TempRoot() {
    // under $TMPDIR when it is set (a benchmark puts its roots in RAM, as the
    // appliance's /var/run is), else /tmp
    const char* base = std::getenv("TMPDIR");
    std::string name = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/gw.XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
    // Without a root no path would be sandboxed, hence the abort.
    if (::mkdtemp(&name[0]) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    path_ = name;
    // Parents come before their children in this list, because mkdir makes one level only.
    for (const char* dir : {"/var", "/var/run", "/var/config", "/var/Inbox", "/var/tmp", "/dev"}) {
        ::mkdir((path_ + dir).c_str(), 0755);
    }
    port_offset_ = unique_port_offset();
    ipc_key_offset_ = unique_ipc_key_offset();
    ::setenv("GSMGW_ROOT", path_.c_str(), 1);
    ::setenv("GSMGW_PORT_OFFSET", std::to_string(port_offset_).c_str(), 1);
    ::setenv("GSMGW_IPC_KEY_OFFSET", std::to_string(ipc_key_offset_).c_str(), 1);
    ::setenv("GSMGW_LOG_FILE", log_file().c_str(), 1);
}

// The variables are cleared, not set back to earlier values, so two roots must not be alive in one
// process at once: the first to go would clear them for the other.
TempRoot::~TempRoot() {
    ::unsetenv("GSMGW_ROOT");
    ::unsetenv("GSMGW_PORT_OFFSET");
    ::unsetenv("GSMGW_IPC_KEY_OFFSET");
    ::unsetenv("GSMGW_LOG_FILE");
    // Any value keeps the tree for inspection, even an empty one, since only the presence of the
    // variable is tested.
    if (std::getenv("GSMGW_KEEP_TEST_ROOT") == nullptr) remove_tree(path_);
}

void TempRoot::write(const std::string& logical, const std::string& content) const {
    std::ofstream out(host(logical), std::ios::binary | std::ios::trunc);
    out << content;
}

// A missing file gives an empty text silently; other failures also go to stderr, and a failed read
// returns what came before it.
std::string TempRoot::read(const std::string& logical) const {
    // read(2) in a loop: a stream gives an empty text on an interrupted read
    // as on a missing file, and tests compare what they read before and after
    std::string text;
    const int fd = ::open(host(logical).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) std::fprintf(stderr, "harness: cannot open %s: %s\n", logical.c_str(), std::strerror(errno));
        return text;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) std::fprintf(stderr, "harness: cannot read %s: %s\n", logical.c_str(), std::strerror(errno));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool TempRoot::exists(const std::string& logical) const {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return ::lstat(host(logical).c_str(), &st) == 0;
}

std::map<std::string, std::string> TempRoot::environment(double time_scale) const {
    char scale[32];
    std::snprintf(scale, sizeof scale, "%g", time_scale);
    return {{"GSMGW_ROOT", path_},
            {"GSMGW_TIME_SCALE", scale},
            {"GSMGW_PORT_OFFSET", std::to_string(port_offset_)},
            {"GSMGW_IPC_KEY_OFFSET", std::to_string(ipc_key_offset_)},
            {"GSMGW_LOG_FILE", log_file()}};
}

std::vector<LogEntry> read_log(const std::string& log_file) {
    std::vector<LogEntry> entries;
    std::ifstream in(log_file);
    std::string line;
    while (std::getline(in, line)) {
        LogEntry entry;
        size_t a = line.find('\t');
        // A missing tab carries npos through to c, so one test below skips lines with fewer than
        // three tabs, such as one still being written.
        size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
        size_t c = b == std::string::npos ? b : line.find('\t', b + 1);
        if (c == std::string::npos) continue;
        entry.ident = line.substr(0, a);
        entry.facility = line.substr(a + 1, b - a - 1);
        entry.priority = line.substr(b + 1, c - b - 1);
        // Only the first three tabs separate fields; the message is the whole rest of the line,
        // unescaped after the split.
        entry.message = platform::unescape_log_message(line.substr(c + 1));
        entries.push_back(entry);
    }
    return entries;
}

bool log_contains(const std::string& log_file, const std::string& text) {
    for (const LogEntry& entry : read_log(log_file)) {
        if (entry.message.find(text) != std::string::npos) return true;
    }
    return false;
}

bool wait_until(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        // One last check after the deadline catches a condition that came true during the final
        // sleep. The condition may run many times, so it must bear repeating.
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string receive_datagram(int fd, double seconds) {
    // a socket a test has closed holds nothing (FD_SET of -1 is undefined)
    if (fd < 0) return "<nothing>";
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(fd, &readable);
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes microseconds: 2.5 seconds gives tv_sec 2 and tv_usec 500000.
    tv.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(tv.tv_sec)) * 1e6);
    if (::select(fd + 1, &readable, nullptr, nullptr, &tv) <= 0) return "<nothing>";
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // An empty datagram gives an empty string, distinct from "<nothing>". Anything beyond 4096
    // bytes is cut off.
    return n < 0 ? "<error>" : std::string(buffer, static_cast<size_t>(n));
}

std::vector<std::string> files_in(const std::string& host_dir, const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(host_dir.c_str());
    if (!dir) return names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(dir);
    // readdir promises no order, so sorting makes results comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::string visible(const std::string& bytes) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
    return common::escape_bytes(bytes, std::string_view("\r\n\0", 3), common::HexDigits::kLower);
}

std::string built_program(const std::string& name) {
    for (const char* dir : {"/tools/", "/tools/smsserver/", "/tools/modemsim/", "/tools/gwctl/",
                            "/gsmlinkd/", "/msgvault/", "/pushagent/", "/"}) {
        std::string candidate = std::string(GSMGW_BUILD_DIR) + dir + name;
        struct stat st;
        // The regular-file test matters because a folder can bear a program's name: "/tools/" +
        // "smsserver" may hit the folder searched next, and folders pass X_OK as well.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::string(GSMGW_BUILD_DIR) + "/" + name;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& capture_dir, int passed_socket) {
    static std::atomic<int> serial{0};
    // The serial number gives each child of this process its own pair of capture files, even in a
    // shared folder.
    std::string base = capture_dir + "/child" + std::to_string(serial++);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    pid_ = ::fork();
    if (pid_ == 0) {
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) ::dup2(out, STDOUT_FILENO);
        if (err >= 0) ::dup2(err, STDERR_FILENO);
        // These settings are added to the inherited environment, replacing only variables of the
        // same name.
        for (const auto& setting : env) ::setenv(setting.first.c_str(), setting.second.c_str(), 1);
        if (passed_socket >= 0) {
            // dup2 onto the same number would change nothing, so descriptor 3 is used as it is and
            // the next call clears its close-on-exec flag in both cases.
            if (passed_socket != 3) ::dup2(passed_socket, 3);
            ::fcntl(3, F_SETFD, 0);  // kept across the exec
            ::setenv("LISTEN_FDS", "1", 1);
            ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        // stderr already points to the capture file, so a failed start shows in stderr_text() with
        // exit status 127.
        std::fprintf(stderr, "execv %s: %s\n", program.c_str(), std::strerror(errno));
        ::_exit(127);
    }
}

Child::~Child() { kill_and_reap(); }

// The default member values mark this object as having no child, so the assignment finds nothing
// to kill.
Child::Child(Child&& other) noexcept { *this = std::move(other); }

void Child::kill_and_reap() {
    // A recorded status means the child was already reaped and its pid may belong to another
    // process, so it must not be signalled.
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    status_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        kill_and_reap();
        pid_ = other.pid_;
        status_ = other.status_;
        out_path_ = std::move(other.out_path_);
        err_path_ = std::move(other.err_path_);
        // The source gives up the pid; otherwise its destructor would kill the child that now
        // belongs here.
        other.pid_ = -1;
    }
    return *this;
}

bool Child::running() {
    if (pid_ <= 0 || status_ >= 0) return false;
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // Death by SIGKILL (9) is recorded as 137. Once set, status_ stops further waitpid calls
        // on this pid.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void Child::signal(int sig) const {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

int Child::wait_exit(double seconds) {
    wait_until([this] { return !running(); }, seconds);
    return status_;
}

// A child that already ended keeps its own status. One that SIGTERM kills gives 143; one that
// outlasts the wait gets SIGKILL and up to five more seconds to be reaped.
int Child::stop(double seconds) {
    if (!running()) return status_;
    signal(SIGTERM);
    if (wait_exit(seconds) >= 0) return status_;
    signal(SIGKILL);
    return wait_exit(5.0);
}

// Reads the file afresh each time, so a running child's output can be polled; a file not yet
// created reads as empty.
static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Child::stdout_text() const { return slurp(out_path_); }
std::string Child::stderr_text() const { return slurp(err_path_); }

}  // namespace harness
