#include "common.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace common {

double sech(double x) { return 1.0 / std::cosh(x); }

void exitwitherror() { throw fatalexit{}; }

std::uint64_t availablememory() {
  std::uint64_t limit = UINT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pagesize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pagesize > 0)
    limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pagesize);
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::uint64_t>(limit, rl.rlim_cur);
  return limit;
}

// ---------------------------------------------------------------------------
// Stopping by signal.

namespace {

// Lock-free, so the handler may store into it.
std::atomic<int> pendingsignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void onstopsignal(int signo) {
  int none = 0;
  pendingsignal.compare_exchange_strong(none, signo);
}

constexpr int stopsignals[] = {SIGTERM, SIGINT, SIGHUP};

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

int stopsignal() { return pendingsignal.load(std::memory_order_relaxed); }

void requeststop(int signo) { onstopsignal(signo); }

void clearstop() { pendingsignal.store(0); }

void checkstop() {
  if (const int signo = stopsignal(); signo != 0) throw fatalexit{signo};
}

// ---------------------------------------------------------------------------
// Concurrency.

namespace {

// Upper bound of the thread count, whatever OMP_NUM_THREADS says.
constexpr int maxthreads = 1024;

int defaultthreadcount() {
  if (const char* v = std::getenv("OMP_NUM_THREADS")) {
    // The first entry of the list (the outermost level), if it is a number.
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    if (end != v && n >= 1 && (*end == '\0' || *end == ',' || *end == ' '))
      return static_cast<int>(std::min<long>(n, maxthreads));
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

int chosenthreads = 0;  // 0: not yet decided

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
    // Workers leave the stop signals to the main thread.
    sigset_t block, old;
    sigemptyset(&block);
    for (int signo : stopsignals) sigaddset(&block, signo);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    try {
      for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than asked for: the calling thread still works on every batch.
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    try {
      (*b.task)(i);
      b.ran[i] = 1;
    } catch (...) {
      b.errors[i] = std::current_exception();
      std::size_t seen = b.firstfailure.load();
      while (i < seen && !b.firstfailure.compare_exchange_weak(seen, i)) {
      }
    }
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
    std::vector<std::thread> threads;
    threads.swap(threads_);
    m_.unlock();
    cv_.notify_all();
    for (auto& t : threads) t.join();
    m_.lock();
    quit_ = false;
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<batch*> open_;
  std::vector<std::thread> threads_;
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
  if (chosenthreads == 0) chosenthreads = defaultthreadcount();
  return chosenthreads;
}

void setthreadcount(int n) { chosenthreads = n >= 1 ? std::min(n, maxthreads) : 0; }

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

}  // namespace common
