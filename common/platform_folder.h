// Files that a name from outside points at, kept inside one folder.
//
// The folder is opened once and the name, a plain file name, is opened
// relative to it without following a link, so neither "..", a link nor a
// folder swapped meanwhile leads anywhere else. The file is removed through
// the same folder descriptor, and only while the name still names the file
// that was opened.
#pragma once

#include "platform.h"

#include <string>
#include <sys/types.h>

namespace platform {

struct FolderFile {
    UniqueFd folder;     // the folder, as it was opened
    UniqueFd file;       // the file in it, read-only
    std::string name;    // its plain name in the folder
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;      // its size when it was opened
};

enum class FolderFileError { None, BadName, NoFolder, Missing, Link, NotRegular, Unreadable };

// Words for a log line: "no plain file name", "no such file", "a link" ...
const char* folder_file_error_text(FolderFileError error);

// Not empty, not "." or "..", and no '/' in it.
bool is_plain_file_name(const std::string& name);

// Opens the folder (a logical path; its own path is the system's setting and
// may hold links) and the regular file `name` directly in it: not a link
// (symbolic, nor a second hard link to a file elsewhere), not a FIFO, device
// or folder. A FIFO is never waited on.
FolderFileError open_in_folder(const std::string& folder_logical, const std::string& name, FolderFile& out);

// Removes the file through its folder when the name still names the same
// file (device and inode). 0 when it is gone (also when it was gone
// already); -1 when it stays (errno ESTALE: the name names another file now).
int remove_in_folder(const FolderFile& file);

}  // namespace platform
