/*
 * Runs child programs with their output sent to files instead of pipes, so a child cannot block on
 * a full pipe and its output can be read during the run or after it. Each Process owns one child,
 * which Wait or the destructor must collect with waitpid. reaped_ records that this has happened,
 * because the kernel may then give the pid to an unrelated process. The output files share one
 * temporary directory per test process.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {
namespace {

const std::filesystem::path& TempDir() {
  static const std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the final name can be read from tmpl only after this
    // call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    std::filesystem::path p(tmpl);
    // Being static, this object is destroyed at normal exit and takes the directory with it; the
    // error_code overload reports a failed removal without throwing from the destructor.
    static struct Cleanup {
      std::filesystem::path p;
      ~Cleanup() {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    } cleanup{p};
    return p;
  }();
  return dir;
}

int Counter() {
  static int n = 0;
  return ++n;
}

}  // namespace

std::string TempPath(const std::string& name) { return (TempDir() / name).string(); }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env) {
  // A number per child keeps the output files apart even when the same program is started twice.
  int n = Counter();
  out_path_ = TempPath("proc" + std::to_string(n) + ".out");
  err_path_ = TempPath("proc" + std::to_string(n) + ".err");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // Pointers are taken only once argv_s is complete, since growing it could move the strings and
  // leave the pointers dangling.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    // An inherited variable that `env` also sets is left out, so the child sees that name once,
    // with the new value.
    if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so `program` must be a usable path; it returns the error
  // number directly.
  int rc = posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("posix_spawn " + program + " failed");
}

Process::~Process() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // The wait after the kill keeps the child from staying behind as a zombie.
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void Process::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

ProcessResult Process::Wait(std::chrono::milliseconds limit) {
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (!reaped_) {
    // With WNOHANG the call returns 0 while the child is still running.
    pid_t got = ::waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      reaped_ = true;
      break;
    }
    // SIGKILL cannot be caught, so the blocking wait that follows is normally short, and the
    // status becomes 128 + 9 = 137.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      r.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
  r.out = ReadFile(out_path_);
  r.err = ReadFile(err_path_);
  return r;
}

std::string Process::StdoutSoFar() const { return ReadFile(out_path_); }
std::string Process::StderrSoFar() const { return ReadFile(err_path_); }

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds limit, bool from_stderr) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The test comes before the clock, so even a zero limit looks at the output once.
  do {
    std::string s = from_stderr ? StderrSoFar() : StdoutSoFar();
    if (s.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
  Process p(program, args);
  return p.Wait(limit);
}

}  // namespace corvane::testing
