// The network between the simulated modems of one process: a message one
// modem sends to another's SIM number arrives at that modem as a network
// would deliver it (each part of a concatenated message on its own), so a
// real SMS tool on one simulated modem and gsmlinkd on another can exchange
// messages. Messages to any other number go nowhere, as before.
#pragma once

#include "sms_format.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace modemsim {

// The SIM number of the modem at a device path unless its Options name
// another (Options::sim_number): "+4915550000" and the two-digit number of its letter
// (/dev/ttyMU1a: "+491555000001", /dev/ttyMU1c: "+491555000003").
std::string default_sim_number(const std::string& device);

// The digits that name a subscriber: '+' and an international "00" prefix
// taken off ("+491555000001", "00491555000001" and "491555000001" match).
std::string subscriber_digits(const std::string& number);

class PeerNetwork {
public:
    using Deliver = std::function<void(const SmsMessage&)>;
    void attach(const std::string& number, Deliver deliver);
    void detach(const std::string& number);
    // Hands the message to the modem with that number; false when there is none.
    // Never call it while holding a modem's own lock.
    bool route(const std::string& number, const SmsMessage& message);

private:
    std::mutex mutex_;
    std::map<std::string, Deliver> modems_;  // by subscriber_digits
};

}  // namespace modemsim
