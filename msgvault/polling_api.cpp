// The polling receive API: count and fetch unread messages for a remote
// poller. Replies go to /var/run/SQL_RECVAPI_TEMP as pairs of datagrams: an
// 8-byte frame (status 2 when more bodies follow, 3 for the last; body
// length), then the body.
#include "msgvault.h"
#include "polling_formats.h"
#include "requests.h"

#include "parsing.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace msgvault {

namespace {

// How long a reply datagram may wait for room in the poller's queue
// (logical seconds): the poller reads while the bodies come, but a poller
// that stopped reading must not hold up the daemon.
constexpr double kReplyWaitSeconds = 2.0;
constexpr int kModemSlots = 8;
constexpr int kSimNumberCapacity = 128;  // at most 127 characters

// Frame datagram, then the body. False when either was not sent; a body
// whose frame could not be sent is not sent either. A count reply carries a
// NUL after its text that the frame does not count.
bool send_body(ReplySender& sender, int32_t status, const std::string& body, bool with_nul = false) {
    return sender.send(format_header(status, static_cast<int32_t>(body.size()))) &&
           sender.send(with_nul ? body + '\0' : body);
}

void send_count(State& state, int count) {
    ReplySender sender(state.recvapi_socket.get(), kRecvApiReplyPath, kReplyWaitSeconds);
    if (!send_body(sender, kReplyLastPart, "Count:" + std::to_string(count), true)) {
        platform::log_debug(kUnit, "handle_querycount", "send to %s: %s", kRecvApiReplyPath,
                            std::strerror(errno));
    }
}

// The SIM numbers of one request, each modem's init strings file read once.
class SimNumbers {
public:
    const std::string& of(const std::string& modem_index) {
        long long modem = 0;
        if (!parse_decimal(modem_index, 1, kModemSlots, modem)) return none_;
        std::optional<std::string>& slot = numbers_[static_cast<size_t>(modem)];
        if (!slot) {
            char value[kSimNumberCapacity] = "";
            const std::string path = contract::initstrings_path(static_cast<int>(modem - 1));
            config_lookup(path.c_str(), "sim_number", value, sizeof value);
            slot = value;
        }
        return *slot;
    }

private:
    std::array<std::optional<std::string>, kModemSlots + 1> numbers_;
    std::string none_;
};

// "update inbox SET status='<status>' where <the rows given>"; false when it failed.
bool set_status(State& state, const std::vector<long long>& rowids, const char* status) {
    if (rowids.empty()) return true;
    return run_sql(state.inbox.db.get(), std::string("update ") + kInboxTable + " SET status='" + status +
                                             "' where " + rowid_condition(rowids));
}

// What became of the messages of one reply.
struct ReplyOutcome {
    size_t returned = 0;  // messages in the bodies the poller got
    bool marked = true;   // false: the update that marks them read failed, they stay unread
    size_t read_unsent = 0;  // messages of a last body that was not sent, left marked read
};

// The bodies of one recvmsg reply: entries are gathered into the current
// body, which goes out as a part when the next entry would pass the plan or
// the two digits of Msg_Count. Only rows whose body was sent end up read.
class RecvReply {
public:
    explicit RecvReply(State& state)
        : state_(state),
          sender_(state.recvapi_socket.get(), kRecvApiReplyPath, kReplyWaitSeconds),
          format_(state.recvapi_format),
          header_(reply_header(state.recvapi_format)) {}

    void add(long long rowid, const PolledMessage& message) {
        const size_t allowance = format_ == 1 ? kXmlEntryAllowance : kPlainEntryAllowance;
        const bool too_large = message_estimate(message) + entries_.size() + allowance > kReplyBodyPlan;
        if (entry_count_ > 0 && (too_large || entry_count_ == kMaxBodyEntries) && !send_part()) {
            return;  // the row is skipped and stays unread; the next row tries the same part again
        }
        ++entry_count_;
        if (format_ == 1) append_xml_entry(entries_, entry_count_, message, sim_numbers_.of(message.modem_index));
        else append_plain_entry(entries_, entry_count_, message);
        body_rowids_.push_back(rowid);
        returned_ = true;
    }

