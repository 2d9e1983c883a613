// The control socket: a unix stream socket under the root; every line a
// client writes is handed to the handler and its reply written back with a
// newline. Served from the caller's select loop.
#pragma once

#include "platform.h"

#include <functional>
#include <string>
#include <sys/select.h>
#include <vector>

namespace modemsim {

class ControlServer {
public:
    using Handler = std::function<std::string(const std::string& line)>;

    // Binds and listens at the logical path (a stale socket file is removed
    // first; the socket is for the owner only). False with errno on failure.
    bool open(const std::string& logical_path);
    // Removes the socket file and closes every connection.
    void close();
    bool is_open() const { return listener_.valid(); }

    void add_to(fd_set& readable, int& max_fd) const;
    void serve(const fd_set& readable, const Handler& handler);

private:
    struct Connection {
        platform::UniqueFd fd;
        std::string input;
    };
    void serve_connection(Connection& connection, const Handler& handler);

    std::string path_;
    platform::UniqueFd listener_;
    std::vector<Connection> connections_;
};

// Sends lines to a control socket and returns one reply per line ("ERR ..."
// for lines that got none). Used by `modemsim --command` without --device.
bool control_client(const std::string& logical_path, const std::vector<std::string>& lines,
                    std::vector<std::string>& replies, std::string& error);

}  // namespace modemsim
