// Package hosting under /dl/: files of the package folder with Content-Length,
// HEAD and Range, or a fault chosen per request (query parameters) or per
// path (control request). See service/README.md, "Package faults".
#include "http_util.h"
#include "package_ranges.h"
#include "service_context.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace zarvek::service {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kCorruptStride = 65536;  // corrupt mode flips the byte at each multiple

// Resolves the part after /dl/ inside the package folder; empty when it
// would leave the folder or names no regular file.
std::string ResolvePackage(const std::string& packageDir, const std::string& relative) {
  const std::filesystem::path rel(relative);
  if (relative.empty() || rel.is_absolute()) return "";
  for (const auto& part : rel) {
    if (part == ".." || part == ".") return "";
  }
  const std::string full = packageDir + "/" + relative;
  std::error_code ec;
  return std::filesystem::is_regular_file(full, ec) ? full : "";
}

// Reads up to `length` bytes at `offset`; false when nothing could be read.
bool ReadAt(std::ifstream& in, std::uint64_t offset, std::size_t length, std::string* out) {
  out->resize(length);
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(out->data(), static_cast<std::streamsize>(length));
  out->resize(static_cast<std::size_t>(in.gcount()));
  return !out->empty();
}

// Sleeps up to `ms` in small steps; false when the service is stopping or the peer left.
bool Wait(ServiceContext& ctx, int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ctx.stopping || PeerClosed(fd)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }
  return true;
}

// Resets the connection once the bytes already written have left the send
// queue, so the peer receives exactly them and then a TCP RST. Disconnecting
// with AF_UNSPEC aborts the connection while httplib keeps a valid descriptor
// to close later.
void ResetConnection(int fd) {
  if (fd < 0) return;
  for (int i = 0; i < 200; ++i) {
    int pending = 0;
    if (ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  sockaddr anyFamily{};
  anyFamily.sa_family = AF_UNSPEC;
  connect(fd, &anyFamily, sizeof anyFamily);
}

// The fault from the query string ("fault=...&after=..."), if it names one.
bool FaultFromQuery(const httplib::Request& req, PackageFault* fault, std::string* error) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [name, value] : req.params) j[name] = value;
  return ParsePackageFault(j, fault, error);
}

nlohmann::json FaultToJson(const PackageFault& f, const std::string& source) {
  nlohmann::json j = {{"fault", f.mode}, {"code", f.code},       {"after", f.after},
                      {"rate", f.rate},  {"hops", f.hops},       {"seconds", f.seconds},
                      {"source", source}};
  if (!f.location.empty()) j["location"] = f.location;
  return j;
}

// Answers a redirect fault and stores the record: `code` to the fault's
// location verbatim, or without one 302 to the same path one hop shorter.
void AnswerRedirect(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                    httplib::Response& res, nlohmann::json& record, const PackageFault& fault) {
  const bool chained = fault.location.empty();
  const std::string location =
      chained ? BaseUrl(req, scheme) + req.path + "?fault=redirect&hops=" +
                    std::to_string(fault.hops - 1)
              : fault.location;
  res.status = chained ? 302 : fault.code;
  res.set_header("Location", location);
  record["payload"]["location"] = location;
  Store(ctx, record, res.status, "");
}

struct Transfer {
  ServiceContext* ctx;
  std::shared_ptr<std::ifstream> file;
  std::uint64_t size;
  PackageFault fault;
  int fd;  // the connection's socket, for reset, slow and stall
  std::uint64_t sent = 0;  // body bytes handed to httplib so far
};

// Provider for a body with a Content-Length: whole or range (httplib applies
// the range), cut short, reset, dripped, stalled or corrupted per the fault.
bool ProvideBody(Transfer& t, std::size_t offset, std::size_t length, httplib::DataSink& sink) {
  const std::string& mode = t.fault.mode;
  if (mode == "drop") {
    // Counted on this answer's body, wherever its range starts.
    const std::uint64_t dropAt =
        t.fault.after >= 0 ? static_cast<std::uint64_t>(t.fault.after) : t.size / 2;
    if (t.sent >= dropAt) return false;  // httplib closes the connection
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, dropAt - t.sent));
  }
  const bool cuts = mode == "short" || mode == "reset" || mode == "stall";
  const std::uint64_t cut = t.fault.after >= 0 ? static_cast<std::uint64_t>(t.fault.after)
                                               : t.size / 2;
  if (cuts && offset >= cut) {
    if (mode == "stall") Wait(*t.ctx, t.fd, t.fault.seconds * 1000);
    if (mode == "reset") ResetConnection(t.fd);
    return false;  // httplib closes the connection without finishing the body
  }
  std::size_t n = std::min(length, kChunk);
  if (cuts) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, cut - offset));
  if (mode == "slow") {
    const std::size_t slice = static_cast<std::size_t>(std::max<std::int64_t>(1, t.fault.rate / 10));
    n = std::min(n, slice);
    if (!Wait(*t.ctx, t.fd, static_cast<int>(n * 1000 / static_cast<std::size_t>(t.fault.rate)))) {
      return false;
    }
  }
  std::string bytes;
  if (!ReadAt(*t.file, offset, n, &bytes)) return false;
  t.sent += bytes.size();
  if (mode == "corrupt") {
    for (std::uint64_t pos = (offset + kCorruptStride - 1) / kCorruptStride * kCorruptStride;
         pos < offset + bytes.size(); pos += kCorruptStride) {
      bytes[pos - offset] = static_cast<char>(bytes[pos - offset] ^ 0xFF);
    }
  }
  return sink.write(bytes.data(), bytes.size());
}

