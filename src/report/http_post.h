#pragma once

#include <string>

#include "core/installer_config.h"

// Signed, fire-and-forget HTTP posts of the reporter. Internal to the
// reporter library.
namespace zarvek::installer {

// Posts body (byte for byte) to url on the calling thread with the header
// lines contentTypeLine, "Accept: application/json" and the signed header set
// of config, computed now. Gives up after connectTimeoutSeconds while
// connecting (TLS handshake included) and after timeoutSeconds in all. Returns nothing: every failure and every response
// end the same way, silently, and the response body is discarded.
// contentTypeLine must point to a complete header line that outlives the call.
void HttpPost(const std::string& url, const InstallerConfig& config, const std::string& body,
              const char* contentTypeLine, long connectTimeoutSeconds, long timeoutSeconds);

// HttpPost on a new detached thread that owns url, config and body; returns
// as soon as the thread has started. The thread touches nothing of the
// caller's. If no thread can be started, the post is dropped.
// contentTypeLine must point to a string literal (it outlives the thread).
void PostAsync(std::string url, InstallerConfig config, std::string body,
               const char* contentTypeLine, long connectTimeoutSeconds, long timeoutSeconds);

// Number of PostAsync threads that have not yet finished their post, plus
// the records still waiting in a ReportQueue. For tests that must not end
// the process while a post is under way.
int RunningBackgroundPosts();

}  // namespace zarvek::installer
