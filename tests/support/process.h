// Child processes for process-level tests: start a program with arguments,
// collect its standard output and error, wait with a bound, signal it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
  bool timed_out = false;
};

class Process {
 public:
  // Starts `program` with `args`; stdin is /dev/null, stdout and stderr go to
  // temporary files read back by Wait.
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env = {});
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits up to `limit`; on time-out kills the child (SIGKILL) and says so.
  ProcessResult Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Output so far, without waiting.
  std::string StdoutSoFar() const;
  std::string StderrSoFar() const;
  // Polls StdoutSoFar until it contains `needle` or `limit` passes.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds limit, bool from_stderr = false) const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string out_path_, err_path_;
};

// Convenience: run to completion.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// A path for a scratch file in a per-test temporary directory, removed at exit.
std::string TempPath(const std::string& name);
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

}  // namespace corvane::testing
