// Pseudo-terminals and device links for the tests of sandbox devices: a
// terminal this process holds, a link to it, and a child that marks a link
// as a simulated modem would.
#pragma once

#include "harness.h"
#include "platform_serial.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace sandbox_pty {

// A pseudo-terminal whose master this process holds.
struct Pty {
    int master = -1;
    std::string slave;
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master >= 0 && ::grantpt(master) == 0 && ::unlockpt(master) == 0) slave = ::ptsname(master);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
};

inline size_t count_of_text(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline void make_link(const harness::TempRoot& root, const std::string& device, const std::string& target) {
    ::unlink(root.host(device).c_str());
    ASSERT_EQ(::symlink(target.c_str(), root.host(device).c_str()), 0);
}

// A child that marks the link as its own, then stays until killed (or ends
// at once). The terminal named in the mark is "stranger", which the test
// process holds: the terminal a dead simulator's number was given to.
inline pid_t marking_child(const std::string& device, const Pty& stranger, bool stay) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(stranger.master);  // the stranger's terminal is not the child's
        Pty own;                   // the child holds one, but not the one its mark names
        int ok = platform::mark_sandbox_device(device, stranger.slave) == 0 ? 1 : 0;
        char c = static_cast<char>('0' + ok);
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        if (stay) ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    bool marked = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    return marked ? pid : -1;
}

}  // namespace sandbox_pty
