// What every request handler of one service process shares. Owned by the
// service's main function for the whole run; handlers run on httplib's pool
// threads and use only thread-safe members.
#pragma once

#include "request_store.h"
#include "service_state.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace zarvek::service {

struct ServiceContext {
  ServiceState* state = nullptr;
  RequestStore* store = nullptr;
  std::string packageDir;  // served under /dl/
  std::string uploadDir;   // where uploaded files are kept, named by SHA-256
  int httpsPort = 0;
  int httpPort = 0;
  std::atomic<bool> stopping{false};  // ends slow and stalled responses at shutdown

  // Threads that are handling a request right now (see TrackRequests).
  std::mutex inFlightMutex;
  std::set<std::thread::id> inFlight;

  // Waits until no request is in flight or `timeoutMs` has passed.
  void WaitUntilSettled(int timeoutMs);
};

// Counts requests in flight (control requests excepted), so a reader of the
// records can wait for requests that have arrived but are not yet stored.
void TrackRequests(httplib::Server& server, ServiceContext& ctx);

// Routes of the maker's API (version, event log, install record, upload) and
// a catch-all that records and rejects unknown endpoints. `scheme` is "https"
// or "http", the listener the server belongs to.
void RegisterApiEndpoints(httplib::Server& server, ServiceContext& ctx, const std::string& scheme);

// Records and rejects (404) any request no other route took; register last.
void RegisterCatchAll(httplib::Server& server, ServiceContext& ctx, const std::string& scheme);

// Package hosting under /dl/ with its fault modes.
void RegisterPackageHost(httplib::Server& server, ServiceContext& ctx, const std::string& scheme);

// Loopback-only scenario control under /control/.
void RegisterControlEndpoints(httplib::Server& server, ServiceContext& ctx);

}  // namespace zarvek::service
