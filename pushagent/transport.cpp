// The two transports to the remote server: an HTTP POST whose response head
// is read byte by byte, and a raw TCP request with one reply. Each exchange
// opens its own connection and closes it; every wait has a deadline.
#include "platform_tcp.h"
#include "pushagent.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

namespace pushagent {

namespace {

const char kAgentName[] = "Corvane";
const char kAgentVersion[] = "1.41";

std::string cut_to(const std::string& text, size_t limit) { return text.size() > limit ? text.substr(0, limit) : text; }

// The colon counts as a host character so that parse_url picks up "srv:8080" in one scan and
// splits the port off afterwards. The cast is needed because isalnum is undefined for negative
// char values.
bool is_host_character(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':';
}

// A body as the C text it is handed over as: up to its first NUL.
std::string as_text(const std::string& body) { return std::string(body.c_str()); }

// The waits get the flag's address, not its value, so a stop request raised by a signal handler
// during a wait can still be seen.
const volatile sig_atomic_t* stop_flag() { return &signals().stop_requested; }

// Resolves, opens, binds and connects, each failure logged in the words of
// the transport; an invalid descriptor when one step failed.
platform::UniqueFd connect_to_server(State& state, const std::string& host, int port, const char* socket_failed,
                                     const std::string& bind_failed) {
    struct in_addr address;
    if (!platform::resolve_ipv4(host, address)) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: Unknown HOST, Unable to resolve hostname.",
                 kLiveAndFail);
        return platform::UniqueFd();
    }
    platform::UniqueFd fd = platform::tcp_socket();
    if (!fd) {
        recv_log(state, socket_failed, kLiveAndFail);
        return fd;
    }
    if (platform::bind_any_local(fd.get()) != 0) {
        recv_log(state, bind_failed, kLiveAndFail);
        return platform::UniqueFd();
    }
    if (platform::connect_with_deadline(fd.get(), address, port, kConnectWaitSeconds, stop_flag()) != 0) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Connect to Server.", kLiveAndFail);
        return platform::UniqueFd();
    }
    return fd;
}

}  // namespace

std::string build_url(const std::string& host, const std::string& port, const std::string& scheme,
                      const std::string& page) {
    // The slash before the page is added here, so the page must come without one. A URL over 511
    // characters is cut at its end, which shortens the page first.
    return cut_to(scheme + "://" + host + ":" + port + "/" + page, kUrlCapacity - 1);
}

// Splits from left to right: scheme, host with port, then path. For scheme http and the rest
// "//srv:8080/in.php", the slashes are dropped, the host scan stops at the next slash with
// "srv:8080", the path becomes "/in.php", and the colon splits that into host "srv" and port 8080.
ParsedUrl parse_url(const std::string& url) {
    ParsedUrl parsed;
    std::string rest = url;
    size_t colon = rest.find(':');
    if (colon != std::string::npos) {
        parsed.scheme = cut_to(rest.substr(0, colon), 20);
        rest.erase(0, colon + 1);
    } else {
        // http_exchange compares the scheme with lowercase "http" exactly, so text without a colon
        // is parsed here but not sent there.
        parsed.scheme = "HTTP";
    }
    if (rest.compare(0, 2, "//") == 0) rest.erase(0, 2);
    size_t host_end = 0;
    while (host_end < rest.size() && is_host_character(rest[host_end])) ++host_end;
    std::string host = rest.substr(0, host_end);
    // The path starts at the first character that cannot belong to a host and keeps its leading
    // slash. It may be empty, in which case http_exchange requests "/".
    parsed.path = cut_to(rest.substr(host_end), 512);
    size_t port_colon = host.find(':');
    if (port_colon != std::string::npos) {
        // Without a colon the port keeps its default of 80; a colon with no number behind it gives
        // 0.
        parsed.port = std::atoi(host.c_str() + port_colon + 1);
        host.erase(port_colon);
    }
    parsed.host = cut_to(host, 256);
    return parsed;
}

