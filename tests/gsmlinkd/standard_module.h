// The far end of a scripted line that answers as a module of the standard
// family does (3GPP TS 27.005/27.007 only; the layouts of the module makers'
// AT manuals): AT+CPIN? with its SIM state, the PIN, AT+CFUN with its
// power-up lines, AT+CREG?, and message stores "SM", "ME" and "MT" that
// AT+CPMS selects for AT+CMGR and AT+CMGD. The wind family's commands get
// ERROR, as such modules answer them.
#pragma once

#include "scripted_line.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace testing_support {

class StandardModule {
public:
    struct Settings {
        std::string sim = "READY";        // READY, SIM PIN, SIM PUK, NOT INSERTED, NOT READY
        std::string pin = "1234";
        std::string maker = "Quectel";
        bool silent = false;              // answers nothing at all
        bool refuses_csms = false;        // "+CMS ERROR: 303" to AT+CSMS=0, as some modules
        bool echoes_pin_entry = false;    // says AT+CPIN="..." back, as a module whose ATE0 did not hold
        std::string power_up = "\r\n+CPIN: READY\r\n\r\n+QIND: SMS DONE\r\n";  // after AT+CFUN=1, SIM ready
        double radio_off_seconds = 0;     // real seconds before the OK of AT+CFUN=0 (manuals: up to 15 s)
        // real seconds after AT+CFUN=1 during which AT+CPIN? says the SIM is
        // still being read ("+CME ERROR: 14"), the power-up lines coming after them
        double sim_read_seconds = 0;
        // real seconds after power-on (the module's creation) during which it
        // is booting and hears nothing, as before its "RDY"
        double boot_seconds = 0;
        // real seconds after power-on during which the message commands are
        // answered "+CMS ERROR: 515" (the SIM read, SMS not yet done)
        double message_service_seconds = 0;
    };

    explicit StandardModule(Settings settings)
        : settings_(std::move(settings)),
          booted_at_(after_power_on(settings_.boot_seconds)),
          message_service_at_(after_power_on(settings_.message_service_seconds)) {}

    ScriptedLine::Responder responder() {
        return [this](const std::string& command) { return answer(command); };
    }

    // A message in a store, as AT+CMGR gives it back.
    void store(const std::string& store, int index, const std::string& sender, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        stores_[store][index] = "\r\n+CMGR: \"REC UNREAD\",\"" + sender +
                                "\",,\"26/12/21,10:00:00+04\",145,4,0,0,\"+15550000\",145," +
                                std::to_string(text.size()) + "\r\n" + text + "\r\n\r\nOK\r\n";
    }
    bool stored(const std::string& store, int index) {
        std::lock_guard<std::mutex> lock(mutex_);
        return stores_[store].count(index) != 0;
    }
    void set_sim(const std::string& sim) {
        std::lock_guard<std::mutex> lock(mutex_);
        settings_.sim = sim;
    }
    std::string sim() {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_.sim;
    }
    int pin_entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return pin_entries_;
    }

