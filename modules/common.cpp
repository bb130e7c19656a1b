#include "common.hpp"

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace common {

double sech(double x) { return 1.0 / std::cosh(x); }

void exitwitherror() { throw fatalexit{}; }

namespace {

// The machine's physical memory in bytes (the largest value when unknown).
std::uint64_t physicalmemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pagesize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pagesize <= 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pagesize);
}

// The address-space limit (RLIMIT_AS) of this process in bytes, 0 for none.
std::uint64_t addressspacelimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 0;
  return rl.rlim_cur;
}

// The memory limit of this process's cgroup (a container's), read once; 0 for
// none.
std::uint64_t containermemory() {
  static const std::uint64_t limit = cgroupmemorylimit("/");
  return limit;
}

// Bytes of address space mapped (the first field of /proc/self/statm) and
// resident (the second), in pages; 0 where they cannot be read.
struct processmemory {
  std::uint64_t mapped = 0;
  std::uint64_t resident = 0;
};

processmemory processmemorynow() {
  processmemory m;
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  const long pagesize = sysconf(_SC_PAGESIZE);
  if (!(in >> size >> resident) || pagesize <= 0) return m;
  const auto page = static_cast<std::uint64_t>(pagesize);
  m.mapped = size * page;
  m.resident = resident * page;
  return m;
}

}  // namespace

std::uint64_t availablememory() {
  std::uint64_t limit = physicalmemory();
  if (const std::uint64_t as = addressspacelimit(); as != 0) limit = std::min(limit, as);
  // A container's memory limit holds for the run whatever the machine has.
  if (const std::uint64_t cgroup = containermemory(); cgroup != 0) limit = std::min(limit, cgroup);
  return limit;
}

memoryroom memoryleft() {
  const processmemory now = processmemorynow();
  memoryroom best;
  bool any = false;
  const auto consider = [&](memoryroom::kind k, std::uint64_t limit, std::uint64_t inuse) {
    memoryroom r{k, limit, inuse, limit > inuse ? limit - inuse : 0};
    if (!any || r.left < best.left) best = r;
    any = true;
  };
  consider(memoryroom::kind::machine, physicalmemory(), now.resident);
  if (const std::uint64_t as = addressspacelimit(); as != 0)
    consider(memoryroom::kind::addressspace, as, now.mapped);
  if (const std::uint64_t cgroup = containermemory(); cgroup != 0)
    consider(memoryroom::kind::cgroup, cgroup, now.resident);
  return best;
}

// ---------------------------------------------------------------------------
// Stopping by signal.

namespace detail {

stopflag pendingstop;

void stopwith(int signo) { throw fatalexit{signo}; }

}  // namespace detail

namespace {

extern "C" void onstopsignal(int signo) {
  int none = 0;
  detail::pendingstop.signo.compare_exchange_strong(none, signo);
}

// SIGXCPU is the warning of a soft CPU-time limit (ulimit -t, batch
// schedulers) before the kill at the hard one.
constexpr int stopsignals[] = {SIGTERM, SIGINT, SIGHUP, SIGXCPU};

}  // namespace

