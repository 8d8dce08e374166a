// Helpers shared by the request handlers: the common part of a request
// record, replies with a JSON reason, and access to the connection's socket.
#pragma once

#include "service_context.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <string>

namespace zarvek::service {

// Request header names in lower case; repeated headers joined with ", ".
std::map<std::string, std::string> LowerCaseHeaders(const httplib::Request& req);

// The record members every request has: time, unixTime, listener, method,
// endpoint, query (raw), headers, remoteAddr, bodySize.
nlohmann::json BeginRecord(const httplib::Request& req, const std::string& scheme);

// "<scheme>://<Host header>", the base URL the client used.
std::string BaseUrl(const httplib::Request& req, const std::string& scheme);

// JSON text of `j`; bytes that are not UTF-8 (from paths, queries, headers)
// become U+FFFD instead of failing.
std::string DumpJson(const nlohmann::json& j);

// Answers `status` with {"status":status,"message":reason}, marks the record
// accepted (status < 400) or rejected with the reason, and stores it.
void Reply(ServiceContext& ctx, nlohmann::json& record, httplib::Response& res, int status,
           const std::string& reason);

// Stores the record with its final status and accepted flag.
void Store(ServiceContext& ctx, nlohmann::json& record, int status, const std::string& reason);

// Runs a request handler; an exception it lets out (a fault of the service,
// never of the input) is answered 500 and recorded instead of being lost.
void Guarded(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
             httplib::Response& res,
             const std::function<void(const httplib::Request&, httplib::Response&)>& handler);

// The socket of the request's connection, or -1 when it cannot be found.
int ConnectionSocket(const httplib::Request& req);

// True when the peer has closed its side of the connection.
bool PeerClosed(int fd);

}  // namespace zarvek::service
