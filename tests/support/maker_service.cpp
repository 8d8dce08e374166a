/*
 * Starts the service as a child process for a test and talks to it over loopback HTTP. Start
 * prepares a temporary state folder, forks, and waits for one line on the child's standard output,
 * whose JSON gives the chosen ports and paths; the accessors and requests depend on those values.
 * Control and Records both go through Post, and WaitForRecords repeats Records until enough have
 * arrived. The object owns the process and the folder from early in Start, so the destructor also
 * cleans up after a start that fails halfway.
 */
#include "maker_service.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <mutex>
#include <random>
#include <thread>

namespace zarvek::testing {
namespace {

// The rest of the line after this prefix, up to the newline, is parsed as JSON by Start.
constexpr const char* kReadyPrefix = "zarvek-maker-service ready ";
constexpr int kStartTimeoutMs = 15000;

std::string ServiceBinary() { return std::string(ZARVEK_BINARY_DIR) + "/service/zarvek-maker-service"; }

// libcurl takes a return value other than the number of bytes offered as a write error and aborts
// the transfer, so the full size is returned.
size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Reads the child's standard output until the ready line arrives; false on
// time-out or end of output. `line` receives the ready line or the output so far.
bool ReadReadyLine(int fd, std::string* line) {
  std::string buffer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop look at the deadline again; a time-out and an
    // interrupted poll both just go round once more.
    if (poll(&p, 1, 100) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(fd, chunk, sizeof chunk);
    // Zero means that every write end of the pipe is closed, normally because the child has
    // exited, so waiting out the deadline would gain nothing.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    // The search covers the whole buffer, not just the new chunk, because a read can end in the
    // middle of the prefix.
    const auto start = buffer.find(kReadyPrefix);
    if (start == std::string::npos) continue;
    // Without the newline the JSON may still be cut short, so the loop reads on.
    const auto end = buffer.find('\n', start);
    if (end == std::string::npos) continue;
    *line = buffer.substr(start + std::strlen(kReadyPrefix), end - start - std::strlen(kReadyPrefix));
    return true;
  }
  *line = buffer;
  return false;
}

// A file that cannot be opened gives an empty string, which callers treat as nothing logged.
std::string ReadLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct CurlEasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlSlistFree {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

std::unique_ptr<MakerService> MakerService::Start(const nlohmann::json& config,
                                                  const std::string& certificateDir) {
  // curl_global_init has to run before the first easy handle is made, and the flag keeps it to one
  // run however many services a test process starts.
  static std::once_flag curlInit;
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_ALL); });

  // The object exists before any resource does, so each early return below lets its destructor
  // undo what has been done so far.
  std::unique_ptr<MakerService> service(new MakerService());
  std::string pattern = (std::filesystem::temp_directory_path() / "zarvek-service-XXXXXX").string();
  // mkdtemp writes the real name over the XXXXXX in place, so the pattern has to be a mutable
  // string. If it fails, stateDir_ stays empty and the destructor removes nothing.
  if (!mkdtemp(pattern.data())) {
    ADD_FAILURE() << "MakerService: cannot create a state folder";
    return nullptr;
  }
  service->stateDir_ = pattern;
  if (!certificateDir.empty()) {
    std::error_code ec;
    for (const char* name : {"ca.pem", "server.pem", "server-key.pem"}) {
      std::filesystem::copy_file(certificateDir + "/" + name, service->stateDir_ + "/" + name, ec);
      if (ec) {
        ADD_FAILURE() << "MakerService: cannot copy " << name << ": " << ec.message();
        return nullptr;
      }
    }
  }
  const std::string configPath = service->stateDir_ + "/config.json";
  // The temporary stream is closed at the end of this statement, so the config is written out
  // before the child starts.
  std::ofstream(configPath) << config.dump(2);

  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    ADD_FAILURE() << "MakerService: pipe failed";
    return nullptr;
  }
  const std::string binary = ServiceBinary();
  // The service's standard error: start-up errors and sanitizer reports.
  const std::string logPath = service->stateDir_ + "/service.log";
  // Port 0 lets the system pick free ports, so services can run side by side; the real numbers
  // come back in the ready line.
  std::vector<std::string> args = {binary,          "serve",        "--state-dir", service->stateDir_,
                                   "--config",      configPath,     "--https-port", "0",
                                   "--http-port",   "0"};
  // Taken before the fork so that the child can compare it with its own parent.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // The service ends with the test process, even when the test crashes.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the test process died before prctl took effect, no signal would ever come. The child has
    // then been given another parent, and this comparison notices it.
    if (getppid() != parent) _exit(127);
    dup2(pipeFds[1], STDOUT_FILENO);
    // O_CLOEXEC closes this descriptor at exec, while the duplicate on standard error does not
    // inherit the flag and stays open.
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log >= 0) dup2(log, STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached when execv fails. _exit skips the exit handlers and stream buffers copied from the
    // test process, which would otherwise run or be flushed twice.
    _exit(127);
  }
  // While the parent held its own write end, the reader would never see end of output after the
  // child's death.
  close(pipeFds[1]);
  if (pid < 0) {
    close(pipeFds[0]);
    ADD_FAILURE() << "MakerService: fork failed";
    return nullptr;
  }
  // From here on the destructor stops and reaps the child.
  service->pid_ = pid;
  std::string line;
  const bool ready = ReadReadyLine(pipeFds[0], &line);
  close(pipeFds[0]);
  // With exceptions turned off, bad JSON gives a discarded value, so it shares the failure message
  // below with a time-out.
  const auto info = nlohmann::json::parse(line, nullptr, false);
  if (!ready || info.is_discarded()) {
    ADD_FAILURE() << "MakerService: " << binary << " did not start (config " << config.dump()
                  << "); output: " << line << ReadLog(logPath);
    return nullptr;  // the destructor stops the process and removes the folder
  }
  service->httpsPort_ = info.value("httpsPort", 0);
  service->httpPort_ = info.value("httpPort", 0);
  service->caFile_ = info.value("caFile", "");
  service->packageDir_ = info.value("packageDir", "");
  return service;
}

