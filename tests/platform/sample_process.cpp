// A stand-in application for the running-application tests, copied into a
// temporary bundle's Contents/MacOS and run from there.
//
//   sample_process polite     quits on SIGTERM
//   sample_process stubborn   ignores SIGTERM; only SIGKILL ends it
//   sample_process            (as an opened application gets it) polite
//
// With an argument it writes "ready\n" to stdout once its signal handling is
// in place, and "pong\n" for every SIGUSR1, so a test can tell that it is
// still alive. When $ZARVEK_SAMPLE_REPORT names a file, it first writes there
// (atomically) what it sees of its own start: pid, session, working folder,
// stdin and open descriptors. It dies with the process that started it.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void Pong(int) {
  static const char kPong[] = "pong\n";
  ssize_t ignored = ::write(STDOUT_FILENO, kPong, sizeof kPong - 1);
  (void)ignored;
}

// Open descriptors, ascending, without the one reading the listing.
std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  for (int fd : fds) text += (text.empty() ? "" : ",") + std::to_string(fd);
  return text;
}

void WriteReport(const std::string& path) {
  std::error_code ec;
  std::string report = "pid=" + std::to_string(::getpid()) + "\n" +
                       "sid=" + std::to_string(::getsid(0)) + "\n" +
                       "cwd=" + std::filesystem::current_path(ec).string() + "\n" +
                       "stdin=" + std::filesystem::read_symlink("/proc/self/fd/0", ec).string() +
                       "\n" +
                       "stdout=" + std::filesystem::read_symlink("/proc/self/fd/1", ec).string() +
                       "\n" +
                       "stderr=" + std::filesystem::read_symlink("/proc/self/fd/2", ec).string() +
                       "\n" + "fds=" + OpenDescriptors() + "\n";
  std::string temporary = path + ".partial";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << report;
  }
  std::rename(temporary.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) return 1;  // the starter is already gone

  bool stubborn = argc > 1 && std::strcmp(argv[1], "stubborn") == 0;
  if (stubborn) ::signal(SIGTERM, SIG_IGN);
  struct sigaction pong {};
  pong.sa_handler = Pong;
  pong.sa_flags = SA_RESTART;
  ::sigaction(SIGUSR1, &pong, nullptr);

  if (const char* report = std::getenv("ZARVEK_SAMPLE_REPORT")) WriteReport(report);
  if (argc > 1) {
    static const char kReady[] = "ready\n";
    if (::write(STDOUT_FILENO, kReady, sizeof kReady - 1) < 0) return 1;
  }
  for (;;) ::pause();
}
