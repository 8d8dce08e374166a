#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvek::bench {

// Serves one file on 127.0.0.1 to every GET, over plain HTTP (sendfile) or,
// when given a TLS context, over HTTPS. One thread per connection, one
// response per connection. For benchmarks only: it trusts its clients.
class LoopbackFileServer {
 public:
  LoopbackFileServer() = default;
  ~LoopbackFileServer();
  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  // Listens on an ephemeral port. tls may be null (plain HTTP); it must
  // outlive the server.
  bool Start(const std::string& filePath, SSL_CTX* tls, std::string& error);
  int port() const { return port_; }
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int client);

  std::string filePath_;
  SSL_CTX* tls_ = nullptr;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::vector<std::thread> clients_;
};

}  // namespace zarvek::bench
