#include "service_state.h"

#include <algorithm>
#include <charconv>
#include <set>

namespace zarvek::service {
namespace {

// The longest wait a scenario may ask of an answer.
constexpr std::int64_t kMaxDelayMs = 600000;

// "none" is a valid mode but is not stored as a fault: ApplyConfig skips it, and SetFault uses it
// to remove the fault of a path.
const std::set<std::string> kFaultModes = {
    "none",    "status",  "html",  "short", "reset",       "slow",        "redirect",
    "corrupt", "chunked", "stall", "drop",  "wrong-range", "refuse-range"};
const std::set<std::string> kReleaseModes = {"ok",         "error_status", "status_string",
                                             "missing_data", "empty_body", "invalid_json",
                                             "http_error", "redirect",     "raw"};

// Reads an integer member given as a number or a decimal string.
bool ReadInt(const nlohmann::json& j, const char* name, std::int64_t* out, std::string* error) {
  // An absent member leaves *out alone, so callers put the default there first. The check also has
  // to precede j[name], because a const JSON object must not be indexed with a missing key.
  if (!j.contains(name)) return true;
  const auto& v = j[name];
  if (v.is_number_integer()) {
    *out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::int64_t value = 0;
    // from_chars takes no leading space or plus sign and reports overflow through ec. Comparing
    // end with the end of the text rejects trailing characters: "-12" is read, "12x" is not.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) {
      *out = value;
      return true;
    }
  }
  *error = std::string("\"") + name + "\" must be an integer";
  return false;
}

// Reads a string member that is sent as a response header's value: present
// means non-empty and free of control characters (which would split the header).
bool ReadHeaderValue(const nlohmann::json& j, const char* name, std::string* out,
                     std::string* error) {
  if (!j.contains(name)) return true;
  const auto& v = j[name];
  // A value of another type becomes empty text here, so it fails the same test as an empty string.
  const std::string value = v.is_string() ? v.get<std::string>() : "";
  // The unsigned parameter matters: bytes from 0x80 up would be negative as signed char and count
  // as below 0x20, which would reject UTF-8 text.
  if (value.empty() || std::any_of(value.begin(), value.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7f;
      })) {
    *error = std::string("\"") + name + "\" must be a non-empty string without control characters";
    return false;
  }
  *out = value;
  return true;
}

// The type rules of a release's members; the mode-dependent rules are in
// ServiceState::ValidateRelease.
bool CheckReleaseMemberTypes(const nlohmann::json& release, std::string* error) {
  // The first three are the selectors FindRelease compares with strings; one of another type could
  // not match any request.
  for (const char* key : {"application", "channel", "client_type", "package", "linkKey", "number",
                          "message", "body", "contentType"}) {
    if (release.contains(key) && !release[key].is_string()) {
      *error = std::string("release \"") + key + "\" must be a string";
      return false;
    }
  }
  if (release.contains("sha256") && !release["sha256"].is_boolean()) {
    *error = "release \"sha256\" must be true or false";
    return false;
  }
  if (release.contains("data") && !release["data"].is_object()) {
    *error = "release \"data\" must be an object";
    return false;
  }
  // Used only for the check. The release keeps its own "location" member as it was given.
  std::string location;
  if (!ReadHeaderValue(release, "location", &location, error)) {
    *error = "release " + *error;
    return false;
  }
  return true;
}

// The numeric members of a fault object, defaulted and range-checked; reads
// f->mode and f->location, which must be set first.
bool ReadFaultNumbers(const nlohmann::json& j, PackageFault* f, std::string* error) {
  // The default code depends on the mode: 404 for "status", 302 for "redirect", 0 for the others.
  // A "code" member overrides it.
  std::int64_t code = f->mode == "status" ? 404 : f->mode == "redirect" ? 302 : 0;
  // Read as 64-bit values so that hops and seconds are range-checked before they are narrowed to
  // int. 4294967297 would otherwise typically turn into 1 and pass.
  std::int64_t hops = f->hops, seconds = f->seconds, count = f->count;
  // The chain stops at the first bad member, so *error names that one.
  if (!ReadInt(j, "code", &code, error) || !ReadInt(j, "after", &f->after, error) ||
      !ReadInt(j, "rate", &f->rate, error) || !ReadInt(j, "hops", &hops, error) ||
      !ReadInt(j, "seconds", &seconds, error) || !ReadInt(j, "count", &count, error)) {
    return false;
  }
  if (f->mode == "status" && (code < 100 || code > 599)) {
    *error = "\"code\" must be an HTTP status from 100 to 599";
    return false;
  }
  // The 300 to 399 rule applies only when a location is given; a redirect without one keeps its
  // code unchecked here.
  if (f->mode == "redirect" && !f->location.empty() && (code < 300 || code > 399)) {
    *error = "\"code\" of a redirect to a location must be from 300 to 399";
    return false;
  }
  // These bounds hold in every mode, so a rate of 0 is refused even for a fault such as "status".
  if (f->rate <= 0 || hops < 0 || hops > 50 || seconds < 0 || seconds > 3600) {
    *error = "\"rate\" must be positive, \"hops\" 0 to 50, \"seconds\" 0 to 3600";
    return false;
  }
  f->code = static_cast<int>(code);
  f->hops = static_cast<int>(hops);
  f->seconds = static_cast<int>(seconds);
  f->count = static_cast<int>(count);
  return true;
}

