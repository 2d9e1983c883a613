// The jobs file and the position file of a modem: their names, their lines
// and how they are read back. Pure functions.
//
// The jobs file lists the queued job names, one "name\n" line each, in the
// order they were queued; the position file holds "%ld\n", how far the head
// job got. Modem 0 keeps "/var/run/unfinished_jobs" and
// "/var/run/ftell_pos_of_jobs_file", so a one-modem appliance's files are the
// ones it always had; modem N (1 to 7) has a pair of its own with ".N" put
// after these names, so no modem ever requeues or resumes another's jobs.
#pragma once

#include "contract.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsmlinkd {

using contract::jobs_file_path;      // "/var/run/unfinished_jobs", "/var/run/unfinished_jobs.2"
using contract::position_file_path;  // "/var/run/ftell_pos_of_jobs_file", "...file.2"

// A job entry holds at most 51 characters of name.
constexpr size_t kMaxJobNameLength = 51;

// Whether a name can be one line of the jobs file and come back whole into
// an entry: 1 to 51 characters, no line feed. A longer name would come back
// cut, and a cut path names another file.
bool fits_jobs_file(std::string_view name);

// The line that records a name: "name\n".
std::string jobs_line(std::string_view name);

// The line of `content` that starts at `pos`, with its "\n" (the last line
// may have none); empty at the end.
std::string_view line_at(const std::string& content, size_t pos);

// Whether a line (with or without its "\n") is the line of a job. The job
// ends under its name without the "api " prefix; its line may have it.
// Lines are compared whole: /var/tmp/job1 is not /var/tmp/job10.
bool line_names_job(std::string_view line, std::string_view name);

// What start-up takes from a jobs file.
struct UnfinishedJobs {
    std::vector<std::string> names;     // to queue, in order
    std::vector<std::string> too_long;  // lines that are no job name an entry can hold
    // The whole file was read. An empty line ends the reading, and then the
    // position file is not used.
    bool complete = false;
};
UnfinishedJobs parse_jobs_file(const std::string& content);

// The path of a job's file: its name without an "api " prefix.
std::string_view job_file_of(std::string_view name);

// "%ld\n", as the position file holds it.
std::string position_text(long position);
// The number a position file starts with (blanks before it allowed); false
// when there is none, or it is negative or beyond a 32-bit offset.
bool parse_position(const std::string& text, int32_t& position);

}  // namespace gsmlinkd
