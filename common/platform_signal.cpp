// Signal set-up shared by the stand-in tools.
#include "platform.h"

#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define GSMGW_HAVE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define GSMGW_HAVE_LEAK_CHECK 1
#endif
#endif

namespace platform {

void install_stop_handler(void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    sigemptyset(&action.sa_mask);
    // no SA_RESTART: the wait that the handler's flag should end sees the interruption
    action.sa_handler = handler;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // a reader that went first (Ctrl-C reaches the whole group) must not end us
    // before we have cleaned up
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

void check_leaks_before_exit() {
#ifdef GSMGW_HAVE_LEAK_CHECK
    __lsan_do_leak_check();
#endif
}

}  // namespace platform
