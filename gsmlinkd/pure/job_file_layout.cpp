#include "job_file_layout.h"

#include <cstring>

namespace gsmlinkd {

static int32_t host_int(const unsigned char* bytes) {
    int32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

static void append_host_int(std::string& out, int32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof bytes);
}

bool read_job_header(const unsigned char* bytes, size_t length, long file_size, JobHeader* header) {
    if (bytes == nullptr || header == nullptr || length < kJobHeaderSize) return false;
    if (file_size < static_cast<long>(kJobHeaderSize)) return false;
    JobHeader h;
    h.no_of_recp = host_int(bytes);
    h.enctype = host_int(bytes + 4);
    h.sms_len = host_int(bytes + 8);
    if (h.sms_len < 0) return false;
    long text_end = static_cast<long>(kJobHeaderSize) + h.sms_len;
    if (text_end > file_size) return false;
    long area = file_size - text_end;
    if (area % static_cast<long>(kRecipientRecordSize) != 0) return false;
    h.recipients_start = text_end;
    h.recipient_count = area / static_cast<long>(kRecipientRecordSize);
    *header = h;
    return true;
}

std::string recipient_number(const unsigned char record[kRecipientRecordSize]) {
    const void* nul = std::memchr(record, '\0', kRecipientRecordSize);
    size_t length = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - record) : kRecipientRecordSize;
    return std::string(reinterpret_cast<const char*>(record), length);
}

std::string job_file_bytes(int32_t enctype, const std::string& text, const std::vector<std::string>& recipients) {
    std::string out;
    append_host_int(out, static_cast<int32_t>(recipients.size()));
    append_host_int(out, enctype);
    append_host_int(out, static_cast<int32_t>(text.size()));
    out += text;
    for (const std::string& number : recipients) {
        std::string record = number.substr(0, kRecipientRecordSize);
        record.resize(kRecipientRecordSize, '\0');
        out += record;
    }
    return out;
}

std::vector<std::string> parse_job_folders(std::string_view setting) {
    std::vector<std::string> folders;
    size_t start = 0;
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
    if (file.find('\0') != std::string_view::npos) return false;
    for (const std::string& candidate : folders) {
        if (in == candidate) {
            folder = candidate;
            name = std::string(file);
            return true;
        }
    }
    return false;
}

}  // namespace gsmlinkd
