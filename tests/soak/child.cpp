// Child processes of the soak run and their thread and memory figures.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/soak/soak.h"

// Starts a program with its output redirected to files, follows it until it ends, and reads its
// thread count and resident memory from /proc. The kernel gives up an exit status once, so the
// first successful wait stores it and later calls answer from the stored copy. Signalling, timed
// waiting and destruction all ask Running first, which keeps them from sending a signal to a pid
// that has already been collected.
extern char** environ;

namespace corvane::soak {

double SecondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Follows the shell's convention: exit code 3 stays 3, while death by SIGKILL (9) becomes 128 + 9
// = 137.
int Decode(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Child::Child(const std::string& program, const std::vector<std::string>& args, const std::string& log_prefix)
    : out_(log_prefix + ".out"), err_(log_prefix + ".err") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so argv_s must be complete before this loop
  // and must live until posix_spawn returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // After a failed start pid_ is -1, so Running reports "ended" with status -1 and no signal is
  // sent.
  if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  int status;
  if (pid_ > 0 && Running(&status)) {
    ::kill(pid_, SIGKILL);
    Wait(5, nullptr);
  }
}

bool Child::Running(int* status) {
  if (pid_ <= 0) {
    *status = -1;
    return false;
  }
  if (!reaped_) {
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return true;
    // Set even when waitpid fails, in which case the status is -1. From here on the pid may belong
    // to another process and must not be used again.
    reaped_ = true;
    status_ = r == pid_ ? Decode(raw) : -1;
  }
  *status = status_;
  return false;
}

void Child::Signal(int sig) {
  int status;
  if (Running(&status)) ::kill(pid_, sig);
}

int Child::Wait(double seconds, bool* timed_out) {
  if (timed_out) *timed_out = false;
  const auto until = SteadyClock::now() + std::chrono::duration<double>(seconds);
  int status;
  while (Running(&status)) {
    if (SteadyClock::now() >= until) {
      if (timed_out) *timed_out = true;
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      reaped_ = true;
      // Usually 137 after the kill, but a child that ended by itself just before it still reports
      // its own status.
      status_ = Decode(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status;
}

std::string Child::Stdout() const { return ReadAll(out_); }
std::string Child::Stderr() const { return ReadAll(err_); }

bool SampleProc(pid_t pid, double t, ProcSample* out) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  out->t = t;
  std::string line;
  bool threads = false, rss = false;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) threads = std::sscanf(line.c_str(), "Threads: %ld", &out->threads) == 1;
    if (line.rfind("VmRSS:", 0) == 0) rss = std::sscanf(line.c_str(), "VmRSS: %ld", &out->rss_kb) == 1;
  }
  // Both lines must be present: a process that has exited but is not yet collected has no VmRSS
  // line and gives false.
  return threads && rss;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back. The result stays 0 if
  // either call fails.
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace corvane::soak
