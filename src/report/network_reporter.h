#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/installer_config.h"

namespace zarvek::installer {

class ReportQueue;

// Event kinds of the device event log.
enum class NetLogType {
  InsOpen = 0,      // "ins_open"
  InsQuit = 1,      // "ins_quit", always sent synchronously
  StartIns = 2,     // "start_ins", starts the run and download clocks
  EndIns = 3,       // "end_ins", always sent synchronously, carries the times
  SetLanguage = 4,  // "set_language"
};

// Time limits of the reporter's transfers, in seconds. The defaults are the
// product's; tests shorten them.
struct ReportLimits {
  long connectSeconds = 15;  // connecting, TLS handshake included, of every transfer
  long postSeconds = 20;     // an event or install record in all
  long uploadSeconds = 120;  // the debug upload in all
};

// Reports a session to the maker's API: the encrypted event log, the install
// result record (at most once per reporter) and the debug-log upload.
// Reporting is fire-and-forget: nothing is returned, retried or logged, and a
// record that cannot be built or sent is lost silently.
//
// With a ReportQueue, every record is handed to the queue instead of being
// sent by the caller: what "synchronous" means then is that the queue waits
// for the record before it sends the next one; the caller never waits.
// Records still go out in the order of the calls.
//
// Threads: used from one thread at a time. Background posts and queued
// records work on their own copies, so the reporter may be destroyed while
// they run. MarkDownloadEnded
// may be called from the download thread only while no "start_ins" or
// "end_ins" record can be under way.
class NetworkReporter {
 public:
  explicit NetworkReporter(const InstallerConfig& config, ReportLimits limits = {},
                           std::shared_ptr<ReportQueue> queue = nullptr);
  NetworkReporter(const NetworkReporter&) = delete;
  NetworkReporter& operator=(const NetworkReporter&) = delete;

  // Sends one event record to apiHost + "/api/v2/device/log": on the calling
  // thread (up to the post limit) when synchronous is true or the type is InsQuit
  // or EndIns, otherwise in the background. params is normally a JSON object;
  // the reporter adds "system" and, for EndIns, "runTime" and "downloadTime".
  // An object with only white space inside counts as empty, so the record
  // stays JSON. Nothing is sent for an unknown type or an aesKey that is not 32 bytes.
  void ReportLog(NetLogType type, const std::string& params, bool synchronous);

  // Records the seconds from the last "start_ins" to now; nothing before any.
  void MarkDownloadEnded();

  // The escaping of every JSON string value the system composes.
  static std::string EscapeJson(const std::string& text);

  // Sends the install result record to apiHost + "/api/v1/device/install",
  // always on the calling thread (up to the post limit) like the other closing
  // records, whatever synchronous says; only the first call of a reporter
  // sends anything. status: 1 installed, 2 failed or cancelled.
  void ReportInstall(int status, const std::string& comment, bool synchronous);

  // Uploads the file at path as the multipart part "file" to
  // apiHost + "/api/v1/upload/report", blocking up to the upload limit.
  // Nothing is sent for an empty path or a file that cannot be opened; the
  // file is never deleted and the server's answer is discarded.
  void UploadDebugReport(const std::string& path);

 private:
  void SendLog(NetLogType type, const std::string& params, bool synchronous);
  void SendInstall(int status, const std::string& comment, bool synchronous);
  // Posts body to url: on the calling thread when synchronous, otherwise on
  // a thread of its own; with a queue, either way behind the records before.
  void Dispatch(std::string url, std::string body, const char* contentTypeLine,
                bool synchronous);
  std::string ComposeParams(NetLogType type, const std::string& params,
                            const std::string& systemValue) const;

  const InstallerConfig config_;
  const ReportLimits limits_;
  const std::shared_ptr<ReportQueue> queue_;
  // Seconds since 1970 of the last "start_ins" record; 0 when none.
  int64_t installStartTime_ = 0;
  // Seconds the last download took; -1 when unknown.
  int64_t downloadSeconds_ = -1;
  // Set by the first install result record, never cleared.
  bool installReported_ = false;
};

}  // namespace zarvek::installer
