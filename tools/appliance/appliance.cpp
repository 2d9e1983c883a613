#include "appliance.h"

#include "contract.h"
#include "parsing.h"
#include "platform.h"
#include "platform_ipc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace appliance {

namespace {
const char* const kLdFifo = contract::kLdFifoPath;
// room for every modem line, whatever the model, so a daemon on any of the
// eight lines finds its byte
constexpr size_t kStatusBytes = 8;

// A segment of exactly this size: one left by an earlier run that does not
// fit is removed first.
int fresh_segment(key_t key, size_t size) {
    // A negative id from the second attempt is handed on, and start() reports it.
    int id = platform::shm_create(key, size, 0666);
    if (id >= 0) return id;
    platform::shm_remove_key(key);
    return platform::shm_create(key, size, 0666);
}
}  // namespace

Appliance::Appliance(const Options& options) : options_(options) {}

// Each release is guarded, so an object whose start() stopped halfway gives back only what it
// obtained. The casts drop volatile for the detach call.
Appliance::~Appliance() {
    close_fifo_reader();
    if (status_) platform::shm_detach(const_cast<char*>(status_));
    if (enctype_) platform::shm_detach(const_cast<int32_t*>(enctype_));
    if (status_id_ >= 0) platform::shm_remove(status_id_);
    if (enctype_id_ >= 0) platform::shm_remove(enctype_id_);
}

// Reads errno, so it must be called directly after the failed call. Its constant false lets
// start() return it as its own result.
static bool fail(std::string* error, const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
}

bool Appliance::start(std::string* error) {
    if (!options_.model.empty() && platform::write_file(contract::kModelPath, options_.model + "\n") != 0) {
        return fail(error, "write /var/run/model-no");
    }
    modem_count_ = modem_count_for_model();
    if (options_.status_segment) {
        // With a one-modem model this is 1 byte instead of 8, and status_byte(1) then answers '?'.
        status_bytes_ = options_.status_bytes_of_model ? static_cast<size_t>(modem_count_) : kStatusBytes;
        status_id_ = fresh_segment(platform::ipc_key(contract::kStatusShmKey), status_bytes_);
        if (status_id_ < 0) return fail(error, "shmget 99");
        void* address = platform::shm_attach_existing(platform::ipc_key(contract::kStatusShmKey), status_bytes_, 0666, false);
        if (address == nullptr) return fail(error, "shmat 99");
        status_ = static_cast<volatile char*>(address);
        // The character '0', not a zero byte.
        for (size_t i = 0; i < status_bytes_; ++i) status_[i] = '0';
    }
    if (options_.enctype_segment) {
        enctype_id_ = fresh_segment(platform::ipc_key(contract::kEncodingShmKey), 5);
        if (enctype_id_ < 0) return fail(error, "shmget 9");
        void* address = platform::shm_attach_existing(platform::ipc_key(contract::kEncodingShmKey), 5, 0666, false);
        if (address == nullptr) return fail(error, "shmat 9");
        enctype_ = static_cast<volatile int32_t*>(address);
        *enctype_ = -1;
    }
    // An existing pid file is kept with its records; only a missing one is created, as 160 zero
    // bytes.
    if (options_.pid_file && !platform::path_exists(contract::kPidFilePath) &&
        platform::write_file(contract::kPidFilePath, std::string(160, '\0')) != 0) {
        return fail(error, "write /var/run/gsmlinkd_pid_file");
    }
    if (options_.fifo_reader) {
        if (platform::make_fifo(kLdFifo) != 0) return fail(error, "mkfifo /var/run/LD_FIFO");
        if (!open_fifo_reader()) return fail(error, "open /var/run/LD_FIFO");
    }
    return true;
}

char Appliance::status_byte(int modem_index) const {
    // '?' stands for a segment that is not attached or an index outside it.
    if (status_ == nullptr || modem_index < 0 || modem_index >= static_cast<int>(status_bytes_)) return '?';
    return status_[modem_index];
}

void Appliance::set_enctype(int32_t value) {
    if (enctype_) *enctype_ = value;
}

// Drains what the FIFO holds without waiting and returns all lines collected so far, not just the
// new ones. The reference is to the member, so a later call may add to it.
const std::vector<std::string>& Appliance::fifo_lines() {
    char buffer[1024];
    for (;;) {
        if (fifo_read_fd_ < 0) break;
        ssize_t n = ::read(fifo_read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An empty non-blocking FIFO gives -1, one without writers gives 0; both end the reading.
        if (n <= 0) break;
        partial_.append(buffer, static_cast<size_t>(n));
    }
    size_t newline;
    // Only finished lines are moved out. After "ab\ncd" the list gains "ab" and "cd" waits, so a
    // later "e\n" completes "cde".
    while ((newline = partial_.find('\n')) != std::string::npos) {
        lines_.push_back(partial_.substr(0, newline));
        partial_.erase(0, newline + 1);
    }
    return lines_;
}

void Appliance::close_fifo_reader() {
    if (fifo_keep_fd_ >= 0) ::close(fifo_keep_fd_);
    if (fifo_read_fd_ >= 0) ::close(fifo_read_fd_);
    // With both at -1, a second close does nothing and the reader can be opened again.
    fifo_keep_fd_ = fifo_read_fd_ = -1;
}

bool Appliance::open_fifo_reader() {
    if (fifo_read_fd_ >= 0) return true;
    // The read end comes first: a non-blocking open for writing fails while a FIFO has no reader.
    fifo_read_fd_ = platform::open_path(kLdFifo, O_RDONLY | O_NONBLOCK);
    if (fifo_read_fd_ < 0) return false;
    // Holding a write end keeps the FIFO from reporting end of file whenever the last outside
    // writer closes.
    fifo_keep_fd_ = platform::open_path(kLdFifo, O_WRONLY | O_NONBLOCK);
    return true;
}

bool Appliance::add_initstring(int modem_index, const std::string& text) {
    std::string path = contract::initstrings_path(modem_index);
    std::string content;
    platform::read_file(path, content);
    int number = 1;
    for (size_t at = content.find("initstring"); at != std::string::npos; at = content.find("initstring", at + 1)) {
        ++number;
    }
    content += "initstring" + std::to_string(number) + "=" + text + "\n";
    return platform::write_file(path, content, platform::kSecretFileMode) == 0;  // it may hold a SIM PIN
}

}  // namespace appliance
