#include "app/console_progress.h"

#include <cmath>

namespace zarvek::installer {
namespace {

constexpr int kBarWidth = 30;

std::string Speed(double bytesPerSecond) {
  if (!(bytesPerSecond > 0)) return "";
  char text[32];
  if (bytesPerSecond >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f MiB/s", bytesPerSecond / (1024.0 * 1024.0));
  } else {
    std::snprintf(text, sizeof text, "%.0f KiB/s", bytesPerSecond / 1024.0);
  }
  return text;
}

std::string TimeLeft(double seconds) {
  if (!(seconds >= 0) || std::isinf(seconds)) return "";
  const long whole = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld left", whole / 60, whole % 60);
  return text;
}

}  // namespace

ConsoleProgress::ConsoleProgress(std::FILE* stream, bool terminal,
                                 std::function<int64_t()> bytesSoFar)
    : stream_(stream), terminal_(terminal), bytesSoFar_(std::move(bytesSoFar)) {}

std::string ConsoleProgress::LiveLine(double percent, double bytesPerSecond, double secondsLeft) {
  const int filled = static_cast<int>(percent / 100.0 * kBarWidth);
  std::string line = "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "]";
  char number[16];
  std::snprintf(number, sizeof number, " %3.0f%%", percent);
  line += number;
  for (const std::string& part : {Speed(bytesPerSecond), TimeLeft(secondsLeft)}) {
    if (!part.empty()) line += "  " + part;
  }
  return line;
}

void ConsoleProgress::Update(double percent) {
  if (!terminal_) {
    const int tenth = static_cast<int>(percent / 10.0);
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(stream_, "progress %d%%\n", tenth * 10);
    std::fflush(stream_);
    return;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  const double bytes = bytesSoFar_ ? static_cast<double>(bytesSoFar_()) : 0.0;
  const bool downloading = percent > 0 && percent < 90;
  const double speed = downloading && elapsed > 0 ? bytes / elapsed : 0.0;
  // The download is 90 of the bar's 100; its pace so far gives the rest.
  const double left = downloading ? elapsed * (90.0 - percent) / percent : -1.0;
  std::fprintf(stream_, "\r%s\033[K", LiveLine(percent, speed, left).c_str());
  std::fflush(stream_);
  liveLineOpen_ = true;
}

void ConsoleProgress::Finish() {
  if (liveLineOpen_) std::fputc('\n', stream_);
  liveLineOpen_ = false;
}

}  // namespace zarvek::installer
