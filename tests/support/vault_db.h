// Reading and writing msgvault's databases from a test, behind the daemon's back.
#pragma once

#include <string>
#include <vector>

namespace vault_db {

using Rows = std::vector<std::vector<std::string>>;

// Every row of a query on a database file opened read-only; NULL reads "<null>".
// No rows when the file cannot be opened or the query fails.
Rows query(const std::string& db_path, const std::string& sql);

// Runs statements on a database file (created if missing); a failure fails the test.
void execute(const std::string& db_path, const std::string& sql);

}  // namespace vault_db
