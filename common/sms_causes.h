// What the numbers of the network and the modem mean: the code of a
// "+CMS ERROR: N" (TS 27.005 3.2.5, with the causes of TS 24.011 and TS
// 23.040 it carries) and the TP-Status of a status report (TS 23.040 9.2.3.15).
#pragma once

#include <string>

namespace sms_causes {

// "network out of order" for 38; "unknown error" for a code nobody defined,
// "manufacturer specific" from 512 on.
const char* cms_error_meaning(int code);
// "+CMS ERROR: 38 (network out of order)"
std::string cms_error_reason(int code);

// The three kinds of TP-Status: the message reached the phone, the
// service centre is still trying, or it gave up.
enum class Delivery { Delivered, Trying, Failed };
Delivery status_class(int status);
// "received by the recipient" for 0, "recipient busy, still trying" for 0x21 ...
const char* status_meaning(int status);
// "delivered", "trying", "failed"
const char* delivery_word(Delivery delivery);

}  // namespace sms_causes
