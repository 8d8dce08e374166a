// The maker's API: version query, event log, install record, debug upload.
// Every request is stored with its signature verdict and decoded payload.
#include "crypto_codec.h"
#include "http_util.h"
#include "service_context.h"
#include "signature_check.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace zarvek::service {
namespace {

constexpr const char* kVersionPath = "/api/v1/version/latest";
constexpr const char* kVersionRedirectedPath = "/api/v1/version/redirected";
constexpr const char* kLogPath = "/api/v2/device/log";
constexpr const char* kInstallPath = "/api/v1/device/install";
constexpr const char* kUploadPath = "/api/v1/upload/report";

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A scenario's delay before an answer ("delayMs" of a release, the report
// endpoints' "reportDelayMs"): ends early when the service stops.
void WaitUnlessStopping(const ServiceContext& ctx, std::chrono::milliseconds delay) {
  const auto end = std::chrono::steady_clock::now() + delay;
  while (!ctx.stopping && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Checks the signed headers and puts the verdict into the record. On failure
// answers 400 (missing or malformed) or 401 (mismatch or stale), stores the
// record and returns false.
bool CheckRequestSignature(ServiceContext& ctx, const httplib::Request& req, nlohmann::json& record,
                           httplib::Response& res, SignatureVerdict* verdict) {
  *verdict = CheckSignature(LowerCaseHeaders(req), ctx.state->Keys(), NowSeconds(),
                            ctx.state->SkewWindow());
  record["signature"] = verdict->ToJson();
  if (verdict->ok()) return true;
  const bool malformed = verdict->verdict == "missing" || verdict->verdict == "malformed";
  Reply(ctx, record, res, malformed ? 400 : 401, verdict->reason);
  return false;
}

// The body-size limit of an endpoint; answers 413 and stores when it is exceeded.
bool CheckBodySize(ServiceContext& ctx, const httplib::Request& req, nlohmann::json& record,
                   httplib::Response& res, std::size_t limit) {
  // The contents of multipart parts are held in req.files, apart from the body, so both are added
  // up. A size equal to the limit still passes.
  std::size_t size = req.body.size();
  for (const auto& [name, file] : req.files) size += file.content.size();
  if (size <= limit) return true;
  Reply(ctx, record, res, 413,
        "body of " + std::to_string(size) + " bytes exceeds the limit of " +
            std::to_string(limit) + " bytes");
  return false;
}

// Replaces "${base}" in every string of `value` with the request's base URL.
void SubstituteBase(nlohmann::json& value, const std::string& base) {
  // Recurses through arrays and objects; iterating an object visits its values, so its keys are
  // left as they are.
  if (value.is_string()) {
    std::string s = value.get<std::string>();
    for (size_t pos; (pos = s.find("${base}")) != std::string::npos;) s.replace(pos, 7, base);
    value = s;
  } else if (value.is_structured()) {
    for (auto& item : value) SubstituteBase(item, base);
  }
}

// Puts the members that a release's "package" gives into `data`: the link
// under `linkKey`, the file's MD5 under "hash" and its SHA-256 under "sha256"
// (left out with the release's "sha256": false). Members `data` already has
// are kept as given; digests of a file that cannot be read are left out.
void AddPackageMembers(ServiceContext& ctx, const nlohmann::json& release,
                       const std::string& base, nlohmann::json& data) {
  const std::string package = release["package"].get<std::string>();
  const std::string linkKey = release.value("linkKey", std::string("full_download_link"));
  if (!data.contains(linkKey)) data[linkKey] = base + "/dl/" + package;
  const bool wantMd5 = !data.contains("hash");
  const bool wantSha256 = release.value("sha256", true) && !data.contains("sha256");
  FileDigests digests;
  std::string error;
  // The file is opened only when at least one digest is wanted. DigestFile computes both in one
  // pass, and each is then copied only if it is wanted.
  if (!(wantMd5 || wantSha256) ||
      !DigestFile(ctx.packageDir + "/" + package, &digests, &error)) {
    return;
  }
  if (wantMd5) data["hash"] = digests.md5;
  if (wantSha256) data["sha256"] = digests.sha256;
}

// The "data" object of a release: its own "data", plus the package members
// when it names a "package" and its "number".
nlohmann::json ReleaseData(ServiceContext& ctx, const nlohmann::json& release,
                           const std::string& base) {
  // value() returns a copy, so the placeholders are replaced in this answer only and the
  // configured release keeps them for requests that arrive under another base URL. Members given
  // in "data" win over those derived from the release: package members and the number are added
  // only where absent.
  nlohmann::json data = release.value("data", nlohmann::json::object());
  SubstituteBase(data, base);
  if (release.contains("package")) AddPackageMembers(ctx, release, base, data);
  if (release.contains("number") && !data.contains("number")) data["number"] = release["number"];
  return data;
}

void HandleVersion(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                   httplib::Response& res, bool redirected) {
  nlohmann::json record = BeginRecord(req, scheme);
  const std::string application = req.get_param_value("application");
  const std::string channel = req.get_param_value("channel");
  const std::string clientType = req.get_param_value("client_type");
  record["payload"] = {{"application", application},
                       {"channel", channel},
                       {"client_type", clientType},
                       {"hasApplication", req.has_param("application")},
                       {"hasChannel", req.has_param("channel")},
                       {"hasClientType", req.has_param("client_type")}};
  SignatureVerdict verdict;
  if (!CheckRequestSignature(ctx, req, record, res, &verdict)) return;
  const auto release = ctx.state->FindRelease(application, channel, clientType);
  if (!release) {
    Reply(ctx, record, res, 404,
          "no release configured for application=" + application + " channel=" + channel +
              " client_type=" + clientType);
    return;
  }
  std::string mode = release->value("mode", std::string("ok"));
  if (mode == "redirect" && redirected) mode = "ok";
  record["payload"]["mode"] = mode;
  WaitUnlessStopping(ctx, std::chrono::milliseconds(release->value("delayMs", 0)));
  int httpStatus = release->value("httpStatus", mode == "http_error" ? 500 : 200);
  std::string body;
  std::string contentType = "application/json";
  if (mode == "redirect") {
    httpStatus = release->value("httpStatus", 302);
    const auto q = req.target.find('?');
    const std::string location = release->value(
        "location", BaseUrl(req, scheme) + kVersionRedirectedPath +
                        (q == std::string::npos ? "" : req.target.substr(q)));
    res.set_header("Location", location);
    record["payload"]["location"] = location;
  } else if (mode == "empty_body") {
  } else if (mode == "invalid_json") {
    body = release->value("body", std::string("{\"status\":200,\"data\":{\"download_link\""));
  } else if (mode == "raw") {
    body = (*release)["body"].get<std::string>();
    contentType = release->value("contentType", contentType);
  } else {
    nlohmann::json response;
    response["status"] = mode == "error_status"    ? nlohmann::json(500)
                         : mode == "status_string" ? nlohmann::json("200")
                                                   : nlohmann::json(200);
    if (mode == "http_error") response["status"] = httpStatus;
    if (release->contains("status")) response["status"] = (*release)["status"];
    response["message"] = release->value(
        "message", std::string(mode == "error_status" ? "internal error" : "success"));
    if (mode != "missing_data") response["data"] = ReleaseData(ctx, *release, BaseUrl(req, scheme));
    body = DumpJson(response);
  }
  res.status = httpStatus;
  if (!body.empty() || mode != "redirect") res.set_content(body, contentType);
  record["payload"]["responseBody"] = body;
  Store(ctx, record, httpStatus, httpStatus < 400 ? "" : "configured HTTP error");
}

void HandleEventLog(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                    httplib::Response& res) {
  WaitUnlessStopping(ctx, ctx.state->ReportDelay());
  nlohmann::json record = BeginRecord(req, scheme);
  record["payload"] = nlohmann::json::object();
  if (!CheckBodySize(ctx, req, record, res, ctx.state->GetLimits().logBytes)) return;
  SignatureVerdict verdict;
  if (!CheckRequestSignature(ctx, req, record, res, &verdict)) return;
  auto& payload = record["payload"];
  payload["bodyText"] = req.body;
  std::string bytes, error;
  if (!Base64Decode(req.body, &bytes, &error)) {
    Reply(ctx, record, res, 400, "body is not Base64: " + error);
    return;
  }
  const KeySet keys = ctx.state->Keys();
  if (bytes.size() < 32 || bytes.size() % 16 != 0) {
    Reply(ctx, record, res, 400,
          "decoded body of " + std::to_string(bytes.size()) +
              " bytes is not a 16-byte IV followed by whole AES blocks");
    return;
  }
  if (bytes.compare(0, 16, keys.eventLogIv) != 0) {
    Reply(ctx, record, res, 400, "the first 16 bytes are not the event-log IV");
    return;
  }
  std::string aesKey;
  for (const auto& env : keys.environments) {
    if (env.environment == verdict.environment) aesKey = env.aesKey;
  }
  payload["aesEnvironment"] = verdict.environment;
  std::string plain;
  if (!AesCbcDecrypt(aesKey, keys.eventLogIv, bytes.substr(16), &plain, &error)) {
    Reply(ctx, record, res, 400, "cannot decrypt with the " + verdict.environment + " key: " + error);
    return;
  }
  if (!IsValidUtf8(plain)) {
    payload["recordBase64"] = Base64Encode(plain);
    Reply(ctx, record, res, 400, "the decrypted record is not UTF-8 text");
    return;
  }
  payload["recordText"] = plain;
  const auto parsed = nlohmann::json::parse(plain, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    Reply(ctx, record, res, 400, "the decrypted record is not a JSON object");
    return;
  }
  payload["record"] = parsed;
  if (parsed.contains("event") && parsed["event"].is_string()) record["event"] = parsed["event"];
  Reply(ctx, record, res, 200, "");
}

void HandleInstall(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                   httplib::Response& res) {
  WaitUnlessStopping(ctx, ctx.state->ReportDelay());
  nlohmann::json record = BeginRecord(req, scheme);
  record["payload"] = nlohmann::json::object();
  if (!CheckBodySize(ctx, req, record, res, ctx.state->GetLimits().installBytes)) return;
  SignatureVerdict verdict;
  if (!CheckRequestSignature(ctx, req, record, res, &verdict)) return;
  if (!IsValidUtf8(req.body)) {
    record["payload"]["bodyBase64"] = Base64Encode(req.body);
    Reply(ctx, record, res, 400, "the body is not UTF-8 text");
    return;
  }
  record["payload"]["recordText"] = req.body;
  const auto parsed = nlohmann::json::parse(req.body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    Reply(ctx, record, res, 400, "the body is not a JSON object");
    return;
  }
  record["payload"]["record"] = parsed;
  Reply(ctx, record, res, 200, "");
}

// Contents up to and including 1 MiB are copied into the record; a larger file leaves only its
// description, digest and stored path there.
constexpr std::size_t kInlineUploadBytes = 1024 * 1024;

nlohmann::json DescribeUploadedFile(ServiceContext& ctx, const httplib::MultipartFormData& part) {
  const std::string sha = Sha256Hex(part.content);
  nlohmann::json file = {{"name", part.name},
                         {"fileName", part.filename},
                         {"contentType", part.content_type},
                         {"size", part.content.size()},
                         {"sha256", sha}};
  if (part.content.size() <= kInlineUploadBytes) {
    file["base64"] = Base64Encode(part.content);
    if (IsValidUtf8(part.content)) file["text"] = part.content;
  }
  // The file is named by its SHA-256, so the same content sent twice ends up in one file, and the
  // client's file name is only recorded.
  const std::string stored = ctx.uploadDir + "/" + sha;
  std::ofstream out(stored, std::ios::binary);
  out.write(part.content.data(), static_cast<std::streamsize>(part.content.size()));
  if (out) file["storedPath"] = stored;
  return file;
}

void HandleUpload(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                  httplib::Response& res) {
  WaitUnlessStopping(ctx, ctx.state->ReportDelay());
  nlohmann::json record = BeginRecord(req, scheme);
  record["payload"] = nlohmann::json::object();
  if (!CheckBodySize(ctx, req, record, res, ctx.state->GetLimits().uploadBytes)) return;
  SignatureVerdict verdict;
  if (!CheckRequestSignature(ctx, req, record, res, &verdict)) return;
  if (!req.is_multipart_form_data()) {
    Reply(ctx, record, res, 400, "the body is not multipart/form-data");
    return;
  }
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& [name, part] : req.files) {
    parts.push_back({{"name", part.name},
                     {"fileName", part.filename},
                     {"contentType", part.content_type},
                     {"size", part.content.size()}});
  }
  record["payload"]["parts"] = parts;
  if (!req.has_file("file")) {
    Reply(ctx, record, res, 400, "no multipart part named \"file\"");
    return;
  }
  record["payload"]["file"] = DescribeUploadedFile(ctx, req.get_file_value("file"));
  Reply(ctx, record, res, 200, "");
}

void HandleUnknown(ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                   httplib::Response& res) {
  nlohmann::json record = BeginRecord(req, scheme);
  Reply(ctx, record, res, 404, "unknown endpoint " + req.method + " " + req.path);
}

// Answers a known endpoint asked with the wrong method.
void HandleWrongMethod(ServiceContext& ctx, const std::string& scheme,
                       const httplib::Request& req, httplib::Response& res) {
  nlohmann::json record = BeginRecord(req, scheme);
  Reply(ctx, record, res, 405, "method " + req.method + " not allowed on " + req.path);
}

}  // namespace

void RegisterApiEndpoints(httplib::Server& server, ServiceContext& ctx, const std::string& scheme) {
  auto* c = &ctx;
  using Handler = void (*)(ServiceContext&, const std::string&, const httplib::Request&,
                           httplib::Response&);
  // Wraps a handler for httplib: the request goes to Guarded, which is given the handler as a
  // callback. The lambdas hold a pointer to ctx, so ctx must outlive the server; scheme is copied,
  // as the caller's string may be gone by the time a request arrives.
  const auto route = [c, scheme](Handler handler) {
    return [c, scheme, handler](const httplib::Request& req, httplib::Response& res) {
      Guarded(*c, scheme, req, res, [&](const httplib::Request& q, httplib::Response& r) {
        handler(*c, scheme, q, r);
      });
    };
  };
  // Handler has no parameter for the redirected flag, so two captureless lambdas, which convert to
  // a plain function pointer, supply it as false and true.
  server.Get(kVersionPath, route([](ServiceContext& ctx, const std::string& scheme,
                                    const httplib::Request& req, httplib::Response& res) {
               HandleVersion(ctx, scheme, req, res, false);
             }));
  server.Get(kVersionRedirectedPath,
             route([](ServiceContext& ctx, const std::string& scheme, const httplib::Request& req,
                      httplib::Response& res) { HandleVersion(ctx, scheme, req, res, true); }));
  server.Post(kLogPath, route(HandleEventLog));
  server.Post(kInstallPath, route(HandleInstall));
  server.Post(kUploadPath, route(HandleUpload));
  server.Post(kVersionPath, route(HandleWrongMethod));
  for (const char* path : {kLogPath, kInstallPath, kUploadPath}) {
    server.Get(path, route(HandleWrongMethod));
  }
}

// httplib tries routes in the order they were added, and ".*" matches every path, so this has to
// be called after the other registrations on the same server; otherwise it would answer their GET
// and POST requests with 404.
void RegisterCatchAll(httplib::Server& server, ServiceContext& ctx, const std::string& scheme) {
  auto* c = &ctx;
  const auto unknown = [c, scheme](const httplib::Request& req, httplib::Response& res) {
    Guarded(*c, scheme, req, res, [&](const httplib::Request& q, httplib::Response& r) {
      HandleUnknown(*c, scheme, q, r);
    });
  };
  server.Get(".*", unknown);
  server.Post(".*", unknown);
  server.Put(".*", unknown);
  server.Delete(".*", unknown);
  server.Patch(".*", unknown);
}

}  // namespace zarvek::service
