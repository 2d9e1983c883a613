// The push message record: one received message handed to pushagent to post.
// gwctl (push post) and outside senders write it as the data of a kind-1
// request; pushagent reads it there, appends it unchanged to its batch file
// in timer mode, and reads it back from that file. Both ends use this codec.
//
//   modem "^|^" sender "^|^" date "^|^" time "^|^" text "^|^" [encoding "^|^"]
//
// A field counts only when its "^|^" follows it. The encoding field (0 ASCII,
// 1 Extended ASCII, 2 Unicode) is read from batch-file records only.
//
// The kind-1 request around it, at most 512 bytes:
//   "post-sms-modem 1 1^|^+4917012345^|^26/12/20^|^10:00:00^|^hi there^|^]|["
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace push_record {

constexpr size_t kFieldCount = 6;
// What comes before the record in a kind-1 request; "]|[" comes after it.
constexpr const char* kPostRequestStart = "post-sms-modem 1 ";

struct Record {
    std::string modem;  // whatever the writer put there; gwctl writes the modem number
    std::string sender, date, time;
    std::string text;
    std::optional<std::string> encoding;  // absent: the record has five fields
};

// The record text, every field closed by "^|^". It holds what it is given:
// check_post_request says whether it may go out.
std::string encode(const Record& record);

// Reads the fields of a record text: the bytes up to the first NUL, at most
// length of them. Returns how many fields were closed by "^|^" (at most six;
// further ones are ignored) and fills those, in order; the others are left
// as they were, as pushagent keeps a missing field's previous content.
size_t decode(const char* data, size_t length, Record& record);

enum class Refusal {
    None,
    // a field holds "^|^", "]|[" or a NUL, or ends in "^|" (its closing
    // separator would then be found a byte early): it would not come back whole
    SeparatorInField,
    TooLong,  // the request is longer than pushagent reads of a datagram
};
Refusal check_post_request(const Record& record);

// kPostRequestStart, the record text, "]|[".
std::string post_request(const Record& record);

}  // namespace push_record
