// Job file recovery at start, pure: which files of the job folders are
// offered as jobs. After a kill -9 the job names that waited in the command
// port's socket are gone with it, but their files are still there. A file is
// offered when no jobs file lists it, it is younger than the setting, its
// path fits a job entry, and it reads as a whole job with text and at least
// one recipient. Off unless job_recovery_age is set.
#pragma once

#include <set>
#include <string>

namespace gsmlinkd {

// job_recovery_age of /var/config/gsmlinkd.conf: logical seconds, 0 off.
// False for a value that is no number of seconds (the setting stays off).
bool parse_recovery_age(const std::string& value, long* seconds);

// `listed`: the job file paths every modem's jobs file names.
bool offer_as_recovered_job(const std::string& path, double age, long max_age, const std::set<std::string>& listed,
                            const std::string& bytes);

}  // namespace gsmlinkd
