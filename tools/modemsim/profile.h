// Which modem the simulator plays. "wind" is the modem family the gateway
// was first built for (+WIND indications, AT+WIND, AT+WUSS); the others are
// standard-family modules: the 3GPP TS 27.005/27.007 command set with the
// power-up lines and result layouts of widely sold modules, and ERROR for
// the wind family's own commands.
#pragma once

#include <string>
#include <vector>

namespace modemsim {

struct Profile {
    std::string name;
    bool standard = false;  // false: the wind family

    // identity: AT+CGMI, AT+CGMM, AT+CGMR, AT+CGSN, AT+CIMI; ATI lists the first three
    std::string manufacturer, model, revision, imei, imsi;
    // a power-up: these lines once the modem listens again ("RDY", "+CFUN: 1"),
    // then "+CPIN: ..." for the SIM, then, once the SIM is ready and the
    // modem has started, the lines that say messages can be used
    std::vector<std::string> boot_lines;
    std::vector<std::string> sms_ready_lines;
    // the message stores AT+CPMS starts with, and the size of the ME store
    std::string default_store = "SM";
    int me_capacity = 50;
    // how an empty alphanumeric name looks in +CMGR and +CMGL: "\"\"" or ""
    // (",," on the line); +CMT always quotes it
    std::string stored_empty_alpha = "\"\"";
    int default_cmee = 0;
    // what ATI shows, one line each
    std::vector<std::string> ati_lines;
    // AT+CMGR of an empty index: plain OK (true) or "+CMS ERROR: 321"
    bool empty_read_ok = false;
    std::string default_cscs = "GSM";
};

// Every profile: "wind", "std-qind", "std-smsready".
const std::vector<Profile>& profiles();
// One of them by name; null for an unknown name.
const Profile* find_profile(const std::string& name);
// The names, blank-separated, in the order above.
std::string profile_names();
const Profile& wind_profile();

}  // namespace modemsim
