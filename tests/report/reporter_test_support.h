#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "core/installer_config.h"
#include "platform/runtime_settings.h"
#include "report/http_post.h"
#include "zarvek/deployment_settings.h"

namespace zarvek::installer::test {

// A wall clock that tests set to exact seconds; 0 means the real clock.
inline std::atomic<int64_t> gClockSeconds{0};

inline void UseServiceTrust(const std::string& caFile) {
  platform::RuntimeSettings settings;
  settings.caFile = caFile;
  settings.clock = [] {
    const int64_t seconds = gClockSeconds.load();
    if (seconds == 0) return std::chrono::system_clock::now();
    return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  };
  platform::SetRuntimeSettings(settings);
}

inline int64_t RealNowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A configuration signed and encrypted with the test environment's keys.
inline InstallerConfig TestConfig(const std::string& apiHost) {
  InstallerConfig config;
  config.version = "1.0.0";
  config.installVersion = "2.3.1";
  config.channel = "official";
  config.environment = "test";
  config.clientType = "mac";
  config.application = "zarvek_mac";
  config.apiHost = apiHost;
  config.appKey = deployment::kTestEnvironment.appKey;
  config.aesKey = deployment::kTestEnvironment.aesKey;
  return config;
}

// Waits until every background post of the process has ended, so that a
// test never ends while one is still using its service or settings.
inline bool WaitForBackgroundPosts(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (RunningBackgroundPosts() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A loopback port that listens but never accepts: connections complete in
// the kernel and then hear nothing. Closing it resets them.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      Close();
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { Close(); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zarvek::installer::test
