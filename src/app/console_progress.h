#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace zarvek::installer {

// Progress of an unattended run on a stream (standard error). On a terminal
// one line is redrawn in place: a bar, the percent, the download speed and
// the time left. Elsewhere (logs, pipes) one plain line is written each time
// another tenth is reached. Main thread only.
class ConsoleProgress {
 public:
  // bytesSoFar (may be empty) tells how many bytes of the package have
  // arrived, for the speed; the time left comes from the percent's pace.
  ConsoleProgress(std::FILE* stream, bool terminal, std::function<int64_t()> bytesSoFar);

  // percent: 0 to 100, the window's bar value (the download fills 0 to 90).
  void Update(double percent);
  // Ends a live line so that later output starts on a line of its own.
  void Finish();

  // The live line for these values (for tests): bar, percent, speed, left.
  static std::string LiveLine(double percent, double bytesPerSecond, double secondsLeft);

 private:
  using Clock = std::chrono::steady_clock;

  std::FILE* stream_;
  bool terminal_;
  std::function<int64_t()> bytesSoFar_;
  Clock::time_point start_ = Clock::now();
  int lastTenth_ = -1;
  bool liveLineOpen_ = false;
};

}  // namespace zarvek::installer
