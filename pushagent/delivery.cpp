// The delivery procedures: one message at once, a batch file two records at
// a time, and a body file that msgvault prepared, with its outcome reported
// back to msgvault.
#include "platform_folder.h"
#include "pushagent.h"
#include "text_helpers.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pushagent {

namespace {

using common::starts_with;

bool tcp_reply_accepted(const std::string& reply) {
    return starts_with(reply, "OK") || starts_with(reply, "Connected");
}

std::string url_of(const ModemSettings& modem) {
    return build_url(modem.hostname, modem.port, "http", modem.default_page);
}

// Percent-encodes the body in place, keeping the literal prefix.
void encode_body(State& state, std::string& postdata) {
    postdata = url_encode(postdata, state.literal_prefix_length);
    state.literal_prefix_length = 0;
}

// Marks a batch or prepared-file delivery for the timer tick, for its whole run.
class DeliveryInProgress {
public:
    explicit DeliveryInProgress(State& state) : state_(state) { state_.set_delivery_in_progress(1); }
    ~DeliveryInProgress() { state_.set_delivery_in_progress(0); }

private:
    State& state_;
};

}  // namespace

// A kind-2 or kind-3 request may name the batch file that msgvault and
// pushagent use and nothing else: any other path is refused, with a log line.
bool is_batch_file_path(State& state, const char* function, const char* path) {
    if (std::strcmp(path, kBatchFilePath) == 0) return true;
    debug_log(state, kMainUnit, function,
              format("%s refused: only %s is delivered, read and removed", path, kBatchFilePath));
    return false;
}

// Opens the batch file through its folder: a regular file of its own, not a
// link, FIFO, device or folder. False when it cannot be opened; what is there
// but is no such file is refused with a log line, and left where it is.
bool open_batch_file(State& state, const char* function, platform::FolderFile& file) {
    const platform::FolderFileError error = platform::open_in_folder(kBatchFolder, kBatchFileName, file);
    if (error == platform::FolderFileError::None) return true;
    if (error == platform::FolderFileError::Link || error == platform::FolderFileError::NotRegular) {
        debug_log(state, kMainUnit, function,
                  format("%s refused: %s", kBatchFilePath, platform::folder_file_error_text(error)));
    }
    return false;
}

// Removes the batch file that was opened, through its folder, and only while
// its name still names that file: msgvault may have put its next batch there.
void remove_batch_file(State& state, const char* function, const platform::FolderFile& file) {
    if (!file.file) return;
    if (platform::remove_in_folder(file) != 0) {
        debug_log(state, kMainUnit, function,
                  format("%s not removed: %s", kBatchFilePath,
                         errno == ESTALE ? "it names another file now" : std::strerror(errno)));
    }
}

namespace {

// One batch of a batch file, already built in postdata.
void post_batch(State& state, const std::string& url, std::string& postdata, int modem_number) {
    const char* function = "send_messages_to_httpserver";
    if (state.protocol == 1) {
        postdata += "</Response>\r\n";
        debug_log(state, kMainUnit, function, "psHeaderSend\r\nSTART\r\n = " + postdata + "\r\nEND");
        debug_log(state, kMainUnit, function,
                  format("Encoding text start at postition: %d", static_cast<int>(state.literal_prefix_length)));
        encode_body(state, postdata);
        debug_log(state, kMainUnit, function, "Done encoding text");
        std::string last = postdata.size() > 100 ? postdata.substr(postdata.size() - 100) : postdata;
        debug_log(state, kMainUnit, function,
                  "psHeaderSend\r\nFirst 100 chars: " + postdata.substr(0, 100) + "\r\nLast 100 chars: " + last);
        recv_log(state, "Sending HTTP Non-Polling Receive API message:\n ", postdata, kLiveOnly);
        std::string head, response_body;
        if (http_post(state, url, postdata, head, response_body) == 1) {
            check_http_response(state, head);
        } else {
            recv_log(state, "Sending HTTP Non-Polling Receive API message:\n ", postdata, kFailOnly);
            recv_log(state, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED:  ", "Failed to connect to server",
                     kLiveAndFail);
        }
    } else if (state.protocol == 0) {
        debug_log(state, kMainUnit, function, "--TCP--\r\nSTART = " + postdata + "\r\nEND");
        recv_log(state, "Sending TCP Non-Polling Receive API message:\n", postdata, kLiveOnly);
        std::string reply;
        if (tcp_post(state, postdata, modem_number - 1, reply) == 1) {
            if (!tcp_reply_accepted(reply)) {
                recv_log(state, "Sending TCP Non-Polling Receive API message:\n", postdata, kFailOnly);
                recv_log(state, "TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ", reply,
                         kLiveAndFail);
            } else {
                recv_log(state, "TCP send was successful", kLiveOnly);
            }
        } else {
            recv_log(state, "Sending TCP Non-Polling Receive API message:\n", postdata, kFailOnly);
            recv_log(state, "TCP NON-POLLING RECEIVE API DELIVERY FAILED:  Failed to connect to TCP Server",
                     kLiveAndFail);
        }
    }
    postdata.clear();
}

}  // namespace

