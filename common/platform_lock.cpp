// Advisory locks and whole-file replacement for files that several
// processes share.
#include "platform.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {
double real_seconds_now() {
    // The monotonic clock keeps deadlines right when the wall clock is set.
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int write_whole(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return -1;
        done += static_cast<size_t>(w);
    }
    return 0;
}
}  // namespace

// flock has no timeout, so the lock is tried without blocking until the deadline. The deadline is
// looked at after a try, so 0 seconds still makes one attempt.
bool lock_exclusive(int fd, double seconds, void (*between_tries)(void*), void* context) {
    const double deadline = real_seconds_now() + seconds;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (real_seconds_now() >= deadline) {
            // A timeout reads as EWOULDBLOCK even when the last try was interrupted.
            errno = EWOULDBLOCK;
            return false;
        }
        if (between_tries != nullptr) between_tries(context);
        // the holder is busy for a moment only: look again soon
        struct timespec pause = {0, 2 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
}

UniqueFd open_locked(const std::string& logical, int flags, mode_t mode, double seconds,
                     void (*between_tries)(void*), void* context) {
    const std::string host = host_path(logical);
    const double deadline = real_seconds_now() + seconds;
    for (;;) {
        UniqueFd fd(open_path(logical, flags, mode));
        if (!fd) return fd;
        // The time is shared by all rounds: if 3 of 5 seconds went on a file that was then
        // replaced, the next round has 2 left.
        double left = deadline - real_seconds_now();
        if (!lock_exclusive(fd.get(), left > 0 ? left : 0, between_tries, context)) return UniqueFd();
        struct stat locked, at_path;
        if (::fstat(fd.get(), &locked) != 0) return UniqueFd();
        bool at_path_now = ::stat(host.c_str(), &at_path) == 0;
        // The lock belongs to the opened file, not to its name, so it is worth something only
        // while the path still leads to that file. With O_CREAT a vanished file is made anew in
        // the next round.
        if (at_path_now && same_file(locked, at_path)) return fd;
        // replaced or removed while we waited: what we hold is no longer the file
        if (!at_path_now && !(flags & O_CREAT)) {
            errno = ENOENT;
            return UniqueFd();
        }
    }
}

// The temporary file lies beside its target, so the rename stays within one file system and
// readers see either the old content or the new, never a part. When synced, the data goes to disk
// before the rename, so that the name cannot come to lead to unwritten content after a crash.
static int replace_file_with(const std::string& logical, const std::string& content, mode_t mode, bool synced) {
    std::string temp = logical + ".XXXXXX";
    UniqueFd fd = make_temp_file(temp);
    if (!fd) return -1;
    // mkstemp makes the file private; the file it replaces was not
    if (::fchmod(fd.get(), mode) != 0 || write_whole(fd.get(), content) != 0 ||
        (synced && sync_file(fd.get()) != 0) ||
        ::rename(host_path(temp).c_str(), host_path(logical).c_str()) != 0) {
        // remove_file may change errno, and the caller needs that of the step that failed.
        int saved = errno;
        remove_file(temp);
        errno = saved;
        return -1;
    }
    // A failure here returns -1 although the new content is already in place under the name.
    if (synced && sync_parent_folder(logical) != 0) return -1;
    return 0;
}

int replace_file(const std::string& logical, const std::string& content, mode_t mode) {
    return replace_file_with(logical, content, mode, false);
}

int replace_file_synced(const std::string& logical, const std::string& content, mode_t mode) {
    return replace_file_with(logical, content, mode, true);
}

}  // namespace platform
