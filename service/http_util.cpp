/*
 * Turns HTTP requests into stored JSON records and tracks which are still running. BeginRecord
 * starts a record, the handler adds its own members, and Reply or Store sets the outcome and
 * inserts it through ctx.store; Guarded does this for a handler that throws. TrackRequests keeps
 * the ids of busy pool threads in ctx.inFlight under inFlightMutex, and WaitUntilSettled polls
 * that set. ConnectionSocket and PeerClosed let a long answer notice that its client has gone.
 */
#include "http_util.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

namespace zarvek::service {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char holds for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Returns -1 for a descriptor that is no socket, is not connected (peer side) or is not IP, so it
// cannot equal a real port in ConnectionSocket.
int LocalOrPeerPort(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

}  // namespace

// Returns nothing, so the caller cannot tell a settled service from a timeout. The lock is dropped
// before each sleep; otherwise requests could not remove their ids.
void ServiceContext::WaitUntilSettled(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(inFlightMutex);
      if (inFlight.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void TrackRequests(httplib::Server& server, ServiceContext& ctx) {
  // A pool thread serves one request at a time, so a thread id left behind by
  // a request that never reached the post-routing step is replaced by the
  // thread's next request.
  server.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(ctx.inFlightMutex);
    // Control requests are left out of the set, so one that calls WaitUntilSettled does not wait
    // for itself. Erasing also clears an id left by the thread's previous request.
    if (req.path.rfind("/control/", 0) == 0) {
      ctx.inFlight.erase(std::this_thread::get_id());
    } else {
      ctx.inFlight.insert(std::this_thread::get_id());
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_post_routing_handler([&ctx](const httplib::Request&, httplib::Response&) {
    std::lock_guard<std::mutex> lock(ctx.inFlightMutex);
    ctx.inFlight.erase(std::this_thread::get_id());
  });
}

std::map<std::string, std::string> LowerCaseHeaders(const httplib::Request& req) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : req.headers) {
    // httplib adds these for its own bookkeeping; they were not on the wire.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    // Names differing only in case meet here: "X-A: 1" and "x-a: 2" become "x-a" with "1, 2".
    auto [it, inserted] = headers.emplace(Lower(name), value);
    if (!inserted) it->second += ", " + value;
  }
  return headers;
}

nlohmann::json BeginRecord(const httplib::Request& req, const std::string& scheme) {
  const auto now = std::chrono::system_clock::now();
  const double unixTime =
      std::chrono::duration<double>(now.time_since_epoch()).count();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char iso[64];
  // The fraction of the second: a unixTime ending in .25 gives 250, printed as ".250Z".
  const int ms = static_cast<int>((unixTime - static_cast<double>(seconds)) * 1000);
  std::snprintf(iso, sizeof iso, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // The query is cut from the raw target, still percent-encoded: "/dl/a?x=%20" gives "x=%20".
  const auto q = req.target.find('?');
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [name, value] : LowerCaseHeaders(req)) headers[name] = value;
  return {{"time", iso},
          {"unixTime", unixTime},
          {"listener", scheme},
          {"method", req.method},
          {"endpoint", req.path},
          {"query", q == std::string::npos ? "" : req.target.substr(q + 1)},
          {"headers", headers},
          {"remoteAddr", req.remote_addr},
          {"bodySize", req.body.size()}};
}

std::string BaseUrl(const httplib::Request& req, const std::string& scheme) {
  std::string host = req.get_header_value("Host");
  // A request without a Host header still gets a usable base, built from the port it arrived on.
  if (host.empty()) host = "127.0.0.1:" + std::to_string(req.local_port);
  return scheme + "://" + host;
}

std::string DumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Redirects count as accepted, since 302 is below 400. The caller's record is changed in place.
void Store(ServiceContext& ctx, nlohmann::json& record, int status, const std::string& reason) {
  record["status"] = status;
  record["accepted"] = status < 400;
  record["reason"] = reason;
  ctx.store->Insert(record);
}

void Reply(ServiceContext& ctx, nlohmann::json& record, httplib::Response& res, int status,
           const std::string& reason) {
  res.status = status;
  // Below 400 the client reads "success" and the reason goes only into the record; from 400 up
  // both get it.
  const nlohmann::json body = {{"status", status},
                               {"message", status < 400 ? std::string("success") : reason}};
  res.set_content(DumpJson(body), "application/json");
  Store(ctx, record, status, reason);
}

void Guarded(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
             httplib::Response& res,
             const std::function<void(const httplib::Request&, httplib::Response&)>& handler) {
  try {
    handler(req, res);
  } catch (const std::exception& e) {
    // Drops headers, body or content provider the handler had already set, so none of them mix
    // with the 500 answer. The handler's own record is lost in unwinding, hence a new one.
    res = httplib::Response();
    nlohmann::json record = BeginRecord(req, scheme);
    Reply(ctx, record, res, 500, std::string("internal error: ") + e.what());
  }
}

int ConnectionSocket(const httplib::Request& req) {
  if (req.ssl) return SSL_get_fd(req.ssl);
  // Plain HTTP: httplib does not hand out the socket, so find the descriptor
  // whose two ends are this request's ports.
  std::error_code ec;
  // If the folder cannot be opened, ec makes the iterator an end iterator and the result is -1.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      continue;
    }
    if (LocalOrPeerPort(fd, false) == req.local_port &&
        LocalOrPeerPort(fd, true) == req.remote_port) {
      return fd;
    }
  }
  return -1;
}

bool PeerClosed(int fd) {
  // An unknown socket counts as still open, so waiting callers run their full time.
  if (fd < 0) return false;
  char byte;
  // Peeking leaves the byte for httplib to read, and MSG_DONTWAIT keeps an idle connection from
  // blocking. Zero means an orderly close; EAGAIN means open but silent; other errors count as
  // closed.
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

}  // namespace zarvek::service
