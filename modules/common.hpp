// Named constants, band tables and the two common routines of vorbanex.
//
// Index conventions used throughout the code base:
//  * band numbers, valley numbers, layer indices and grid indices that appear in
//    interfaces keep their 1-based meaning (band_l = 1 ... band_gamma = 4,
//    getlayerindex returns 1..n+1, layerbondarieszindex returns 1..N or -1);
//  * storage is 0-based: per-band arrays are indexed [band - 1], zarray[j - 1]
//    is grid point j, layerarray[i - 1] is layer i.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Precision and stream constants.
constexpr int dbl = 8;
constexpr int dblcmplx = 8;
constexpr int stderr_unit = 0;  // stream number of standard error
constexpr int stdout_unit = 6;  // stream number of standard output

// Band and axis indices.
constexpr int numbands = 4;
constexpr int maxdegbands = 4;
constexpr int band_l = 1;
constexpr int band_d2 = 2;
constexpr int band_d4 = 3;
constexpr int band_gamma = 4;
constexpr int xaxis = 1;
constexpr int yaxis = 2;
constexpr int zaxis = 3;

// Band tables, indexed [band - 1]; names are 20 characters, blank padded.
constexpr std::array<std::string_view, numbands> bandname = {
    "L                   ", "Delta2              ", "Delta4              ",
    "Gamma               "};
constexpr std::array<int, numbands> degbands = {4, 2, 4, 1};

// A band's name without its padding ("L", "Delta2", ...).
inline std::string trimmedbandname(int band) {
  const std::string_view name = bandname[static_cast<std::size_t>(band - 1)];
  return std::string(name.substr(0, name.find_last_not_of(' ') + 1));
}

// Mathematical and physical constants (meV, Angstrom, cm, K, g, erg, s).
constexpr double pi = 3.141592653589793;
constexpr std::complex<double> ii{0.0, 1.0};
constexpr double kboltzmann = 0.086173423;
constexpr double hbar = 6.58211814e-13;
constexpr double hbar2overm = 7619.96163;
constexpr double hbarc = 0.0197326938;
constexpr double m0 = 9.10938291e-28;
constexpr double a_bohr = 5.29177e-09;
constexpr double e2overeps0 = 0.00180951262;
constexpr double eovereps0 = 0.00180951262;
constexpr double mevinerg = 1.60217646e-15;
constexpr double a_xc = 11.4;
constexpr double b_xc = 0.6213;

// Material set selected when the program is configured
// (VORBANEX_MATERIAL_SET = standard | ll270 | d0alt).
#if defined(VORBANEX_MATERIAL_LL270)
constexpr std::string_view materialset = "ll270";
constexpr double hbaromegall_ge = 270.56;
#else
constexpr double hbaromegall_ge = 27.56;
#endif
#if defined(VORBANEX_MATERIAL_D0ALT)
constexpr std::string_view materialset = "d0alt";
constexpr double d0_ge = 55.0;
constexpr double d0ll_ge = 0.3;
#else
constexpr double d0_ge = 5.5;
constexpr double d0ll_ge = 3.0;
#endif
#if !defined(VORBANEX_MATERIAL_LL270) && !defined(VORBANEX_MATERIAL_D0ALT)
constexpr std::string_view materialset = "standard";
#endif

// Material constants of germanium and of the layer interfaces.
constexpr double hbaromega_ge = 37.07;
constexpr double massdensity_ge = 5.32;
constexpr double soundspeed_ge = 390000.0;
constexpr double xi_ge = 2.5;
constexpr double cl_ge = 128530000000.0;
constexpr double binding_ge = 13.0;
constexpr double binding_si = 45.5;
constexpr double lamda = 70.0;
constexpr double delta = 2.0;

