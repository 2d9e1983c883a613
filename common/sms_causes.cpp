#include "sms_causes.h"

namespace sms_causes {

namespace {

struct Meaning {
    int code;
    const char* text;
};

// TS 27.005 3.2.5: 0 to 127 are the causes of TS 24.011 (E-2), 128 to 255
// those of TS 23.040 (TP-Failure-Cause), 300 on the modem's own.
const Meaning cms_errors[] = {
    {1, "unassigned number"},
    {8, "operator determined barring"},
    {10, "call barred"},
    {21, "short message transfer rejected"},
    {27, "destination out of service"},
    {28, "unidentified subscriber"},
    {29, "facility rejected"},
    {30, "unknown subscriber"},
    {38, "network out of order"},
    {41, "temporary failure"},
    {42, "congestion"},
    {47, "resources unavailable"},
    {50, "requested facility not subscribed"},
    {69, "requested facility not implemented"},
    {81, "invalid short message transfer reference value"},
    {95, "invalid message"},
    {96, "invalid mandatory information"},
    {97, "message type non-existent or not implemented"},
    {98, "message not compatible with the short message protocol state"},
    {99, "information element non-existent or not implemented"},
    {111, "protocol error"},
    {127, "interworking error"},
    {128, "telematic interworking not supported"},
    {129, "short message type 0 not supported"},
    {130, "cannot replace short message"},
    {143, "unspecified TP-PID error"},
    {144, "data coding scheme not supported"},
    {145, "message class not supported"},
    {159, "unspecified TP-DCS error"},
    {160, "command cannot be actioned"},
    {161, "command unsupported"},
    {175, "unspecified TP-Command error"},
    {176, "TPDU not supported"},
    {192, "service centre busy"},
    {193, "no service centre subscription"},
    {194, "service centre system failure"},
    {195, "invalid recipient address"},
    {196, "recipient barred"},
    {197, "duplicate message rejected"},
    {198, "TP-VPF not supported"},
    {199, "TP-VP not supported"},
    {208, "SIM SMS storage full"},
    {209, "no SMS storage capability in SIM"},
    {210, "error in MS"},
    {211, "memory capacity exceeded"},
    {212, "SIM application toolkit busy"},
    {213, "SIM data download error"},
    {255, "unspecified error cause"},
    {300, "ME failure"},
    {301, "SMS service of ME reserved"},
    {302, "operation not allowed"},
    {303, "operation not supported"},
    {304, "invalid PDU mode parameter"},
    {305, "invalid text mode parameter"},
    {310, "SIM not inserted"},
    {311, "SIM PIN required"},
    {312, "PH-SIM PIN required"},
    {313, "SIM failure"},
    {314, "SIM busy"},
    {315, "SIM wrong"},
    {316, "SIM PUK required"},
    {317, "SIM PIN2 required"},
    {318, "SIM PUK2 required"},
    {320, "memory failure"},
    {321, "invalid memory index"},
    {322, "memory full"},
    {330, "SMSC address unknown"},
    {331, "no network service"},
    {332, "network timeout"},
    {340, "no +CNMA acknowledgement expected"},
    {500, "unknown error"},
};

// TS 23.040 9.2.3.15
const Meaning statuses[] = {
    {0x00, "received by the recipient"},
    {0x01, "forwarded, delivery not confirmed"},
    {0x02, "replaced by the service centre"},
    {0x20, "congestion, still trying"},
    {0x21, "recipient busy, still trying"},
    {0x22, "no response from the recipient, still trying"},
    {0x23, "service rejected, still trying"},
    {0x24, "quality of service not available, still trying"},
    {0x25, "error in the recipient's phone, still trying"},
    {0x40, "remote procedure error"},
    {0x41, "incompatible destination"},
    {0x42, "connection rejected by the recipient"},
    {0x43, "not obtainable"},
    {0x44, "quality of service not available"},
    {0x45, "no interworking available"},
    {0x46, "validity period expired"},
    {0x47, "deleted by the sender"},
    {0x48, "deleted by the service centre"},
    {0x49, "message does not exist"},
    {0x60, "congestion, no more attempts"},
    {0x61, "recipient busy, no more attempts"},
    {0x62, "no response from the recipient, no more attempts"},
    {0x63, "service rejected, no more attempts"},
    {0x64, "quality of service not available, no more attempts"},
    {0x65, "error in the recipient's phone, no more attempts"},
};

template <size_t N>
const char* find(const Meaning (&table)[N], int code) {
    for (const Meaning& row : table) {
        if (row.code == code) return row.text;
    }
    return nullptr;
}

}  // namespace

const char* cms_error_meaning(int code) {
    if (const char* text = find(cms_errors, code)) return text;
    if (code >= 512) return "manufacturer specific";
    return "unknown error";
}

std::string cms_error_reason(int code) {
    return "+CMS ERROR: " + std::to_string(code) + " (" + cms_error_meaning(code) + ")";
}

Delivery status_class(int status) {
    if (status >= 0x00 && status <= 0x1f) return Delivery::Delivered;
    if (status >= 0x20 && status <= 0x3f) return Delivery::Trying;
    // 0x40 to 0x7f are permanent errors or given up; reserved values above
    // are no delivery either
    return Delivery::Failed;
}

const char* status_meaning(int status) {
    if (const char* text = find(statuses, status)) return text;
    switch (status_class(status)) {
    case Delivery::Delivered: return "delivered (service centre specific status)";
    case Delivery::Trying: return "still trying (service centre specific status)";
    case Delivery::Failed: break;
    }
    return status >= 0x60 && status <= 0x7f ? "no more attempts (service centre specific status)"
                                            : "failed (service centre specific status)";
}

const char* delivery_word(Delivery delivery) {
    switch (delivery) {
    case Delivery::Delivered: return "delivered";
    case Delivery::Trying: return "trying";
    case Delivery::Failed: return "failed";
    }
    return "failed";
}

}  // namespace sms_causes
