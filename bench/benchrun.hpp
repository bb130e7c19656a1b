// One timed run of an executable on an input block, shared by the benchmarks
// that time whole runs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace benchrun {

struct timing {
  double wall = -1.0;  // seconds; negative if the run failed
  double cpu = 0.0;    // user + system seconds of the process
};

inline double seconds(const timeval& t) {
  constexpr double microseconds = 1e6;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / microseconds;
}

// Runs `exe` with `input` on standard input in a fresh directory, output to
// /dev/null, with OMP_NUM_THREADS = threads, pinned to CPU `core` where it is
// not negative.
inline timing timedrun(const std::string& exe, const std::string& input, int threads,
                       int core = -1) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("vorbanex-bench-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "input.nml") << input;
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (core >= 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(core, &one);
      if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(125);
    }
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int in = open("input.nml", O_RDONLY);
    const int null = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("OMP_NUM_THREADS", std::to_string(threads).c_str(), 1);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  timing t;
  t.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  fs::remove_all(dir);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) t.wall = -1.0;
  return t;
}

}  // namespace benchrun
