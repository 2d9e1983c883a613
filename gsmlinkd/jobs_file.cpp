// Job persistence: the jobs file and the position file under /var/run.
#include "gsmlinkd.h"

#include "platform.h"

#define GSMLINKD_UNIT "gsmlinkd"

namespace gsmlinkd {

void process_unfinished_jobs(Daemon& d) {
    (void)d;
    GSMLINKD_DEBUG("unfinished jobs are not taken up yet");
}

}  // namespace gsmlinkd