private:
    using Pieces = std::vector<ScriptedLine::Piece>;

    static std::chrono::steady_clock::time_point after_power_on(double seconds) {
        return std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds));
    }

    static Pieces say(const std::string& bytes) { return {{0, bytes}}; }

    Pieces answer_pin(const std::string& command) {
        const std::string ok = "\r\nOK\r\n";
        if (settings_.sim != "SIM PIN") return say("\r\n+CME ERROR: 3\r\n");
        if (command == "AT+CPIN=\"" + settings_.pin + "\"") {
            settings_.sim = "READY";
            return say(ok + settings_.power_up);
        }
        return say("\r\n+CME ERROR: 16\r\n");
    }

    Pieces answer(const std::string& command) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string ok = "\r\nOK\r\n";
        if (settings_.silent || std::chrono::steady_clock::now() < booted_at_) return {};
        if (command == "AT") return say(ok);
        const bool message_command = command.rfind("AT+CPMS", 0) == 0 || command.rfind("AT+CMGL", 0) == 0 ||
                                     command.rfind("AT+CNMI", 0) == 0;
        if (message_command && std::chrono::steady_clock::now() < message_service_at_) {
            return say("\r\n+CMS ERROR: 515\r\n");
        }
        if (command == "AT+CFUN=0") return {{settings_.radio_off_seconds, ok}};
        if (command == "AT+CFUN=1" || command == "AT+CFUN=1,1") {
            // a SIM with a PIN asks for it again after the radio was off
            if (settings_.sim == "READY" && !settings_.pin.empty() && pin_needed_) settings_.sim = "SIM PIN";
            sim_read_at_ = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(settings_.sim_read_seconds));
            if (settings_.sim == "READY" && settings_.sim_read_seconds > 0) return say(ok);
            if (settings_.sim == "READY") return say(ok + settings_.power_up);
            if (settings_.sim == "SIM PIN") return say(ok + "\r\n+CPIN: SIM PIN\r\n");
            return say(ok);
        }
        if (command == "AT+CGMI") return say("\r\n" + settings_.maker + "\r\n" + ok);
        if (command == "AT+CPIN?") {
            if (std::chrono::steady_clock::now() < sim_read_at_) return say("\r\n+CME ERROR: 14\r\n");
            if (settings_.sim == "NOT INSERTED") return say("\r\n+CME ERROR: 10\r\n");
            return say("\r\n+CPIN: " + settings_.sim + "\r\n" + ok);
        }
        if (command.rfind("AT+CPIN=", 0) == 0) {
            ++pin_entries_;
            pin_needed_ = true;
            if (settings_.echoes_pin_entry) {
                Pieces answer = answer_pin(command);
                answer.front().bytes = command + "\r" + answer.front().bytes;
                return answer;
            }
            return answer_pin(command);
        }
        if (command == "AT+CSQ") return say("\r\n+CSQ: 20,99\r\n" + ok);
        if (command == "AT+CREG?") return say("\r\n+CREG: 0,5\r\n" + ok);
        if (command == "AT+CSMS=0") return say(settings_.refuses_csms ? "\r\n+CMS ERROR: 303\r\n" : "\r\n+CSMS: 1,1,1\r\n" + ok);
        if (command.rfind("AT+CPMS=", 0) == 0) {
            if (settings_.sim != "READY") return say("\r\n+CMS ERROR: 310\r\n");
            std::string store = command.substr(9, 2);
            if (store != "SM" && store != "ME" && store != "MT") return say("\r\n+CMS ERROR: 302\r\n");
            store_ = store;
            return say("\r\n+CPMS: 0,30,0,30,0,30\r\n" + ok);
        }
        if (command.rfind("AT+CMGR=", 0) == 0) {
            int index = std::stoi(command.substr(8));
            auto& in = stores_[store_];
            if (in.count(index) == 0) return say("\r\n+CMS ERROR: 321\r\n");
            return say(in[index]);
        }
        if (command.rfind("AT+CMGD=", 0) == 0) {
            stores_[store_].erase(std::stoi(command.substr(8)));
            return say(ok);
        }
        if (command == "ATE0" || command == "AT+CMEE=1" || command == "AT+CMGF=1" || command == "AT+CSDH=1" ||
            command == "AT+CNMI=2,2,0,0,0" || command == "AT+CMGL=\"REC UNREAD\"" || command == "AT+CMGL=\"REC READ\"") {
            return say(ok);
        }
        // the character sets of most modules: no code page 437, no 8859-1
        if (command == "AT+CSCS=?") return say("\r\n+CSCS: (\"GSM\",\"IRA\",\"UCS2\")\r\n" + ok);
        if (command == "AT+CSCS=\"GSM\"" || command == "AT+CSCS=\"IRA\"" || command == "AT+CSCS=\"UCS2\"" ||
            command == "AT+CSCS=\"HEX\"") {
            return say(ok);
        }
        if (command.rfind("AT+CMGS=", 0) == 0) return say("\r\n> ");
        if (!command.empty() && command.back() == '\x1a') return say("\r\n+CMGS: 7\r\n" + ok);
        return say("\r\nERROR\r\n");   // AT+WUSS, AT+WIND ...
    }

    std::mutex mutex_;
    Settings settings_;
    std::chrono::steady_clock::time_point booted_at_;
    std::chrono::steady_clock::time_point message_service_at_;
    bool pin_needed_ = false;
    std::chrono::steady_clock::time_point sim_read_at_{};
    int pin_entries_ = 0;
    std::string store_ = "SM";
    std::map<std::string, std::map<int, std::string>> stores_;
};

}  // namespace testing_support
