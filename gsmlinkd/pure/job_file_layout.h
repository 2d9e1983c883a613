// Where job files may lie. The job file itself (its header, text and
// recipient records) is job_file_format.h in common/, shared with the tools
// that write job files.
#pragma once

#include "job_file_format.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsmlinkd {

using job_file::job_file_bytes;
using job_file::JobHeader;
using job_file::kJobHeaderSize;
using job_file::kRecipientRecordSize;
using job_file::read_job_header;
using job_file::recipient_number;

// Job files lie directly inside the folders the senders write them to. The
// folders of the setting: absolute paths separated by ':', trailing '/'
// dropped; an entry that is empty, relative or the root itself is left out.
std::vector<std::string> parse_job_folders(std::string_view setting);

// Splits a job file path into one of the folders and a plain file name
// directly in it ("/var/tmp/job1" is /var/tmp and job1). False for anything
// else: another folder, a sub-folder, "." or "..", doubled slashes.
bool split_job_path(std::string_view path, const std::vector<std::string>& folders, std::string& folder,
                    std::string& name);

}  // namespace gsmlinkd
