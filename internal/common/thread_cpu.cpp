/*
 * Splits the process's CPU time into reading, decoding and the rest. NameThisThread sets the name
 * that ReadThreadCpu later finds in the thread's stat line, so a thread counts under its kind only
 * once it is named. Time of other or ended threads appears in the process total alone.
 */
#include "internal/common/thread_cpu.h"

#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace corvane::common {
namespace {

struct TaskStat {
  std::string name;
  uint64_t ticks = 0;  // utime + stime
};

// One /proc stat line: "pid (comm) state ..." with utime and stime the
// 14th and 15th fields; comm may hold blanks and parentheses.
bool readStat(const std::string& path, TaskStat& out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const std::string_view line(buf, n);
  // The first '(' and the last ')' enclose the name, so "a) b" stays whole.
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.name.assign(line.substr(open + 1, close - open - 1));
  // Fields after comm, from field 3 (state) on.
  std::string rest(line.substr(close + 1));
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(rest.c_str(), " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return false;
  }
  out.ticks = utime + stime;
  return true;
}

}  // namespace

void NameThisThread(const char* name) { pthread_setname_np(pthread_self(), name); }

ThreadCpu ReadThreadCpu() {
  ThreadCpu out;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return out;
  // Multiplies first to keep the fraction: at 100 ticks a second, 7 ticks give 70 ms, not 0.
  auto ms = [hz](uint64_t ticks) { return ticks * 1000 / static_cast<uint64_t>(hz); };

  TaskStat process;
  if (!readStat("/proc/self/stat", process)) return out;
  uint64_t reading = 0, decoding = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      TaskStat task;
      // The thread may have ended since it was listed.
      if (!readStat(std::string("/proc/self/task/") + e->d_name + "/stat", task)) continue;
      if (task.name == kReaderThreadName) reading += task.ticks;
      if (task.name == kDecoderThreadName) decoding += task.ticks;
    }
    closedir(dir);
  }
  out.reading = ms(reading);
  out.decoding = ms(decoding);
  const uint64_t named = reading + decoding;
  // The total was read before the tasks, which may have run on since, so their sum can exceed it;
  // an unsigned subtraction would then wrap.
  out.other = ms(process.ticks > named ? process.ticks - named : 0);
  return out;
}

}  // namespace corvane::common
