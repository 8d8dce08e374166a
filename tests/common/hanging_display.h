#pragma once

// An X display that hangs: a TCP listener on loopback (port 6000 + number)
// that takes connections into its backlog and never answers. Header-only.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace zarvek::testing {

class HangingDisplay {
 public:
  // Takes the first free display number from 150 on; name() is empty when
  // none of the hundred was free.
  HangingDisplay() {
    for (int number = 150; number < 250 && name_.empty(); ++number) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<uint16_t>(6000 + number));
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::listen(fd_, 8) == 0) {
        name_ = "127.0.0.1:" + std::to_string(number);
      } else {
        ::close(fd_);
        fd_ = -1;
      }
    }
  }
  ~HangingDisplay() {
    if (fd_ >= 0) ::close(fd_);
  }
  HangingDisplay(const HangingDisplay&) = delete;
  HangingDisplay& operator=(const HangingDisplay&) = delete;

  // The value for $DISPLAY.
  const std::string& name() const { return name_; }

  // The connections made since the last call (taken and closed).
  int Connections() {
    int count = 0;
    pollfd waiting{fd_, POLLIN, 0};
    while (fd_ >= 0 && ::poll(&waiting, 1, 0) == 1) {
      const int taken = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (taken < 0) break;
      ::close(taken);
      ++count;
    }
    return count;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace zarvek::testing