// Numerical limits and tolerances.
constexpr int maxlayers = 15;
constexpr int maxprepostlayers = 3;
constexpr int qpacklimit = 4000;
constexpr double interfacepos_threshold = 1e-10;
constexpr double kt_cutoff = 20.0;
constexpr double exp_overflow_threshold = 50.0;
constexpr double expzero_threshold = 1e-07;
constexpr double lorentzian_cutoff = 30.0;
constexpr double gamma_resolution = 50.0;
constexpr double conv_dist_threshold = 0.1;
constexpr double iterstep_start_threshold = 10.0;
constexpr double convergence_damping = 0.5;
constexpr double oscillations_damping = 0.6;
constexpr int oscillations_num = 4;
constexpr bool geqclbending = false;
constexpr double efc_minstart = -5000.0;
constexpr double efc_maxstart = 5000.0;
constexpr double efc_absres = 1e-07;
constexpr double numel_relerror = 1e-06;
constexpr double print_threshold = 1e-08;
constexpr double printzoom = 1000.0;
constexpr int max_relax_iteration = 1000;
constexpr double numel_relaxation_relerror = 0.0001;
constexpr double e_lgas_relerror = 1e-05;
constexpr double plasmon_conv_threshold = 1e-06;

// The hyperbolic secant 1/cosh(x); 0 once cosh overflows.
double sech(double x);

// Thrown by exitwitherror. Only main catches it: it flushes the output files and
// ends the process with exit status 1. Deliberately not a std::exception, so no
// generic handler swallows it. `signal` is the number of the signal that
// stopped the run (then main ends the process by that signal), 0 otherwise.
struct fatalexit {
  int signal = 0;
};

// Ends the run with exit status 1. The caller has already written its message.
[[noreturn]] void exitwitherror();

// Bytes of memory this process can have: the physical memory of the machine,
// or the address-space limit (RLIMIT_AS) or the memory limit of its cgroup (a
// container's, cgroupmemorylimit) where one is set and is lower. A stage
// compares what its arrays need with this before allocating them, so that an
// absurd request stops with a message instead of exhausting the machine.
std::uint64_t availablememory();

// What is left of the memory this process may use, by the limit that leaves
// the least: the machine's physical memory or the memory limit of its cgroup
// less what this process holds resident, or the address-space limit less
// what it has mapped. A stage compares what its arrays would add with `left`.
struct memoryroom {
  enum class kind { machine, addressspace, cgroup };
  kind limitedby = kind::machine;
  std::uint64_t limit = 0;  // bytes of that limit
  std::uint64_t inuse = 0;  // what this process has of it now
  std::uint64_t left = 0;   // limit - inuse, or 0
};
memoryroom memoryleft();

// ---------------------------------------------------------------------------
// Stopping by signal. SIGTERM, SIGINT, SIGHUP and SIGXCPU only mark the run as
// stopped; the output module ends it at the next record boundary, so every
// file holds whole records. SIGPIPE is ignored: a closed reader shows up as a
// failed write, which the output module handles.

namespace detail {
// Bytes of a cache line: the stop flag has one to itself.
constexpr std::size_t cacheline = 64;
// The signal that asked the run to stop, or 0. Every thread reads it in its
// hot loops and only a handler writes it, so it shares its cache line with
// nothing that is written while the run goes on. Lock-free, so the handlers
// may store into it.
struct alignas(cacheline) stopflag {
  std::atomic<int> signo{0};
};
static_assert(std::atomic<int>::is_always_lock_free);
extern stopflag pendingstop;
// Throws fatalexit{signo}; out of line and cold, so that a check costs its
// callers a load and a branch that is never taken.
[[noreturn, gnu::cold]] void stopwith(int signo);
}  // namespace detail

// Installs the handlers (once, at program start).
void installstophandlers();
// The signal that asked the run to stop, or 0: one relaxed load, inline, so
// that even a check per integrand evaluation costs next to nothing.
inline int stopsignal() { return detail::pendingstop.signo.load(std::memory_order_relaxed); }
// Marks the run as stopped by `signo` (the handlers, and a write to a closed
// standard output).
void requeststop(int signo);
// Forgets a stop request (tests).
void clearstop();
// Ends the run by the stop signal that has arrived, if any (fatalexit with
// its number). Long loops call it between their steps, so a stop is honoured
// within about a second wherever the run is; records already written stay whole.
inline void checkstop() {
  if (const int signo = stopsignal(); signo != 0) [[unlikely]]
    detail::stopwith(signo);
}

// ---------------------------------------------------------------------------
// Concurrency. Independent computations of a stage run as tasks on one
// process-wide pool of threads, started on first use.

