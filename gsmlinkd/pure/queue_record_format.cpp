/*
 * Turns job names and a resume offset into file text and reads that text back, without touching a
 * file itself. Reading walks the content line by line; each line keeps its line feed, so its size
 * is also the step to the next one.
 */
#include "queue_record_format.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace gsmlinkd {

namespace {
constexpr std::string_view kApiPrefix = "api ";

std::string_view without_line_feed(std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    return line;
}
}  // namespace

bool fits_jobs_file(std::string_view name) {
    return !name.empty() && name.size() <= kMaxJobNameLength && name.find('\n') == std::string_view::npos;
}

std::string jobs_line(std::string_view name) { return std::string(name) + "\n"; }

// The result points into content and must not outlive it or a change to it.
std::string_view line_at(const std::string& content, size_t pos) {
    if (pos >= content.size()) return {};
    size_t end = content.find('\n', pos);
    // With the line feed counted, a blank line has size 1, so only the end of content gives an
    // empty view.
    end = end == std::string::npos ? content.size() : end + 1;
    return std::string_view(content).substr(pos, end - pos);
}

bool line_names_job(std::string_view line, std::string_view name) {
    line = without_line_feed(line);
    if (line == name) return true;
    // For "/var/tmp/job1" the line must be 4 + 13 = 17 characters long.
    return line.size() == kApiPrefix.size() + name.size() && line.substr(0, kApiPrefix.size()) == kApiPrefix &&
           line.substr(kApiPrefix.size()) == name;
}

UnfinishedJobs parse_jobs_file(const std::string& content) {
    UnfinishedJobs found;
    size_t pos = 0;
    for (std::string_view line = line_at(content, 0); !line.empty(); line = line_at(content, pos)) {
        pos += line.size();
        std::string_view name = without_line_feed(line);
        if (name.empty()) return found;  // an empty line ends the list
        if (fits_jobs_file(name)) found.names.emplace_back(name);
        else found.too_long.emplace_back(name);
    }
    found.complete = true;
    return found;
}

std::string_view job_file_of(std::string_view name) {
    if (name.substr(0, kApiPrefix.size()) == kApiPrefix) name.remove_prefix(kApiPrefix.size());
    return name;
}

std::string position_text(long position) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld\n", position);
    return text;
}

bool parse_position(const std::string& text, int32_t& position) {
    const char* start = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so an older ERANGE would reject a good number.
    errno = 0;
    long value = std::strtol(start, &end, 10);
    // Where long has 32 bits, an overflow returns INT32_MAX, which only ERANGE tells apart. On
    // false, position keeps its value.
    if (end == start || errno == ERANGE || value < 0 || value > INT32_MAX) return false;
    position = static_cast<int32_t>(value);
    return true;
}

}  // namespace gsmlinkd