// Reads a prepared body file whole; the text ends at its first NUL.
bool read_prepared_body(State& state, const char* path, platform::FolderFile& file, std::string& body) {
    const char* function = "send_nonpolling_to_server";
    if (!open_batch_file(state, function, file)) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to open file.", kLiveAndFail);
        return false;
    }
    const platform::UniqueFd& fd = file.file;
    const long size = static_cast<long>(file.size);
    debug_log(state, kMainUnit, function, format("Receive Filename: %s, File size: %d", path, static_cast<int>(size)));
    body.assign(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < body.size()) {
        ssize_t n = ::read(fd.get(), &body[got], body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != body.size()) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: Failed to read file.", kLiveAndFail);
        return false;
    }
    body.resize(std::strlen(body.c_str()));
    return true;
}

namespace {

bool post_prepared_body(State& state, std::string& body) {
    const char* function = "send_nonpolling_to_server";
    const ModemSettings& modem = state.modems[1];
    if (modem.hostname.empty()) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: HOSTNAME  Not Configured.", kLiveAndFail);
        return false;
    }
    std::string url = url_of(modem);
    // msgvault built the body from the settings file as it is now: that
    // password is masked in every line about this post too (cleared after it)
    struct BodyPassword {
        State& state;
        ~BodyPassword() { state.body_password.clear(); }
    } body_password{state};
    const std::string settings_file = format("%s_%d", kHttpServerConf, 1);
    read_config_value(settings_file.c_str(), "password", state.body_password, kSettingCapacity);
    if (state.protocol == 1) {
        debug_log(state, kMainUnit, function, "Non-Polling Recv API sending HTTP Post");
        // a user name and password in front of the document stay as they are
        state.literal_prefix_length = prepared_literal_prefix(body);
        encode_body(state, body);
        std::string head, response_body;
        if (http_post(state, url, body, head, response_body) == 1) {
            return check_http_response(state, head) == 200;
        }
        recv_log(state, "HTTP Non-Polling Receive API message that failed:\n", body, kLiveAndFail);
        recv_log(state, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to server.", kLiveAndFail);
        return false;
    }
    if (state.protocol == 0) {
        debug_log(state, kMainUnit, function, "Non-Polling Recv API sending TCP Post");
        std::string reply;
        if (tcp_post(state, body, 0, reply) == 1) {
            if (tcp_reply_accepted(reply)) return true;
            recv_log(state, "TCP Non-Polling Receive API message that failed: \n", body, kLiveAndFail);
            recv_log(state, "TCP NON-POLLING RECEIVE API DELIVERY FAILED:  TCP Server Responded with: ", reply,
                     kLiveAndFail);
            return false;
        }
        recv_log(state, "TCP Non-Polling Receive API message that failed:\n", body, kLiveAndFail);
        recv_log(state, "TCP NON-POLLING RECEIVE API DELIVERY FAILED: Failed to connect to TCP Server.", kLiveAndFail);
        return false;
    }
    return false;
}

}  // namespace

void sms_per_modem(State& state, int modem_number, const char* text) {
    const char* function = "sms_per_modem";
    debug_call(state, kMainUnit, function,
               format("modem_number:%d, buff:%p:[%s])", modem_number, static_cast<const void*>(text), text));
    if (fill_structure_from_buffer(state, text) == 0) return;
    std::string postdata;
    if (fill_header_message_details(state, postdata, modem_number - 1) == 0) return;
    const ModemSettings& modem = state.modems[1];
    if (modem.hostname.empty()) {
        debug_log(state, kMainUnit, function,
                  format("host[modem_number:%d - 1]:[%s]", modem_number, modem.hostname.c_str()));
        faillog_summary(state, format("%s: FAILED: HOSTNAME Not Configured for modem %d\n", "faillog", modem_number));
        return;
    }
    if (state.protocol == 1) {
        std::string url = url_of(modem);
        encode_body(state, postdata);
        std::string head, response_body;
        if (http_post(state, url, postdata, head, response_body) == 1) check_http_response(state, head);
    } else if (state.protocol == 0) {
        std::string reply;
        if (tcp_post(state, postdata, modem_number - 1, reply) == 1 && !starts_with(reply, "OK")) {
            info_log(state, format("%s: FAILED:  TCP Server Responded with %s", "livelog", reply.c_str()));
            faillog_summary(state, format("%s: FAILED:  TCP Server Responded with %s\n", "faillog", reply.c_str()));
        }
    }
}

