// The commands of gwctl, each given the arguments after its name.
#pragma once

#include "gwctl_io.h"

#include <string>
#include <vector>

namespace gwctl {

int cmd_setup(Context& context, const std::vector<std::string>& args);
// "on" unless /var/config/http_server_conf says status=disable (msgvault's start-up rule).
std::string push_mode_configured();

}  // namespace gwctl