// The headers every package answer of a file carries, as options present the server.
void SetFileHeaders(httplib::Response& res, const ServingOptions& options,
                    const FileValidators& validators) {
  if (options.ranges) res.set_header("Accept-Ranges", "bytes");
  if (options.strongETag) res.set_header("ETag", validators.etag);
  if (options.weakETag) res.set_header("ETag", "W/" + validators.etag);
  if (options.lastModified) res.set_header("Last-Modified", validators.lastModified);
}

void ServeFile(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
               const std::string& path, const PackageFault& fault) {
  auto t = std::make_shared<Transfer>();
  t->ctx = &ctx;
  t->file = std::make_shared<std::ifstream>(path, std::ios::binary);
  std::error_code ec;
  t->size = std::filesystem::file_size(path, ec);
  t->fault = fault;
  // Only resetting, dripping and stalling need the socket itself.
  const bool needsSocket = fault.mode == "reset" || fault.mode == "slow" || fault.mode == "stall";
  t->fd = needsSocket ? ConnectionSocket(req) : -1;
  if (fault.mode == "chunked") {
    res.set_chunked_content_provider(
        "application/octet-stream", [t](std::size_t offset, httplib::DataSink& sink) {
          if (offset >= t->size) {
            sink.done();
            return true;
          }
          std::string bytes;
          if (!ReadAt(*t->file, offset, kChunk, &bytes)) return false;
          return sink.write(bytes.data(), bytes.size());
        });
    return;
  }
  res.set_content_provider(
      static_cast<std::size_t>(t->size), "application/octet-stream",
      [t](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return ProvideBody(*t, offset, length, sink);
      });
}

// The request's fault: the one its query names, else the path's control
// fault, else none; `source` says which. False with a reason when the query's
// fault parameters are bad.
bool ChooseFault(ServiceContext& ctx, const httplib::Request& req, PackageFault* fault,
                 std::string* source, std::string* error) {
  if (req.has_param("fault")) {
    *source = "query";
    return FaultFromQuery(req, fault, error);
  }
  const auto configured = ctx.state->TakeFault(req.path);
  *fault = configured ? *configured : PackageFault{.mode = "none"};
  *source = configured ? "control" : "none";
  return true;
}

// Answers the file, or the ranges of it the request gets (PlanRanges), and
// stores the record. httplib 0.11 would apply any parsed Range to whatever
// the handler answers (a 200 after a failed If-Range, a 416 page) and wraps
// the length of a range past the end, so the handler replaces the request's
// ranges with exactly the ones to serve; the request object is the server's
// own, not a constant, so this is a defined write.
void ServeRanges(ServiceContext& ctx, const httplib::Request& req, httplib::Response& res,
                 nlohmann::json& record, const std::string& path, const PackageFault& fault,
                 const ServingOptions& options) {
  const std::uint64_t size = std::filesystem::file_size(path);
  FileValidators validators;
  ValidatorsOf(path, &validators);
  const RangePlan plan = PlanRanges(req, size, options, validators, fault.mode, fault.after);
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  ranges = plan.kind == RangePlan::Kind::kRanges ? plan.ranges : httplib::Ranges{};
  if (!plan.why.empty()) record["payload"]["rangeDecision"] = plan.why;
  SetFileHeaders(res, options, validators);
  if (plan.kind == RangePlan::Kind::kUnsatisfiable) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    res.set_content("Range not satisfiable\n", "text/plain");
    Store(ctx, record, 416, "range not satisfiable");
    return;
  }
  if (ranges.size() == 1) record["payload"]["contentRange"] = ContentRange(ranges[0], size);
  ServeFile(ctx, req, res, path, fault);
  Store(ctx, record, ranges.empty() ? 200 : 206, "");
}

void HandleDownload(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                    httplib::Response& res) {
  nlohmann::json record = BeginRecord(req, scheme);
  const std::string relative = req.path.substr(4);
  record["payload"] = {{"file", relative}, {"range", req.get_header_value("Range")}};
  PackageFault fault;
  std::string source, error;
  if (!ChooseFault(ctx, req, &fault, &source, &error)) {
    Reply(ctx, record, res, 400, "bad fault parameters: " + error);
    return;
  }
  record["payload"]["fault"] = FaultToJson(fault, source);
  ServingOptions options;
  if (!ReadServingOptions(req, &options, &error)) {
    Reply(ctx, record, res, 400, "bad serving parameters: " + error);
    return;
  }
  const std::string path = ResolvePackage(ctx.packageDir, relative);
  if (path.empty()) {
    Reply(ctx, record, res, 404, "no package " + relative);
    return;
  }
  record["payload"]["size"] = std::filesystem::file_size(path);
  if (fault.mode == "status") {
    res.status = fault.code;
    res.set_content("Status " + std::to_string(fault.code) + " from the package fault\n",
                    "text/plain");
    Store(ctx, record, fault.code, fault.code < 400 ? "" : "package fault: status");
    return;
  }
  if (fault.mode == "html") {
    res.set_content(
        "<!DOCTYPE html><html><head><title>Service unavailable</title></head>"
        "<body><h1>Service unavailable</h1><p>Please try again later.</p></body></html>\n",
        "text/html");
    Store(ctx, record, 200, "");
    return;
  }
  if (fault.mode == "redirect" && (fault.hops > 0 || !fault.location.empty())) {
    AnswerRedirect(ctx, scheme, req, res, record, fault);
    return;
  }
  ServeRanges(ctx, req, res, record, path, fault, options);
}

}  // namespace

void RegisterPackageHost(httplib::Server& server, ServiceContext& ctx, const std::string& scheme) {
  auto* c = &ctx;
  server.Get("/dl/.+", [c, scheme](const httplib::Request& req, httplib::Response& res) {
    Guarded(*c, scheme, req, res, [&](const httplib::Request& q, httplib::Response& r) {
      HandleDownload(*c, scheme, q, r);
    });
  });
}

}  // namespace zarvek::service
