// pushagent's readers of outside bytes: message records from requests and
// batch files, response heads, URLs, and the bodies and encodings built
// from what they read. Whatever a record holds, a body keeps its markup
// (XML) or its lines (TCP): a field never adds either.
#include "pushagent.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

long count(const std::string& text, char c) { return std::count(text.begin(), text.end(), c); }

// For HTTP the tags the layout writes, for TCP the lines (CR and LF only as line ends).
void check_body(int protocol, const std::string& body, long tags, long lines) {
    if (protocol == 1 && (count(body, '<') != tags || count(body, '>') != tags)) __builtin_trap();
    if (protocol == 0 && (count(body, '\n') != lines || count(body, '\r') != lines)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    pushagent::State state;
    state.modems[1].username = "u";
    state.modems[1].password = "p";
    for (int protocol : {1, 0}) {
        state.protocol = protocol;
        state.modems[1].send_enc = 1;
        state.modems[1].authentication = 1;
        std::string postdata;
        pushagent::fill_structure_from_buffer(state, bytes.c_str());
        pushagent::fill_header_message_details(state, postdata, 0);
        // declaration, Response, MessageNotification and six elements; credentials, four fields, flag, text
        check_body(protocol, postdata, 17, 8);
        pushagent::url_encode(postdata, state.literal_prefix_length);
        postdata.clear();

        // the same bytes as a batch file
        FILE* file = fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "rb");
        if (file != nullptr) {
            int first = 0;
            long records = 0;
            for (; records < 64 && pushagent::fill_structure(state, file) == 1; ++records) {
                pushagent::fill_header_message_details_from_file(state, postdata, first, 0);
            }
            std::fclose(file);
            if (records > 0) check_body(protocol, postdata, 2 + 14 * records, 2 + 6 * records);
        }
    }
    pushagent::StatusLine status = pushagent::parse_status_line(bytes);
    (void)status;
    pushagent::HeadReader reader;
    for (char c : bytes) {
        if (reader.add(c) == pushagent::HeadProgress::Complete) break;
    }
    pushagent::ParsedUrl url = pushagent::parse_url(bytes.c_str());
    (void)url;
    pushagent::prepared_literal_prefix(bytes);
    pushagent::mask_password(bytes, "p&w");

    return 0;
}
