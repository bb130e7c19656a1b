// Wall time of three runs of the executable on one thread and on all the
// cores the process may use, one process launch each, and their ratio:
//   the lineshape example (the broadening table dominates),
//   the three-level dynamics example (the rates of every step),
//   the three-well example (the self-consistent loop).
//
//   bench_threads [--quick]
//
// --quick runs the lineshape example on a coarser, narrower stack (dz 10,
// 50 Angstrom barriers) and the dynamics over 1 ps, so the whole benchmark
// takes a few minutes instead of about ten.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchrun.hpp"

namespace {

namespace fs = std::filesystem;

struct benchcase {
  std::string label;
  std::string example;
  std::vector<std::pair<std::string, std::string>> quickedits;  // text -> replacement
};

std::string readfile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the executable in a fresh directory with OMP_NUM_THREADS = threads;
// returns the wall time in seconds, or a negative value if the run failed.
double timedrun(const std::string& input, int threads) {
  return benchrun::timedrun(VORBANEX_EXE, input, threads).wall;
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::string(argv[1]) == "--quick";
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  const int cores = CPU_COUNT(&set);

  const std::vector<benchcase> cases = {
      {"lineshape stage", "ge-single-well-lineshape",
       {{"pre_am = 200.0", "pre_am = 50.0"},
        {"post_am = 200.0", "post_am = 50.0"},
        {"dz = 5.0 ", "dz = 10.0"}}},
      {"three-level stage", "ge-coupled-double-well-dynamics",
       {{"timemax = 5.0", "timemax = 1.0"}, {"pumptimeoffset = 1.5", "pumptimeoffset = 0.5"}}},
      {"self-consistent loop", "ge-mqw-3", {}},
  };

  std::printf("%d cores in the affinity mask%s\n", cores, quick ? " (quick runs)" : "");
  std::printf("%-22s %-34s %12s %12s %8s\n", "run", "input", "1 thread s", "all cores s",
              "ratio");
  for (const benchcase& c : cases) {
    std::string input = readfile(fs::path(VORBANEX_SOURCE_DIR) / "examples" / (c.example + ".nml"));
    if (quick)
      for (const auto& [from, to] : c.quickedits) {
        const std::size_t at = input.find(from);
        if (at != std::string::npos) input.replace(at, from.size(), to);
      }
    const double one = timedrun(input, 1);
    const double all = timedrun(input, cores);
    std::printf("%-22s %-34s %12.2f %12.2f %8.2f\n", c.label.c_str(), c.example.c_str(), one,
                all, all > 0.0 ? one / all : 0.0);
    std::fflush(stdout);
  }
  return 0;
}
