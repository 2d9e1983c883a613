// Job persistence: the jobs file and the position file under /var/run.
#include "gsmlinkd.h"

#include "platform.h"

#define GSMLINKD_UNIT "gsmlinkd"

namespace gsmlinkd {

// Changes neither d nor any file; the name serves only the debug text, whose %s needs it
// NUL-terminated.
void add_to_jobs_file(Daemon& d, const char* name) {
    (void)d;
    GSMLINKD_DEBUG("the jobs file is not written yet; [%s] not recorded", name);
}

void remove_from_jobs_file(Daemon& d, const char* name) {
    (void)d;
    GSMLINKD_DEBUG("the jobs file is not rewritten yet; [%s] not removed", name);
}

void write_job_position(Daemon& d, long position) {
    (void)d;
    GSMLINKD_DEBUG("the position file is not written yet; %ld not recorded", position);
}

// Queues nothing and leaves d as it was, so a caller finds the same jobs afterwards.
void process_unfinished_jobs(Daemon& d) {
    (void)d;
    GSMLINKD_DEBUG("unfinished jobs are not taken up yet");
}

}  // namespace gsmlinkd