// Threads the stages may use: OMP_NUM_THREADS where it is a positive integer,
// otherwise the CPUs of the process's affinity mask, or fewer where a CPU
// quota of its cgroup allows fewer (cgroupcpulimit). Under an address-space
// limit (RLIMIT_AS) no more than a quarter of the space left can hold with
// their stacks, and the threads share few allocator arenas. Decided once.
int threadcount();
// Overrides threadcount() (n >= 1, still fitted to an address-space limit),
// or restores the default with n = 0; for tests and benchmarks. Not to be
// called while tasks run.
void setthreadcount(int n);
// The address space one thread of the run needs for itself when an
// address-space limit leaves less than that (the run cannot go on), 0 otherwise.
std::uint64_t threadshortfall();
// The CPUs that a CPU quota of this process's cgroup allows, rounded up and at
// least 1, or 0 when no quota is set: cgroup v2 "cpu.max", or v1
// "cpu.cfs_quota_us" over "cpu.cfs_period_us", the tightest from the
// process's own cgroup up to the top of its hierarchy, as the standard
// language runtimes read them. The files are read under `root`
// (<root>/proc/self/cgroup, <root>/sys/fs/cgroup/...), "/" in a run.
int cgroupcpulimit(const std::string& root);
// The memory limit of this process's cgroup in bytes, or 0 when none is set:
// v2 "memory.max", or v1 "memory.limit_in_bytes", the tightest from the
// process's own cgroup up to the top, read under `root` as above.
std::uint64_t cgroupmemorylimit(const std::string& root);

// What runtasks reports: tasks 0 .. completed - 1 ran to their end; when
// `failure` is set, task `completed` threw it; otherwise tasks from `completed`
// on were skipped because a stop was requested (or completed == n).
struct taskoutcome {
  std::size_t completed = 0;
  std::exception_ptr failure;
};

// Runs task(0) ... task(n - 1) on the pool and the calling thread and returns
// when none of them runs any more. Once a task has failed, tasks after it that
// have not started are skipped; once a stop is requested, tasks that have not
// started are skipped. May be called from inside a task: the tasks of the
// inner call go to the pool too, and the calling thread works on them.
// Stages call files::runordered, which keeps the records of the tasks in order.
taskoutcome runtasks(std::size_t n, const std::function<void(std::size_t)>& task);
// Starts the threads of the pool now, as the first call of runtasks would:
// what a stage measures of the memory left afterwards holds their stacks.
void startthreads();
// Where memory runs short: ends the worker threads and gives back their
// stacks, and the run goes on on the calling thread alone (threadcount() is
// 1 from now on). False when there were no workers, or when it is called
// from inside a task (where the pool cannot stop).
bool givebackthreads();

// Runs `call` on a thread of its own while the calling thread waits for it
// with a stop check every tenth of a second, so that a stop ends the run
// (fatalexit with its signal) even while a long library call runs, whatever
// the thread count. The call is then abandoned: it goes on until the process
// ends, so it must own everything it reads and writes (capture it by a shared
// pointer, not by reference). An exception of the call is rethrown here.
// Where no thread can be started the call runs on the calling thread.
void runabandonable(std::function<void()> call);

// ---------------------------------------------------------------------------
// Run arrays shared by the stages (owned by the driver).

using realvec = std::vector<double>;

// One real value per grid point and band: potentialprofile, electronicsigma.
// Indexed [band - 1][gridpoint - 1].
using bandprofiles = std::array<realvec, numbands>;

// Subband energies per band, ascending: energies[band - 1] holds exactly
// toteigvfound(band) values.
using bandenergies = std::array<realvec, numbands>;

// Envelope functions of one band: a column-major N x M matrix, column s - 1
// belongs to state s. Only the states found are stored.
struct statematrix {
  int rows = 0;  // N, grid points
  int cols = 0;  // M, states stored
  std::vector<double> data;

  void resize(int n, int m) {
    rows = n;
    cols = m;
    data.assign(static_cast<std::size_t>(n) * static_cast<std::size_t>(m), 0.0);
  }
  double* col(int s0) { return data.data() + static_cast<std::size_t>(s0) * rows; }
  const double* col(int s0) const {
    return data.data() + static_cast<std::size_t>(s0) * rows;
  }
  // psi(i0, s0): grid point i0 + 1 of state s0 + 1.
  double& operator()(int i0, int s0) { return col(s0)[i0]; }
  double operator()(int i0, int s0) const { return col(s0)[i0]; }
};

using bandstates = std::array<statematrix, numbands>;
using bandcounts = std::array<int, numbands>;  // toteigvfound, [band - 1]

}  // namespace common
