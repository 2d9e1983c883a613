#include "profile.h"

namespace modemsim {

namespace {

Profile make_wind() {
    Profile p;
    p.name = "wind";
    p.standard = false;
    p.manufacturer = "modemsim";
    p.model = "simulated GSM modem";
    return p;
}

// A module that announces itself with "RDY" and ends its start with
// "+QIND: SMS DONE"; its messages go to the ME store unless told otherwise,
// and it reports errors by number from the start.
Profile make_qind() {
    Profile p;
    p.name = "std-qind";
    p.standard = true;
    p.manufacturer = "modemsim";
    p.model = "STD-Q";
    p.revision = "STDQ01A01";
    p.imei = "356938035643809";
    p.imsi = "262019876543210";
    p.boot_lines = {"RDY", "+CFUN: 1"};
    p.sms_ready_lines = {"+QIND: SMS DONE"};
    p.default_store = "ME";
    p.me_capacity = 255;
    p.stored_empty_alpha = "";
    p.default_cmee = 1;
    p.default_cscs = "GSM";
    p.ati_lines = {"modemsim", "STD-Q", "Revision: STDQ01A01"};
    p.empty_read_ok = false;
    return p;
}

// A module whose start ends with "Call Ready" and "SMS Ready"; SIM store,
// plain ERROR until AT+CMEE asks for numbers.
Profile make_smsready() {
    Profile p;
    p.name = "std-smsready";
    p.standard = true;
    p.manufacturer = "modemsim";
    p.model = "STD-S";
    p.revision = "Revision:STDS01B01";
    p.imei = "490154203237518";
    p.imsi = "262011234567890";
    p.boot_lines = {"RDY", "+CFUN: 1"};
    p.sms_ready_lines = {"Call Ready", "SMS Ready"};
    p.default_store = "SM";
    p.me_capacity = 50;
    p.stored_empty_alpha = "\"\"";
    p.default_cmee = 0;
    p.default_cscs = "IRA";
    p.ati_lines = {"STD-S R01.01"};
    p.empty_read_ok = true;
    return p;
}

}  // namespace

const std::vector<Profile>& profiles() {
    static const std::vector<Profile> all = {make_wind(), make_qind(), make_smsready()};
    return all;
}

const Profile* find_profile(const std::string& name) {
    for (const Profile& p : profiles())
        if (p.name == name) return &p;
    return nullptr;
}

std::string profile_names() {
    std::string names;
    for (const Profile& p : profiles()) names += (names.empty() ? "" : " ") + p.name;
    return names;
}

const Profile& wind_profile() { return profiles()[0]; }

}  // namespace modemsim
