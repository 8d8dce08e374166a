#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarvek::bench {

// Serves one file on 127.0.0.1 to every GET, over plain HTTP (sendfile) or,
// when given a TLS context, over HTTPS, either as fast as it goes or paced to
// a link rate by a token bucket per connection. It names the file with a
// strong ETag, accepts byte ranges ("Range: bytes=N-", honoured unless an
// If-Range names another ETag) and can drop the connection of the first
// requests at given file offsets, as a link that breaks does. One thread per
// connection, one response per connection. For benchmarks only: it trusts
// its clients.
class LoopbackFileServer {
 public:
  LoopbackFileServer() = default;
  ~LoopbackFileServer();
  LoopbackFileServer(const LoopbackFileServer&) = delete;
  LoopbackFileServer& operator=(const LoopbackFileServer&) = delete;

  // Listens on an ephemeral port. tls may be null (plain HTTP); it must
  // outlive the server. bytesPerSecond 0 sends unpaced; otherwise each
  // response body is paced to that rate (headers and TLS framing are free).
  bool Start(const std::string& filePath, SSL_CTX* tls, double bytesPerSecond,
             std::string& error);
  int port() const { return port_; }
  void Stop();

  // From now on, the k-th request (counted from this call) ends its body
  // when it reaches file offset dropAt[k] (if its range starts before it)
  // and closes the connection; later requests are served whole. Also sets
  // the count of body bytes served back to 0. Call it between fetches.
  void StartCounting(std::vector<long long> dropAt);
  // Body bytes sent since StartCounting, dropped answers included.
  long long BytesServed() const { return bytesServed_.load(); }

 private:
  void AcceptLoop();
  void Serve(int client);
  // The file offset where request number `index` must stop: its drop
  // offset, or size.
  long long EndFor(int index, long long start, long long size);
  void ServePlain(int client, int file, long long size);
  void ServeTls(int client, int file, long long size);

  std::string filePath_;
  SSL_CTX* tls_ = nullptr;
  double bytesPerSecond_ = 0;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex dropsMutex_;
  std::vector<long long> dropAt_;  // guarded by dropsMutex_
  int requests_ = 0;               // guarded by dropsMutex_
  std::atomic<long long> bytesServed_{0};
  std::thread acceptThread_;
  std::mutex clientsMutex_;
  std::vector<std::thread> clients_;
};

}  // namespace zarvek::bench
