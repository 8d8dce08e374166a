// Raw malformed requests never bring the service down: over plain HTTP each
// complete one gets a client-error answer and a closed connection, over the
// TLS port a closed connection, and the service keeps serving.
#include "maker_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

namespace zarvek::service {
namespace {

struct Exchanged {
  std::string reply;    // everything the service sent
  bool closed = false;  // the service closed or reset the connection
};

// Sends `bytes` over plain TCP and collects what comes back until the service
// closes the connection or `limit` passes. The sending side stays open: the
// service's HTTP library writes no answer to a peer that has half-closed.
Exchanged Exchange(int port, const std::string& bytes,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  Exchanged result;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        result.closed = n == 0 || errno == ECONNRESET;
        break;
      }
      result.reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return result;
}

// The request as a readable label: its first line, bytes outside ASCII as \xNN.
std::string Label(const std::string& request) {
  std::string label;
  for (const char c : request.substr(0, std::min<std::size_t>(request.find('\r'), 60))) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      label += c;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      label += hex;
    }
  }
  return label;
}

TEST(MalformedInput, ServiceSurvivesBrokenRequests) {
  auto service = zarvek::testing::MakerService::Start();
  ASSERT_TRUE(service);
  const std::string post = "POST /api/v2/device/log HTTP/1.1\r\nHost: x\r\n";
  // A request line that never ends (a TLS handshake's first bytes sent as
  // plain HTTP) gets no answer: the service closes when its read time runs out.
  const std::string unended = "\x16\x03\x01\x02\x00garbage";
  const std::string requests[] = {
      unended,
      "GET\r\n\r\n",
      "GET /\xff\xfe?\xc0=\xc1 HTTP/1.1\r\nHost: \xff\r\nX-Zq-Device: \xfe\r\n\r\n",
      "GET /dl/x HTTP/9.9\r\n\r\n",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(20000, 'b') + "\r\n\r\n",
      post + "Content-Length: -5\r\n\r\n",
      post + "Content-Length: 99999999999999999999\r\n\r\n",
      post + "Content-Length: 100\r\n\r\nshort",
      post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nxx\r\n",
      "POST /api/v1/upload/report HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
      "boundary=b\r\nContent-Length: 20\r\n\r\n--b\r\nbroken\r\n\r\n\r\n",
      "POST /control/config HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\n{\"keys\":1",
      "POST /control/config HTTP/1.1\r\nHost: x\r\nContent-Length: 21\r\n\r\n{\"releases\":[{\"a\":1}]",
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(Label(request));
    // Plain HTTP: refused with a client-error status line, then closed.
    const Exchanged http = Exchange(service->httpPort(), request);
    EXPECT_TRUE(http.closed);
    const std::string expectedStart = request == unended ? "" : "HTTP/1.1 4";
    EXPECT_EQ(http.reply.substr(0, 10), expectedStart) << http.reply.substr(0, 200);
    // The TLS port: the handshake fails and the connection is closed, with
    // no plain-text answer.
    const Exchanged https = Exchange(service->httpsPort(), request);
    EXPECT_TRUE(https.closed);
    EXPECT_NE(https.reply.substr(0, 5), "HTTP/");
  }
  std::string status;
  EXPECT_TRUE(service->Control("status", {}, &status)) << status;
  for (const auto& r : service->Records()) {
    EXPECT_FALSE(r["accepted"].get<bool>()) << r.dump();
  }
}

}  // namespace
}  // namespace zarvek::service