MakerService::~MakerService() {
  // The guard matters because kill with the initial -1 would signal every process the user may
  // signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool exited = false;
    // 500 tries 10 ms apart give the service about five seconds to end by itself before SIGKILL.
    for (int i = 0; i < 500 && !exited; ++i) {
      exited = waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!stateDir_.empty()) {
    // The log lies in the state folder, so it is printed before the folder goes.
    const std::string log = ReadLog(stateDir_ + "/service.log");
    if (!log.empty()) std::cerr << "zarvek-maker-service wrote:\n" << log << "\n";
    std::error_code ec;
    std::filesystem::remove_all(stateDir_, ec);
  }
}

std::string MakerService::httpsBase() const { return "https://localhost:" + std::to_string(httpsPort_); }
std::string MakerService::httpBase() const { return "http://127.0.0.1:" + std::to_string(httpPort_); }
std::string MakerService::caFile() const { return caFile_; }
std::string MakerService::packageDir() const { return packageDir_; }
std::string MakerService::stateDir() const { return stateDir_; }

bool MakerService::Post(const std::string& path, const std::string& body, long* status,
                        std::string* response) const {
  std::unique_ptr<CURL, CurlEasyFree> curl(curl_easy_init());
  if (!curl) return false;
  std::unique_ptr<curl_slist, CurlSlistFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  const std::string url = httpBase() + path;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying the bytes, so body has to outlive the transfer. The
  // explicit size below lets the body contain NUL bytes.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, response);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // An HTTP error status still counts as a completed transfer here, so callers check status
  // themselves.
  if (curl_easy_perform(curl.get()) != CURLE_OK) return false;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, status);
  return true;
}

bool MakerService::Control(const std::string& what, const nlohmann::json& body,
                           std::string* response) {
  std::string answer;
  long status = 0;
  // A null JSON value would be dumped as the text null, so an empty object is sent in its place.
  const std::string text = body.is_null() ? "{}" : body.dump();
  const bool sent = Post("/control/" + what, text, &status, &answer);
  if (response) *response = answer;
  return sent && status >= 200 && status < 300;
}

std::vector<nlohmann::json> MakerService::Records(const std::string& endpoint,
                                                  const std::string& event) const {
  std::string answer;
  long status = 0;
  const nlohmann::json query = {{"endpoint", endpoint}, {"event", event}, {"settleMs", 1000}};
  if (!Post("/control/records", query.dump(), &status, &answer) || status != 200) {
    ADD_FAILURE() << "MakerService: cannot read records: " << answer;
    return {};
  }
  const auto parsed = nlohmann::json::parse(answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("records")) return {};
  return parsed["records"].get<std::vector<nlohmann::json>>();
}

std::vector<nlohmann::json> MakerService::WaitForRecords(const std::string& endpoint,
                                                         std::size_t count, int timeoutMs,
                                                         const std::string& event) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The query comes before the deadline check, so even a zero time-out gets one answer. A slow
    // query can carry the call past timeoutMs.
    auto records = Records(endpoint, event);
    if (records.size() >= count || std::chrono::steady_clock::now() >= deadline) return records;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string MakerService::AddPackage(const std::string& name, const std::string& bytes) const {
  // name should be relative, since the path operator lets an absolute one replace packageDir_.
  const std::filesystem::path path = std::filesystem::path(packageDir_) / name;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

std::string TestBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  // The standard fixes the output sequence of mt19937, and taking its low eight bits directly
  // keeps the bytes equal across standard libraries.
  for (auto& b : bytes) b = static_cast<char>(gen() & 0xFF);
  return bytes;
}

}  // namespace zarvek::testing