    // Marks read every row gathered, then sends the last body; if that cannot
    // be sent, the rows of this body are unread again. So a poller that has
    // the last body finds them marked, and a body lost is no message lost.
    // A failed update leaves the rows unread: the next poll returns them again.
    ReplyOutcome finish() {
        std::vector<long long> all = sent_rowids_;
        all.insert(all.end(), body_rowids_.begin(), body_rowids_.end());
        ReplyOutcome outcome;
        outcome.marked = set_status(state_, all, "1");
        if (send(kReplyLastPart, body_header(header_, true, returned_, entry_count_) + entries_)) {
            outcome.returned = all.size();
            return outcome;
        }
        outcome.returned = sent_rowids_.size();
        if (outcome.marked && !set_status(state_, body_rowids_, "0")) outcome.read_unsent = body_rowids_.size();
        return outcome;
    }

private:
    // A poller that found no room once is not waited for again in this
    // reply: each later row still tries, but without waiting.
    bool send(int32_t status, const std::string& body) {
        if (send_body(sender_, status, body)) return true;
        if (waiting_) {
            platform::log_debug(kUnit, "handle_recvmsg", "send to %s: %s; what cannot be sent stays unread",
                                kRecvApiReplyPath, std::strerror(errno));
        }
        waiting_ = false;
        sender_.stop_waiting();
        return false;
    }

    bool send_part() {
        if (!send(kReplyPartFollows, body_header(header_, false, true, entry_count_) + entries_)) {
            return false;
        }
        sent_rowids_.insert(sent_rowids_.end(), body_rowids_.begin(), body_rowids_.end());
        body_rowids_.clear();
        entries_.clear();
        entry_count_ = 0;
        return true;
    }

    State& state_;
    ReplySender sender_;
    bool waiting_ = true;
    const int format_;
    const ReplyHeader header_;
    SimNumbers sim_numbers_;
    std::string entries_;
    int entry_count_ = 0;
    bool returned_ = false;
    std::vector<long long> body_rowids_, sent_rowids_;
};

// The column's text into a string that keeps its room from row to row.
void column_text(sqlite3_stmt* statement, int column, std::string& into) {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (text == nullptr) {
        into.clear();
        return;
    }
    into.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// Runs the select and hands each row to the reply. A select that fails
// leaves the reply with what it gathered so far.
void select_messages(State& state, const std::string& sql, RecvReply& reply) {
    sqlite3* db = state.inbox.db.get();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(db));
        return;
    }
    SqliteStatement statement(raw);
    int rc;
    PolledMessage message;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        // rowid, then the columns in table order
        column_text(raw, 1, message.modem_index);
        column_text(raw, 2, message.number);
        column_text(raw, 3, message.date);
        column_text(raw, 4, message.time);
        column_text(raw, 5, message.text);
        message.encoding_null = sqlite3_column_type(raw, 7) == SQLITE_NULL;
        column_text(raw, 7, message.encoding);
        reply.add(sqlite3_column_int64(raw, 0), message);
    }
    if (rc != SQLITE_DONE) std::fprintf(stderr, "SQL error: %s\n", sqlite3_errmsg(db));
}

}  // namespace

// Requests reach these with every field present ("Nil" for an absent filter).

void handle_querycount(State& state, const std::vector<std::string>& fields) {
    const std::string sql = std::string("select count(*) from ") + kInboxTable + " where status='0' " +
                            condition_text(poll_filter(fields, 0), epoch_date_bound());
    long long count = 0;
    // a count that cannot be had repeats the one before
    if (query_int(state.inbox.db.get(), sql, count)) state.last_querycount = count > 0 ? static_cast<int>(count) : 0;
    send_count(state, state.last_querycount);
}

void handle_recvmsg(State& state, const std::vector<std::string>& fields) {
    bool has_limit = false;
    long long limit = 0;
    RecvReply reply(state);
    if (!parse_limit(fields[0], has_limit, limit)) {
        // a limit that is no number selects nothing, so that it can change nothing
        platform::log_debug(kUnit, "handle_recvmsg", "limit is neither a number nor Nil; nothing returned");
        reply.finish();  // marks nothing: it holds no message
        return;
    }
    std::string conditions = condition_text(poll_filter(fields, 1), epoch_date_bound());
    if (has_limit) conditions += limit_clause(limit);
    select_messages(state, std::string("select rowid,* from ") + kInboxTable + " where status='0' " + conditions,
                    reply);
    const ReplyOutcome outcome = reply.finish();
    if (outcome.marked) {
        platform::log_debug(kUnit, "handle_recvmsg", "%zu messages returned and marked read", outcome.returned);
    } else {
        platform::log_debug(kUnit, "handle_recvmsg",
                            "%zu messages returned but not marked read (the update failed); "
                            "the next poll returns them again",
                            outcome.returned);
    }
    if (outcome.read_unsent > 0) {
        platform::log_debug(kUnit, "handle_recvmsg",
                            "%zu messages of the body that was not sent stay marked read (the update failed)",
                            outcome.read_unsent);
    }
}

void answer_incomplete_request(State& state, bool querycount) {
    // the poller waits for an answer: the one of a request that matches nothing
    if (querycount) {
        send_count(state, 0);
    } else {
        RecvReply(state).finish();  // marks nothing: it holds no message
    }
}

}  // namespace msgvault
