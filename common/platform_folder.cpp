/*
 * Opens a file by name under a folder descriptor and later deletes it through that same
 * descriptor. open_in_folder fills a FolderFile with both descriptors and with the device and
 * inode that fstat reported; remove_in_folder compares those two with what the name leads to now
 * before it unlinks. A successful open must therefore come first: a FolderFile without a folder is
 * turned away with EBADF.
 */
#include "platform_folder.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

const char* folder_file_error_text(FolderFileError error) {
    switch (error) {
    case FolderFileError::None: return "none";
    case FolderFileError::BadName: return "no plain file name";
    case FolderFileError::NoFolder: return "the folder cannot be opened";
    case FolderFileError::Missing: return "no such file";
    case FolderFileError::Link: return "a link";
    case FolderFileError::NotRegular: return "not a regular file";
    case FolderFileError::Unreadable: return "the file cannot be read";
    }
    return "?";
}

bool is_plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

FolderFileError open_in_folder(const std::string& folder_logical, const std::string& name, FolderFile& out) {
    // Reset before the first check, so that a failed call never leaves the descriptors or the name
    // of an earlier file behind.
    out = FolderFile();
    if (!is_plain_file_name(name)) return FolderFileError::BadName;
    UniqueFd folder(open_path(folder_logical, O_RDONLY | O_DIRECTORY));
    if (!folder) return FolderFileError::NoFolder;
    // O_NONBLOCK: opening a FIFO must not wait for a writer
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) {
        if (errno == ENOENT) return FolderFileError::Missing;
        // With O_NOFOLLOW, a symbolic link as the last part of the path fails with ELOOP.
        if (errno == ELOOP) return FolderFileError::Link;
        return FolderFileError::Unreadable;
    }
    struct stat st;
    // Asked of the open descriptor, not of the name, so the checks hold for the very file that
    // will be read.
    if (::fstat(file.get(), &st) != 0) return FolderFileError::Unreadable;
    if (!S_ISREG(st.st_mode)) return FolderFileError::NotRegular;
    // a second name of a file that lives elsewhere is a link too
    if (st.st_nlink != 1) return FolderFileError::Link;
    // O_NONBLOCK stays: a regular file reads the same with it
    out.folder = std::move(folder);
    out.file = std::move(file);
    out.name = name;
    out.device = st.st_dev;
    out.inode = st.st_ino;
    out.size = st.st_size;
    return FolderFileError::None;
}

int remove_in_folder(const FolderFile& file) {
    if (!file.folder || !is_plain_file_name(file.name)) {
        errno = EBADF;
        return -1;
    }
    struct stat st;
    // A link put at the name meanwhile is examined as itself, so its inode differs and the removal
    // stops with ESTALE.
    if (::fstatat(file.folder.get(), file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
    if (st.st_dev != file.device || st.st_ino != file.inode) {
        errno = ESTALE;
        return -1;
    }
    if (::unlinkat(file.folder.get(), file.name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    return 0;
}

}  // namespace platform