ssize_t recv_with_timeout(int fd, char* buffer, size_t size, double seconds) {
    // A timer tick does not cut the wait short; a stop request does.
    return platform::receive_with_deadline(fd, buffer, size, seconds, stop_flag());
}

// Takes one byte and reports Complete at the line feed of an empty line. Carriage returns are kept
// in the head but not counted, so both CR LF and bare LF line ends work: in "OK\r\n\r\n" the count
// goes to 2, the first line feed resets it to 0 and the second one completes the head. An empty
// line at the very start completes it too.
HeadProgress HeadReader::add(char byte) {
    head += byte;
    if (byte == '\n') {
        if (line_count == 0) return HeadProgress::Complete;
        line_count = 0;
    } else if (byte != '\r') {
        ++line_count;
    }
    return HeadProgress::More;
}

// Returns 1 with the request and the head filled in, or 0 with both left empty. The length is
// written to Content-Length as given, so the caller must include the two bytes of the CR LF that
// is appended after the body.
int http_exchange(State& state, const std::string& url, const std::string& extra_header,
                  const std::string& body, long length, std::string& request_sent, std::string& head) {
    request_sent.clear();
    head.clear();
    ParsedUrl parsed = parse_url(url);
    if (parsed.scheme != "http") return 0;

    platform::UniqueFd fd = connect_to_server(
        state, parsed.host, parsed.port, "NON-POLLING RECEIVE API DELIVERY FAILED: Cannot open a socket.",
        format("NON-POLLING RECEIVE API DELIVERY FAILED: Cannot open bind port %d", parsed.port));
    if (!fd) return 0;

    // A request longer than the design's 64000-byte buffer is sent whole all
    // the same: cutting it would post a broken document as if it were whole.
    std::string request;
    request.reserve(body.size() + 600);
    request += "POST " + (parsed.path.empty() ? std::string("/") : parsed.path) + " HTTP/1.1\r\n";
    request += "HOST: " + parsed.host + ":" + std::to_string(parsed.port) + "\r\n";
    request += format("User-Agent: %s/%s\r\n", kAgentName, kAgentVersion);
    request += "Accept: text/xml, application/xml, application/xhtml+xml,text/html;q=0.9,text/plain;q=0.8,"
               "image/png, */*\r\n";
    request += "Accept-Language: en-us; en;q=0.50\r\n";
    request += "Accept-Encoding: gzip, deflate\r\n";
    request += "Accept-Charset: ISO-8859-1, utf-8;q=0.7, *;q=0.7\r\n";
    request += "Keep-Alive: 300\r\n";
    request += "Connection: keep-alive\r\n";
    request += extra_header;
    request += format("Content-Length: %ld\r\n", length);
    request += "\r\n";
    request += body;
    // These two bytes are part of the announced length; http_post adds 2 for them.
    request += "\r\n";

    // A partial send counts as a failure as well, since the server would be left waiting for the
    // rest of the announced length.
    if (platform::send_all_with_deadline(fd.get(), request.data(), request.size(), kSendWaitSeconds,
                                         stop_flag()) != static_cast<ssize_t>(request.size())) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to send to Server.", kLiveAndFail);
        return 0;
    }
    recv_log(state, "Non-Polling Receive API: Send to  HTTP Server:\n", request, kLiveOnly);

    // Only the head is read, byte by byte, so nothing of the page body is
    // taken: the bytes that have arrived are looked at, and exactly those up
    // to the end of the head are then received. Each byte not there yet is
    // awaited for 30 seconds; a wait that ends in the middle of a line keeps
    // what came, one at the start of a line fails.
    HeadReader reader;
    for (bool complete = false; !complete;) {
        char arrived[512];
        // MSG_PEEK leaves the bytes in the socket's queue, so the reader can find where the head
        // ends before anything is taken.
        ssize_t n = platform::receive_with_deadline(fd.get(), arrived, sizeof arrived, kHttpByteWaitSeconds,
                                                    stop_flag(), MSG_PEEK);
        if (n <= 0) {
            // Zero characters in the current line means that nothing came at all or that the last
            // line was finished but the empty one is missing. With a line begun, the break below
            // leads to a return of 1 with the incomplete head, which parse_status_line can still
            // judge.
            if (reader.line_count == 0) {
                recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: No response from server , Timed out.",
                         kLiveAndFail);
                return 0;
            }
            break;
        }
        size_t used = 0;
        while (!complete && used < static_cast<size_t>(n)) {
            // Reaching 65536 bytes ends the head just as the empty line does, and the exchange
            // still returns 1 with what was gathered.
            complete = reader.add(arrived[used++]) == HeadProgress::Complete || reader.head.size() >= kMaxResponseHead;
        }
        // The peeked bytes are already queued, so no waiting time is given. If 300 bytes were seen
        // and the head ended at 180, exactly 180 are taken; a different count ends the reading
        // with the head gathered so far.
        if (recv_with_timeout(fd.get(), arrived, used, 0) != static_cast<ssize_t>(used)) break;
    }
    request_sent = std::move(request);
    head = std::move(reader.head);
    return 1;
}

