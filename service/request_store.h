// Every request the service receives, kept in SQLite (requests.db in the
// state folder) as one JSON record per row. Thread-safe: one connection
// behind a mutex. Another process may read the file at the same time (WAL).
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;

namespace zarvek::service {

class RequestStore {
 public:
  RequestStore() = default;
  ~RequestStore();
  RequestStore(const RequestStore&) = delete;
  RequestStore& operator=(const RequestStore&) = delete;

  // Opens (creating when `readOnly` is false) the database at `path`.
  bool Open(const std::string& path, bool readOnly, std::string* error);

  // Stores `record` (its "endpoint" and "event" members are indexed) and
  // returns the new id, which is also written into the record as "id"; 0 on failure.
  std::int64_t Insert(nlohmann::json& record);

  // Records oldest first; empty filters match everything; only ids above `afterId`.
  std::vector<nlohmann::json> Query(const std::string& endpoint, const std::string& event,
                                    std::int64_t afterId, std::string* error) const;
  bool Clear(std::string* error);

 private:
  std::int64_t InsertLocked(nlohmann::json& record);

  mutable std::mutex mutex_;
  sqlite3* db_ = nullptr;
};

}  // namespace zarvek::service
