// The shared utility library: configuration lookup, the appliance model,
// modem index of a tty path, file size, the field splitter and character
// replacement. Plain functions; failure is reported through return values.
#pragma once

#include <cstddef>

// Looks the key up in a key=value file (logical path) and copies the first
// non-empty value, cut to capacity - 1 characters. 0 found; -1 bad arguments;
// -2 file cannot be opened; -3 no line with the key and a value. The buffer
// is left unchanged on every failure.
int config_lookup(const char* path, const char* key, char* value, int capacity);
// The same lookup in the bytes of such a file, read as lines of at most 1023 bytes.
int config_lookup_in_text(const char* text, size_t length, const char* key, char* value, int capacity);

// Cuts the text at its last newline, if any.
char* strip_newline(char* text);

// Size of the file in bytes, 0 when it cannot be examined.
int file_size(const char* path);

// The first line of /var/run/model-no ("KV-MONO" when there is none).
char* detect_model_no(char* buffer, int capacity);

// 8 for "KVOCTA8", 4 for "KVQUAD4", 1 for any other model.
int modem_count_for_model();

// 0 for "/dev/ttyMU1a" ... 7 for "/dev/ttyMU1h"; any other path gives 0.
int tty_to_modem_index(const char* path);

// Delivers the field that the next separator closes, NUL-terminating it in
// place. A new text restarts the split; text after the last separator is
// never delivered. nullptr when no separator follows.
char* next_field_r(char* text, const char* separator, char** cursor);
char* next_field(char* text, const char* separator);

// Replaces every old character in the text by the new one, in place.
char* lame_imitation_tr(char* text, char old_char, char new_char);
