// The polling receive API: count and fetch unread messages for a remote poller.
#include "msgvault.h"

namespace msgvault {

// Requests reach these with every field present ("Nil" for an absent filter).

void handle_querycount(State&, const std::vector<std::string>& fields) {
    platform::log_debug(kUnit, "handle_querycount", "querycount is not served yet (%zu fields), no reply",
                        fields.size());
}

void handle_recvmsg(State&, const std::vector<std::string>& fields) {
    platform::log_debug(kUnit, "handle_recvmsg", "recvmsg is not served yet (%zu fields), no reply",
                        fields.size());
}

}  // namespace msgvault
