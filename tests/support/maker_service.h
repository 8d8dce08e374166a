// Runs the reference maker service (zarvek-maker-service) for one test: its
// own process, state folder, test CA and loopback ports. See
// service/README.md for the config, the control requests and the record schema.
#pragma once

#include <nlohmann/json.hpp>

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zarvek::testing {

class MakerService {
 public:
  // Starts ${ZARVEK_BINARY_DIR}/service/zarvek-maker-service on 127.0.0.1,
  // ports 0 (HTTPS and HTTP), a fresh temp state folder, a test CA made for
  // this run (server cert for "localhost" and 127.0.0.1), and the given JSON
  // config (releases, faults, keys; service/README.md). A non-empty
  // `certificateDir` gives the certificates to use instead of a fresh test CA
  // (ca.pem, server.pem, server-key.pem, copied into the state folder).
  // Returns nullptr after ADD_FAILURE() when it cannot start.
  static std::unique_ptr<MakerService> Start(const nlohmann::json& config = nlohmann::json::object(),
                                             const std::string& certificateDir = "");
  ~MakerService();  // stops the process, removes the state folder
  MakerService(const MakerService&) = delete;
  MakerService& operator=(const MakerService&) = delete;

  std::string httpsBase() const;   // "https://localhost:<port>"
  std::string httpBase() const;    // "http://127.0.0.1:<port>"
  std::string caFile() const;      // PEM of the test CA, for RuntimeSettings::caFile
  std::string packageDir() const;  // folder whose files are served under /dl/
  std::string stateDir() const;    // the service's state folder (requests.db, uploads/)
  int httpsPort() const { return httpsPort_; }
  int httpPort() const { return httpPort_; }

  // Loopback control request: POST <httpBase>/control/<what> with a JSON
  // body; true on 2xx. `response` receives the answer's body.
  bool Control(const std::string& what, const nlohmann::json& body,
               std::string* response = nullptr);

  // Stored requests as JSON objects, oldest first, filtered by endpoint path
  // (e.g. "/api/v2/device/log") and, for event logs, by the record's "event"
  // member. Empty filter = all. Waits up to a second for requests that have
  // reached the service but are not stored yet.
  std::vector<nlohmann::json> Records(const std::string& endpoint = "",
                                      const std::string& event = "") const;

  // Polls until at least `count` matching records are stored or `timeoutMs`
  // has passed; returns what is stored then (fewer than `count` on time-out).
  std::vector<nlohmann::json> WaitForRecords(const std::string& endpoint, std::size_t count,
                                             int timeoutMs = 10000,
                                             const std::string& event = "") const;

  // Writes `bytes` to packageDir()/name (creating folders); returns the file's path.
  std::string AddPackage(const std::string& name, const std::string& bytes) const;

 private:
  MakerService() = default;
  bool Post(const std::string& path, const std::string& body, long* status,
            std::string* response) const;

  pid_t pid_ = -1;
  std::string stateDir_;
  std::string caFile_;
  std::string packageDir_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
};

// Deterministic pseudo-random bytes (same seed, same bytes): package contents.
std::string TestBytes(std::size_t size, unsigned seed = 1);

}  // namespace zarvek::testing