// On success the body is replaced by the complete request, headers included; on failure it stays
// as it was, so a caller must not take it for the bare body after an outcome of 1.
int http_post(State& state, const std::string& url, std::string& body, std::string& head,
              std::string& response_body) {
    std::string text = as_text(body);
    std::string sent;
    // The extra 2 covers the CR LF that http_exchange puts after the body: a text of "abc" is
    // announced as 5 bytes.
    int outcome = http_exchange(state, url, "Content-Type: application/x-www-form-urlencoded\r\n", text,
                                static_cast<long>(text.size()) + 2, sent, head);
    // The page body is not read from the socket, so this comes back empty whatever the outcome.
    response_body.clear();
    if (outcome == 1) {
        body = std::move(sent);
    } else {
        head.clear();
    }
    return outcome;
}

// Fills the result step by step and returns early where the line stops, leaving the defaults for
// the rest. "HTTP/1.1 404 Not Found" gives from_http true, code 404 and reason "Not Found";
// "HTTP/1.1" alone has a word but keeps code -1.
StatusLine parse_status_line(const std::string& head) {
    StatusLine status;
    size_t start = head.find_first_not_of('\n');
    if (start == std::string::npos) return status;
    size_t end = head.find('\n', start);
    status.first_line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // a CR before the line feed stays in the quoted line but makes no word
    std::string line = status.first_line;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    size_t w1 = line.find_first_not_of(' ');
    if (w1 == std::string::npos) return status;
    status.has_word = true;
    size_t w1_end = line.find(' ', w1);
    std::string first_word = line.substr(w1, w1_end == std::string::npos ? std::string::npos : w1_end - w1);
    // The name may stand anywhere in the first word, but only in all lowercase or all capitals;
    // "Http" does not match.
    status.from_http = first_word.find("http") != std::string::npos || first_word.find("HTTP") != std::string::npos;
    if (w1_end == std::string::npos) return status;
    size_t w2 = line.find_first_not_of(' ', w1_end);
    if (w2 == std::string::npos) return status;
    // A second word that is no number gives 0, which stays distinct from the -1 of a missing one.
    status.code = std::atoi(line.c_str() + w2);
    size_t w2_end = line.find(' ', w2);
    if (w2_end != std::string::npos) {
        std::string reason = line.substr(w2_end + 1);
        size_t stop = reason.find_first_of("\r\n");
        if (stop != std::string::npos) reason.erase(stop);
        status.reason = reason;
    }
    return status;
}

