// The MQTT link on libmosquitto. The library runs no thread of its own: the
// request loop selects on its socket and then lets it work through one pass
// of its loop that does not wait (mosquitto_loop with a time-out of 0), so
// every wait of pushagent stays in its own select and has a deadline.
//
// libmosquitto is loaded (dlopen) when the first batch of protocol 3 starts,
// not when pushagent starts: it brings libssl and libcrypto with it, whose
// relocated tables alone are about 460 KiB of private memory in every process
// that maps them, which an appliance that posts by HTTP or TCP never needs.
#include "mqtt_link.h"

#include "platform.h"

#include <cerrno>
#include <cstring>
#include <dlfcn.h>
#include <mosquitto.h>
#include <set>

namespace pushagent {

namespace {

constexpr const char* kSystemCertificates = "/etc/ssl/certs";
constexpr const char* kLibraryName = "libmosquitto.so.1";

// Every libmosquitto function the link calls, looked up once in the loaded library.
#define GSMGW_MOSQUITTO_FUNCTIONS(X)                                                                        \
    X(mosquitto_lib_init) X(mosquitto_strerror) X(mosquitto_connack_string) X(mosquitto_new)               \
    X(mosquitto_destroy) X(mosquitto_connect_callback_set) X(mosquitto_disconnect_callback_set)            \
    X(mosquitto_publish_callback_set) X(mosquitto_log_callback_set) X(mosquitto_int_option)                \
    X(mosquitto_username_pw_set) X(mosquitto_tls_set) X(mosquitto_connect_async) X(mosquitto_publish)      \
    X(mosquitto_socket) X(mosquitto_want_write) X(mosquitto_loop) X(mosquitto_loop_read)                   \
    X(mosquitto_loop_write) X(mosquitto_loop_misc) X(mosquitto_will_set)

struct Library {
#define GSMGW_DECLARE(name) decltype(&::name) name = nullptr;
    GSMGW_MOSQUITTO_FUNCTIONS(GSMGW_DECLARE)
#undef GSMGW_DECLARE
    bool loaded = false;
};

Library& library() {
    static Library functions;
    return functions;
}

// Loads libmosquitto and initialises it, once; false with the reason when it
// is not installed (or not whole). The library stays loaded from then on.
bool load_library(std::string& why) {
    Library& lib = library();
    if (lib.loaded) return true;
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* error = ::dlerror();
        why = std::string("MQTT is unavailable: ") + (error != nullptr ? error : kLibraryName);
        return false;
    }
    Library found;
#define GSMGW_LOOK_UP(name)                                                       \
    found.name = reinterpret_cast<decltype(found.name)>(::dlsym(handle, #name)); \
    if (found.name == nullptr) {                                                  \
        why = std::string("MQTT is unavailable: ") + kLibraryName + " has no " #name; \
        ::dlclose(handle);                                                        \
        return false;                                                             \
    }
    GSMGW_MOSQUITTO_FUNCTIONS(GSMGW_LOOK_UP)
#undef GSMGW_LOOK_UP
    found.loaded = true;
    lib = found;
    lib.mosquitto_lib_init();
    return true;
}

std::string describe(int rc) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(errno);
    return library().mosquitto_strerror(rc);
}

// One real second in logical seconds: how often an idle connection is looked after.
double one_real_second() {
    const double scale = platform::time_scale();
    return scale > 0 ? 1.0 / scale : 1.0;
}

}  // namespace

struct MqttLink::Impl {
    struct mosquitto* mosq = nullptr;
    MqttTarget target;
    bool connected = false;  // CONNACK with success came
    bool library_log = false;  // the library's lines come to on_log
    bool broken = false;     // the connection failed; why says how
    std::string broken_why;

    bool batch = false;
    bool published = false;  // every message of the batch handed to the library
    std::vector<MqttPublish> publishes;
    std::set<int> unacked;
    double deadline = 0;     // logical clock
    double batch_seconds = 0;

    void (*log)(void*, const std::string&) = nullptr;
    void* log_context = nullptr;

    bool presence = false;
    MqttPublish will, online;
    bool online_due = false;  // the online message waits for the connection

    ~Impl() { drop(); }

    void note(const std::string& line) {
        if (log != nullptr) log(log_context, line);
    }

    void fail(const std::string& why) {
        if (broken) return;  // the first reason is the one that counts
        broken = true;
        broken_why = why;
    }

