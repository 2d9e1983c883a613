// Directory listing for the platform layer (logical paths, like platform.h).
#pragma once

#include <string>
#include <vector>

namespace platform {

// The names in a directory, without "." and ".."; false when it cannot be read.
bool list_directory(const std::string& logical_dir, std::vector<std::string>& names);

}  // namespace platform