// A selector the release leaves out matches any value. One that is present must be equal, so an
// empty string matches only an empty value.
bool SelectorMatches(const nlohmann::json& release, const char* key, const std::string& value) {
  return !release.contains(key) || release[key] == value;
}

}  // namespace

bool ParsePackageFault(const nlohmann::json& j, PackageFault* fault, std::string* error) {
  if (!j.is_object() || !j.contains("fault") || !j["fault"].is_string()) {
    *error = "a fault needs a string \"fault\"";
    return false;
  }
  // Built in a local and copied out at the end, so the caller's fault is untouched when parsing
  // fails.
  PackageFault f;
  f.mode = j["fault"].get<std::string>();
  if (!kFaultModes.count(f.mode)) {
    *error = "unknown fault \"" + f.mode + "\"";
    return false;
  }
  if (!ReadHeaderValue(j, "location", &f.location, error) || !ReadFaultNumbers(j, &f, error)) {
    return false;
  }
  *fault = f;
  return true;
}

ServiceState::ServiceState(KeySet deploymentKeys)
    : deploymentKeys_(std::move(deploymentKeys)), keys_(deploymentKeys_) {}

bool ServiceState::ValidateRelease(const nlohmann::json& release, std::string* error) {
  if (!release.is_object()) {
    *error = "a release must be an object";
    return false;
  }
  if (!CheckReleaseMemberTypes(release, error)) return false;
  const std::string mode = release.value("mode", std::string("ok"));
  if (!kReleaseModes.count(mode)) {
    *error = "unknown release mode \"" + mode + "\"";
    return false;
  }
  if (release.contains("httpStatus") &&
      !(release["httpStatus"].is_number_integer() && release["httpStatus"].get<int>() >= 100 &&
        release["httpStatus"].get<int>() <= 599)) {
    *error = "release \"httpStatus\" must be an HTTP status from 100 to 599";
    return false;
  }
  if (release.contains("delayMs") &&
      !(release["delayMs"].is_number_integer() && release["delayMs"].get<std::int64_t>() >= 0 &&
        release["delayMs"].get<std::int64_t>() <= kMaxDelayMs)) {
    *error = "release \"delayMs\" must be an integer from 0 to 600000";
    return false;
  }
  if (mode == "raw" && !(release.contains("body") && release["body"].is_string())) {
    *error = "release mode \"raw\" needs a string \"body\"";
    return false;
  }
  return true;
}

bool ServiceState::ApplyConfig(const nlohmann::json& config, std::string* error) {
  if (!config.is_object()) {
    *error = "the config must be a JSON object";
    return false;
  }
  KeySet keys = deploymentKeys_;
  if (!ApplyConfigKeys(config, &keys, error)) return false;
  std::vector<nlohmann::json> releases;
  if (config.contains("releases")) {
    if (!config["releases"].is_array()) {
      *error = "\"releases\" must be an array";
      return false;
    }
    for (const auto& r : config["releases"]) {
      if (!ValidateRelease(r, error)) return false;
      releases.push_back(r);
    }
  }
  std::vector<std::pair<std::string, PackageFault>> faults;
  if (config.contains("faults")) {
    if (!config["faults"].is_array()) {
      *error = "\"faults\" must be an array";
      return false;
    }
    for (const auto& f : config["faults"]) {
      PackageFault fault;
      if (!ParsePackageFault(f, &fault, error)) return false;
      if (!f.contains("path") || !f["path"].is_string()) {
        *error = "a configured fault needs a string \"path\"";
        return false;
      }
      if (fault.mode != "none") faults.emplace_back(f["path"].get<std::string>(), fault);
    }
  }
  std::int64_t skew = 300;
  if (!ReadInt(config, "skewSeconds", &skew, error)) return false;
  std::int64_t reportDelayMs = 0;
  if (!ReadInt(config, "reportDelayMs", &reportDelayMs, error)) return false;
  if (reportDelayMs < 0 || reportDelayMs > kMaxDelayMs) {
    *error = "\"reportDelayMs\" must be an integer from 0 to 600000";
    return false;
  }
  Limits limits;
  if (config.contains("limits")) {
    const auto& l = config["limits"];
    std::int64_t logBytes = limits.logBytes, installBytes = limits.installBytes,
                 uploadBytes = limits.uploadBytes;
    if (!l.is_object() || !ReadInt(l, "logBytes", &logBytes, error) ||
        !ReadInt(l, "installBytes", &installBytes, error) ||
        !ReadInt(l, "uploadBytes", &uploadBytes, error) || logBytes < 0 || installBytes < 0 ||
        uploadBytes < 0) {
      if (error->empty()) *error = "\"limits\" must hold non-negative integers";
      return false;
    }
    limits = {static_cast<size_t>(logBytes), static_cast<size_t>(installBytes),
              static_cast<size_t>(uploadBytes)};
  }
  std::lock_guard<std::mutex> lock(mutex_);
  keys_ = std::move(keys);
  releases_ = std::move(releases);
  faults_ = std::move(faults);
  skewWindow_ = skew < 0 ? 0 : skew;
  limits_ = limits;
  reportDelayMs_ = reportDelayMs;
  return true;
}

