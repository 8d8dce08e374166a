// Loopback-only control requests that arrange a scenario and read back what
// arrived. Bodies and answers are JSON; see service/README.md, "Control".
#include "http_util.h"
#include "service_context.h"

#include <arpa/inet.h>

namespace zarvek::service {
namespace {

bool IsLoopback(const std::string& addr) {
  in_addr v4{};
  // An IPv4 address counts when its first byte is 127: in host order 0x7F000001 shifted right by
  // 24 bits leaves 127. For text that is not IPv4, inet_pton does not return 1 and the IPv6 forms
  // below are tried, the second of which is an IPv4-mapped address.
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

void Answer(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(DumpJson(body), "application/json");
}

// Returns nothing, so an action can write "return Fail(...)" to answer and leave in one statement.
void Fail(httplib::Response& res, int status, const std::string& reason) {
  Answer(res, status, {{"ok", false}, {"error", reason}});
}

using ControlAction =
    std::function<void(ServiceContext&, const nlohmann::json&, httplib::Response&)>;

void ApplyConfig(ServiceContext& ctx, const nlohmann::json& body, httplib::Response& res) {
  std::string error;
  if (!ctx.state->ApplyConfig(body, &error)) return Fail(res, 400, error);
  Answer(res, 200, {{"ok", true}});
}

void AddRelease(ServiceContext& ctx, const nlohmann::json& body, httplib::Response& res) {
  std::string error;
  if (!ctx.state->AddRelease(body, &error)) return Fail(res, 400, error);
  Answer(res, 200, {{"ok", true}});
}

void SetFault(ServiceContext& ctx, const nlohmann::json& body, httplib::Response& res) {
  PackageFault fault;
  std::string error;
  if (!body.contains("path") || !body["path"].is_string()) {
    return Fail(res, 400, "a fault needs a string \"path\"");
  }
  // The || runs SetFault only after the body has parsed, and both steps report through the same
  // error string.
  if (!ParsePackageFault(body, &fault, &error) ||
      !ctx.state->SetFault(body["path"].get<std::string>(), fault, &error)) {
    return Fail(res, 400, error);
  }
  Answer(res, 200, {{"ok", true}});
}

void ClearFaults(ServiceContext& ctx, const nlohmann::json&, httplib::Response& res) {
  ctx.state->ClearFaults();
  Answer(res, 200, {{"ok", true}});
}

void SetSkew(ServiceContext& ctx, const nlohmann::json& body, httplib::Response& res) {
  if (!body.contains("seconds") || !body["seconds"].is_number_integer()) {
    return Fail(res, 400, "\"seconds\" must be an integer");
  }
  ctx.state->SetSkewWindow(body["seconds"].get<std::int64_t>());
  Answer(res, 200, {{"ok", true}});
}

// Absent fields fall back to defaults: empty strings, 0 and 1000. A field of the wrong type makes
// value() throw, which the handler in RegisterControlEndpoints turns into a 400.
void Records(ServiceContext& ctx, const nlohmann::json& body, httplib::Response& res) {
  const std::string endpoint = body.value("endpoint", std::string());
  const std::string event = body.value("event", std::string());
  const std::int64_t afterId = body.value("afterId", std::int64_t{0});
  // The wait comes before the query, so records stored during it can still be in the answer.
  ctx.WaitUntilSettled(body.value("settleMs", 1000));
  std::string error;
  const auto records = ctx.store->Query(endpoint, event, afterId, &error);
  // A store failure is not the caller's mistake, hence 500 rather than the 400 given for bad
  // bodies.
  if (!error.empty()) return Fail(res, 500, error);
  Answer(res, 200, {{"ok", true}, {"records", records}});
}

void ClearRecords(ServiceContext& ctx, const nlohmann::json&, httplib::Response& res) {
  std::string error;
  if (!ctx.store->Clear(&error)) return Fail(res, 500, error);
  Answer(res, 200, {{"ok", true}});
}

void Status(ServiceContext& ctx, const nlohmann::json&, httplib::Response& res) {
  Answer(res, 200,
         {{"ok", true},
          {"httpsPort", ctx.httpsPort},
          {"httpPort", ctx.httpPort},
          {"packageDir", ctx.packageDir},
          {"scenario", ctx.state->Describe()}});
}

// Built once, on the first call, and shared by later requests. A key must consist of lower-case
// letters and hyphens, or the route pattern in RegisterControlEndpoints will not let it through.
const std::map<std::string, ControlAction>& Actions() {
  static const std::map<std::string, ControlAction> actions = {
      {"config", ApplyConfig},   {"release", AddRelease}, {"fault", SetFault},
      {"clear-faults", ClearFaults}, {"skew", SetSkew},   {"records", Records},
      {"clear-records", ClearRecords}, {"status", Status}};
  return actions;
}

}  // namespace

void RegisterControlEndpoints(httplib::Server& server, ServiceContext& ctx) {
  auto* c = &ctx;
  // The checks run from the peer to the action name to the body. An empty body counts as {}, so
  // actions without arguments need none. The handler calls neither Reply nor Store, unlike the API
  // handlers.
  const auto handler = [c](const httplib::Request& req, httplib::Response& res) {
    if (!IsLoopback(req.remote_addr)) return Fail(res, 403, "control is for loopback peers only");
    const auto it = Actions().find(req.matches[1].str());
    if (it == Actions().end()) return Fail(res, 404, "unknown control " + req.matches[1].str());
    nlohmann::json body = nlohmann::json::object();
    if (!req.body.empty()) {
      body = nlohmann::json::parse(req.body, nullptr, false);
      if (body.is_discarded() || !body.is_object()) {
        return Fail(res, 400, "the control body must be a JSON object");
      }
    }
    // Actions read fields with JSON accessors that throw on a wrong type; catching here answers
    // 400 and keeps the exception from leaving the handler.
    try {
      it->second(*c, body, res);
    } catch (const std::exception& e) {
      Fail(res, 400, std::string("bad control body: ") + e.what());
    }
  };
  server.Post("/control/([a-z-]+)", handler);
  server.Get("/control/([a-z-]+)", handler);
}

}  // namespace zarvek::service
