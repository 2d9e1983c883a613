// Job file recovery at start (job_recovery_age, off by default): files in
// the job folders that no modem's jobs file lists and that are younger than
// the setting are queued as jobs, as if their names had come on the command
// port. Every modem's daemon looks at the same folders, so each file is
// claimed first (a name created once in /var/spool/gsmlinkd/recovered_jobs):
// the first daemon to claim it sends it, the others leave it alone.
#include "gsmlinkd.h"

#include "job_recovery.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "platform_dir.h"
#include "queue_record_format.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <syslog.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kJobRecoveryUnit

namespace gsmlinkd {

namespace {

constexpr int kModemLines = 8;

std::string claim_folder() { return std::string(contract::kGsmlinkdSpoolFolder) + "/recovered_jobs"; }

// One name per job file path: its slashes as '!' (no path has a '!' that matters here)
std::string claim_of(const std::string& path) {
    std::string name = path;
    std::replace(name.begin(), name.end(), '/', '!');
    return claim_folder() + "/" + name;
}

std::set<std::string> listed_job_files() {
    std::set<std::string> listed;
    for (int index = 0; index < kModemLines; ++index) {
        std::string content;
        if (!platform::read_file(contract::jobs_file_path(index), content)) continue;
        for (const std::string& name : parse_jobs_file(content).names) listed.insert(std::string(job_file_of(name)));
    }
    return listed;
}

// Claims of files older than the setting are no use any more: such a file is not offered again.
void forget_old_claims(long max_age) {
    std::vector<std::string> names;
    if (!platform::list_directory(claim_folder(), names)) return;
    for (const std::string& name : names) {
        std::string claim = claim_folder() + "/" + name;
        if (platform::file_age(claim) > static_cast<double>(max_age)) platform::remove_file(claim);
    }
}

bool claim(const std::string& path) {
    platform::UniqueFd fd(platform::open_path(claim_of(path), O_WRONLY | O_CREAT | O_EXCL, 0644));
    return fd.valid();
}

}  // namespace

void recover_job_files(Daemon& d) {
    char value[64] = {};
    if (config_lookup("/var/config/gsmlinkd.conf", "job_recovery_age", value, sizeof value) != 0) return;
    long max_age = 0;
    if (!parse_recovery_age(value, &max_age)) {
        GSMLINKD_DIAG(d, "job_recovery_age=[%s] is no number of seconds: job files are not recovered", value);
        return;
    }
    if (max_age == 0) return;
    const std::set<std::string> listed = listed_job_files();
    platform::make_dirs(claim_folder());
    forget_old_claims(max_age);
    for (const std::string& folder : d.sending.job_folders) {
        std::vector<std::string> names;
        if (!platform::list_directory(folder, names)) continue;
        // oldest first, as they were most likely named
        std::vector<std::pair<double, std::string>> files;
        for (const std::string& name : names) {
            std::string path = folder + "/" + name;
            double age = platform::file_age(path);
            if (age >= 0 && age <= static_cast<double>(max_age)) files.emplace_back(-age, path);
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            const std::string& path = file.second;
            std::string bytes;
            if (!platform::read_file(path, bytes)) continue;
            if (!offer_as_recovered_job(path, -file.first, max_age, listed, bytes)) continue;
            if (!claim(path)) continue;  // another modem's daemon has it
            GSMLINKD_DIAG(d, "job file %s is listed in no jobs file: queued as a job", path.c_str());
            platform::log_write(LOG_WARNING, "job file %s recovered: no jobs file listed it", path.c_str());
            queue_recovered_job(d, path.c_str());
        }
    }
}

}  // namespace gsmlinkd
