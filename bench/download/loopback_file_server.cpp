#include "loopback_file_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zarvek::bench {
namespace {

constexpr std::size_t kChunk = 256 * 1024;

std::string ResponseHead(long long size) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(size) + "\r\nConnection: close\r\n\r\n";
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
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
bool ReadRequestHead(ReadFn read) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const int n = read(buffer, static_cast<int>(sizeof buffer));
    if (n <= 0 || head.size() > 65536) return false;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

}  // namespace

LoopbackFileServer::~LoopbackFileServer() { Stop(); }

bool LoopbackFileServer::Start(const std::string& filePath, SSL_CTX* tls, std::string& error) {
  filePath_ = filePath;
  tls_ = tls;
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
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
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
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
  if (file < 0 || ::fstat(file, &info) != 0) {
    if (file >= 0) ::close(file);
    ::close(client);
    return;
  }
  const std::string head = ResponseHead(static_cast<long long>(info.st_size));
  if (tls_ == nullptr) {
    if (ReadRequestHead([&](char* b, int n) { return static_cast<int>(::recv(client, b, n, 0)); }) &&
        SendAll(client, head.data(), head.size())) {
      off_t offset = 0;
      while (offset < info.st_size) {
        const ssize_t n = ::sendfile(client, file, &offset, static_cast<std::size_t>(info.st_size - offset));
        if (n <= 0 && errno != EINTR) break;
      }
    }
  } else {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls_));
    if (ssl && SSL_set_fd(ssl.get(), client) == 1 && SSL_accept(ssl.get()) == 1 &&
        ReadRequestHead([&](char* b, int n) { return SSL_read(ssl.get(), b, n); }) &&
        SSL_write(ssl.get(), head.data(), static_cast<int>(head.size())) > 0) {
      auto buffer = std::make_unique<char[]>(kChunk);
      off_t offset = 0;
      while (offset < info.st_size) {
        const ssize_t n = ::pread(file, buffer.get(), kChunk, offset);
        if (n <= 0 || SSL_write(ssl.get(), buffer.get(), static_cast<int>(n)) <= 0) break;
        offset += n;
      }
      SSL_shutdown(ssl.get());
    }
  }
  ::close(file);
  ::close(client);
}

}  // namespace zarvek::bench
