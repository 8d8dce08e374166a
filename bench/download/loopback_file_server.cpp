/*
 * An accept thread hands each connection to a thread of its own, which opens the file afresh,
 * reads one request head, answers it and closes. ServePlain and ServeTls follow the same steps
 * (parse the range, send the head, take a request number, stream up to the offset EndFor gives)
 * but move the body by sendfile or through a buffer and SSL_write. The connection threads share
 * the drop list and request number under a mutex, and an atomic byte count. Stop ends accepting
 * before it joins the connection threads.
 */
#include "loopback_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "token_bucket.h"

namespace zarvek::bench {
namespace {

constexpr std::size_t kChunk = 256 * 1024;
// Paced sending: the bytes released per wake-up, and the bucket's depth,
// which lets the sender make up a late wake-up of a few milliseconds.
constexpr std::size_t kPacedChunk = 128 * 1024;
// With 128 KiB chunks, a full bucket covers eight sends without a wait.
constexpr std::size_t kBucketDepth = 1024 * 1024;

// The quotes are part of the tag, so ReadAsked can compare an If-Range value with it as it stands.
std::string ETagFor(long long size) { return "\"bench-" + std::to_string(size) + "\""; }

// What a request asked for: where its body starts in the file.
struct Asked {
  long long start = 0;
};

// The value of header `name` (given in lower case) in a request head, or "".
std::string HeaderValue(const std::string& head, const std::string& name) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The leading line break ties the match to the start of a header line, so "range" does not match
  // inside "if-range". Lowercasing keeps the length, so positions found in the copy hold in the
  // original head.
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return "";
  // Skips the line break (2), the name and the colon (1).
  auto begin = at + name.size() + 3;
  while (begin < head.size() && head[begin] == ' ') ++begin;
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

// "Range: bytes=N-" is honoured while If-Range, when sent, names this file.
Asked ReadAsked(const std::string& head, long long size) {
  Asked asked;
  const std::string range = HeaderValue(head, "range");
  const std::string ifRange = HeaderValue(head, "if-range");
  // Other forms, such as "bytes=5-9", leave the start at 0 and get the whole file.
  if (!range.starts_with("bytes=") || !range.ends_with("-")) return asked;
  if (!ifRange.empty() && ifRange != ETagFor(size)) return asked;
  const long long start = std::atoll(range.c_str() + 6);
  // A start of 0, or one at or past the end, also gets the whole file with status 200.
  if (start > 0 && start < size) asked.start = start;
  return asked;
}

// For size 1000 and start 400 this gives status 206, Content-Length 600 and Content-Range
// 400-999/1000. The length is the full remainder even when a drop is due, so the client can tell
// that the body was cut short.
std::string ResponseHead(long long size, const Asked& asked) {
  const bool partial = asked.start > 0;
  std::string head = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
  head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + ETagFor(size) +
          "\r\nContent-Length: " + std::to_string(size - asked.start) + "\r\n";
  if (partial) {
    head += "Content-Range: bytes " + std::to_string(asked.start) + "-" + std::to_string(size - 1) + "/" +
            std::to_string(size) + "\r\n";
  }
  return head + "Connection: close\r\n\r\n";
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
    // default end the whole process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the blank line that ends the request head.
template <typename ReadFn>
bool ReadRequestHead(ReadFn read, std::string& head) {
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = read(buffer, static_cast<int>(sizeof buffer));
    // The size is checked before the append, so a head without its blank line stops growing soon
    // after 64 KiB.
    if (n <= 0 || head.size() > 65536) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// Sends [offset, offset + count) of the file; false when the peer is gone.
bool SendFileRange(int client, int file, off_t& offset, std::size_t count) {
  const off_t end = offset + static_cast<off_t>(count);
  while (offset < end) {
    // sendfile advances offset itself and may send less than asked. After a failure, offset still
    // tells the caller how much went out.
    const ssize_t n = ::sendfile(client, file, &offset, static_cast<std::size_t>(end - offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  return true;
}

// No bucket means unpaced; this also keeps a zero rate out of the division in TokenBucket::Take.
std::optional<TokenBucket> BucketFor(double bytesPerSecond) {
  if (bytesPerSecond <= 0) return std::nullopt;
  return TokenBucket(bytesPerSecond, kBucketDepth);
}

struct SslFree {
  // Frees only the TLS state; the socket given to SSL_set_fd stays open for Serve to close.
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

LoopbackFileServer::~LoopbackFileServer() { Stop(); }

bool LoopbackFileServer::Start(const std::string& filePath, SSL_CTX* tls, double bytesPerSecond,
                               std::string& error) {
  filePath_ = filePath;
  tls_ = tls;
  bytesPerSecond_ = bytesPerSecond;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back for
  // port().
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listenFd_, 16) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = "cannot listen on loopback";
    return false;
  }
  port_ = ntohs(address.sin_port);
  acceptThread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void LoopbackFileServer::Stop() {
  if (listenFd_ < 0) return;
  // The shutdown wakes a blocked accept4 with an error, which ends AcceptLoop. The socket is
  // closed only after that thread is joined, so its number cannot be reused under it, and no
  // client thread can be added during the joins below.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Not joinable when Start failed after opening the socket.
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(listenFd_);
  listenFd_ = -1;
  std::lock_guard<std::mutex> lock(clientsMutex_);
  for (auto& client : clients_) client.join();
  clients_.clear();
}

void LoopbackFileServer::AcceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> lock(clientsMutex_);
    clients_.emplace_back([this, client] { Serve(client); });
  }
}

void LoopbackFileServer::Serve(int client) {
  const int file = ::open(filePath_.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (file >= 0 && ::fstat(file, &info) == 0) {
    const auto size = static_cast<long long>(info.st_size);
    if (tls_ == nullptr) {
      ServePlain(client, file, size);
    } else {
      ServeTls(client, file, size);
    }
  }
  if (file >= 0) ::close(file);
  ::close(client);
}

void LoopbackFileServer::StartCounting(std::vector<long long> dropAt) {
  std::lock_guard<std::mutex> lock(dropsMutex_);
  dropAt_ = std::move(dropAt);
  requests_ = 0;
  bytesServed_ = 0;
}

// With drops at 100 and 200, request 0 from 0 ends at 100, request 1 resuming at 100 ends at 200,
// and request 2 runs to size. A drop at or before the start is passed over, though its request
// number is used up.
long long LoopbackFileServer::EndFor(int index, long long start, long long size) {
  std::lock_guard<std::mutex> lock(dropsMutex_);
  if (index < static_cast<int>(dropAt_.size()) && dropAt_[index] > start && dropAt_[index] < size) {
    return dropAt_[index];
  }
  return size;
}

void LoopbackFileServer::ServePlain(int client, int file, long long size) {
  std::string request;
  if (!ReadRequestHead([&](char* b, int n) { return static_cast<int>(::recv(client, b, n, 0)); }, request)) {
    return;
  }
  const Asked asked = ReadAsked(request, size);
  const std::string head = ResponseHead(size, asked);
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(dropsMutex_);
    // Numbered only once a full head has arrived, so a connection that breaks earlier uses up no
    // drop.
    index = requests_++;
  }
  if (!SendAll(client, head.data(), head.size())) return;
  const long long end = EndFor(index, asked.start, size);
  std::optional<TokenBucket> bucket = BucketFor(bytesPerSecond_);
  off_t offset = static_cast<off_t>(asked.start);
  while (offset < end) {
    std::size_t n = static_cast<std::size_t>(end - offset);
    if (bucket) {
      n = std::min(n, kPacedChunk);
      bucket->Take(n);
    }
    const off_t before = offset;
    const bool sent = SendFileRange(client, file, offset, n);
    // Counted before the failure check, so a partly sent chunk is included.
    bytesServed_ += offset - before;
    if (!sent) return;
  }
}

void LoopbackFileServer::ServeTls(int client, int file, long long size) {
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_));
  std::string request;
  if (!ssl || SSL_set_fd(ssl.get(), client) != 1 || SSL_accept(ssl.get()) != 1 ||
      !ReadRequestHead([&](char* b, int n) { return SSL_read(ssl.get(), b, n); }, request)) {
    return;
  }
  const Asked asked = ReadAsked(request, size);
  const std::string head = ResponseHead(size, asked);
  int index = 0;
  {
    std::lock_guard<std::mutex> lock(dropsMutex_);
    index = requests_++;
  }
  if (SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())) <= 0) return;
  const long long end = EndFor(index, asked.start, size);
  std::optional<TokenBucket> bucket = BucketFor(bytesPerSecond_);
  const std::size_t chunk = bucket ? kPacedChunk : kChunk;
  auto buffer = std::make_unique<char[]>(chunk);
  off_t offset = static_cast<off_t>(asked.start);
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<long long>(static_cast<long long>(chunk), end - offset));
    // n may be less than asked; the pacing, the write and the count all use what was really read.
    const ssize_t n = ::pread(file, buffer.get(), want, offset);
    if (n <= 0) break;
    if (bucket) bucket->Take(static_cast<std::size_t>(n));
    if (SSL_write(ssl.get(), buffer.get(), static_cast<int>(n)) <= 0) break;
    offset += n;
    bytesServed_ += n;
  }
  // A dropped answer ends without close_notify, as a broken link does.
  if (end == size) SSL_shutdown(ssl.get());
}

}  // namespace zarvek::bench
