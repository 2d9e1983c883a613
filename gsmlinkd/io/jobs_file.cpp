// Job persistence: the jobs file and the position file of this modem under
// /var/run (names and lines in queue_record_format.h).
//
// Each modem has its own pair of files, so a process requeues and resumes
// only its own jobs. A line is appended and the file rewritten only under an
// exclusive flock, and a rewrite goes to a new file that is renamed into
// place, so no line appended meanwhile is lost and a reader never sees half a
// file. Nothing here runs a shell: job names come from outside.
#include "gsmlinkd.h"

#include "job_file_layout.h"
#include "log_names.h"
#include "parsing.h"
#include "platform.h"
#include "queue_record_format.h"

#include <cerrno>
#include <set>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#define GSMLINKD_UNIT ::gsmlinkd::log_names::kDaemonUnit

namespace gsmlinkd {

namespace {
// Real seconds to wait for another process to finish with the jobs file; it
// only ever holds the lock for one short read or write.
constexpr double kLockWaitSeconds = 10;

void serve_signals_while_waiting(void* daemon) { serve_urgent_signals(*static_cast<Daemon*>(daemon)); }

platform::UniqueFd open_jobs_file(Daemon& d, int flags) {
    return platform::open_locked(jobs_file_path(d.modem_index), flags, 0644, kLockWaitSeconds,
                                 serve_signals_while_waiting, &d);
}

// Whether a job was sent from before the stop: its file is there and is a
// job. One whose file is missing or bad was given up and left the queue.
bool job_was_sendable(const SendPipeline& sending, const char* name) {
    platform::FolderFile place;
    if (open_job_file(sending, job_file_of(name), place) != nullptr) return false;
    int fd = place.file.get();
    struct stat st;
    unsigned char bytes[kJobHeaderSize];
    JobHeader header;
    return ::fstat(fd, &st) == 0 && ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
           read_job_header(bytes, sizeof bytes, static_cast<long>(st.st_size), &header);
}

// The names of the list whose files are gone or may not be sent, each named
// in a stderr line.
std::set<std::string> names_to_drop(const ModemIdentity& modem, const SendPipeline& sending,
                                    const std::vector<std::string>& names) {
    std::set<std::string> drop;
    for (const std::string& name : names) {
        if (drop.count(name) != 0) continue;
        platform::FolderFile place;
        if (const char* why = open_job_file(sending, job_file_of(name), place)) {
            GSMLINKD_DIAG(modem, "dropped from the jobs file, %s:[%s]", why, name.c_str());
            drop.insert(name);
        }
    }
    return drop;
}

// The jobs file without the lines of these names. Under the lock.
void drop_lines(const ModemIdentity& modem, int locked_fd, const std::string& content, const std::set<std::string>& drop) {
    std::string rest;
    size_t pos = 0;
    for (std::string_view line = line_at(content, 0); !line.empty(); line = line_at(content, pos)) {
        pos += line.size();
        std::string_view name = line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
        if (drop.count(std::string(name)) == 0) rest.append(line);
    }
    struct stat st;
    mode_t mode = ::fstat(locked_fd, &st) == 0 ? (st.st_mode & 07777) : 0644;
    const std::string path = jobs_file_path(modem.modem_index);
    if (platform::replace_file(path, rest, mode) != 0)
        GSMLINKD_DEBUG("%s not rewritten: %s", path.c_str(), std::strerror(errno));
}

bool append_line(int fd, const std::string& line) {
    // one write with O_APPEND: lines of several writers never mix
    for (;;) {
        ssize_t n = ::write(fd, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(line.size());
    }
}
}  // namespace

void add_to_jobs_file(Daemon& d, const char* name) {
    if (name == nullptr) name = "";
    platform::log_write(LOG_DEBUG, "debug: %s: %s(filename:[%s])", GSMLINKD_UNIT, __func__, name);
    if (!fits_jobs_file(name)) {
        GSMLINKD_DEBUG("not recorded: a job name is one line of 1 to %zu characters", kMaxJobNameLength);
        return;
    }
    const std::string path = jobs_file_path(d.modem_index);
    platform::UniqueFd fd = open_jobs_file(d, O_WRONLY | O_APPEND | O_CREAT);
    if (!fd && errno == EWOULDBLOCK) {
        // a process that holds the lock this long is stuck; the line had
        // better be there without the lock than not at all
        GSMLINKD_DEBUG("%s stays locked; [%s] appended without the lock", path.c_str(), name);
        fd = platform::UniqueFd(platform::open_path(path, O_WRONLY | O_APPEND | O_CREAT, 0644));
    }
    if (!fd) return;
    if (!append_line(fd.get(), jobs_line(name))) GSMLINKD_DEBUG("[%s] not recorded: %s", name, std::strerror(errno));
}

void remove_from_jobs_file(Daemon& d, const char* name) {
    if (name == nullptr || name[0] == '\0') return;
    const std::string path = jobs_file_path(d.modem_index);
    platform::UniqueFd fd = open_jobs_file(d, O_RDONLY);
    std::string content;
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !platform::read_file(path, content)) return;

