// Cost of the quadrature's per-evaluation work (integration::detail::evaluate,
// GSL's callback, with its stop-signal check), two ways:
//
//  1. In process: nanoseconds per evaluation of a cheap integrand through
//     integration::dqags_wrapper and through GSL's QAGS with a plain callback
//     (no context, no check), the same quadratures, best of several rounds.
//  2. Whole runs on one pinned core with OMP_NUM_THREADS=1, side by side for
//     each executable given (default: this build's): the coarse lineshape case
//     and the short three-level case of the reference outputs, each also
//     without its stage, so the stage's own time is the difference of the
//     medians. Runs interleave over the executables, so a change of the
//     machine's load falls on all of them alike.
//
//   bench_quadrature [--runs N] [--core C] [--inprocess-only] [executable ...]
//
// Every figure is the median of N runs (default 5) and the spread is the
// range of the N (max - min). Compare a build with another build's executable,
// e.g. bench_quadrature build/vorbanex ../other/build/vorbanex.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gsl/gsl_integration.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "benchrun.hpp"
#include "common.hpp"
#include "integration.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// ---- in process -------------------------------------------------------------

// The integrand: about as cheap as the innermost ones of the lineshape tables
// (one exponential), so the per-evaluation overhead shows as much as it can;
// the square root at 0 makes QAGS subdivide, so the call's own set-up weighs
// little against its evaluations.
double cheap(double a, double x) { return std::exp(-a * x) * std::sqrt(x); }

struct cheapparams {
  double a;
  long evaluations;
};

double plaincallback(double x, void* params) {
  auto* p = static_cast<cheapparams*>(params);
  ++p->evaluations;
  return cheap(p->a, x);
}

constexpr int quadratures = 20000;
constexpr double epsrel = 1e-10;
constexpr std::size_t gsllimit = 1000;
constexpr double amin = 0.5;
constexpr double astep = 1e-3;

// Seconds for `quadratures` QAGS calls over [0, 1] of cheap(a, .), a
// varied; `evaluations` receives the integrand calls, `sum` the results.
double timewrapper(long& evaluations, double& sum) {
  evaluations = 0;
  sum = 0.0;
  const auto start = clock_type::now();
  for (int i = 0; i < quadratures; ++i) {
    const double a = amin + astep * i;
    double r = 0.0;
    int ier = 0;
    integration::dqags_wrapper(
        [&](double x) {
          ++evaluations;
          return cheap(a, x);
        },
        0.0, 1.0, 0.0, epsrel, r, ier);
    sum += r;
  }
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double timeplaingsl(long& evaluations, double& sum) {
  gsl_integration_workspace* w = gsl_integration_workspace_alloc(gsllimit);
  cheapparams p{0.0, 0};
  gsl_function f;
  f.function = &plaincallback;
  f.params = &p;
  sum = 0.0;
  const auto start = clock_type::now();
  for (int i = 0; i < quadratures; ++i) {
    p.a = amin + astep * i;
    double r = 0.0;
    double err = 0.0;
    gsl_integration_qags(&f, 0.0, 1.0, 0.0, epsrel, gsllimit, w, &r, &err);
    sum += r;
  }
  const double s = std::chrono::duration<double>(clock_type::now() - start).count();
  gsl_integration_workspace_free(w);
  evaluations = p.evaluations;
  return s;
}

constexpr int inprocessrounds = 15;
constexpr double nanoseconds = 1e9;

void inprocess() {
  integration::installgslhandler();
  std::vector<double> wrapped;
  std::vector<double> plain;
  long evals = 0;
  long plainevals = 0;
  double sum = 0.0;
  double plainsum = 0.0;
  for (int round = 0; round < inprocessrounds; ++round) {
    wrapped.push_back(timewrapper(evals, sum));
    plain.push_back(timeplaingsl(plainevals, plainsum));
  }
  const double tw = *std::min_element(wrapped.begin(), wrapped.end());
  const double tp = *std::min_element(plain.begin(), plain.end());
  const double nw = tw / static_cast<double>(evals) * nanoseconds;
  const double np = tp / static_cast<double>(plainevals) * nanoseconds;
  std::printf("In process, %d quadratures of exp(-a x) sqrt(x), %ld evaluations, best of %d:\n",
              quadratures, evals, inprocessrounds);
  std::printf("  dqags_wrapper      %8.2f ns per evaluation\n", nw);
  std::printf("  plain GSL callback %8.2f ns per evaluation\n", np);
  std::printf("  overhead           %8.2f ns (%.1f %%)%s\n", nw - np, 100.0 * (nw - np) / np,
              evals == plainevals && sum == plainsum ? "" : "  (RESULTS DIFFER)");
  std::fflush(stdout);
}

// ---- whole runs -------------------------------------------------------------

struct workload {
  std::string label;
  std::string example;
  std::string assignments;  // added before the end of the block
  std::string stagekey;     // "key = .true." of the stage; the run without it has .false.
};

std::string readfile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string input(const workload& w, bool withstage) {
  std::string block = readfile(fs::path(VORBANEX_SOURCE_DIR) / "examples" / (w.example + ".nml"));
  block = block.substr(0, block.rfind('/')) + w.assignments + "\n/\n";
  if (!withstage) {
    const std::size_t at = block.find(w.stagekey);
    if (at == std::string::npos) return {};
    block.replace(at, w.stagekey.size(),
                  w.stagekey.substr(0, w.stagekey.find('=')) + "= .false.");
  }
  return block;
}

using benchrun::timing;

// One run of `exe` on `core` with OMP_NUM_THREADS=1 in a fresh directory.
timing timedrun(const std::string& exe, const std::string& text, int core) {
  return benchrun::timedrun(exe, text, 1, core);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

// The last CPU of the affinity mask: the one the runs are pinned to by default.
int defaultcore() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int last = 0;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) last = c;
  return last;
}

