// Times the self-consistent loop: total loop time, the part spent in the
// LAPACK eigen-solver (DSTEBZ and DSTEIN, timed through linker wrappers), their
// ratio, the longest single LAPACK call, and the peak resident set size. Runs
// a 3000 Angstrom stack at dz 0.5 first (so the peak RSS is its own), then
// every input block in examples/.
//
//   bench_selfconsistence [examples-dir]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "exchange.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "selfconsistence.hpp"

// The eigen-solver's LAPACK routines, reached through -Wl,--wrap: every call
// of the library code lands in __wrap_..., which times __real_....
extern "C" {
void __real_dstebz_(const char* range, const char* order, const int* n, const double* vl,
                    const double* vu, const int* il, const int* iu, const double* abstol,
                    const double* d, const double* e, int* m, int* nsplit, double* w,
                    int* iblock, int* isplit, double* work, int* iwork, int* info,
                    std::size_t rangelen, std::size_t orderlen);
void __real_dstein_(const int* n, const double* d, const double* e, const int* m,
                    const double* w, const int* iblock, const int* isplit, double* z,
                    const int* ldz, double* work, int* iwork, int* ifail, int* info);
}

namespace {

namespace fs = std::filesystem;

// Nanoseconds inside LAPACK since the last reset, and the longest call;
// atomic, so solves on several threads may add to them.
std::atomic<std::int64_t> lapacknanoseconds{0};
std::atomic<std::int64_t> longestnanoseconds{0};

void resetlapacktimes() {
  lapacknanoseconds.store(0);
  longestnanoseconds.store(0);
}

constexpr double nanosecondspersecond = 1e9;

double seconds(const std::atomic<std::int64_t>& ns) {
  return static_cast<double>(ns.load()) / nanosecondspersecond;
}

// Runs `call` and adds its wall time to the totals.
template <typename F>
void timed(F&& call) {
  const auto t0 = std::chrono::steady_clock::now();
  call();
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  lapacknanoseconds.fetch_add(ns);
  std::int64_t longest = longestnanoseconds.load();
  while (ns > longest && !longestnanoseconds.compare_exchange_weak(longest, ns)) {
  }
}

}  // namespace

extern "C" {
void __wrap_dstebz_(const char* range, const char* order, const int* n, const double* vl,
                    const double* vu, const int* il, const int* iu, const double* abstol,
                    const double* d, const double* e, int* m, int* nsplit, double* w,
                    int* iblock, int* isplit, double* work, int* iwork, int* info,
                    std::size_t rangelen, std::size_t orderlen) {
  timed([&] {
    __real_dstebz_(range, order, n, vl, vu, il, iu, abstol, d, e, m, nsplit, w, iblock, isplit,
                   work, iwork, info, rangelen, orderlen);
  });
}
void __wrap_dstein_(const int* n, const double* d, const double* e, const int* m,
                    const double* w, const int* iblock, const int* isplit, double* z,
                    const int* ldz, double* work, int* iwork, int* ifail, int* info) {
  timed([&] { __real_dstein_(n, d, e, m, w, iblock, isplit, z, ldz, work, iwork, ifail, info); });
}
}

namespace {

struct result {
  std::string name;
  std::size_t n = 0;
  int passes = 0;
  int states = 0;
  double loopseconds = 0.0;
  double lapackseconds = 0.0;
  double longestcall = 0.0;  // seconds of the longest single LAPACK call
};

// Standard error goes to /dev/null while a case runs (the loop and the material
// model write notes there).
struct quietstderr {
  int saved;
  quietstderr() {
    std::fflush(stderr);
    saved = dup(2);
    std::FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), 2);
    std::fclose(null);
  }
  ~quietstderr() {
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
  }
};

int countblocks(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  int blocks = 0;
  while (std::getline(in, line))
    if (line.find_first_not_of(' ') == std::string::npos) ++blocks;
  return blocks;
}

