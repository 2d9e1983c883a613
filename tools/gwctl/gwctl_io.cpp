/*
 * Finds the running modem daemons and passes datagrams to and from daemons, over UDP on the
 * loopback address and over Unix sockets. A daemon is identified by its pid file record and then
 * checked against /proc, where its name, its device and its resolved root must all match, so that
 * a daemon of another sandbox is not mistaken for ours. The sending functions return false and put
 * a sentence for the user into why, which a command can hand to fail for its exit status. Waiting
 * for a full queue goes through wait_for, while ReplySocket keeps its own deadline around poll.
 * Apart from the socket that a ReplySocket holds, nothing is remembered between calls.
 */
#include "gwctl_io.h"

#include "gwctl_text.h"
#include "contract.h"
#include "platform_ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace gwctl {

namespace {

// A gsmlinkd whose last argument is the device and whose GSMGW_ROOT is ours.
bool is_modem_daemon(long pid, const std::string& device) {
    // The checks run from cheap to costly, and any file that cannot be read counts as "not our
    // daemon". That covers a process that ends between two reads as well as one whose environment
    // this user may not see.
    std::string proc = "/proc/" + std::to_string(pid);
    std::string comm, cmdline, environ;
    if (!platform::read_host_file(proc + "/comm", comm) || comm != "gsmlinkd\n") return false;
    if (!platform::read_host_file(proc + "/cmdline", cmdline) || cmdline.empty()) return false;
    // The arguments in cmdline are each closed by a NUL. Without dropping the final one, rfind
    // would stop at it and the last argument would come out empty: "gsmlinkd\0A\0B\0" becomes
    // "gsmlinkd\0A\0B", whose last NUL stands before "B".
    if (cmdline.back() == '\0') cmdline.pop_back();
    size_t last = cmdline.rfind('\0');
    if (cmdline.substr(last == std::string::npos ? 0 : last + 1) != device) return false;
    if (!platform::read_host_file(proc + "/environ", environ)) return false;
    // Stays empty when the daemon has no GSMGW_ROOT, which resolved_root leaves empty, so it
    // matches a gwctl that works on the real root.
    std::string root, cwd;
    char link[4096];
    ssize_t n = ::readlink((proc + "/cwd").c_str(), link, sizeof link - 1);
    // readlink writes no closing NUL, so the length has to come from its return value.
    if (n > 0) cwd.assign(link, static_cast<size_t>(n));
    size_t at = 0;
    while (at < environ.size()) {
        size_t end = environ.find('\0', at);
        std::string entry = environ.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // "GSMGW_ROOT=" is 11 characters long, and including the equals sign keeps longer variable
        // names that start the same way from matching.
        if (entry.compare(0, 11, "GSMGW_ROOT=") == 0) root = entry.substr(11);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // the daemon's root may be relative to its own folder, ours to ours
    return resolved_root(root, cwd) == resolved_root(platform::root_dir(), "");
}

}  // namespace

// Brings a root into one form so that two spellings of the same folder compare equal. A relative
// root is taken from cwd, or from the current folder of this process when cwd is empty. Both an
// empty root and "/" come out as the empty string.
std::string resolved_root(const std::string& root, const std::string& cwd) {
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
    // realpath also follows symbolic links, but it fails when any part of the path is missing.
    if (::realpath(path.c_str(), real) != nullptr) return std::string(real) == "/" ? std::string() : std::string(real);
    // a folder that is not there (yet): "." and ".." taken out by hand
    std::vector<std::string> parts;
    // With cwd "/srv/gw" and root "../box" the path is "/srv/gw/../box": srv and gw are pushed,
    // ".." removes gw, box is pushed, and the result is "/srv/box". Empty parts from doubled
    // slashes are skipped, and ".." at the top is ignored. Links are not followed here.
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

// Returns the status it was given, so a command can report and leave in one statement. The text is
// an argument and not the format, so percent signs in it print as they are.
int fail(const char* command, const std::string& text, int status) {
    std::fprintf(stderr, "gwctl %s: %s\n", command, text.c_str());
    if (status == kUsage) std::fprintf(stderr, "(see gwctl %s --help)\n", command);
    return status;
}

// The condition is tested before the clock, so it runs at least once even with 0 seconds, and once
// more after the last sleep. The call can therefore overrun the deadline by one 20 ms sleep plus
// the time the condition itself takes.
bool wait_for(const std::function<bool()>& condition, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns the pid, or 0 with the reason in why. The number in the record is only a hint, since the
// daemon may have ended and its pid may now belong to another process; no pid is returned before
// is_modem_daemon has confirmed it.
long find_modem_daemon(int number, std::string& why) {
    std::string pid_file;
    if (!platform::read_file(contract::kPidFilePath, pid_file)) {
        why = "no pid file " + platform::host_path(contract::kPidFilePath) + " (has gwctl setup run?)";
        return 0;
    }
    long pid = pid_of_record(pid_file, number);
    std::string device = device_of(number);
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
            // Names that are not wholly numeric, such as "self", are passed over. Pids up to 65535
            // fit the record and were covered by the direct check above. Example: a daemon with
            // pid 70000 is recorded as 70000 - 65536 = 4464, and 70000 & 0xFFFF gives 4464 again.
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

// True means that the datagram was sent and no refusal came back, not that the daemon has acted on
// it.
bool send_to_command_port(int number, const std::string& datagram, std::string& why) {
    int port = platform::udp_port(command_port_base(number));
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address = platform::loopback_address(port);
    // connected, so that a port nobody has bound answers with an error
    if (!fd || ::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd.get(), datagram.data(), datagram.size(), 0) != static_cast<ssize_t>(datagram.size())) {
        why = "cannot send to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    struct pollfd p = {fd.get(), POLLIN, 0};
    char byte;
    // On loopback a refusal arrives just after the send, as a pending error on the socket. poll
    // reports it although only POLLIN was asked for, and recv then fetches it as ECONNREFUSED. An
    // open port stays silent, so success normally costs the full 100 ms.
    if (::poll(&p, 1, 100) > 0 && ::recv(fd.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == ECONNREFUSED) {
        why = "nothing listens on the command port 127.0.0.1:" + std::to_string(port);
        return false;
    }
    return true;
}

// Sends one datagram to a daemon's Unix socket, retrying for up to the given seconds while its
// queue is full. The daemon argument is used only to word the messages.
bool send_to_socket(const char* daemon, const std::string& socket, const std::string& datagram, std::string& why,
                    double seconds) {
    platform::UniqueFd fd = platform::unix_dgram_socket();
    struct sockaddr_un address;
    std::string host = platform::host_path(socket);
    if (!fd || !platform::unix_address(socket, address)) {
        why = "cannot send to " + host + ": " + std::strerror(errno);
        return false;
    }
    // a daemon whose queue is full is waited for, but only until the deadline
    int error = 0;
    // Here sent means that the attempts came to an end, not that the datagram was delivered: the
    // condition is also true on a hard error, so that a missing daemon is reported at once instead
    // of after the deadline. The captured error tells the two apart, and only EAGAIN and EINTR
    // lead to another try.
    bool sent = wait_for([&] {
        ssize_t n = ::sendto(fd.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<struct sockaddr*>(&address), sizeof address);
        error = n < 0 ? errno : 0;
        return n >= 0 || (error != EAGAIN && error != EINTR);
    }, seconds);
    if (sent && error == 0) return true;
    if (!sent) why = std::string(daemon) + " did not take the request within " + std::to_string(static_cast<int>(seconds)) + " s (its queue is full)";
    else if (error == ENOENT) why = std::string(daemon) + " is not running: no socket " + host;
    else if (error == ECONNREFUSED) why = std::string(daemon) + " is not running: nobody is bound at " + host;
    else why = "cannot send to " + host + ": " + std::strerror(error);
    return false;
}

// Probes by sending an empty datagram, which a bound daemon really finds in its queue. A success
// returns 0, the number of bytes sent, so any other result is -1 with errno set.
bool socket_bound(const std::string& socket) {
    platform::UniqueFd fd = platform::unix_dgram_socket();
    struct sockaddr_un address;
    if (!fd || !platform::unix_address(socket, address)) return false;
    // a full queue still means somebody is bound there
    ssize_t n = ::sendto(fd.get(), "", 0, MSG_DONTWAIT, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    return n == 0 || errno == EAGAIN;
}

ReplySocket::ReplySocket(const std::string& logical) : path_(logical), fd_(platform::bind_unix_dgram(logical)) {}

ReplySocket::~ReplySocket() {
    // The file is removed only if this object bound it; after a failed bind the path may belong to
    // another process.
    if (fd_.valid()) platform::remove_file(path_);
}

// Waits for one datagram and replaces the content of the string with it; on false the string is
// left as it was. An empty datagram counts as received and gives an empty string.
bool ReplySocket::receive(std::string& datagram, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Worked out anew in each round, so interruptions by signals do not lengthen the wait. The
        // cast drops fractions toward zero, so with 0 seconds the socket is normally still polled
        // once.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        struct pollfd p = {fd_.get(), POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        char buffer[65536];
        ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        // poll may report a datagram that recv then does not find; MSG_DONTWAIT turns that into
        // EAGAIN and another round, where a blocking recv could hang past the deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return false;
        datagram.assign(buffer, static_cast<size_t>(n));
        return true;
    }
}

}  // namespace gwctl
