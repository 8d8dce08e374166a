#include "report/network_reporter.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "api/tovra_api_auth.h"
#include "platform/runtime_settings.h"
#include "report/http_post.h"
#include "report/report_encoding.h"
#include "report/report_queue.h"
#include "report/system_info.h"
#include "zarvek/deployment_settings.h"

namespace zarvek::installer {
namespace {

// The event log's initialisation vector, the same for every record; the
// service must use the same value.
constexpr std::string_view kAesIv{deployment::kEventLogIv, 16};
// sizeof counts the terminating NUL, so 16 characters give 17; a value of another length stops the
// build.
static_assert(sizeof deployment::kEventLogIv == kAesIv.size() + 1);

// Returns null for a value outside the enumeration, which SendLog takes as nothing to send.
const char* EventName(NetLogType type) {
  switch (type) {
    case NetLogType::InsOpen: return "ins_open";
    case NetLogType::InsQuit: return "ins_quit";
    case NetLogType::StartIns: return "start_ins";
    case NetLogType::EndIns: return "end_ins";
    case NetLogType::SetLanguage: return "set_language";
  }
  return nullptr;
}

int64_t NowSeconds() {
  const auto sinceEpoch = platform::Now().time_since_epoch();
  return std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
}

// A JSON string: the escaped text in quotation marks.
std::string JsonString(std::string_view text) { return "\"" + JsonEscape(text) + "\""; }

// Looks at the last character only, so white space after the brace makes the answer false and
// ComposeParams then discards the text.
bool EndsWithBrace(const std::string& text) { return !text.empty() && text.back() == '}'; }

bool IsJsonWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for a blank text and for an object with nothing but JSON white space
// inside and around its braces ("{}", "{ }", " {\n} "): appending a member to
// such an object would give "{ ,...}", which is not JSON.
bool IsEmptyObject(const std::string& text) {
  std::size_t first = 0;
  std::size_t end = text.size();
  while (first < end && IsJsonWhiteSpace(text[first])) ++first;
  while (end > first && IsJsonWhiteSpace(text[end - 1])) --end;
  if (first == end) return true;
  if (end - first < 2 || text[first] != '{' || text[end - 1] != '}') return false;
  // For " {\n} " the trimming leaves first at 1 and end at 4, so only index 2, between the braces,
  // is tested.
  for (std::size_t i = first + 1; i + 1 < end; ++i) {
    if (!IsJsonWhiteSpace(text[i])) return false;
  }
  return true;
}

// text without its final "}", then member, then "}".
std::string AppendMember(const std::string& object, const std::string& member) {
  // The object must end in "}" and already hold a member, or the comma would be misplaced: {"a":1}
  // and "b":2 give {"a":1,"b":2}.
  return object.substr(0, object.size() - 1) + "," + member + "}";
}

}  // namespace

NetworkReporter::NetworkReporter(const InstallerConfig& config, ReportLimits limits,
                                 std::shared_ptr<ReportQueue> queue)
    : config_(config), limits_(limits), queue_(std::move(queue)) {}

void NetworkReporter::Dispatch(std::string url, std::string body, const char* contentTypeLine,
                               bool synchronous) {
  if (!queue_) {
    if (synchronous) {
      HttpPost(url, config_, body, contentTypeLine, limits_.connectSeconds, limits_.postSeconds);
    } else {
      PostAsync(std::move(url), config_, std::move(body), contentTypeLine,
                limits_.connectSeconds, limits_.postSeconds);
    }
    return;
  }
  queue_->Enqueue([url = std::move(url), config = config_, body = std::move(body),
                   contentTypeLine, limits = limits_, synchronous]() mutable {
    if (synchronous) {
      HttpPost(url, config, body, contentTypeLine, limits.connectSeconds, limits.postSeconds);
    } else {
      PostAsync(std::move(url), std::move(config), std::move(body), contentTypeLine,
                limits.connectSeconds, limits.postSeconds);
    }
  });
}

void NetworkReporter::ReportLog(NetLogType type, const std::string& params, bool synchronous) {
  // A detached thread dies with the process, so the two closing events are posted on the calling
  // thread even when the caller asks for the background.
  const bool closing = type == NetLogType::InsQuit || type == NetLogType::EndIns;
  SendLog(type, params, synchronous || closing);
}

void NetworkReporter::MarkDownloadEnded() {
  if (installStartTime_ <= 0) return;
  const int64_t elapsed = NowSeconds() - installStartTime_;
  // A clock set back during the download would give a negative value, which ComposeParams reads as
  // unknown; it is stored as 0 instead. Start 1000 and now 1042 give 42, now 990 gives 0.
  downloadSeconds_ = elapsed > 0 ? elapsed : 0;
}

std::string NetworkReporter::EscapeJson(const std::string& text) { return JsonEscape(text); }

void NetworkReporter::SendLog(NetLogType type, const std::string& params, bool synchronous) {
  const char* eventName = EventName(type);
  if (eventName == nullptr) return;
  if (type == NetLogType::StartIns) {
    installStartTime_ = NowSeconds();
    downloadSeconds_ = -1;
  }
  std::string url = config_.apiHost + "/api/v2/device/log";
  const std::string systemValue = JsonString(SystemInfoString());
  const std::string record = "{\"slug\":" + JsonString(TovraApiAuth::DeviceSlug()) +
                             ",\"application\":" + JsonString(config_.application) +
                             ",\"event\":" + JsonString(eventName) +
                             ",\"params\":" + ComposeParams(type, params, systemValue) + "}";

  const std::string ciphertext = EncryptAes256Cbc(config_.aesKey, kAesIv, record);
  if (ciphertext.empty()) return;
  std::string body = Base64Encode(std::string(kAesIv) + ciphertext);

  Dispatch(std::move(url), std::move(body), "Content-Type: text/plain", synchronous);
}

// The caller's object with "system" added; for "end_ins" after a "start_ins"
// also "runTime" and, once a download has ended, "downloadTime". Anything but
// an object (text not ending in "}") and an object with only white space
// inside are replaced by the bare system object.
std::string NetworkReporter::ComposeParams(NetLogType type, const std::string& params,
                                           const std::string& systemValue) const {
  const std::string systemMember = "\"system\":" + systemValue;
  const std::string systemOnly = "{" + systemMember + "}";
  std::string composed = systemOnly;
  // Both tests are needed: an empty object has no member to put a comma after, and text without a
  // closing brace cannot be extended.
  if (!IsEmptyObject(params) && EndsWithBrace(params)) {
    composed = AppendMember(params, systemMember);
  }
  if (type != NetLogType::EndIns || installStartTime_ <= 0) return composed;

  const std::string runTime = "\"runTime\":" + std::to_string(NowSeconds() - installStartTime_);
  // Equality means that params contributed nothing, and "runTime" then comes before "system". With
  // {"a":1}, a start at 100, now 160 and a 42-second download, the members are a, system, runTime
  // 60, downloadTime 42.
  if (composed == systemOnly) {
    composed = "{" + runTime + "," + systemMember + "}";
  } else if (EndsWithBrace(composed)) {
    composed = AppendMember(composed, runTime);
  }
  if (downloadSeconds_ >= 0 && EndsWithBrace(composed)) {
    composed = AppendMember(composed, "\"downloadTime\":" + std::to_string(downloadSeconds_));
  }
  return composed;
}

void NetworkReporter::ReportInstall(int status, const std::string& comment, bool /*synchronous*/) {
  SendInstall(status, comment, true);
}

void NetworkReporter::SendInstall(int status, const std::string& comment, bool synchronous) {
  if (installReported_) return;
  installReported_ = true;

  std::string url = config_.apiHost + "/api/v1/device/install";
  std::string record = "{\"comment\":" + JsonString(comment) +
                       ",\"name\":" + JsonString(HostNameOrDefault()) +
                       ",\"slug\":" + JsonString(TovraApiAuth::DeviceSlug()) +
                       ",\"status\":\"" + std::to_string(status) + "\"" +
                       ",\"system_info\":" + JsonString(SystemInfoString()) +
                       ",\"type\":\"mac\"}";
  Dispatch(std::move(url), std::move(record), "Content-Type: application/json", synchronous);
}

}  // namespace zarvek::installer
