#include "platform_serial.h"

#include <sys/ioctl.h>

namespace platform {

int serial_reset_request(int fd, unsigned long request, const int32_t* line_number) {
    if (fd < 0) return -1;
    if (line_number == nullptr) return ::ioctl(fd, request, 0);
    return ::ioctl(fd, request, line_number);
}

}  // namespace platform

// ---------------------------------------------------------------- sandbox devices

#include "platform.h"

#include <vector>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

namespace {

// A real device on the machine, reached through a link under the sandbox:
// a character device that is not a pseudo-terminal.
bool is_real_device(const struct stat& st) { return S_ISCHR(st.st_mode) && !is_pseudo_terminal_device(st.st_rdev); }

bool leads_to_real_device(const std::string& logical_device) {
    struct stat st;
    return ::stat(host_path(logical_device).c_str(), &st) == 0 && is_real_device(st);
}

struct DeviceMark {
    long pid = 0;
    unsigned long long start = 0;
    std::string slave;
};

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks
// since boot. With the pid it names one process for the life of the machine.
bool process_start_time(long pid, unsigned long long& start) {
    std::string stat;
    if (!read_host_file("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    // after ") " come field 3 (state) ... ; field 22 is the 20th of them
    const char* p = stat.c_str() + close + 1;
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        if (field == 3 && *p == 'Z') return false;  // a zombie holds nothing any more
        while (*p != ' ' && *p != '\0') ++p;
    }
    char* end = nullptr;
    start = std::strtoull(p, &end, 10);
    return end != p;
}

bool read_mark(const std::string& logical_device, DeviceMark& mark) {
    std::string text;
    if (!read_host_file(device_mark_path(logical_device), text)) return false;
    char slave[128] = "";
    if (std::sscanf(text.c_str(), "pid=%ld start=%llu slave=%127s", &mark.pid, &mark.start, slave) != 3) return false;
    mark.slave = slave;
    return mark.pid > 0 && mark.slave.compare(0, 9, "/dev/pts/") == 0;
}

bool same_process(const DeviceMark& mark) {
    unsigned long long start = 0;
    return process_start_time(mark.pid, start) && start == mark.start;
}

// Whether the process holds the master side of /dev/pts/<index>: one of its
// descriptors is the multiplexer and its fdinfo says "tty-index:\t<index>".
// A kernel that does not tell the index leaves the process's life as the proof.
bool holds_master(long pid, const std::string& slave) {
    std::string index = slave.substr(9);
    std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    if (dir == nullptr) return false;
    bool any_index = false, found = false;
    while (struct dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[64];
        ssize_t n = ::readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        size_t length = static_cast<size_t>(n);
        if (length < 4 || std::strcmp(target + length - 4, "ptmx") != 0) continue;
        std::string info;
        if (!read_host_file("/proc/" + std::to_string(pid) + "/fdinfo/" + entry->d_name, info)) continue;
        size_t at = info.find("tty-index:");
        if (at == std::string::npos) continue;
        any_index = true;
        const char* p = info.c_str() + at + 10;
        while (*p == ' ' || *p == '\t') ++p;
        if (std::string(p, std::strcspn(p, "\n")) == index) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found || !any_index;
}

bool mark_is_live(const std::string& logical_device, DeviceMark& mark, std::string* reason) {
    auto refuse = [reason](const std::string& why) {
        if (reason) *reason = why;
        return false;
    };
    if (!read_mark(logical_device, mark)) return refuse("no simulated modem's mark " + device_mark_path(logical_device));
    if (!same_process(mark)) return refuse("the simulated modem of the link (pid " + std::to_string(mark.pid) + ") is gone");
    char target[128];
    ssize_t n = ::readlink(host_path(logical_device).c_str(), target, sizeof target - 1);
    if (n <= 0 || std::string(target, static_cast<size_t>(n)) != mark.slave)
        return refuse("the link does not lead to its simulated modem's terminal " + mark.slave);
    if (!holds_master(mark.pid, mark.slave))
        return refuse("pid " + std::to_string(mark.pid) + " no longer holds " + mark.slave);
    return true;
}

}  // namespace

bool is_pseudo_terminal_device(unsigned long long rdev) {
    unsigned int major_number = major(static_cast<dev_t>(rdev));
    unsigned int minor_number = minor(static_cast<dev_t>(rdev));
    // 2 and 3: old-style masters and slaves; 128 to 135 and 136 to 143: the
    // masters and slaves of /dev/ptmx; 5,0 /dev/tty and 5,2 /dev/ptmx
    if (major_number == 2 || major_number == 3) return true;
    if (major_number >= 128 && major_number <= 143) return true;
    return major_number == 5 && (minor_number == 0 || minor_number == 2);
}

std::string device_mark_path(const std::string& logical_device) { return host_path(logical_device) + ".owner"; }

int mark_sandbox_device(const std::string& logical_device, const std::string& slave) {
    if (root_dir().empty()) return 0;
    unsigned long long start = 0;
    if (!process_start_time(static_cast<long>(::getpid()), start)) return -1;
    char text[256];
    std::snprintf(text, sizeof text, "pid=%ld start=%llu slave=%s\n", static_cast<long>(::getpid()), start,
                  slave.c_str());
    std::string path = device_mark_path(logical_device);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    size_t length = std::strlen(text);
    bool ok = ::write(fd, text, length) == static_cast<ssize_t>(length);
    ::close(fd);
    return ok ? 0 : -1;
}

void unmark_sandbox_device(const std::string& logical_device) {
    if (!root_dir().empty()) ::unlink(device_mark_path(logical_device).c_str());
}

bool sandbox_device_live(const std::string& logical_device, std::string* reason) {
    if (root_dir().empty()) return true;
    if (leads_to_real_device(logical_device)) return true;
    DeviceMark mark;
    return mark_is_live(logical_device, mark, reason);
}

int open_serial_device(const std::string& logical_device, int flags) {
    if (root_dir().empty()) return open_path(logical_device, flags);
    if (leads_to_real_device(logical_device)) {
        int fd = ::open(host_path(logical_device).c_str(), flags | O_CLOEXEC);
        if (fd < 0) return -1;
        // the link may have been pointed at a terminal between the look and the open
        struct stat st;
        if (::fstat(fd, &st) != 0 || !is_real_device(st)) {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        return fd;
    }
    DeviceMark mark;
    if (!mark_is_live(logical_device, mark, nullptr)) {
        errno = EACCES;
        return -1;
    }
    // the terminal itself, not the link: the link may be replaced meanwhile
    int fd = ::open(mark.slave.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return -1;
    // our descriptor now keeps the terminal's number taken; if the simulator
    // still lives and holds it, it is the simulator's terminal we opened
    char name[128];
    if (::ttyname_r(fd, name, sizeof name) != 0 || mark.slave != name || !same_process(mark) ||
        !holds_master(mark.pid, mark.slave)) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

int remove_stale_device_links() {
    std::string root = root_dir();
    if (root.empty()) return 0;
    DIR* dir = ::opendir((root + "/dev").c_str());
    if (dir == nullptr) return 0;
    std::vector<std::string> stale;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string logical = std::string("/dev/") + entry->d_name;
        struct stat st;
        if (::lstat(host_path(logical).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (!sandbox_device_live(logical)) stale.push_back(logical);
    }
    ::closedir(dir);
    for (const std::string& logical : stale) {
        ::unlink(host_path(logical).c_str());
        unmark_sandbox_device(logical);
    }
    return static_cast<int>(stale.size());
}

}  // namespace platform