    // the first line of the job goes: the same name queued twice is two jobs with a line each
    std::string rest;
    bool removed = false;
    size_t pos = 0;
    for (std::string_view line = line_at(content, 0); !line.empty(); line = line_at(content, pos)) {
        pos += line.size();
        GSMLINKD_DEBUG("filename:[%s] buff:[%.*s]", name, static_cast<int>(line.size()), line.data());
        if (!removed && line_names_job(line, name)) removed = true;
        else rest.append(line);
    }
    if (!removed) return;
    if (platform::replace_file(path, rest, st.st_mode & 07777) != 0) {
        GSMLINKD_DEBUG("%s not rewritten: %s", path.c_str(), std::strerror(errno));
        return;
    }
    GSMLINKD_DEBUG("rewritten without [%s]: %s", name, path.c_str());
}

void write_job_position(const ModemIdentity& modem, long position) {
    const std::string path = position_file_path(modem.modem_index);
    if (platform::replace_file(path, position_text(position)) != 0)
        GSMLINKD_DEBUG("position %ld not recorded in %s: %s", position, path.c_str(), std::strerror(errno));
}

void read_job_folders(const ModemIdentity& modem, SendPipeline& sending) {
    char value[1024] = {};
    if (config_lookup("/var/config/gsmlinkd.conf", "job_folders", value, sizeof value) != 0) return;
    std::vector<std::string> folders = parse_job_folders(value);
    if (folders.empty()) {
        GSMLINKD_DIAG(modem, "job_folders=[%s] names no absolute folder; job files stay in /var/tmp", value);
        return;
    }
    sending.job_folders = folders;
}

const char* open_job_file(const SendPipeline& sending, std::string_view path, platform::FolderFile& place) {
    std::string folder, name;
    if (!split_job_path(path, sending.job_folders, folder, name)) return "no plain file name in a job folder";
    platform::FolderFileError error = platform::open_in_folder(folder, name, place);
    return error == platform::FolderFileError::None ? nullptr : platform::folder_file_error_text(error);
}

void process_unfinished_jobs(Daemon& d) {
    std::string content;
    UnfinishedJobs found;
    {
        platform::UniqueFd fd = open_jobs_file(d, O_RDONLY);
        if (!fd || !platform::read_file(jobs_file_path(d.modem_index), content)) return;
        found = parse_jobs_file(content);
        // a name whose file is gone would be queued and given up again at every start
        std::set<std::string> drop = names_to_drop(d, d.sending, found.names);
        if (!drop.empty()) {
            drop_lines(d, fd.get(), content, drop);
            std::vector<std::string> kept;
            for (const std::string& name : found.names)
                if (drop.count(name) == 0) kept.push_back(name);
            found.names.swap(kept);
        }
    }
    for (const std::string& line : found.too_long)
        GSMLINKD_DIAG(d, "not queued, no job name of 1 to %zu characters:[%s]", kMaxJobNameLength, line.c_str());

    job_entry* first = nullptr;
    for (const std::string& name : found.names) {
        std::unique_ptr<job_entry> entry = make_job_entry(name.c_str());
        if (!entry) return;
        if (first == nullptr) first = entry.get();
        d.sending.jobs.append_job(std::move(entry));
    }
    if (!found.complete) return;

    // The position belongs to the job that was at the head at the stop. A
    // job whose file was missing or bad left the queue but kept its line, so
    // the head was the first job that can be sent.
    job_entry* head = first;
    while (head != nullptr && !job_was_sendable(d.sending, head->name)) head = head->next;
    if (head == nullptr) return;

    std::string text;
    int32_t position = 0;
    if (!platform::read_file(position_file_path(d.modem_index), text) || !parse_position(text, position)) return;
    if (position == 0) return;
    GSMLINKD_DIAG(d, "n - %d", static_cast<int>(position));
    head->resume_offset = position;
}

}  // namespace gsmlinkd
