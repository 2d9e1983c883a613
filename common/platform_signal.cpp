// Signal set-up shared by the stand-in tools.
#include "platform.h"

#include <cstring>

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

}  // namespace platform
