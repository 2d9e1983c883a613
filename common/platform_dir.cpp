#include "platform_dir.h"

#include "platform.h"

#include <cstring>
#include <dirent.h>

namespace platform {

bool list_directory(const std::string& logical_dir, std::vector<std::string>& names) {
    DIR* dir = ::opendir(host_path(logical_dir).c_str());
    if (dir == nullptr) return false;
    names.clear();
    // readdir64: on a 32-bit system readdir ends the listing early (as if the
    // folder were empty) where the file system's positions do not fit 32 bits
    while (struct dirent64* entry = ::readdir64(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.push_back(entry->d_name);
    }
    ::closedir(dir);
    return true;
}

}  // namespace platform
