// gwctl sent, gwctl trace and the outcome lines of gwctl status: msgvault's
// outcome database read behind its back, read-only.
#include "contract.h"
#include "gwctl_commands.h"
#include "gwctl_outcome_text.h"
#include "platform.h"
#include "sqlite_statement.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <sqlite3.h>

namespace gwctl {

namespace {

// Holds one read-only connection for the time of a command. db stays null when the file cannot be
// opened, and each user below tests that before it makes a Query. Copying is off because two
// owners would close the same handle twice.
struct Database {
    sqlite3* db = nullptr;
    Database() {
        std::string path = platform::host_path(contract::kOutcomeDbPath);
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            // SQLite can hand out a handle even when the open fails, so it is closed here too;
            // closing a null handle does nothing.
            sqlite3_close(db);
            db = nullptr;
        } else {
            // When another process holds a lock on the database, a query retries for up to 1000 ms
            // before it reports busy.
            sqlite3_busy_timeout(db, 1000);
        }
    }
    ~Database() { sqlite3_close(db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
};

using Query = sqlite_statement::Statement;

// outcome_of reads these columns by position, 0 to 14, so the two must change together. Column 9,
// parts_sent, is counted from the parts table. The trailing space lets the callers append their
// WHERE clause.
const char kOutcomeColumns[] =
    "SELECT o.id, o.modem, o.job, o.recipient, o.message_id, o.number, o.taken, o.finished, o.total_parts, "
    "(SELECT count(*) FROM parts p WHERE p.outcome = o.id), o.result, o.reason, o.delivery, o.delivery_reason, "
    "o.delivery_at FROM outcomes o ";

OutcomeRow outcome_of(Query& q) {
    OutcomeRow row;
    row.id = q.integer(0);
    row.modem = static_cast<int>(q.integer(1));
    row.job = q.text(2);
    row.recipient = static_cast<int>(q.integer(3));
    row.message_id = static_cast<unsigned long>(q.integer(4));
    row.number = q.text(5);
    row.taken = q.integer(6);
    row.finished = q.integer(7);
    row.total_parts = static_cast<int>(q.integer(8));
    row.parts_sent = static_cast<int>(q.integer(9));
    row.result = q.text(10);
    row.reason = q.text(11);
    row.delivery = q.text(12);
    row.delivery_reason = q.text(13);
    row.delivery_at = q.integer(14);
    return row;
}

std::string digits_of(const std::string& number) {
    std::string digits;
    for (char c : number) {
        if (std::isdigit(static_cast<unsigned char>(c))) digits += c;
    }
    return digits;
}

// "+4917099990" is asked for by "+4917099990", "4917099990" or "17099990":
// the digits asked for end the number's digits.
bool number_asked(const std::string& number, const std::string& asked) {
    std::string have = digits_of(number), want = digits_of(asked);
    // A text without digits gives nothing to compare from the end, so it must equal the stored
    // number as a whole.
    if (want.empty()) return number == asked;
    // The size test comes first, or the subtraction would wrap around. "4917099990" has 10 digits
    // and "17099990" has 8, so the comparison starts at position 2.
    return have.size() >= want.size() && have.compare(have.size() - want.size(), want.size(), want) == 0;
}

bool all_digits(const std::string& text) {
    // Refusing an empty text makes cmd_trace keep "job17#" whole, as a name without a recipient.
    if (text.empty()) return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

const char kNoDatabase[] = "no outcome database at ";

}  // namespace

int cmd_sent(Context& context, const std::vector<std::string>& args) {
    long long count = 20, since = -1;
    std::string number;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--since" || a == "--number") && i + 1 >= args.size())
            return fail("sent", a + " needs a value", kUsage);
        if (a == "--since") {
            if (!parse_age(args[++i], since))
                return fail("sent", "--since needs an age such as 90s, 30m, 2h or 7d, not '" + args[i] + "'", kUsage);
        } else if (a == "--number") {
            number = args[++i];
        } else if (!parse_number(a, 1, 100000, count)) {
            return fail("sent", "N is the number of outcomes to show, 1 to 100000, not '" + a + "'", kUsage);
        }
    }
    Database d;
    if (d.db == nullptr) return fail("sent", kNoDatabase + platform::host_path(contract::kOutcomeDbPath));
    const long long now = static_cast<long long>(std::time(nullptr));
    Query q(d.db, (std::string(kOutcomeColumns) + "WHERE o.finished >= ? ORDER BY o.finished DESC, o.id DESC").c_str());
    // Without --since the bound is 0, so a row of any positive finish time passes.
    q.bind(since < 0 ? 0 : now - since);
    std::vector<OutcomeRow> rows;
    // The limit is counted here and not in the SQL because number_asked filters after the reading:
    // 20 means 20 matching rows, however many others were passed over.
    while (static_cast<long long>(rows.size()) < count && q.row()) {
        OutcomeRow row = outcome_of(q);
        if (number.empty() || number_asked(row.number, number)) rows.push_back(std::move(row));
    }
    std::fputs(format_sent(rows, context.terminal).c_str(), stdout);
    return kOk;
}

int cmd_trace(Context& context, const std::vector<std::string>& args) {
    if (args.size() != 1) return fail("trace", "names one job or message id", kUsage);
    const std::string& asked = args[0];
    Database d;
    if (d.db == nullptr) return fail("trace", kNoDatabase + platform::host_path(contract::kOutcomeDbPath));
    std::vector<OutcomeRow> rows;
    {
        // a message id, a job (its path or file name), or one recipient of a job: "job17#2"
        std::string job = asked;
        long long recipient = 0;
        size_t hash = asked.rfind('#');
        // What follows the last "#" is a recipient if it is all digits: "job17#2" becomes job
        // "job17" and recipient 2, while "a#b" stays a name. Recipient 0, the default, asks for
        // every recipient of the job.
        if (hash != std::string::npos && all_digits(asked.substr(hash + 1))) {
            job = asked.substr(0, hash);
            recipient = std::strtoll(asked.c_str() + hash + 1, nullptr, 10);
        }
        // Ten digits are enough for the largest 32-bit id, 4294967295. Anything longer or not a
        // number is looked up as a job alone, with -1 in the place of the id.
        long long id = all_digits(asked) && asked.size() <= 10 ? std::strtoll(asked.c_str(), nullptr, 10) : -1;
        // A negative start makes substr count from the end: "job17.txt" has 9 characters, so the
        // last 10 must be "/job17.txt". That finds "/spool/job17.txt" but not
        // "/spool/myjob17.txt".
        Query q(d.db, (std::string(kOutcomeColumns) +
                       "WHERE (o.message_id = ? OR o.job = ? OR substr(o.job, -length(?) - 1) = '/' || ?) AND "
                       "(? = 0 OR o.recipient = ?) ORDER BY o.taken, o.id").c_str());
        // Six values for six question marks, in the order of the statement: job fills three of
        // them and recipient two.
        q.bind(id).bind(job).bind(job).bind(job).bind(recipient).bind(recipient);
        while (q.row()) rows.push_back(outcome_of(q));
    }
    if (rows.empty()) return fail("trace", "no outcome of '" + latin1_for_terminal(asked, context.terminal) + "' is kept");
    std::string out;
    for (const OutcomeRow& row : rows) {
        std::vector<PartRow> parts;
        Query p(d.db, "SELECT part, reference, sent, status, report_at FROM parts WHERE outcome = ? ORDER BY part");
        p.bind(row.id);
        while (p.row())
            parts.push_back({static_cast<int>(p.integer(0)), static_cast<int>(p.integer(1)), p.integer(2),
                             static_cast<int>(p.integer(3)), p.integer(4)});
        std::vector<ReportRow> reports;
        Query r(d.db, "SELECT received, part, reference, number, status, sc_time, discharge_time FROM reports WHERE "
                      "outcome = ? ORDER BY received, id");
        r.bind(row.id);
        while (r.row())
            reports.push_back({r.integer(0), static_cast<int>(r.integer(1)), static_cast<int>(r.integer(2)), r.text(3),
                               static_cast<int>(r.integer(4)), r.text(5), r.text(6)});
        out += format_trace(row, parts, reports, context.terminal);
    }
    std::fputs(out.c_str(), stdout);
    return kOk;
}

bool read_outcome_summary(std::map<int, ModemOutcomes>& modems) {
    Database d;
    if (d.db == nullptr) return false;
    const long long hour_ago = static_cast<long long>(std::time(nullptr)) - 3600;
    // A comparison is 1 or 0 in SQLite, so the sums count rows. A modem with no outcome in the
    // hour forms no group and gets no entry in the map.
    Query counts(d.db, "SELECT modem, sum(result = 'sent'), sum(result = 'failed') FROM outcomes WHERE finished >= ? "
                       "GROUP BY modem");
    counts.bind(hour_ago);
    // A statement that cannot be prepared, for example because the table is missing, gives the
    // same false as a missing database, so the caller does not take it for an hour without sends.
    if (!counts.prepared()) return false;
    while (counts.row()) {
        ModemOutcomes& m = modems[static_cast<int>(counts.integer(0))];
        m.sent = static_cast<long>(counts.integer(1));
        m.failed = static_cast<long>(counts.integer(2));
    }
    return true;
}

}  // namespace gwctl
