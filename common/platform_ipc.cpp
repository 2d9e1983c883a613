// Shared memory, named pipes and loopback UDP.
#include "platform_ipc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace platform {

// Wraps System V shared memory, named pipes and loopback UDP in small calls that report failure as
// -1, a null pointer or an invalid UniqueFd. Segments are found by key and handled by id until
// shmat yields an address, which is what shm_detach takes. Pipe paths go through host_path first,
// while UDP binding and sending both build their target with loopback_address.
void* shm_attach_existing(key_t key, size_t size, int mode, bool read_only, size_t* actual_size) {
    // Without IPC_CREAT a missing key fails instead of making a segment, and the mask keeps stray
    // flag bits in mode from adding it.
    int id = ::shmget(key, size, mode & 0777);
    if (id < 0) return nullptr;
    if (actual_size != nullptr) {
        struct shmid_ds info;
        *actual_size = ::shmctl(id, IPC_STAT, &info) == 0 ? info.shm_segsz : size;
    }
    void* address = ::shmat(id, nullptr, read_only ? SHM_RDONLY : 0);
    if (address == reinterpret_cast<void*>(-1)) return nullptr;
    return address;
}

int shm_detach(const void* address) { return address ? ::shmdt(address) : -1; }

int shm_create(key_t key, size_t size, int mode) {
    return ::shmget(key, size, IPC_CREAT | (mode & 0777));
}

int shm_remove(int id) { return ::shmctl(id, IPC_RMID, nullptr); }

int shm_remove_key(key_t key) {
    // Size 0 matches an existing segment of any size; a key with no segment counts as already
    // removed.
    int id = ::shmget(key, 0, 0);
    if (id < 0) return errno == ENOENT ? 0 : -1;
    return shm_remove(id);
}

int make_fifo(const std::string& logical, mode_t mode) {
    std::string host = host_path(logical);
    if (::mkfifo(host.c_str(), mode) == 0) return 0;
    struct stat st;
    // An existing path counts as success only if it is a pipe, and its permissions are then left
    // as they were.
    if (errno == EEXIST && ::stat(host.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) return 0;
    return -1;
}

struct sockaddr_in loopback_address(int port) {
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

UniqueFd udp_socket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

UniqueFd bind_udp_loopback(int port, bool* bind_failed) {
    if (bind_failed) *bind_failed = false;
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fd;
    struct sockaddr_in address = loopback_address(port);
    if (::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        if (bind_failed) *bind_failed = true;
        return UniqueFd();
    }
    return fd;
}

ssize_t send_udp_loopback(int fd, int port, const void* data, size_t length) {
    struct sockaddr_in address = loopback_address(port);
    return ::sendto(fd, data, length, 0, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
}

}  // namespace platform
