// The guard of the stand-in tools against the machine's real root.
#include "platform.h"

#include <cstdio>

namespace platform {

bool refuse_real_root(const char* program, bool allowed) {
    if (!root_dir().empty() || allowed) return false;
    std::fprintf(stderr,
                 "%s: GSMGW_ROOT is not set, so this stand-in would work on the machine's real /var and /dev.\n"
                 "%s: set GSMGW_ROOT to a sandbox folder, or give --real-root to use / on purpose.\n",
                 program, program);
    return true;
}

}  // namespace platform