result runcase(const std::string& name, const inputdata::inputblock& block) {
  result r;
  r.name = name;
  char tmpl[] = "/tmp/vorbanex-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  {
    quietstderr quiet;
    inputdata::setinput(block);
    exchange::resetwarning();
    files::openfiles((dir / "bench").string());
    const layers::layerstack stack = inputdata::buildlayerstack(block);
    std::vector<double> z;
    inputdata::createzarray(z, stack, block.dz);
    const std::size_t n = z.size();
    std::vector<double> hartree(n, 0.0), donors(n, 0.0);
    common::bandprofiles profile, sigma;
    for (int b = 0; b < 4; ++b) {
      profile[b].assign(n, 0.0);
      sigma[b].assign(n, 0.0);
    }
    common::bandenergies energies;
    common::bandstates states;
    common::bandcounts counts{};
    double efc = 0.0;
    resetlapacktimes();
    const auto t0 = std::chrono::steady_clock::now();
    selfconsistence::doselfconsistence(hartree, profile, sigma, donors, stack, z, energies,
                                       states, counts, efc, false);
    const auto t1 = std::chrono::steady_clock::now();
    r.loopseconds = std::chrono::duration<double>(t1 - t0).count();
    r.lapackseconds = seconds(lapacknanoseconds);
    r.longestcall = seconds(longestnanoseconds);
    r.n = n;
    for (int c : counts) r.states += c;
    files::flushfile();
    r.passes = countblocks((dir / "bench.xmgr.iterprofiles.dat").string());
    files::resetfiles();
    inputdata::resetinput();
  }
  fs::remove_all(dir);
  return r;
}

// 3000 Angstrom: 150 A barrier, nine periods of a doped 100 A Ge well and a
// 200 A Si0.2Ge0.8 barrier, 150 A barrier; dz 0.5 (about 6000 points).
inputdata::inputblock longstack() {
  inputdata::inputblock b;
  b.xsub = 0.8;
  b.pre_xm[0] = 0.8;
  b.pre_am[0] = 150.0;
  b.x_m[0] = 1.0;
  b.a_m[0] = 100.0;
  b.d_m[0] = 1e18;
  b.x_m[1] = 0.8;
  b.a_m[1] = 200.0;
  b.post_xm[0] = 0.8;
  b.post_am[0] = 150.0;
  b.numrep = 9;
  b.dz = 0.5;
  b.doselfconsistence = true;
  b.maxiterations = 100;
  b.completeionization = true;
  b.maxenergy = 1300.0;
  b.t = 10.0;
  return b;
}

void print(const result& r) {
  std::printf(
      "%-28s N=%6zu passes=%3d states=%5d  loop %9.3f s  lapack %9.3f s  loop/lapack %6.2f  "
      "longest call %7.3f s\n",
      r.name.c_str(), r.n, r.passes, r.states, r.loopseconds, r.lapackseconds,
      r.lapackseconds > 0.0 ? r.loopseconds / r.lapackseconds : 0.0, r.longestcall);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path examples =
      argc > 1 ? fs::path(argv[1]) : fs::path(VORBANEX_SOURCE_DIR) / "examples";
  // The loop against its own eigen-solves, on one thread (bench_threads times
  // the bands side by side).
  common::setthreadcount(1);
  try {
    const result big = runcase("3000 A stack, dz 0.5", longstack());
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    print(big);
    std::printf("%-28s peak RSS %.1f MB\n", "", static_cast<double>(usage.ru_maxrss) / 1024.0);

    std::vector<fs::path> inputs;
    if (fs::is_directory(examples))
      for (const auto& e : fs::directory_iterator(examples))
        if (e.path().extension() == ".nml") inputs.push_back(e.path());
    std::sort(inputs.begin(), inputs.end());
    for (const auto& p : inputs) {
      std::ifstream in(p);
      const inputdata::inputblock block = inputdata::parseblock(in);
      print(runcase(p.filename().string(), block));
    }
  } catch (const common::fatalexit&) {
    files::flushall();
    std::fprintf(stderr, "benchmark stopped by a fatal error\n");
    return 1;
  }
  return 0;
}
