// A stand-in for what the appliance's own processes do for the modem
// daemons: they write the model file and the init strings, create the two
// shared memory segments (status bytes, key 99; encoding word, key 9) and
// the pid file, and hold the LD FIFO open for reading. The program
// tools/appliance and the tests share this.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace appliance {

struct Options {
    std::string model;             // written to /var/run/model-no unless empty
    bool status_segment = true;    // create the key-99 segment
    bool status_bytes_of_model = false;  // one status byte per modem of the model (else eight)
    bool enctype_segment = true;   // create the key-9 segment
    bool pid_file = true;          // create /var/run/gsmlinkd_pid_file (eight zero records)
    bool fifo_reader = true;       // create /var/run/LD_FIFO and hold it open for reading
};

class Appliance {
public:
    explicit Appliance(const Options& options = Options());
    ~Appliance();  // removes the segments it created, closes the FIFO
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    // Sets everything up; false with a reason when something could not be made.
    bool start(std::string* error = nullptr);

    int modem_count() const { return modem_count_; }
    // The status byte of a modem ('0', '1'), or '?' without a segment.
    char status_byte(int modem_index) const;
    // The encoding word an outside sender publishes (-1: none).
    void set_enctype(int32_t value);

    // Reads what has arrived on the LD FIFO without waiting and returns the
    // complete lines received so far (without their "\n").
    const std::vector<std::string>& fifo_lines();
    // The reader's descriptor, for a select; -1 when closed.
    int fifo_fd() const { return fifo_read_fd_; }
    // Lets the daemons lose their reader, and brings one back.
    void close_fifo_reader();
    bool open_fifo_reader();

    // One init string line "initstringN=<text>" appended to /var/config/mdm<index>_initstrings;
    // the text is written as given, so a carriage return in it stays.
    static bool add_initstring(int modem_index, const std::string& text);

private:
    Options options_;
    int modem_count_ = 1;
    size_t status_bytes_ = 0;
    int status_id_ = -1;
    int enctype_id_ = -1;
    volatile char* status_ = nullptr;
    volatile int32_t* enctype_ = nullptr;
    int fifo_read_fd_ = -1;
    int fifo_keep_fd_ = -1;  // our own writer, so the reader never sees end-of-file between daemons
    std::string partial_;
    std::vector<std::string> lines_;
};

}  // namespace appliance
