#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zarvek::installer {

// Progress of an unattended run on a stream (standard error). On a terminal
// one line is redrawn in place: a bar, the percent, the download speed and
// the time left. Elsewhere (logs, pipes) one plain line is written each time
// another tenth is reached. Main thread only.
class ConsoleProgress {
 public:
  ConsoleProgress(std::FILE* stream, bool terminal);

  // The package's bytes received in this attempt and its size (0: unknown),
  // as the session tells them before the bar value they make. The speed and
  // the time left come from them; a count that goes back (a new attempt)
  // starts the measurement again.
  void SetBytes(int64_t received, int64_t total);
  // percent: 0 to 100, the window's bar value (the download fills 0 to 90).
  void Update(double percent);
  // Draws the live line again at the terminal's current width (after the
  // terminal was resized); nothing when no live line is open.
  void Redraw();
  // Ends a live line so that later output starts on a line of its own.
  void Finish();

  // The live line for these values: bar, percent, speed, left. With a width
  // (columns, 0: no limit) it stays below it, so that the terminal never
  // wraps it: the time left goes first, then the speed, then the bar
  // shrinks; a very narrow terminal gets the percent alone.
  static std::string LiveLine(double percent, double bytesPerSecond, double secondsLeft,
                              int width = 0);

 private:
  using Clock = std::chrono::steady_clock;

  // Bytes per second since the first count of this attempt; 0 until there
  // is a second count to measure against.
  double BytesPerSecond() const;
  // Seconds until the whole package is in; negative when not known.
  double SecondsLeft(double speed) const;

  std::FILE* stream_;
  bool terminal_;
  // The line last drawn: its percent, speed and time left.
  void Draw(double percent, double speed, double left);
  double drawnPercent_ = 0, drawnSpeed_ = 0, drawnLeft_ = -1;
  int64_t received_ = 0;
  int64_t total_ = 0;
  // The first count of the attempt and when it came.
  int64_t firstReceived_ = -1;
  Clock::time_point firstAt_;
  Clock::time_point lastAt_;
  int lastTenth_ = -1;
  bool liveLineOpen_ = false;
};

}  // namespace zarvek::installer
