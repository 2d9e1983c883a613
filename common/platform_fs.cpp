// Paths under the configurable root, files, descriptors and child programs.
#include "platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform {

// The source is left at -1, so two objects never own, and later close, the same descriptor.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        // close may overwrite errno, which the failing functions here leave for their caller to
        // read.
        int saved = errno;
        ::close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

std::string root_dir() {
    const char* root = std::getenv("GSMGW_ROOT");
    if (root == nullptr) return std::string();
    // A logical path brings its own leading slash: "/tmp/box/" becomes "/tmp/box", and with "/var"
    // gives "/tmp/box/var". A root of "/" shrinks to the empty string, the same as unset.
    std::string r(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    return r;
}

// Only absolute paths are moved under the root. A relative or empty path comes back unchanged and
// counts from the working directory.
std::string host_path(const std::string& logical) {
    if (logical.empty() || logical[0] != '/') return logical;
    return root_dir() + logical;
}

int open_path(const std::string& logical, int flags, mode_t mode) {
    // An open that may create a file fails when the last part of the path is a symbolic link.
    // Opens without O_CREAT still follow one.
    if (flags & O_CREAT) flags |= O_NOFOLLOW;
    return ::open(host_path(logical).c_str(), flags | O_CLOEXEC, mode);
}

FILE* fopen_path(const std::string& logical, const char* mode) {
    return std::fopen(host_path(logical).c_str(), mode);
}

// lstat looks at the name itself, so a link whose target is gone still counts as existing.
bool path_exists(const std::string& logical) {
    struct stat st;
    return ::lstat(host_path(logical).c_str(), &st) == 0;
}

int remove_file(const std::string& logical) {
    if (::unlink(host_path(logical).c_str()) == 0 || errno == ENOENT) return 0;
    return -1;
}

static int copy_file(const std::string& from_host, const std::string& to_host) {
    UniqueFd in(::open(from_host.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return -1;
    // A new target gets 0644 less the umask; the mode of the source is not carried over.
    UniqueFd out(::open(to_host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return -1;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        for (ssize_t done = 0; done < n;) {
            // write may take fewer bytes than offered, so each round resumes after the bytes
            // already done.
            ssize_t w = ::write(out.get(), buffer + done, n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return -1;
            done += w;
        }
    }
}

int move_file(const std::string& from_logical, const std::string& to_logical) {
    std::string from = host_path(from_logical), to = host_path(to_logical);
    if (::rename(from.c_str(), to.c_str()) == 0) return 0;
    // rename cannot cross file systems and says so with EXDEV; only then is the content copied.
    // The source is unlinked after a complete copy, so a failed copy leaves it in place, though
    // the target may then hold a part.
    if (errno != EXDEV) return -1;
    if (copy_file(from, to) != 0) return -1;
    return ::unlink(from.c_str());
}

int write_file(const std::string& logical, const std::string& content, mode_t mode) {
    // not truncated before it is known to be a plain file of one name
    UniqueFd fd(open_path(logical, O_WRONLY | O_CREAT | O_NONBLOCK, mode));
    if (!fd) return -1;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // With a second name, writing here would also change the content seen under the other one.
    if (st.st_nlink > 1) {
        errno = EMLINK;
        return -1;
    }
    // Only permission bits beyond the wanted mode cause a change: an existing 0644 file asked for
    // as 0600 has 0044 too many and is set to 0600, while a 0400 file asked for as 0644 keeps its
    // mode. This comes before the write, so new content is never readable under the wider mode.
    if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd.get(), mode) != 0) return -1;
    if (::ftruncate(fd.get(), 0) != 0) return -1;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd.get(), content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        done += static_cast<size_t>(w);
    }
    return 0;
}

bool read_file(const std::string& logical, std::string& content) {
    UniqueFd fd(open_path(logical, O_RDONLY));
    if (!fd) return false;
    // Cleared only once the open has worked: a missing file leaves the caller's string alone, but
    // a read error later leaves it with a part of the file.
    content.clear();
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        content.append(buffer, static_cast<size_t>(n));
    }
}

// The template must end in XXXXXX, as mkostemp requires. It overwrites those characters in place,
// hence the writable, zero-terminated copy.
UniqueFd make_temp_file(std::string& logical_template) {
    std::string root = root_dir();
    std::string host = host_path(logical_template);
    std::vector<char> name(host.begin(), host.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return UniqueFd();
    std::string made(name.data());
    // The caller gets a logical path again: with the root "/tmp/box", "/tmp/box/var/a.Q1w2E3"
    // becomes "/var/a.Q1w2E3". Left whole, the name would receive the root twice at its next
    // host_path.
    if (logical_template.size() && logical_template[0] == '/') made = made.substr(root.size());
    logical_template = made;
    return UniqueFd(fd);
}

int write_all(int fd, const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t w = ::write(fd, bytes + done, length - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        done += static_cast<size_t>(w);
    }
    return 0;
}

// pread neither uses nor moves the descriptor's own position. Reaching the end of the file before
// length bytes is a failure too, and in that case errno is not set.
int read_exact_at(int fd, void* data, size_t length, off_t offset) {
    char* bytes = static_cast<char*>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t n = ::pread(fd, bytes + done, length - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -1;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int truncate_file(int fd, off_t size) {
    while (::ftruncate(fd, size) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

off_t file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return st.st_size;
}

// fdatasync writes the data and the metadata needed to read it back, such as a new size, but may
// leave out the time stamps.
int sync_file(int fd) {
    while (::fdatasync(fd) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

int sync_parent_folder(const std::string& logical) {
    std::string host = host_path(logical);
    size_t slash = host.rfind('/');
    // "/var/x/y" gives "/var/x", "/y" gives "/", and a bare "y" gives ".".
    std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : host.substr(0, slash));
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return -1;
    // A new or renamed entry lasts through a power loss only once its folder is synced. EINVAL
    // comes from file systems that cannot sync a folder, and is let pass.
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return -1;
    return 0;
}

int make_dirs(const std::string& logical) {
    std::string host = host_path(logical);
    // Starting at 1 skips the leading slash. "/var/a" makes "/var" at position 4 and "/var/a" at
    // the end; parts that exist already are passed over.
    for (size_t pos = 1; pos <= host.size(); ++pos) {
        if (pos == host.size() || host[pos] == '/') {
            std::string part = host.substr(0, pos);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return -1;
        }
    }
    return 0;
}

int run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, STDIN_FILENO);
            ::dup2(devnull, STDOUT_FILENO);
            ::dup2(devnull, STDERR_FILENO);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // The child exits with 127 when execvp fails, so 127 becomes -1, also when the program itself
    // chose that status. An end by a signal is -1 as well.
    if (WIFEXITED(status)) return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
    return -1;
}

// atoi reads "12x" as 12 and words as 0 without complaint; offsets_are_valid is the check that
// refuses such text.
int udp_port(int base_port) {
    const char* offset = std::getenv("GSMGW_PORT_OFFSET");
    return base_port + (offset ? std::atoi(offset) : 0);
}

namespace {
// A signed decimal number and nothing else; unset counts as 0.
bool offset_value(const char* name, long long& value, std::string& why) {
    const char* text = std::getenv(name);
    value = 0;
    if (text == nullptr) return true;
    const char* digits = *text == '-' || *text == '+' ? text + 1 : text;
    // At most 12 digits, so that atoll and the sums made from the value later cannot overflow.
    bool number = *digits != '\0' && std::strlen(digits) <= 12;
    for (const char* c = digits; number && *c != '\0'; ++c) number = *c >= '0' && *c <= '9';
    if (!number) {
        why = std::string(name) + "=" + text + " is not a whole number";
        return false;
    }
    value = std::atoll(text);
    return true;
}
}  // namespace

bool offsets_are_valid(std::string& why) {
    // the command ports are 40403 to 40411 and the IPC keys 9 and 99 before their offsets
    constexpr long long kLowestPort = 40403, kHighestPort = 40411, kLowestKey = 9, kHighestKey = 99;
    long long port = 0, key = 0;
    if (!offset_value("GSMGW_PORT_OFFSET", port, why) || !offset_value("GSMGW_IPC_KEY_OFFSET", key, why)) return false;
    // Both ends are tested because one offset moves the whole range: -40402 puts the ports at 1 to
    // 9, and 25124 puts the highest at 65535. One step further either way is refused.
    if (kLowestPort + port < 1 || kHighestPort + port > 65535) {
        why = "GSMGW_PORT_OFFSET=" + std::to_string(port) + " puts the command ports at " +
              std::to_string(kLowestPort + port) + " to " + std::to_string(kHighestPort + port) +
              ", outside 1 to 65535 (it must be from " + std::to_string(1 - kLowestPort) + " to " +
              std::to_string(65535 - kHighestPort) + ")";
        return false;
    }
    // Offsets from -8 to 2147483548 pass. A key of 0 would be IPC_PRIVATE, which never names a
    // shared object, and the upper end is the largest 32-bit signed number.
    if (kLowestKey + key < 1 || kHighestKey + key > 2147483647LL) {
        why = "GSMGW_IPC_KEY_OFFSET=" + std::to_string(key) + " makes an IPC key that is not a positive number (it must be from " +
              std::to_string(1 - kLowestKey) + " to " + std::to_string(2147483647LL - kHighestKey) + ")";
        return false;
    }
    return true;
}

bool root_is_private(std::string& why) {
    const std::string root = root_dir();
    // The empty entry is the root itself. A folder that is missing or is not a directory is passed
    // over, not refused.
    for (const char* folder : {"", "/var", "/var/run", "/var/config", "/var/tmp", "/var/Inbox", "/dev"}) {
        const std::string host = root + folder;
        struct stat st;
        // the folders may be links (a board that links /var): what they lead to counts
        if (::stat(host.empty() ? "/" : host.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const bool sticky = (st.st_mode & S_ISVTX) != 0;
        const bool by_all = (st.st_mode & S_IWOTH) != 0;
        // Group write access counts only for a group that is neither root's nor this process's
        // effective one.
        const bool by_group = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0 && st.st_gid != ::getegid();
        const bool by_owner = st.st_uid != 0 && st.st_uid != ::geteuid();
        // In a sticky folder users cannot rename or delete each other's entries, so 1777 passes
        // where 0777 is refused. The sticky bit does not bind the folder's owner, so a foreign
        // owner is refused in either case.
        if (by_owner || ((by_all || by_group) && !sticky)) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            why = "the folder " + (host.empty() ? std::string("/") : host) + " (mode " + mode + ", owner uid " +
                  std::to_string(st.st_uid) + ") can be written by another user, who could put a link where this "
                  "program writes a file: make it owned by root or by this user, not writable by others (or sticky)";
            return false;
        }
    }
    return true;
}

bool start_is_safe(const char* program) {
    std::string why;
    // The second check runs only when the first has passed, so why holds the reason of the check
    // that failed.
    if (offsets_are_valid(why) && root_is_private(why)) return true;
    std::fprintf(stderr, "%s: not started: %s\n", program, why.c_str());
    return false;
}

key_t ipc_key(int base_key) {
    const char* offset = std::getenv("GSMGW_IPC_KEY_OFFSET");
    return static_cast<key_t>(base_key + (offset ? std::atoi(offset) : 0));
}

bool read_host_file(const std::string& path, std::string& content) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    content.clear();
    char buffer[4096];
    ssize_t n;
    // An interrupted read goes round again without appending. The loop ends with n at 0 for the
    // end of the file or -1 for an error, which is what the return value tells apart.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return n == 0;
}

}  // namespace platform
