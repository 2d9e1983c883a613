// The no-loss acceptance table, played against the whole gateway from
// outside (see no_loss_rows.h and docs/testing.md): each row's counts as it
// ends, then the table. Exit status 0 only when no row lost or doubled a message.
//
//   acceptance_no_loss [--short] [ROW ...]     rows by name (1 2a 2b 2c 3 4 5 6 7; "2" for 2a-2c), default all
#include "no_loss_rows.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    bool shortened = false;
    std::vector<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--short") == 0) {
            shortened = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || argv[i][0] == '-') {
            std::printf("usage: acceptance_no_loss [--short] [ROW ...]\n"
                        "Plays the no-loss acceptance rows against the built gateway (rows 1 2a 2b 2c 3 4 5 6 7,\n"
                        "\"2\" for all of 2; default every row) and prints per row: offered, in the inbox, lost,\n"
                        "duplicates, pushed. --short: the shortened rows the drills run. GSMGW_KEEP_TEST_ROOT=1\n"
                        "keeps each row's root for tracing.\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        } else {
            wanted.push_back(argv[i]);
        }
    }
    std::string why;
    if (!acceptance::enter_private_mounts(&why))
        std::printf("acceptance: no mount namespace of our own (%s); the full-disk row limits file sizes instead\n",
                    why.c_str());

    std::vector<acceptance::Result> results;
    bool clean = true;
    for (const acceptance::Row& row : shortened ? acceptance::short_table() : acceptance::full_table()) {
        bool take = wanted.empty();
        for (const std::string& name : wanted) take = take || name == row.name || row.name.compare(0, name.size(), name) == 0;
        if (!take) continue;
        std::printf("row %s: %s ...\n", row.name.c_str(), row.title.c_str());
        std::fflush(stdout);
        results.push_back(acceptance::run_row(row));
        const acceptance::Result& r = results.back();
        std::printf("%s\n", acceptance::summary_line(r).c_str());
        for (const std::string& note : r.notes) std::printf("  %s\n", note.c_str());
        std::fflush(stdout);
        clean = clean && r.ran && r.counts.lost == 0 && r.counts.duplicates == 0;
    }
    if (results.empty()) {
        std::fprintf(stderr, "acceptance: no such row\n");
        return 2;
    }
    std::printf("\n%s", acceptance::table_text(results).c_str());
    return clean ? 0 : 1;
}
