// Raw malformed requests never bring the service down: each gets an answer
// or a closed connection, and the service keeps serving.
#include "maker_service.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarvek::service {
namespace {

// Sends `bytes` over plain TCP and returns what comes back before the peer
// closes or a second passes.
std::string Exchange(int port, const std::string& bytes) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    while (poll(&p, 1, 1000) > 0) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  return reply;
}

TEST(MalformedInput, ServiceSurvivesBrokenRequests) {
  auto service = zarvek::testing::MakerService::Start();
  ASSERT_TRUE(service);
  const std::string post = "POST /api/v2/device/log HTTP/1.1\r\nHost: x\r\n";
  const std::string requests[] = {
      "\x16\x03\x01\x02\x00garbage",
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
    Exchange(service->httpPort(), request);
    Exchange(service->httpsPort(), request);
  }
  std::string status;
  EXPECT_TRUE(service->Control("status", {}, &status)) << status;
  for (const auto& r : service->Records()) {
    EXPECT_FALSE(r["accepted"].get<bool>()) << r.dump();
  }
}

}  // namespace
}  // namespace zarvek::service
