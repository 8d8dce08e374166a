/*
 * Turns percent values and byte counts into progress output: a bar redrawn in place on a terminal,
 * plain lines elsewhere. SetBytes only stores counts and times, and Update later derives speed and
 * time left from them, so the bytes must be set before the percent they belong to. Draw remembers
 * what it showed, which lets Redraw repeat the line at a new width, and Finish closes it with a
 * line break.
 */
#include "app/console_progress.h"

#include <sys/ioctl.h>

#include <cmath>
#include <vector>

namespace zarvek::installer {
namespace {

constexpr int kBarWidth = 30;

std::string Speed(double bytesPerSecond) {
  // Written as a negated comparison so that NaN is dropped along with zero and negative speeds.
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
  // 125.4 seconds round to 125 and read "2:05 left"; an hour or more stays in minutes.
  const long whole = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld left", whole / 60, whole % 60);
  return text;
}

// percent must lie in 0 to 100, or one of the two repeat counts turns negative. 45 with an inner
// width of 30 gives 13 '#' and 17 '.'.
std::string Bar(double percent, int inner) {
  const int filled = static_cast<int>(percent / 100.0 * inner);
  return "[" + std::string(filled, '#') + std::string(inner - filled, '.') + "]";
}

// The columns of the terminal the stream writes to; 0 when it cannot tell.
int TerminalWidth(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

ConsoleProgress::ConsoleProgress(std::FILE* stream, bool terminal)
    : stream_(stream), terminal_(terminal) {}

void ConsoleProgress::SetBytes(int64_t received, int64_t total) {
  const Clock::time_point now = Clock::now();
  // The first count of an attempt is only the base: bytes already present then do not raise the
  // measured speed.
  if (firstReceived_ < 0 || received < received_) {
    firstReceived_ = received;
    firstAt_ = now;
  }
  received_ = received;
  total_ = total;
  lastAt_ = now;
}

double ConsoleProgress::BytesPerSecond() const {
  if (firstReceived_ < 0) return 0.0;
  const double seconds = std::chrono::duration<double>(lastAt_ - firstAt_).count();
  if (!(seconds > 0)) return 0.0;
  return static_cast<double>(received_ - firstReceived_) / seconds;
}

double ConsoleProgress::SecondsLeft(double speed) const {
  if (total_ <= 0 || !(speed > 0) || received_ > total_) return -1.0;
  return static_cast<double>(total_ - received_) / speed;
}

std::string ConsoleProgress::LiveLine(double percent, double bytesPerSecond, double secondsLeft,
                                      int width) {
  char number[16];
  std::snprintf(number, sizeof number, " %3.0f%%", percent);
  std::string tail = number;
  // The widest line that fits: the last column stays free, or the cursor
  // wraps to the next line.
  const std::size_t room = width > 0 ? static_cast<std::size_t>(width - 1) : std::string::npos;
  std::vector<std::string> extras;
  for (const std::string& part : {Speed(bytesPerSecond), TimeLeft(secondsLeft)}) {
    if (!part.empty()) extras.push_back("  " + part);
  }
  // At 45%, 1.5 MiB/s and 2:05 left the full line has 59 characters. In 50 columns (room 49) the
  // time is dropped and 48 remain; in 30 columns both extras go and the bar shrinks to 22 inner
  // cells.
  while (true) {
    std::string line = Bar(percent, kBarWidth) + tail;
    for (const std::string& extra : extras) line += extra;
    if (line.size() <= room) return line;
    if (extras.empty()) break;
    extras.pop_back();
  }
  constexpr int kNarrowestBar = 5;
  if (room >= tail.size() + kNarrowestBar + 2) {
    return Bar(percent, static_cast<int>(room - tail.size() - 2)) + tail;
  }
  tail.erase(0, tail.find_first_not_of(' '));
  return tail.size() <= room ? tail : "";
}

void ConsoleProgress::Update(double percent) {
  if (!terminal_) {
    // 37.5 gives tenth 3 and prints "progress 30%". lastTenth_ starts at -1 so that 0% is printed
    // too, and it never falls, so a bar that goes back repeats no line.
    const int tenth = static_cast<int>(percent / 10.0);
    if (tenth <= lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(stream_, "progress %d%%\n", tenth * 10);
    std::fflush(stream_);
    return;
  }
  // The download is 90 of the bar's 100: speed and time left only while it runs.
  const bool downloading = percent > 0 && percent < 90;
  const double speed = downloading ? BytesPerSecond() : 0.0;
  const double left = downloading ? SecondsLeft(speed) : -1.0;
  Draw(percent, speed, left);
}

void ConsoleProgress::Draw(double percent, double speed, double left) {
  drawnPercent_ = percent;
  drawnSpeed_ = speed;
  drawnLeft_ = left;
  const std::string line = LiveLine(percent, speed, left, TerminalWidth(stream_));
  // The carriage return goes back to the first column and the escape sequence erases what a longer
  // earlier line left behind. Without a line break the text could stay in the buffer, hence the
  // flush.
  std::fprintf(stream_, "\r%s\033[K", line.c_str());
  std::fflush(stream_);
  liveLineOpen_ = true;
}

void ConsoleProgress::Redraw() {
  if (liveLineOpen_) Draw(drawnPercent_, drawnSpeed_, drawnLeft_);
}

void ConsoleProgress::Finish() {
  if (liveLineOpen_) std::fputc('\n', stream_);
  liveLineOpen_ = false;
}

}  // namespace zarvek::installer