bool ServiceState::AddRelease(const nlohmann::json& release, std::string* error) {
  if (!ValidateRelease(release, error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Placed in front so that it wins over older releases with the same or wider selectors.
  releases_.insert(releases_.begin(), release);
  return true;
}

std::optional<nlohmann::json> ServiceState::FindRelease(const std::string& application,
                                                        const std::string& channel,
                                                        const std::string& clientType) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& r : releases_) {
    if (SelectorMatches(r, "application", application) && SelectorMatches(r, "channel", channel) &&
        SelectorMatches(r, "client_type", clientType)) {
      // The first match wins, even if a later release has more exact selectors. With a catch-all
      // first and a "beta" channel entry second, a beta request gets the catch-all.
      return r;
    }
  }
  return std::nullopt;
}

bool ServiceState::SetFault(const std::string& path, const PackageFault& fault,
                            std::string* error) {
  // rfind with position 0 tests the prefix only, without searching the rest of the path.
  if (path.rfind("/dl/", 0) != 0) {
    *error = "a fault path must begin with /dl/";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // The old entry goes first, so a path has one fault after this call. Setting "none" or a count
  // of 0 therefore just removes it.
  std::erase_if(faults_, [&](const auto& f) { return f.first == path; });
  if (fault.mode != "none" && fault.count != 0) faults_.emplace_back(path, fault);
  return true;
}

void ServiceState::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
}

// Looking a fault up also uses it up, so call this once per request that should meet the fault.
// The lock spans the search and the countdown, so two requests cannot both take the last use.
std::optional<PackageFault> ServiceState::TakeFault(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->first != path) continue;
    PackageFault fault = it->second;
    // A count of 2 serves two calls: the first leaves 1, the second reaches 0 and erases the
    // entry. A negative count does not run down. The copy was made beforehand because erase
    // invalidates the iterator.
    if (it->second.count > 0 && --it->second.count == 0) faults_.erase(it);
    return fault;
  }
  return std::nullopt;
}

void ServiceState::SetSkewWindow(std::int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative window is stored as 0, the same rule as in ApplyConfig.
  skewWindow_ = seconds < 0 ? 0 : seconds;
}

std::int64_t ServiceState::SkewWindow() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return skewWindow_;
}

KeySet ServiceState::Keys() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return keys_;
}

Limits ServiceState::GetLimits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_;
}

std::chrono::milliseconds ServiceState::ReportDelay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::chrono::milliseconds(reportDelayMs_);
}

nlohmann::json ServiceState::Describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json faults = nlohmann::json::array();
  for (const auto& [path, f] : faults_) {
    faults.push_back({{"path", path}, {"fault", f.mode}, {"code", f.code}, {"after", f.after},
                      {"rate", f.rate}, {"hops", f.hops}, {"seconds", f.seconds},
                      {"count", f.count}});
    if (!f.location.empty()) faults.back()["location"] = f.location;
  }
  nlohmann::json environments = nlohmann::json::array();
  for (const auto& env : keys_.environments) environments.push_back(env.environment);
  return {{"releases", releases_},
          {"faults", faults},
          {"skewSeconds", skewWindow_},
          {"reportDelayMs", reportDelayMs_},
          {"environments", environments},
          {"limits",
           {{"logBytes", limits_.logBytes},
            {"installBytes", limits_.installBytes},
            {"uploadBytes", limits_.uploadBytes}}}};
}

}  // namespace zarvek::service
