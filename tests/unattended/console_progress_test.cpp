// The progress an unattended run writes: a live line on a terminal, one
// line per tenth elsewhere.
#include <cstdio>
#include <utility>
#include <string>

#include <gtest/gtest.h>

#include "app/console_progress.h"
#include "app/unattended_window.h"

namespace zarvek::installer {
namespace {

TEST(ConsoleProgress, LiveLine) {
  struct Row {
    double percent, speed, left;
    const char* line;
  };
  const Row rows[] = {
      {0, 0, -1, "[..............................]   0%"},
      {45, 3.5 * 1024 * 1024, 61, "[#############.................]  45%  3.5 MiB/s  1:01 left"},
      {30, 512 * 1024, 4.4, "[#########.....................]  30%  512 KiB/s  0:04 left"},
      {100, 0, -1, "[##############################] 100%"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ConsoleProgress::LiveLine(row.percent, row.speed, row.left), row.line);
  }
}

// A terminal narrower than the full line never wraps it: the time left
// goes first, then the speed, then the bar shrinks, then only the percent.
TEST(ConsoleProgress, LiveLineFitsTheTerminal) {
  const double speed = 3.5 * 1024 * 1024;
  struct Row {
    int width;
    const char* line;
  };
  const Row rows[] = {
      {0, "[#############.................]  45%  3.5 MiB/s  1:01 left"},
      {60, "[#############.................]  45%  3.5 MiB/s  1:01 left"},
      {59, "[#############.................]  45%  3.5 MiB/s"},
      {48, "[#############.................]  45%"},
      {38, "[#############.................]  45%"},
      {37, "[#############................]  45%"},
      {13, "[##...]  45%"},
      {12, "45%"},
      {3, ""},
  };
  for (const Row& row : rows) {
    const std::string line = ConsoleProgress::LiveLine(45, speed, 61, row.width);
    EXPECT_EQ(line, row.line) << "width " << row.width;
    if (row.width > 0) EXPECT_LT(line.size(), static_cast<std::size_t>(row.width));
  }
}

TEST(ConsoleProgress, PlainLinePerTenth) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ConsoleProgress progress(file, false);
  for (double percent : {0.0, 3.0, 9.9, 10.0, 45.0, 45.5, 90.0, 95.0, 100.0}) {
    progress.Update(percent);
  }
  progress.Finish();
  std::rewind(file);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file));
  std::fclose(file);
  EXPECT_EQ(text,
            "progress 0%\nprogress 10%\nprogress 40%\nprogress 90%\nprogress 100%\n");
}

// The pause before each retry of an unattended run: 1 s, doubled, at most
// 30 s.
TEST(RetryPause, DoublesFromOneSecondUpToThirty) {
  const std::pair<int, int> cases[] = {{1, 1}, {2, 2}, {3, 4}, {5, 16}, {6, 30}, {7, 30},
                                       {1000, 30}};
  for (const auto& [retry, seconds] : cases) {
    EXPECT_EQ(UnattendedWindow::RetryPauseSeconds(retry), seconds) << "retry " << retry;
  }
}

}  // namespace
}  // namespace zarvek::installer
