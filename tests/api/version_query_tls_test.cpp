// TLS trust of the version query against a server whose certificate names
// another host: the transfer fails with libcurl's own text.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#include "bounded_run.h"
#include "download/download_manager.h"
#include "platform/runtime_settings.h"
#include "temp_dir.h"

namespace zarvek::installer {
namespace {

constexpr char kPrefix[] = "Failed to fetch download info from version API: ";

// An HTTPS server on 127.0.0.1 whose self-signed certificate (made with the
// openssl tool) names only "localhost". It answers every request with a
// valid version answer.
class LocalhostOnlyServer {
 public:
  ~LocalhostOnlyServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  bool Start() {
    const zarvek::testing::BoundedRun made = zarvek::testing::RunBounded(
        {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-days", "2", "-subj", "/CN=localhost", "-addext",
         "subjectAltName=DNS:localhost", "-keyout", KeyFile(), "-out", CertFile()});
    if (!made.finished || made.exitCode != 0) {
      ADD_FAILURE() << "openssl req: " << made.errors;
      return false;
    }
    server_ = std::make_unique<httplib::SSLServer>(CertFile().c_str(), KeyFile().c_str());
    if (!server_->is_valid()) return false;
    server_->Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":200,"data":{"download_link":"https://h.example/p.zip"}})",
                      "application/json");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
    // The socket listens from bind on; connections wait in its backlog.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    return true;
  }

  std::string CertFile() const { return dir_ / "cert.pem"; }
  std::string KeyFile() const { return dir_ / "key.pem"; }
  int port() const { return port_; }

 private:
  zarvek::testing::TempDir dir_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(VersionQueryTlsTest, CertificateForAnotherNameFailsWithLibcurlsText) {
  LocalhostOnlyServer server;
  ASSERT_TRUE(server.Start());
  const platform::RuntimeSettings saved = platform::GetRuntimeSettings();
  platform::RuntimeSettings settings = saved;
  settings.caFile = server.CertFile();
  platform::SetRuntimeSettings(settings);

  InstallerConfig config;
  config.application = "zarvek";
  config.clientType = "mac";
  DownloadManager manager;
  DownloadInfo info;
  std::string error;

  // The certificate is trusted and names localhost: the query goes through.
  config.apiHost = "https://localhost:" + std::to_string(server.port());
  EXPECT_TRUE(manager.FetchDownloadInfo(config, info, error)) << error;

  // Same server and trust, but asked by an address the certificate lacks.
  config.apiHost = "https://127.0.0.1:" + std::to_string(server.port());
  error.clear();
  EXPECT_FALSE(manager.FetchDownloadInfo(config, info, error));
  EXPECT_EQ(error, kPrefix + std::string(curl_easy_strerror(CURLE_PEER_FAILED_VERIFICATION)));

  platform::SetRuntimeSettings(saved);
}

}  // namespace
}  // namespace zarvek::installer
