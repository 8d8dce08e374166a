// The network between the installer and the maker: proxies that lead
// nowhere, proxies bypassed by no_proxy, certificates that expired or name
// another host. Each ends with its text and leaves its records with the
// service; where strace can trace the installer, the connections it made
// show that it does not hammer the peer.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fault_fixture.h"
#include "install_test_support.h"
#include "refusing_port.h"
#include "test_certificates.h"

namespace zarvek::testing {
namespace {

namespace fs = std::filesystem;

// One connection per request a failed session makes (version query, event
// logs, result record); a retry loop would show many more.
constexpr int kMostConnections = 8;

class NetworkFaultsTest : public FaultTest {
 protected:
  // Runs under strace when it can trace here, else untraced (traced() then
  // says false): the outcome holds either way.
  Outcome RunTracedIfPossible(LaunchOptions options) {
    if (tracing_) {
      options.connectLog = dir_ / ("connect-" + std::to_string(++traced_) + ".log");
      // LeakSanitizer cannot work under ptrace and would end a sanitizer
      // build's installer with its own status.
      std::string asan = "detect_leaks=0";
      if (const char* inherited = std::getenv("ASAN_OPTIONS"); inherited && *inherited)
        asan = std::string(inherited) + ":" + asan;
      options.environment["ASAN_OPTIONS"] = asan;
      connectLog_ = options.connectLog;
      const Outcome run = Run({"--no-launch"}, options);
      if (fs::exists(connectLog_) && ReadFile(connectLog_).find("connect(") != std::string::npos) {
        return run;
      }
      tracing_ = false;
      std::printf("strace cannot trace the installer here; connections are not counted: %s\n",
                  run.err.c_str());
      NextRow();
      EXPECT_TRUE(service_->Control("clear-records", {}));
    }
    options.connectLog.clear();
    options.environment.erase("ASAN_OPTIONS");
    return Run({"--no-launch"}, std::move(options));
  }
  bool traced() const { return tracing_; }

  int Connections(int port) const { return ConnectCalls(connectLog_, port); }

  std::string connectLog_;
  int traced_ = 0;
  bool tracing_ = true;
};

TEST_F(NetworkFaultsTest, ProxiesThatLeadNowhereAndNoProxy) {
  StartWithZip();
  // Held bound for the whole test, so no other process can take the port.
  const RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed.port());
  const std::string refused =
      "failed (exit 4): Failed to fetch download info from version API: Couldn't connect to "
      "server\n";
  const std::string installed = "installed (exit 3): " + installedPath() + " version 2.0.0\n";
  struct Case {
    const char* name;
    bool plainHttp;  // the hosts in config.plist are http:// (else https://)
    std::map<std::string, std::string> environment;
    int exitCode;
    std::string outcome;  // the whole outcome line
  };
  const Case cases[] = {
      {"https_proxy closed", false, {{"https_proxy", proxy}}, 4, refused},
      {"http_proxy closed", true, {{"http_proxy", proxy}}, 4, refused},
      {"https_proxy closed, no_proxy for the host", false,
       {{"https_proxy", proxy}, {"no_proxy", "localhost,127.0.0.1"}}, 3, installed},
      {"http_proxy closed, no_proxy for the host", true,
       {{"http_proxy", proxy}, {"no_proxy", "127.0.0.1"}}, 3, installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    ASSERT_TRUE(service_->Control("clear-records", {}));
    fs::remove_all(tempDir_ + "/ZarvekInstaller");
    MakeInstallerBundle(c.plainHttp ? service_->httpBase() : service_->httpsBase());
    LaunchOptions options;
    options.environment = c.environment;
    const Outcome run = RunTracedIfPossible(options);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
    EXPECT_EQ(run.out, c.outcome);
    // Through the proxy nothing reaches the service; past it, everything.
    const bool direct = c.exitCode == 3;
    EXPECT_EQ(service_->Records("/api/v1/version/latest").size(), direct ? 1u : 0u);
    EXPECT_EQ(PackageRequests(), direct ? 1u : 0u);
    if (!traced()) continue;
    if (c.exitCode == 3) {
      EXPECT_EQ(Connections(closed.port()), 0);
    } else {
      EXPECT_GE(Connections(closed.port()), 1);
      EXPECT_LE(Connections(closed.port()), kMostConnections);
    }
  }
}

TEST_F(NetworkFaultsTest, CertificatesThatMustBeRefused) {
  StartWithZip();
  const std::string zip = service_->packageDir() + "/Zarvek.zip";
  struct Case {
    const char* name;
    BadCertificate certificate;
    bool versionApiThere;  // the bad peer answers the version query (else only the package)
    std::string outcome;
    std::string traced;    // the attempt's trace names the reason
  };
  const Case cases[] = {
      {"expired, version API", BadCertificate::kExpired, true,
       "failed (exit 4): Failed to fetch download info from version API: ", ""},
      {"other host, version API", BadCertificate::kOtherHost, true,
       "failed (exit 4): Failed to fetch download info from version API: ", ""},
      {"expired, package", BadCertificate::kExpired, false,
       "failed (exit 4): SSL peer certificate or SSH remote key was not OK\n",
       "SSL certificate problem: certificate has expired"},
      {"other host, package", BadCertificate::kOtherHost, false,
       "failed (exit 4): SSL peer certificate or SSH remote key was not OK\n",
       "no alternative certificate subject name matches target host name 'localhost'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NextRow();
    fs::remove_all(tempDir_ + "/ZarvekInstaller");
    const std::string certificates = dir_ / ("certs-" + std::string(c.name));
    std::string error;
    ASSERT_TRUE(WriteBadCertificates(certificates, c.certificate, error)) << error;
    auto bad = MakerService::Start(
        {{"releases", nlohmann::json::array({{{"package", "Zarvek.zip"}, {"number", "2.0.0"}}})}},
        certificates);
    ASSERT_TRUE(bad);
    fs::copy_file(zip, bad->packageDir() + "/Zarvek.zip");
    // One trust file for both peers: the good one's CA and the bad one's.
    caFile_ = dir_ / "trust.pem";
    std::ofstream(caFile_) << ReadFile(service_->caFile()) << ReadFile(bad->caFile());
    if (c.versionApiThere) {
      MakeInstallerBundle(bad->httpsBase());
    } else {
      MakeInstallerBundle(service_->httpsBase());
      ASSERT_TRUE(service_->Control(
          "config", {{"releases", nlohmann::json::array(
                                      {{{"package", "Zarvek.zip"}, {"number", "2.0.0"},
                                        {"data", {{"full_download_link",
                                                   bad->httpsBase() + "/dl/Zarvek.zip"}}}}})}}));
    }
    const Outcome run = RunTracedIfPossible({});
    EXPECT_EQ(run.exitCode, 4) << run.out << run.err;
    EXPECT_EQ(run.out.rfind(c.outcome, 0), 0u) << run.out;
    EXPECT_TRUE(bad->Records().empty());
    if (traced()) {
      const int connections = Connections(bad->httpsPort());
      if (c.versionApiThere) {
        EXPECT_GE(connections, 1);
        EXPECT_LE(connections, kMostConnections);
      } else {
        EXPECT_EQ(connections, 3) << "one per download attempt";
      }
    }
    if (!c.traced.empty()) {
      const std::vector<std::string> traces = Traces();
      ASSERT_EQ(traces.size(), 3u);
      for (const std::string& trace : traces)
        EXPECT_NE(ReadFile(trace).find(c.traced), std::string::npos) << trace;
    }
  }
}

}  // namespace
}  // namespace zarvek::testing
