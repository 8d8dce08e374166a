/*
 * Stores JSON request records in one SQLite table and reads them back in id order. Open must
 * succeed before the other calls, since they all use the one connection it sets up. Insert wraps
 * InsertLocked in a transaction: the row goes in first to obtain an id, then the text carrying
 * that id is written to it. Insert, Query and Clear hold the same mutex for their whole run, so a
 * statement and the error text or row id read after it belong together.
 */
#include "request_store.h"

#include <sqlite3.h>

namespace zarvek::service {
namespace {

struct StatementFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// On failure SQLite leaves the pointer null, so callers test the returned Statement instead of a
// result code. The reason can still be read from sqlite3_errmsg.
Statement Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  return Statement(stmt);
}

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE IF NOT EXISTS requests ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time REAL NOT NULL,"
    " endpoint TEXT NOT NULL,"
    " event TEXT NOT NULL DEFAULT '',"
    " record TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS requests_endpoint ON requests(endpoint, event);";

}  // namespace

RequestStore::~RequestStore() {
  // sqlite3_close refuses to close while statements are open. Here each Statement is local to a
  // method and is finalized before that method returns.
  if (db_) sqlite3_close(db_);
}

bool RequestStore::Open(const std::string& path, bool readOnly, std::string* error) {
  const int flags = readOnly ? SQLITE_OPEN_READONLY
                             : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // SQLite usually hands back a handle even when opening fails. It supplies the message here, and
  // the destructor closes it later.
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    return false;
  }
  // A lock held by another connection is waited for up to 5000 ms before a call reports busy.
  sqlite3_busy_timeout(db_, 5000);
  // A read-only connection cannot create the table, so the schema step is left to the writing
  // side.
  if (readOnly) return true;
  char* message = nullptr;
  if (sqlite3_exec(db_, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string("cannot create the request table: ") + (message ? message : "");
    sqlite3_free(message);
    return false;
  }
  return true;
}

std::int64_t RequestStore::Insert(nlohmann::json& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One transaction, so a concurrent reader never sees the row before its record.
  sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  const std::int64_t id = InsertLocked(record);
  // Both statements are finalized by the time InsertLocked returns, so none is pending at the
  // commit. An id of 0 means a step failed, and the rollback removes the half-written row.
  sqlite3_exec(db_, id ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
  return id;
}

// The caller must hold mutex_ and have begun the transaction; otherwise the empty record text
// could be seen between the two statements.
std::int64_t RequestStore::InsertLocked(nlohmann::json& record) {
  Statement stmt = Prepare(db_, "INSERT INTO requests(time, endpoint, event, record) VALUES(?,?,?,'')");
  if (!stmt) return 0;
  const std::string endpoint = record.value("endpoint", std::string());
  // An event that is missing or not a string is indexed as empty text, while the stored JSON keeps
  // the member as it came.
  const std::string event = record.contains("event") && record["event"].is_string()
                                ? record["event"].get<std::string>()
                                : std::string();
  sqlite3_bind_double(stmt.get(), 1, record.value("unixTime", 0.0));
  sqlite3_bind_text(stmt.get(), 2, endpoint.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 3, event.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return 0;
  const std::int64_t id = sqlite3_last_insert_rowid(db_);
  // The id must be in the record before it is dumped, so that the stored text contains it too.
  record["id"] = id;
  // Request data may hold bytes that are not valid UTF-8. The replace handler substitutes them,
  // where the default one would throw.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Statement update = Prepare(db_, "UPDATE requests SET record=? WHERE id=?");
  if (!update) return 0;
  sqlite3_bind_text(update.get(), 1, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(update.get(), 2, id);
  return sqlite3_step(update.get()) == SQLITE_DONE ? id : 0;
}

std::vector<nlohmann::json> RequestStore::Query(const std::string& endpoint,
                                                const std::string& event, std::int64_t afterId,
                                                std::string* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<nlohmann::json> result;
  // The numbered parameters let one bound value serve twice: as the test for an empty filter and
  // as the value to compare with.
  Statement stmt = Prepare(db_,
                           "SELECT record FROM requests WHERE id > ?1"
                           " AND (?2 = '' OR endpoint = ?2) AND (?3 = '' OR event = ?3)"
                           " ORDER BY id");
  if (!stmt) {
    *error = sqlite3_errmsg(db_);
    return result;
  }
  sqlite3_bind_int64(stmt.get(), 1, afterId);
  sqlite3_bind_text(stmt.get(), 2, endpoint.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt.get(), 3, event.c_str(), -1, SQLITE_TRANSIENT);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // SQLite owns this text and it is valid only until the next step, so it is parsed right away.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
    auto record = nlohmann::json::parse(text ? text : "", nullptr, false);
    // Parsing runs without exceptions, so a row whose text is not JSON is skipped and does not end
    // the query.
    if (!record.is_discarded()) result.push_back(std::move(record));
  }
  // Rows read before a failure are still returned, so a caller must look at *error to know whether
  // the list is complete.
  if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_);
  return result;
}

bool RequestStore::Clear(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  char* message = nullptr;
  // AUTOINCREMENT keeps its counter when rows are deleted. New ids continue above the old ones,
  // and a reader's afterId stays usable after a clear.
  if (sqlite3_exec(db_, "DELETE FROM requests", nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message ? message : "cannot clear the records";
    sqlite3_free(message);
    return false;
  }
  return true;
}

}  // namespace zarvek::service
