// Record files: msgvault's display files (written by msgvault, read by the
// web inbox pages and gwctl inbox) and the .dat files it imports. Each
// record is a 32-bit length in host order, then that many bytes of fields
// joined by "^|^".
#pragma once

#include <string>
#include <vector>

namespace record_file {

std::string encode_file_record(const std::vector<std::string>& fields);

// Decodes the records of a whole file. Reading stops at a length of 0 (or
// below), or where fewer than 4 length bytes are left; a record cut short
// by the end of the file keeps what is there.
std::vector<std::string> decode_file_records(const std::string& bytes);

}  // namespace record_file
