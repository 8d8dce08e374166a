#pragma once

#include <string>
#include <string_view>

namespace zarvek::installer {

// The run's step log (--log FILE), for whoever supports a user: one line per
// step, warning and outcome, "<UTC time to the millisecond> <text>", each
// written with a single write as it happens, so that a run that is killed
// leaves every line before it. Text from outside is made printable (one
// line, no terminal escapes). Process-wide; every function is thread-safe.

// Opens (creates, or appends to) the log; false with error ("Cannot open
// the log FILE: reason.") when it cannot be written. Replaces a log already
// open.
bool OpenStepLog(const std::string& path, std::string& error);
// Appends one line; nothing when no log is open.
void LogStep(std::string_view text);
// Closes the log; later LogStep calls do nothing.
void CloseStepLog();

}  // namespace zarvek::installer