    static void on_connect(struct mosquitto*, void* obj, int rc) {
        auto* self = static_cast<Impl*>(obj);
        if (rc == 0) {
            self->connected = true;
            self->note("connected to the broker " + self->target.host + ":" + std::to_string(self->target.port));
            self->online_due = self->presence;
        } else {
            self->fail(std::string("the broker refused the connection: ") + library().mosquitto_connack_string(rc));
        }
    }
    static void on_disconnect(struct mosquitto*, void* obj, int rc) {
        auto* self = static_cast<Impl*>(obj);
        self->connected = false;
        self->fail(rc == 0 ? "the connection to the broker was closed"
                           : "the connection to the broker was lost");
    }
    static void on_publish(struct mosquitto*, void* obj, int mid) { static_cast<Impl*>(obj)->unacked.erase(mid); }
    static void on_log(struct mosquitto*, void* obj, int level, const char* text) {
        // the per-packet lines would repeat every publish; warnings and errors are worth keeping
        if (level == MOSQ_LOG_DEBUG) return;
        static_cast<Impl*>(obj)->note(std::string("libmosquitto: ") + text);
    }

    bool open(const MqttTarget& wanted, std::string& why) {
        if (!load_library(why)) return false;
        target = wanted;
        connected = false;
        broken = false;
        broken_why.clear();
        // a clean session: what a failed batch left behind is msgvault's to send again, not the library's
        mosq = library().mosquitto_new(target.client_id.c_str(), true, this);
        if (mosq == nullptr) {
            why = "cannot make an MQTT client: " + std::string(std::strerror(errno));
            return false;
        }
        library().mosquitto_connect_callback_set(mosq, on_connect);
        library().mosquitto_disconnect_callback_set(mosq, on_disconnect);
        library().mosquitto_publish_callback_set(mosq, on_publish);
        library().mosquitto_log_callback_set(mosq, on_log);
        library_log = true;
        // publishes and their acknowledgements are small: each goes out at once, not after the peer's delayed ACK
        library().mosquitto_int_option(mosq, MOSQ_OPT_TCP_NODELAY, 1);
        int rc = MOSQ_ERR_SUCCESS;
        if (presence) {
            rc = library().mosquitto_will_set(mosq, will.topic.c_str(), static_cast<int>(will.payload.size()),
                                              will.payload.data(), 1, true);
        }
        if (target.authentication) {
            rc = library().mosquitto_username_pw_set(mosq, target.username.c_str(), target.password.c_str());
        }
        if (rc == MOSQ_ERR_SUCCESS && target.tls) {
            rc = library().mosquitto_tls_set(mosq, target.cafile.empty() ? nullptr : target.cafile.c_str(),
                                   target.cafile.empty() ? kSystemCertificates : nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                why = "TLS cannot be set up with the CA file " + target.cafile + ": " + describe(rc);
                drop();
                return false;
            }
        }
        if (rc == MOSQ_ERR_SUCCESS) rc = library().mosquitto_connect_async(mosq, target.host.c_str(), target.port, target.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            why = "cannot connect to the broker " + target.host + ":" + std::to_string(target.port) + ": " +
                  describe(rc);
            drop();
            return false;
        }
        note("connecting to the broker " + target.host + ":" + std::to_string(target.port) + " as " +
             target.client_id + (target.tls ? " over TLS" : ""));
        return true;
    }

    void drop() {
        if (mosq != nullptr) library().mosquitto_destroy(mosq);
        mosq = nullptr;
        connected = false;
        library_log = false;
        broken = false;
        broken_why.clear();
        unacked.clear();
    }

    // Once a plain connection stands, the library has nothing but its debug
    // lines left to say (a failure comes back as a result code, which fail()
    // reports), and it formats each of them (two per message) before on_log
    // can drop it: about a fifth of pushagent's instructions per batch. Over
    // TLS its OpenSSL errors come as log lines, so there the callback stays.
    void quieten_library_log() {
        if (!library_log || !connected || broken || target.tls) return;
        library().mosquitto_log_callback_set(mosq, nullptr);
        library_log = false;
    }

    // The online message, once per connection, as soon as the broker took it.
    void publish_online() {
        if (!online_due || !connected || broken) return;
        online_due = false;
        int mid = 0;
        const int rc = library().mosquitto_publish(mosq, &mid, online.topic.c_str(), static_cast<int>(online.payload.size()),
                                                   online.payload.data(), 1, true);
        if (rc != MOSQ_ERR_SUCCESS) fail("the online message could not be published: " + describe(rc));
    }

    void publish_all() {
        if (published || !connected || broken) return;
        published = true;
        for (const MqttPublish& p : publishes) {
            int mid = 0;
            const int rc = library().mosquitto_publish(mosq, &mid, p.topic.c_str(), static_cast<int>(p.payload.size()),
                                             p.payload.data(), 1, false);
            if (rc != MOSQ_ERR_SUCCESS) {
                fail("the message for " + p.topic + " could not be published: " + describe(rc));
                return;
            }
            unacked.insert(mid);
        }
    }