void send_messages_to_httpserver(State& state, const char* path, int modem_number) {
    const char* function = "send_messages_to_httpserver";
    debug_call(state, kMainUnit, function, format("filename_message:[%s], modem_number:%d", path, modem_number));
    if (!is_batch_file_path(state, function, path)) return;
    {
        DeliveryInProgress marked(state);
        platform::FolderFile batch;
        FILE* file = nullptr;
        if (open_batch_file(state, function, batch)) {
            // the stream reads its own copy of the descriptor
            int copy = ::fcntl(batch.file.get(), F_DUPFD_CLOEXEC, 0);
            if (copy >= 0 && (file = ::fdopen(copy, "rb")) == nullptr) ::close(copy);
        }
        if (file != nullptr) {
            const ModemSettings& modem = state.modems[1];
            std::string postdata, url;
            bool url_built = false;
            int count = 0;
            int first_record = 0;
            bool records_left = true;
            for (;;) {
                // a length word of 0 or -1 ends the file's records as its end does
                bool added = records_left && fill_structure(state, file) == 1 &&
                             fill_header_message_details_from_file(state, postdata, first_record,
                                                                   modem_number - 1) == 1;
                if (!added) records_left = false;
                if (added && ++count < 2) {
                    state.record.message.clear();
                    continue;
                }
                if (first_record == 0) break;  // an empty batch: nothing more in the file
                count = 0;
                if (!url_built) {
                    if (modem.hostname.empty()) {
                        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED:HOSTNAME  Not Configured.",
                                 kLiveAndFail);
                        postdata.clear();
                        first_record = 0;
                        state.record.message.clear();
                        continue;
                    }
                    url = url_of(modem);
                    url_built = true;
                    debug_log(state, kMainUnit, function, "URL:[" + url + "] ");
                }
                first_record = 0;  // the next record opens a new batch
                post_batch(state, url, postdata, modem_number);
                state.record.message.clear();
            }
            state.record.message.clear();
            std::fclose(file);
        }
        debug_log(state, kMainUnit, function, "Function End 2");
        remove_batch_file(state, function, batch);
    }
    if (state.interval() == 0) send_req_sms_data(state);
}

void report_nonpolling_outcome(State& state, const char* function, bool delivered) {
    if (delivered) {
        debug_log(state, kMainUnit, function, "Non-Polling Post Was Successfully Sent");
        recv_log(state, "Non-Polling Receive API Delivery was successful. \n\n\n", kLiveOnly);
        sendmessagetomsgvault(state, "np_delivery_success");
    } else {
        debug_log(state, kMainUnit, function, "Non-Polling Post Failed to Send");
        recv_log(state, "Non-Polling Post Failed to Send. Will try again later. \n\n\n", kLiveAndFail);
        sendmessagetomsgvault(state, "np_delivery_failed");
    }
}

bool send_nonpolling_to_hook(State& state, const char* path) {
    const char* function = "send_nonpolling_to_hook";
    if (!is_batch_file_path(state, function, path)) return false;
    bool delivered;
    {
        DeliveryInProgress marked(state);
        std::string body;
        platform::FolderFile file;
        delivered = read_prepared_body(state, path, file, body);
        if (delivered) body.resize(std::char_traits<char>::length(body.c_str()));  // the text ends at its first NUL
        delivered = delivered && run_hook_on_batch(state, body);
        remove_batch_file(state, function, file);
        report_nonpolling_outcome(state, function, delivered);
    }
    return delivered;
}

bool send_nonpolling_to_server(State& state, const char* path) {
    const char* function = "send_nonpolling_to_server";
    // a path msgvault never names gets no delivery and no notice
    if (!is_batch_file_path(state, function, path)) return false;
    bool delivered;
    {
        DeliveryInProgress marked(state);
        std::string body;
        platform::FolderFile file;
        delivered = read_prepared_body(state, path, file, body) && post_prepared_body(state, body);
        // Gone before msgvault hears the outcome: on a success it may write its
        // next batch to the same path at once, which must not be removed here.
        remove_batch_file(state, function, file);
        report_nonpolling_outcome(state, function, delivered);
    }
    return delivered;
}

}  // namespace pushagent