// Returns the status code, or -1 when the line had none, and writes the matching log entries on
// the way. Only 200 counts as delivered; another success code such as 204 is logged as a failure.
int check_http_response(State& state, const std::string& head) {
    StatusLine status = parse_status_line(head);
    if (status.has_word && !status.from_http) {
        std::string text = "Got a non-HTTP response. The first line was:" + status.first_line;
        faillog_summary(state, "FAILED DUE TO:" + text);
        recv_log(state, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED:  ", text, kLiveAndFail);
    }
    if (status.code == 200) {
        std::printf("Connection is okay.\n");
        // Standard output may be block-buffered when it is not a terminal; the flush makes the
        // line appear at once.
        std::fflush(stdout);
        recv_log(state, "HTTP message sent", kLiveOnly);
    } else {
        // The code is quoted only together with a reason: "HTTP/1.1 500 Error" is logged as "500
        // Error", while "HTTP/1.1 500" without a reason becomes "Invalid Response".
        std::string failure = status.code != -1 && !status.reason.empty()
                                  ? format("%d %s", status.code, status.reason.c_str())
                                  : "Invalid Response";
        faillog_summary(state, "FAILED DUE TO:" + failure + "\r\n");
        recv_log(state, "HTTP NON-POLLING RECEIVE API DELIVERY FAILED: ", failure, kLiveAndFail);
    }
    return status.code;
}

// Sends a short header block, an empty line and the body, then waits for a single reply. Returns 0
// with both outputs empty if a step fails, otherwise 1.
int tcp_exchange(State& state, const std::string& host, const std::string& port, const std::string& body,
                 long length, int authentication, std::string& request_sent, std::string& reply) {
    request_sent.clear();
    reply.clear();
    int port_number = std::atoi(port.c_str());
    platform::UniqueFd fd = connect_to_server(
        state, host, port_number, "NON-POLLING RECEIVE API DELIVERY FAILED: Cannot open socket.",
        format("NON-POLLING RECEIVE API DELIVERY FAILED: Cannot bind port %d ", port_number));
    if (!fd) return 0;

    std::string request;
    request.reserve(body.size() + 100);
    request += format("From: %s/%s\r\n", kAgentName, kAgentVersion);
    // This line only announces the mode, ON for every non-zero setting; the credentials
    // themselves, if there are any, have to be in the body already.
    request += std::string("Authentication") + (authentication != 0 ? ": ON" : ": OFF") + "\r\n";
    request += format("Data-Length: %ld\r\n", length);
    request += "\r\n";
    request += body;

    if (platform::send_all_with_deadline(fd.get(), request.data(), request.size(), kSendWaitSeconds,
                                         stop_flag()) != static_cast<ssize_t>(request.size())) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: Unable to Send to Server.", kLiveAndFail);
        return 0;
    }
    recv_log(state, "Non-Polling Receive API: Send TCP Server:\n", request, kLiveOnly);

    // The spare byte and the zero fill keep the buffer terminated even when all 512 bytes are
    // received, which the conversion to a string below relies on.
    char buffer[kTcpReplySize + 1] = {};
    ssize_t n = recv_with_timeout(fd.get(), buffer, kTcpReplySize, kTcpReplyWaitSeconds);
    // Only a negative result fails. A server that closes the connection without a word gives 0 and
    // counts as a success with an empty reply.
    if (n < 0) {
        recv_log(state, "NON-POLLING RECEIVE API DELIVERY FAILED: No response from server, Timed out.",
                 kLiveAndFail);
        return 0;
    }
    // the reply is a text: it ends at its first NUL
    reply = std::string(buffer);
    request_sent = std::move(request);
    return 1;
}

// Like http_post, it replaces the body by the whole request on success only; after a failure the
// body is unchanged and the reply empty.
int tcp_post(State& state, std::string& body, int modem_index, std::string& reply) {
    const ModemSettings& modem = state.modems[1];
    (void)modem_index;  // one settings entry: modem 1
    std::string text = as_text(body);
    std::string sent;
    int outcome = tcp_exchange(state, modem.hostname, modem.port, text, static_cast<long>(text.size()) + 2,
                               modem.authentication, sent, reply);
    if (outcome != 1) {
        reply.clear();
        return 0;
    }
    body = std::move(sent);
    info_log(state, format("%s: TCP Server to %s\n %s", "livelog", kAgentName, reply.c_str()));
    return 1;
}

}  // namespace pushagent