void installstophandlers() {
  for (int signo : stopsignals) {
    struct sigaction old {};
    // A signal ignored by whoever started the run (nohup) stays ignored.
    if (sigaction(signo, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = onstopsignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(signo, &sa, nullptr);
  }
  std::signal(SIGPIPE, SIG_IGN);
}

void requeststop(int signo) { onstopsignal(signo); }

void clearstop() { detail::pendingstop.signo.store(0); }

// ---------------------------------------------------------------------------
// Concurrency.

namespace {

// Upper bound of the thread count, whatever OMP_NUM_THREADS says.
constexpr int maxthreads = 1024;

// Address space each worker thread reserves for its stack. Tasks keep their
// data on the heap: the deepest task (nested quadratures inside nested task
// batches) runs in 64 kB, so this leaves a wide margin while the stacks of
// many threads take little of an address-space limit. The sanitizers' frames
// are larger.
#if defined(VORBANEX_SANITIZED)
constexpr std::size_t workerstackbytes = std::size_t{4} << 20;
#else
constexpr std::size_t workerstackbytes = std::size_t{512} << 10;
#endif
// Address space one allocator arena of glibc reserves on a 64-bit system.
constexpr std::uint64_t arenabytes = std::uint64_t{64} << 20;
// What a thread of the run allocates for itself at the least: a quadrature
// workspace (4 reals and 2 indices per subinterval) for each of the three
// levels that integrands nest.
constexpr std::uint64_t quadraturenesting = 3;
constexpr std::uint64_t threadminimumbytes =
    quadraturenesting * 6 * sizeof(double) * static_cast<std::uint64_t>(qpacklimit);
// Under a memory limit, arrays from this size on get mappings of their own.
constexpr int ownmappingbytes = 1 << 20;
// Under an address-space limit the thread stacks may take this fraction of
// what is left when the run starts, and the allocator arenas another such
// fraction; the rest stays for the run's arrays.
constexpr std::uint64_t threadsharedivisor = 4;

// Is `text` as a whole a decimal number that `numbertype` holds? Digits with
// a "-" in front for a signed type only; no blanks, no tail, nothing out of
// range (a stream would give the largest value for that).
template <class numbertype>
bool wholenumber(std::string_view text, numbertype& v) {
  const char* end = text.data() + text.size();
  const std::from_chars_result r = std::from_chars(text.data(), end, v);
  return r.ec == std::errc{} && r.ptr == end;
}

// The first word of a file as a number, or -1 when it is none.
long long firstnumber(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  long long v = -1;
  if (!(in >> word) || !wholenumber(word, v)) return -1;
  return v;
}

// The CPUs a quota of `quota` microseconds per `period` allows, rounded up
// (so at least 1) and at most maxthreads; 0 for no quota. A remainder adds
// one CPU: adding period - 1 to the quota would overflow for a quota near the
// top of the range.
int quotacpus(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  const long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
  return static_cast<int>(std::min<long long>(cpus, maxthreads));
}

// The smaller of two limits (CPUs, bytes), 0 standing for none.
template <class limittype>
limittype tighter(limittype a, limittype b) {
  return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// Walks from directory `dir` up to `top` (the mount point of the hierarchy)
// and returns the tightest limit that `limitat` finds on the way.
template <class reader>
auto walkup(std::string dir, const std::string& top, reader limitat) {
  decltype(limitat(dir)) limit = 0;
  while (true) {
    limit = tighter(limit, limitat(dir));
    if (dir.size() <= top.size()) return limit;
    dir.erase(dir.find_last_of('/'));
  }
}

// The cgroup directory of `path` under the mount point `top`: the process's
// own cgroup where it is visible there, otherwise the mount point itself (a
// container sees its own cgroup at the top of the hierarchy).
std::string cgroupdir(const std::string& top, std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string dir = top + path;
  std::ifstream probe(dir + "/cgroup.procs");
  if (!path.empty() && !probe) return top;
  return dir;
}

// cgroup v2: "cpu.max" holds "<quota> <period>" or "max <period>".
int cgroup2limit(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota, period;
  if (!(in >> quota >> period) || quota == "max") return 0;
  long long q = 0, p = 0;
  if (!wholenumber(quota, q) || !wholenumber(period, p)) return 0;
  return quotacpus(q, p);
}

// cgroup v1: "cpu.cfs_quota_us" (-1: no quota) and "cpu.cfs_period_us".
int cgroup1limit(const std::string& dir) {
  return quotacpus(firstnumber(dir + "/cpu.cfs_quota_us"),
                   firstnumber(dir + "/cpu.cfs_period_us"));
}

int requestedthreadcount() {
  if (const char* v = std::getenv("OMP_NUM_THREADS")) {
    // The first entry of the list (the outermost level), if it is a number.
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && n >= 1 && (*end == '\0' || *end == ',' || *end == ' '))
      return static_cast<int>(std::min<long>(n, maxthreads));
  }
  int cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = std::max(1, CPU_COUNT(&set));
  const int quota = cgroupcpulimit("/");
  return quota == 0 ? cpus : std::min(cpus, quota);
}

// The address space an address-space limit leaves unmapped; unlimited when
// no limit is set.
struct addressroom {
  bool limited = false;
  std::uint64_t bytes = 0;
};

addressroom unmappedroom() {
  addressroom r;
  const std::uint64_t limit = addressspacelimit();
  if (limit == 0) return r;
  r.limited = true;
  const std::uint64_t used = processmemorynow().mapped;
  r.bytes = limit > used ? limit - used : 0;
  return r;
}

int chosenthreads = 0;    // 0: not yet decided
int allocatorarenas = 0;  // under an address-space limit: arenas the threads may share
bool threadsdontfit = false;

// Fits `wanted` threads to an address-space limit: the calling thread and as
// many workers as a quarter of the room left holds with their stacks, sharing
// as many allocator arenas as another quarter holds (at least one). Less room
// than one thread allocates for itself means the run cannot go on at all.
int fitthreads(int wanted) {
  const addressroom room = unmappedroom();
  threadsdontfit = false;
  allocatorarenas = 0;
  // Under a memory limit, large arrays get mappings of their own, which go
  // back to the system when they are freed: what the process maps and holds
  // is then what it uses, so the memory left (memoryleft) is what it can
  // still allocate. (Without a limit, glibc's moving threshold keeps arrays
  // of up to 32 MB in its heap, where freed space stays mapped.)
  if (room.limited || containermemory() != 0) mallopt(M_MMAP_THRESHOLD, ownmappingbytes);
  if (!room.limited) return wanted;
  threadsdontfit = room.bytes < threadminimumbytes;
  const std::uint64_t share = room.bytes / threadsharedivisor;
  const std::uint64_t workers = std::min<std::uint64_t>(share / workerstackbytes,
                                                        static_cast<std::uint64_t>(wanted - 1));
  const int threads = 1 + static_cast<int>(workers);
  allocatorarenas = static_cast<int>(
      std::clamp<std::uint64_t>(share / arenabytes, 1, static_cast<std::uint64_t>(threads)));
  return threads;
}

// Tasks of the pool this thread is running (nested batches count each).
thread_local int tasksrunning = 0;

// A thread stack of this program's own mapping, above a guard page.
struct threadstack {
  void* base = nullptr;    // the mapping (null: none)
  std::size_t bytes = 0;   // its length
  void* usable = nullptr;  // the stack above the guard page
};

threadstack mapstack(std::size_t bytes) {
  threadstack s;
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* base = mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return s;
  mprotect(base, page, PROT_NONE);
  s.base = base;
  s.bytes = bytes + page;
  s.usable = static_cast<char*>(base) + page;
  return s;
}

void unmapstack(const threadstack& s) {
  if (s.base != nullptr) munmap(s.base, s.bytes);
}

// A thread of the run: it runs start(arg) on a stack of workerstackbytes of
// the program's own (unmapped by finishthread once it is joined: glibc would
// keep the stacks it maps cached, mapped), and leaves the stop signals to the
// main thread.
struct runthread {
  pthread_t thread{};
  threadstack stack;
};

// False when no thread can be started (no stack, or the system refuses one).
bool startthread(runthread& t, void* (*start)(void*), void* arg) {
  t.stack = mapstack(workerstackbytes);
  if (t.stack.base == nullptr) return false;
  sigset_t block, old;
  sigemptyset(&block);
  for (int signo : stopsignals) sigaddset(&block, signo);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, t.stack.usable, workerstackbytes);
  const int created = pthread_create(&t.thread, &attr, start, arg);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (created == 0) return true;
  unmapstack(t.stack);
  return false;
}

// Joins a thread of startthread and gives back its stack.
void finishthread(const runthread& t) {
  pthread_join(t.thread, nullptr);
  unmapstack(t.stack);
}

// One call of runtasks. Indices are claimed under the pool's lock; every other
// field is written only by the thread that claimed the index.
struct batch {
  const std::function<void(std::size_t)>* task = nullptr;
  std::size_t n = 0;
  std::size_t next = 0;      // next index to claim (pool lock)
  std::size_t finished = 0;  // tasks no longer running (pool lock)
  std::atomic<std::size_t> firstfailure{SIZE_MAX};
  std::vector<unsigned char> ran;  // 1 when the task ran to its end
  std::vector<std::exception_ptr> errors;
  std::condition_variable alldone;
};

class pool {
 public:
  ~pool() { stop(); }

  // Worker threads besides the calling one.
  void ensure(std::size_t workers) {
    std::lock_guard<std::mutex> lock(m_);
    if (requested_ == workers) return;
    if (!threads_.empty()) stoplocked();
    requested_ = workers;
    // Under an address-space limit the threads share few allocator arenas:
    // each arena reserves 64 MB, which the limit could not hold for every thread.
    if (allocatorarenas > 0) mallopt(M_ARENA_MAX, allocatorarenas);
    // Fewer threads than asked for: the calling thread still works on every batch.
    for (std::size_t i = 0; i < workers; ++i) {
      runthread w;
      if (!startthread(w, &pool::workerstart, this)) break;
      threads_.push_back(w);
    }
  }

  void stop() {
    std::lock_guard<std::mutex> lock(m_);
    stoplocked();
  }

  void run(batch& b) {
    {
      std::lock_guard<std::mutex> lock(m_);
      // Newest first: a nested call's tasks come before the rest of the outer
      // call, whose task is waiting for them.
      open_.push_front(&b);
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(m_);
    while (b.next < b.n) {
      const std::size_t i = b.next++;
      lock.unlock();
      execute(b, i);
      lock.lock();
      ++b.finished;
    }
    open_.erase(std::remove(open_.begin(), open_.end(), &b), open_.end());
    b.alldone.wait(lock, [&] { return b.finished == b.n; });
  }

 private:
  static void execute(batch& b, std::size_t i) {
    if (i > b.firstfailure.load() || stopsignal() != 0) return;
    ++tasksrunning;
    try {
      (*b.task)(i);
      b.ran[i] = 1;
      --tasksrunning;
    } catch (...) {
      --tasksrunning;
      b.errors[i] = std::current_exception();
      std::size_t seen = b.firstfailure.load();
      while (i < seen && !b.firstfailure.compare_exchange_weak(seen, i)) {
      }
    }
  }

  static void* workerstart(void* self) {
    static_cast<pool*>(self)->work();
    return nullptr;
  }

  void work() {
    std::unique_lock<std::mutex> lock(m_);
    while (true) {
      cv_.wait(lock, [&] { return quit_ || !open_.empty(); });
      if (quit_) return;
      batch* b = open_.front();
      if (b->next >= b->n) {
        open_.pop_front();
        continue;
      }
      const std::size_t i = b->next++;
      lock.unlock();
      execute(*b, i);
      lock.lock();
      if (++b->finished == b->n) b->alldone.notify_all();
    }
  }

  // With the lock held; joins every worker (they are idle between runs).
  void stoplocked() {
    quit_ = true;
    requested_ = 0;
    std::vector<runthread> threads;
    threads.swap(threads_);
    m_.unlock();
    cv_.notify_all();
    for (const runthread& w : threads) finishthread(w);
    m_.lock();
    quit_ = false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<batch*> open_;
  std::vector<runthread> threads_;
  // Workers asked for by the last ensure; fewer run if the system refused some.
  std::size_t requested_ = 0;
  bool quit_ = false;
};

pool& thepool() {
  static pool p;
  return p;
}

}  // namespace

int threadcount() {
  if (chosenthreads == 0) chosenthreads = fitthreads(requestedthreadcount());
  return chosenthreads;
}

void setthreadcount(int n) { chosenthreads = n >= 1 ? fitthreads(std::min(n, maxthreads)) : 0; }

std::uint64_t threadshortfall() {
  threadcount();
  return threadsdontfit ? threadminimumbytes : 0;
}

namespace {

// Calls v2(dir, top) for the process's cgroup of the unified hierarchy and
// v1(dir, top) for its cgroup of the version-1 hierarchy of `controller`,
// under the mount points below <root>/sys/fs/cgroup.
template <class version2, class version1>
void eachcgroup(const std::string& root, std::string_view controller,
                std::initializer_list<const char*> v1mounts, version2 v2, version1 v1) {
  std::ifstream in(root + "/proc/self/cgroup");
  const std::string top = root + "/sys/fs/cgroup";
  std::string line;
  while (std::getline(in, line)) {
    // hierarchy-ID:controller-list:cgroup-path
    const std::size_t a = line.find(':');
    const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string id = line.substr(0, a);
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (id == "0" && controllers.empty()) {
      v2(cgroupdir(top, path), top);
      continue;
    }
    std::istringstream list(controllers);
    std::string c;
    bool listed = false;
    while (std::getline(list, c, ',')) listed = listed || c == controller;
    if (!listed) continue;
    for (const char* mount : v1mounts) {
      const std::string mounttop = top + mount;
      std::ifstream probe(mounttop + "/cgroup.procs");
      if (!probe) continue;
      v1(cgroupdir(mounttop, path), mounttop);
      break;
    }
  }
}

// A memory limit in bytes from a file holding a number or "max"; 0 for none
// (version 1 writes a huge number for none) and for anything else (a sign,
// which a stream would wrap into a number, a tail, a number out of range).
std::uint64_t memorylimitin(const std::string& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text) || text == "max") return 0;
  unsigned long long v = 0;
  if (!wholenumber(text, v)) return 0;
  constexpr unsigned long long nolimit = 1ULL << 62;
  return v == 0 || v >= nolimit ? 0 : v;
}

// cgroup v2: "memory.max"; v1: "memory.limit_in_bytes".
std::uint64_t cgroup2memory(const std::string& dir) { return memorylimitin(dir + "/memory.max"); }
std::uint64_t cgroup1memory(const std::string& dir) {
  return memorylimitin(dir + "/memory.limit_in_bytes");
}

// A visitor for eachcgroup that keeps in `limit` the tightest that `limitat`
// finds from each cgroup it is given up to the top of its hierarchy.
template <class limittype, class reader>
auto tightestinto(limittype& limit, reader limitat) {
  return [&limit, limitat](const std::string& dir, const std::string& top) {
    limit = tighter(limit, walkup(dir, top, limitat));
  };
}

}  // namespace

int cgroupcpulimit(const std::string& root) {
  int limit = 0;
  try {
    eachcgroup(root, "cpu", {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"},
               tightestinto(limit, cgroup2limit), tightestinto(limit, cgroup1limit));
  } catch (const std::bad_alloc&) {
    // Files that cannot even be read (no memory left) set no quota.
  }
  return limit;
}

std::uint64_t cgroupmemorylimit(const std::string& root) {
  std::uint64_t limit = 0;
  try {
    eachcgroup(root, "memory", {"/memory"}, tightestinto(limit, cgroup2memory),
               tightestinto(limit, cgroup1memory));
  } catch (const std::bad_alloc&) {
    // Files that cannot even be read (no memory left) set no limit.
  }
  return limit;
}

bool givebackthreads() {
  // Inside a task the pool cannot be stopped: its batch is still running.
  if (threadcount() <= 1 || tasksrunning > 0) return false;
  thepool().stop();
  chosenthreads = 1;
  return true;
}

void startthreads() {
  const int threads = threadcount();
  if (threads > 1) thepool().ensure(static_cast<std::size_t>(threads - 1));
}

taskoutcome runtasks(std::size_t n, const std::function<void(std::size_t)>& task) {
  taskoutcome outcome;
  if (n == 0) return outcome;
  const int threads = threadcount();
  if (threads <= 1 || n == 1) {
    // One after another, as a one-thread run does.
    for (; outcome.completed < n; ++outcome.completed) {
      if (stopsignal() != 0) return outcome;
      try {
        task(outcome.completed);
      } catch (...) {
        outcome.failure = std::current_exception();
        return outcome;
      }
    }
    return outcome;
  }
  batch b;
  b.task = &task;
  b.n = n;
  b.ran.assign(n, 0);
  b.errors.resize(n);
  pool& p = thepool();
  p.ensure(static_cast<std::size_t>(threads - 1));
  p.run(b);
  while (outcome.completed < n && b.ran[outcome.completed]) ++outcome.completed;
  if (outcome.completed < n) outcome.failure = b.errors[outcome.completed];
  return outcome;
}

namespace {

// How often the caller of an abandonable call looks for a stop.
constexpr auto abandonableslice = std::chrono::milliseconds(100);

// An abandonable call and its completion, shared by the caller and the thread
// that runs it; whichever leaves last frees it. The thread allocates and frees
// nothing while the caller waits for it: its first free would give it an
// allocator arena of its own, 64 MB of address space.
struct handoff {
  std::function<void()> call;
  std::exception_ptr error;
  std::mutex m;
  std::condition_variable finished;
  bool done = false;
  int owners = 2;  // under m
};

// Gives up one share of `h`; the last one frees it.
void leave(handoff* h, std::unique_lock<std::mutex>& lock) {
  const bool last = --h->owners == 0;
  lock.unlock();
  if (last) delete h;
}

extern "C" void* runhandoff(void* p) {
  auto* h = static_cast<handoff*>(p);
  try {
    h->call();
  } catch (...) {
    h->error = std::current_exception();
  }
  std::unique_lock<std::mutex> lock(h->m);
  h->done = true;
  h->finished.notify_all();
  leave(h, lock);
  return nullptr;
}

}  // namespace

void runabandonable(std::function<void()> call) {
  auto* h = new handoff;
  h->call = std::move(call);
  runthread t;
  if (!startthread(t, &runhandoff, h)) {
    const std::unique_ptr<handoff> own(h);
    h->call();
    return;
  }
  std::unique_lock<std::mutex> lock(h->m);
  while (!h->done) {
    h->finished.wait_for(lock, abandonableslice);
    if (!h->done && stopsignal() != 0) {
      // The thread goes on with its stack until the process ends.
      const int signo = stopsignal();
      leave(h, lock);
      pthread_detach(t.thread);
      throw fatalexit{signo};
    }
  }
  const std::exception_ptr error = h->error;
  leave(h, lock);
  finishthread(t);
  if (error) std::rethrow_exception(error);
}

}  // namespace common
