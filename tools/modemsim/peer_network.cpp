/*
 * Passes messages between the modems of one process through a mutex-guarded map from subscriber
 * digits to delivery callbacks; attach, detach and route reduce a number to digits first, so its
 * different spellings meet.
 */
#include "peer_network.h"

#include <cstdio>

namespace modemsim {

std::string default_sim_number(const std::string& device) {
    char letter = device.empty() ? 'a' : device.back();
    // A last character outside a to z gives 0, so the number ends in "00"; 'z' gives 26.
    int n = letter >= 'a' && letter <= 'z' ? letter - 'a' + 1 : 0;
    char number[32];
    std::snprintf(number, sizeof number, "+4915550000%02d", n);
    return number;
}

std::string subscriber_digits(const std::string& number) {
    std::string digits;
    for (char c : number)
        if (c >= '0' && c <= '9') digits += c;
    if (digits.compare(0, 2, "00") == 0) digits.erase(0, 2);
    return digits;
}

void PeerNetwork::attach(const std::string& number, Deliver deliver) {
    std::lock_guard<std::mutex> lock(mutex_);
    modems_[subscriber_digits(number)] = std::move(deliver);
}

void PeerNetwork::detach(const std::string& number) {
    std::lock_guard<std::mutex> lock(mutex_);
    modems_.erase(subscriber_digits(number));
}

bool PeerNetwork::route(const std::string& number, const SmsMessage& message) {
    // Copied under the lock but called after it is released, so a delivery can take its modem's
    // lock without holding up the network.
    Deliver deliver;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = modems_.find(subscriber_digits(number));
        if (found == modems_.end()) return false;
        deliver = found->second;
    }
    deliver(message);
    return true;
}

}  // namespace modemsim