void wholeruns(const std::vector<std::string>& exes, int runs, int core) {
  const std::vector<workload> loads = {
      {"lineshape (coarse)", "ge-single-well-lineshape",
       "  dz = 20.0\n  pre_am = 50.0\n  post_am = 50.0", "isblineshape = .true."},
      {"three-level (short)", "ge-coupled-double-well-dynamics",
       "  timemax = 0.4\n  pumptimeoffset = 0.2\n  tppump = 0.1", "threeleveldynamics = .true."},
  };
  std::printf("\nWhole runs on core %d, OMP_NUM_THREADS=1, median of %d (spread = max - min):\n",
              core, runs);
  for (std::size_t e = 0; e < exes.size(); ++e) std::printf("  [%zu] %s\n", e, exes[e].c_str());
  std::printf("%-21s %4s %10s %8s %10s %10s %8s %10s\n", "workload", "exe", "run s", "spread",
              "cpu s", "no stage s", "spread", "stage s");
  for (const workload& w : loads) {
    const std::string with = input(w, true);
    const std::string without = input(w, false);
    // times[exe][0: with the stage, 1: without]
    std::vector<std::vector<std::vector<double>>> wall(
        exes.size(), std::vector<std::vector<double>>(2));
    std::vector<std::vector<double>> cpu(exes.size());
    bool failed = false;
    for (int r = 0; r < runs && !failed; ++r)
      for (std::size_t e = 0; e < exes.size() && !failed; ++e) {
        const timing a = timedrun(exes[e], with, core);
        const timing b = timedrun(exes[e], without, core);
        failed = a.wall < 0.0 || b.wall < 0.0 || without.empty();
        wall[e][0].push_back(a.wall);
        wall[e][1].push_back(b.wall);
        cpu[e].push_back(a.cpu);
      }
    if (failed) {
      std::printf("%-21s a run failed\n", w.label.c_str());
      continue;
    }
    double firststage = 0.0;
    for (std::size_t e = 0; e < exes.size(); ++e) {
      const double m = median(wall[e][0]);
      const double m0 = median(wall[e][1]);
      const double stage = m - m0;
      if (e == 0) firststage = stage;
      std::printf("%-21s %4zu %10.3f %8.3f %10.3f %10.3f %8.3f %10.3f", w.label.c_str(), e, m,
                  spread(wall[e][0]), median(cpu[e]), m0, spread(wall[e][1]), stage);
      if (e > 0) std::printf("  %+.1f %% vs [0]", 100.0 * (stage - firststage) / firststage);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int core = defaultcore();
  bool runsalso = true;
  std::vector<std::string> exes;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--core" && i + 1 < argc) {
      core = std::atoi(argv[++i]);
    } else if (a == "--inprocess-only") {
      runsalso = false;
    } else {
      exes.push_back(fs::absolute(a).string());
    }
  }
  if (exes.empty()) exes.push_back(VORBANEX_EXE);

  // The in-process part on the same core as the runs.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(core, &one);
  sched_setaffinity(0, sizeof one, &one);
  inprocess();
  if (runsalso) wholeruns(exes, runs, core);
  return 0;
}
