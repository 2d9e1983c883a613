/*
 * Looks up settings in key=value text, works out the appliance model and its number of modems, and
 * splits or edits C strings in place. config_lookup loads the file and leaves the scan to
 * config_lookup_in_text; modem_count_for_model builds on detect_model_no. next_field keeps its
 * place in one variable shared by the whole process, so two splits cannot be interleaved through
 * it, while next_field_r uses a cursor owned by its caller.
 */
#include "parsing.h"

#include "contract.h"
#include "platform.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {
const char* const kModelFile = contract::kModelPath;
const char kKeySeparators[] = " =";

// the cursor of next_field: one split at a time in the whole process
char* next_field_cursor = nullptr;
}  // namespace

char* strip_newline(char* text) {
    if (text == nullptr) return nullptr;
    char* newline = std::strrchr(text, '\n');
    if (newline != nullptr) *newline = '\0';
    return text;
}

int config_lookup(const char* path, const char* key, char* value, int capacity) {
    if (path == nullptr || key == nullptr || value == nullptr || capacity <= 0) return -1;
    std::string text;
    if (!platform::read_file(path, text)) return -2;
    return config_lookup_in_text(text.data(), text.size(), key, value, capacity);
}

int config_lookup_in_text(const char* text, size_t length, const char* key, char* value, int capacity) {
    if (text == nullptr || key == nullptr || value == nullptr || capacity <= 0) return -1;
    size_t at = 0;
    while (at < length) {
        // the file is read in lines of at most 1023 bytes, as fgets with a 1024-byte buffer reads it
        char line[1024];
        size_t n = 0;
        // One byte stays free for the terminator. The rest of a longer line is scanned as a line
        // of its own.
        while (at < length && n < sizeof line - 1) {
            char c = text[at++];
            line[n++] = c;
            if (c == '\n') break;
        }
        line[n] = '\0';
        strip_newline(line);
        char* start = line + std::strspn(line, kKeySeparators);
        if (*start == '\0') continue;
        size_t key_length = std::strcspn(start, kKeySeparators);
        // The lengths are compared first, so a key in the file that is only the beginning of the
        // wanted one does not match.
        if (key_length != std::strlen(key) || std::strncmp(start, key, key_length) != 0) continue;
        // the value is everything after the one character that ended the key
        if (start[key_length] == '\0') continue;
        // Only one separator is skipped: "key=value" gives "value", but "key = value" gives "=
        // value".
        const char* rest = start + key_length + 1;
        // An empty value does not end the search; a later line with the same key can still supply
        // one.
        if (*rest == '\0') continue;
        std::snprintf(value, static_cast<size_t>(capacity), "%s", rest);
        return 0;
    }
    return -3;
}

int file_size(const char* path) {
    if (path == nullptr) return 0;
    struct stat st;
    // The result 0 therefore stands for an empty file as well as for one that cannot be examined.
    if (::stat(platform::host_path(path).c_str(), &st) != 0) return 0;
    return static_cast<int>(st.st_size);
}

char* detect_model_no(char* buffer, int capacity) {
    if (buffer == nullptr || capacity <= 0) return nullptr;
    size_t n = capacity > 64 ? 64 : static_cast<size_t>(capacity);

    FILE* file = platform::fopen_path(kModelFile, "r");
    if (file == nullptr) {
        std::snprintf(buffer, n, "%s", "KV-MONO");
        return buffer;
    }
    char line[64];
    if (std::fgets(line, sizeof line, file) == nullptr) {
        std::perror("detect_model_no: fgets");
    } else {
        // keep the copy terminated even in a small buffer
        std::snprintf(buffer, n, "%s", line);
    }
    std::fclose(file);
    return buffer;
}

int modem_count_for_model() {
    // Zeroed because detect_model_no leaves the buffer alone when the file opens but yields no
    // line; the count is then 1.
    char model[64] = {0};
    detect_model_no(model, sizeof model);
    // Seven characters are the whole name, so the line feed that fgets keeps after it does no
    // harm.
    if (std::strncmp(model, "KVOCTA8", 7) == 0) return 8;
    if (std::strncmp(model, "KVQUAD4", 7) == 0) return 4;
    return 1;
}

int tty_to_modem_index(const char* path) {
    if (path == nullptr) return 0;
    for (int index = 0; index < 8; ++index) {
        if (std::strcmp(path, contract::modem_device(index)) == 0) return index;
    }
    return 0;
}

char* next_field_r(char* text, const char* separator, char** cursor) {
    // An empty separator would match at once without moving the cursor, and the split would never
    // end.
    if (cursor == nullptr || separator == nullptr || *separator == '\0') return nullptr;
    char* start = text != nullptr ? text : *cursor;
    if (start == nullptr || *start == '\0') return nullptr;
    char* found = std::strstr(start, separator);
    // "a;b;c" split at ";" delivers "a", then "b", then nullptr here; neither the text nor the
    // cursor is changed by that last call.
    if (found == nullptr) return nullptr;
    *found = '\0';
    *cursor = found + std::strlen(separator);
    return start;
}

char* next_field(char* text, const char* separator) {
    return next_field_r(text, separator, &next_field_cursor);
}

char* lame_imitation_tr(char* text, char old_char, char new_char) {
    if (text == nullptr) return nullptr;
    std::fprintf(stderr, "debug: %s: entering %s(str:[%s], oldc:[%c], newc:[%c]\n", __FILE__,
                 "lame_imitation_tr", text, old_char, new_char);
    // replacing a character by itself, or the terminator, would change nothing or run off the end
    if (old_char != new_char && old_char != '\0') {
        for (char* p = text; *p != '\0'; ++p) {
            if (*p == old_char) *p = new_char;
        }
    }
    std::fprintf(stderr, "debug: %s: exiting  %s(str:[%s], oldc:[%c], newc:[%c]\n", __FILE__,
                 "lame_imitation_tr", text, old_char, new_char);
    return text;
}