    void end_batch() {
        batch = false;
        published = false;
        publishes.clear();
        unacked.clear();
    }
};

MqttLink::MqttLink() : impl_(new Impl) {}
MqttLink::~MqttLink() { close(); }
MqttLink::MqttLink(MqttLink&&) noexcept = default;
MqttLink& MqttLink::operator=(MqttLink&&) noexcept = default;
bool MqttLink::available() { return true; }

bool MqttLink::start_batch(const MqttTarget& target, std::vector<MqttPublish> publishes, double deadline_seconds,
                           std::string& why) {
    Impl& m = *impl_;
    m.end_batch();
    // new settings, or a connection that failed since the last batch, mean a new connection
    if (m.mosq != nullptr && (m.broken || m.target != target)) m.drop();
    if (m.mosq == nullptr && !m.open(target, why)) return false;
    m.batch = true;
    m.publishes = std::move(publishes);
    m.batch_seconds = deadline_seconds;
    m.deadline = platform::logical_clock() + deadline_seconds;
    m.publish_all();
    return true;
}

bool MqttLink::batch_open() const { return impl_->batch; }

int MqttLink::socket() const { return impl_->mosq != nullptr ? library().mosquitto_socket(impl_->mosq) : -1; }

bool MqttLink::wants_write() const {
    // the CONNECT packet waits in the library's queue until the TCP connect is
    // done, so this also covers a connect under way; a broker that took the
    // connection and says nothing is waited for without spinning
    return impl_->mosq != nullptr && library().mosquitto_want_write(impl_->mosq);
}

double MqttLink::wait_seconds() const {
    const Impl& m = *impl_;
    if (m.mosq == nullptr) return -1;
    double wait = one_real_second();
    if (m.batch) {
        const double left = m.deadline - platform::logical_clock();
        if (left < wait) wait = left < 0 ? 0 : left;
    }
    return wait;
}

MqttLink::Outcome MqttLink::serve(bool readable, bool writable, std::string& why) {
    Impl& m = *impl_;
    if (m.mosq != nullptr && !m.broken) {
        int rc;
        if (!m.connected) {
            // until the broker took the connection, the library's own pass (which
            // does not wait) finishes the connect and the TLS handshake
            rc = library().mosquitto_loop(m.mosq, 0, 1);
        } else {
            // connected: the loop's select already said what is ready
            rc = readable ? library().mosquitto_loop_read(m.mosq, 1) : MOSQ_ERR_SUCCESS;
            if (rc == MOSQ_ERR_SUCCESS && (writable || library().mosquitto_want_write(m.mosq))) rc = library().mosquitto_loop_write(m.mosq, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = library().mosquitto_loop_misc(m.mosq);
        }
        if (rc != MOSQ_ERR_SUCCESS) m.fail("the connection to the broker failed: " + describe(rc));
        m.quieten_library_log();
        m.publish_online();
        m.publish_all();
    }
    if (!m.batch) {
        if (m.broken) {
            m.note(m.broken_why + "; a new connection is made for the next batch");
            m.drop();
        }
        return Outcome::Pending;
    }
    if (m.mosq == nullptr) {
        why = "no connection to the broker";
    } else if (m.broken) {
        why = m.broken_why;
    } else if (m.published && m.unacked.empty()) {
        m.end_batch();
        return Outcome::Delivered;
    } else if (platform::logical_clock() >= m.deadline) {
        const int seconds = static_cast<int>(m.batch_seconds);
        why = m.connected ? "no acknowledgement (PUBACK) for " + std::to_string(m.unacked.size()) + " of " +
                                std::to_string(m.publishes.size()) + " messages within " + std::to_string(seconds) +
                                " seconds"
                          : "the broker did not take the connection within " + std::to_string(seconds) + " seconds";
    } else {
        return Outcome::Pending;
    }
    // a failed batch leaves no connection behind: the next one starts afresh
    m.end_batch();
    m.drop();
    return Outcome::Failed;
}

void MqttLink::set_presence(const MqttPublish& will, const MqttPublish& online) {
    impl_->presence = true;
    impl_->will = will;
    impl_->online = online;
}

bool MqttLink::ensure_connection(const MqttTarget& target, std::string& why) {
    Impl& m = *impl_;
    if (m.mosq != nullptr && !m.broken && m.target == target) return true;
    if (m.batch) return true;  // the batch's connection is the one
    if (m.mosq != nullptr) m.drop();
    return m.open(target, why);
}

bool MqttLink::publish_retained(const MqttPublish& message) {
    Impl& m = *impl_;
    if (m.mosq == nullptr || !m.connected || m.broken) return false;
    int mid = 0;
    const int rc = library().mosquitto_publish(m.mosq, &mid, message.topic.c_str(), static_cast<int>(message.payload.size()),
                                               message.payload.data(), 1, true);
    if (rc != MOSQ_ERR_SUCCESS) {
        m.fail("the status for " + message.topic + " could not be published: " + describe(rc));
        return false;
    }
    return true;
}

void MqttLink::close() {
    if (!impl_) return;  // moved from
    impl_->end_batch();
    impl_->drop();
}

bool MqttLink::connected() const { return impl_->connected && !impl_->broken; }

void MqttLink::set_log(void (*log)(void*, const std::string&), void* context) {
    impl_->log = log;
    impl_->log_context = context;
}

}  // namespace pushagent
