#include "job_recovery.h"

#include "command_parse.h"
#include "job_file_format.h"
#include "reception_settings.h"

namespace gsmlinkd {

bool parse_recovery_age(const std::string& value, long* seconds) {
    if (value == "0") {
        *seconds = 0;
        return true;
    }
    // at most a year: a file older than that is no job somebody waits for
    return parse_count_setting(value, 366L * 24 * 3600, seconds);
}

bool offer_as_recovered_job(const std::string& path, double age, long max_age, const std::set<std::string>& listed,
                            const std::string& bytes) {
    if (max_age <= 0 || age < 0 || age > static_cast<double>(max_age)) return false;
    if (path.empty() || path.size() > kJobNameMax || listed.count(path)) return false;
    job_file::Job job;
    if (!job_file::decode_job_file(bytes, job)) return false;
    return !job.text.empty() && !job.recipients.empty() && job.enctype >= 0 && job.enctype <= 2;
}

}  // namespace gsmlinkd
