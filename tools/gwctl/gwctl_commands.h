// The commands of gwctl, each given the arguments after its name.
#pragma once

#include "gwctl_io.h"
#include "gwctl_outcome_text.h"

#include <map>

#include <string>
#include <vector>

namespace gwctl {

int cmd_setup(Context& context, const std::vector<std::string>& args);
// "on" unless /var/config/http_server_conf says status=disable (msgvault's start-up rule).
std::string push_mode_configured();

// What became of sent messages (msgvault's outcome database).
int cmd_sent(Context& context, const std::vector<std::string>& args);
int cmd_trace(Context& context, const std::vector<std::string>& args);
// The sends and failures of the last hour per modem number; false without the database.
bool read_outcome_summary(std::map<int, ModemOutcomes>& modems);

}  // namespace gwctl
