/*
 * Reads the setting that names the job folders and checks job paths against the result.
 * split_job_path compares text exactly, so it relies on parse_job_folders having dropped trailing
 * slashes.
 */
#include "job_file_layout.h"

#include <cstring>

namespace gsmlinkd {

std::vector<std::string> parse_job_folders(std::string_view setting) {
    std::vector<std::string> folders;
    size_t start = 0;
    // Running while start equals the size also handles an empty last entry. "/var/tmp/:tmp:/"
    // gives only /var/tmp: "tmp" is relative, and "/" becomes empty once its slash is dropped.
    while (start <= setting.size()) {
        size_t end = setting.find(':', start);
        if (end == std::string_view::npos) end = setting.size();
        std::string folder(setting.substr(start, end - start));
        while (!folder.empty() && folder.back() == '/') folder.pop_back();
        if (!folder.empty() && folder[0] == '/') folders.push_back(folder);
        start = end + 1;
    }
    return folders;
}

bool split_job_path(std::string_view path, const std::vector<std::string>& folders, std::string& folder,
                    std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return false;
    std::string_view in = path.substr(0, slash);
    std::string_view file = path.substr(slash + 1);
    if (file.empty() || file == "." || file == "..") return false;
    // A view can hold a NUL, where a C file call would end the name early.
    if (file.find('\0') != std::string_view::npos) return false;
    for (const std::string& candidate : folders) {
        // "/var/tmp//job1" leaves "/var/tmp/" here, which equals no folder. The outputs are
        // written only on a match.
        if (in == candidate) {
            folder = candidate;
            name = std::string(file);
            return true;
        }
    }
    return false;
}

}  // namespace gsmlinkd
