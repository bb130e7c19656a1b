#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "testsupport.hpp"

using namespace common;

TEST(Common, BandTables) {
  EXPECT_EQ(bandname[0], "L                   ");
  EXPECT_EQ(bandname[1], std::string("Delta2") + std::string(14, ' '));
  for (auto name : bandname) EXPECT_EQ(name.size(), 20u);
  EXPECT_EQ(std::accumulate(degbands.begin(), degbands.end(), 0), 11);
  EXPECT_EQ(band_l, 1);
  EXPECT_EQ(band_gamma, numbands);
}

TEST(Common, Sech) {
  EXPECT_EQ(sech(0.0), 1.0);
  EXPECT_GT(sech(30.0), 0.0);
  EXPECT_LT(sech(30.0), 1e-12);
  EXPECT_EQ(sech(1000.0), 0.0);  // cosh overflows
}

TEST(Common, ExitWithErrorThrowsTheFatalType) {
  EXPECT_THROW(exitwitherror(), fatalexit);
}

// Each material build carries its own values and nothing else differs.
TEST(Common, MaterialSetOfThisBuild) {
  EXPECT_EQ(hbaromega_ge, 37.07);
  if (materialset == "ll270") {
    EXPECT_EQ(hbaromegall_ge, 270.56);
    EXPECT_EQ(d0_ge, 5.5);
    EXPECT_EQ(d0ll_ge, 3.0);
  } else if (materialset == "d0alt") {
    EXPECT_EQ(hbaromegall_ge, 27.56);
    EXPECT_EQ(d0_ge, 55.0);
    EXPECT_EQ(d0ll_ge, 0.3);
    EXPECT_EQ(d0_ge * d0_ge, 3025.0);
  } else {
    EXPECT_EQ(materialset, "standard");
    EXPECT_EQ(hbaromegall_ge, 27.56);
    EXPECT_EQ(d0_ge, 5.5);
    EXPECT_EQ(d0ll_ge, 3.0);
    EXPECT_EQ(d0_ge * d0_ge, 30.25);
  }
}

// ---- tasks -----------------------------------------------------------------

namespace {

using testsupport::threads;

}  // namespace

TEST(CommonTasks, EveryTaskRunsOnceWhateverTheThreadCount) {
  for (int n : {1, 2, 4, 16}) {
    threads t(n);
    std::vector<std::atomic<int>> runs(1000);
    const common::taskoutcome outcome =
        common::runtasks(runs.size(), [&](std::size_t i) { runs[i].fetch_add(1); });
    EXPECT_EQ(outcome.completed, runs.size());
    EXPECT_FALSE(outcome.failure);
    for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  }
}

// The failure reported is that of the first failing task in task order, as a
// one-thread run meets it; the tasks before it all ran.
TEST(CommonTasks, FirstFailureInTaskOrder) {
  for (int n : {1, 4}) {
    threads t(n);
    std::vector<std::atomic<int>> runs(200);
    const common::taskoutcome outcome = common::runtasks(runs.size(), [&](std::size_t i) {
      runs[i].fetch_add(1);
      if (i == 150) throw std::runtime_error("150");
      if (i == 57 || i == 58) common::exitwitherror();
    });
    EXPECT_EQ(outcome.completed, 57u);
    ASSERT_TRUE(outcome.failure);
    EXPECT_THROW(std::rethrow_exception(outcome.failure), common::fatalexit);
    for (std::size_t i = 0; i <= 57; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    if (n == 1) {
      for (std::size_t i = 58; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 0) << i;
    }
  }
}

// Tasks may start tasks of their own; the inner calls finish inside the outer
// task and no thread waits for ever.
TEST(CommonTasks, NestedCalls) {
  threads t(4);
  std::vector<long> sums(8, 0);
  const common::taskoutcome outcome = common::runtasks(sums.size(), [&](std::size_t i) {
    std::vector<long> parts(50, 0);
    const common::taskoutcome inner = common::runtasks(parts.size(), [&](std::size_t j) {
      parts[j] = static_cast<long>(i * 1000 + j);
    });
    ASSERT_EQ(inner.completed, parts.size());
    for (long p : parts) sums[i] += p;
  });
  EXPECT_EQ(outcome.completed, sums.size());
  for (std::size_t i = 0; i < sums.size(); ++i)
    EXPECT_EQ(sums[i], static_cast<long>(i * 1000 * 50 + 49 * 50 / 2));
}

// Where memory runs short the workers end and the run goes on on one thread;
// from inside a task, where the pool cannot stop, nothing changes.
TEST(CommonTasks, WorkersGiveBackTheirThreads) {
  threads t(4);
  std::atomic<int> insidetask{0};
  common::runtasks(8, [&](std::size_t) { insidetask += common::givebackthreads() ? 1 : 0; });
  EXPECT_EQ(insidetask.load(), 0);
  EXPECT_EQ(common::threadcount(), 4);
  EXPECT_TRUE(common::givebackthreads());
  EXPECT_EQ(common::threadcount(), 1);
  EXPECT_FALSE(common::givebackthreads());
  std::vector<int> ran(20, 0);
  EXPECT_EQ(common::runtasks(ran.size(), [&](std::size_t i) { ran[i] = 1; }).completed, ran.size());
  EXPECT_EQ(std::count(ran.begin(), ran.end(), 1), 20);
}

// A call that runs on a thread of its own returns its result, or rethrows its
// exception; a stop while it runs ends the wait with the stop's fatal error
// and leaves the call to finish on its own with what it owns.
TEST(CommonTasks, AbandonableCall) {
  auto value = std::make_shared<int>(0);
  common::runabandonable([value] { *value = 42; });
  EXPECT_EQ(*value, 42);
  EXPECT_THROW(common::runabandonable([] { throw std::runtime_error("inside"); }),
               std::runtime_error);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  common::requeststop(15);
  try {
    common::runabandonable([release, finished] {
      while (!release->load()) std::this_thread::yield();
      *finished = true;
    });
    ADD_FAILURE() << "the wait did not end";
  } catch (const common::fatalexit& stop) {
    EXPECT_EQ(stop.signal, 15);
  }
  common::clearstop();
  EXPECT_FALSE(finished->load());
  *release = true;
  while (!finished->load()) std::this_thread::yield();
}

// A stop request skips the tasks that have not started.
TEST(CommonTasks, StopSkipsTasksNotStarted) {
  for (int n : {1, 4}) {
    threads t(n);
    std::atomic<int> ran{0};
    std::atomic<bool> requested{false};
    const common::taskoutcome outcome = common::runtasks(100, [&](std::size_t i) {
      // Tasks after the tenth start only once it has asked to stop.
      while (i > 10 && !requested.load()) std::this_thread::yield();
      ++ran;
      if (i == 10) {
        common::requeststop(15);
        requested = true;
      }
    });
    common::clearstop();
    EXPECT_FALSE(outcome.failure);
    // One thread stops right after the tenth task; with more, a task claimed
    // earlier may not have started yet and is skipped too.
    if (n == 1) {
      EXPECT_EQ(outcome.completed, 11u);
    }
    EXPECT_LT(outcome.completed, 100u);
    EXPECT_LT(ran.load(), 100);
  }
}

TEST(CommonTasks, ThreadCountFromTheEnvironment) {
  common::setthreadcount(0);
  const char* old = std::getenv("OMP_NUM_THREADS");
  const std::string saved = old ? old : "";
  setenv("OMP_NUM_THREADS", "3", 1);
  EXPECT_EQ(common::threadcount(), 3);
  common::setthreadcount(0);
  setenv("OMP_NUM_THREADS", "5,2", 1);
  EXPECT_EQ(common::threadcount(), 5);
  common::setthreadcount(0);
  setenv("OMP_NUM_THREADS", "none", 1);
  EXPECT_GE(common::threadcount(), 1);  // the affinity mask
  if (old) setenv("OMP_NUM_THREADS", saved.c_str(), 1);
  else unsetenv("OMP_NUM_THREADS");
  common::setthreadcount(0);
}

// ---- CPU quota of the cgroup ------------------------------------------------

namespace {

// A directory tree standing for the root of a machine: its
// /proc/self/cgroup and the files under /sys/fs/cgroup.
struct fakeroot {
  testsupport::tempdir dir;
  void put(const std::string& relative, const std::string& text) {
    const std::filesystem::path p = dir.path / relative;
    std::filesystem::create_directories(p.parent_path());
    testsupport::writefile(p.string(), text);
  }
  int limit() const { return common::cgroupcpulimit(dir.path.string()); }
  std::uint64_t memory() const { return common::cgroupmemorylimit(dir.path.string()); }
};

}  // namespace

// cgroup v2, as `docker --cpus` or systemd's CPUQuota set it: the quota over
// the period, rounded up, at least 1; the tightest level from the process's
// cgroup up to the top counts; "max" is no quota.
TEST(CgroupQuota, Version2QuotaRoundedUpAndTightestLevel) {
  struct quotacase {
    const char* name;
    std::string leaf, parent;  // cpu.max of the process's cgroup and of its parent
    int cpus;
  };
  for (const quotacase& c : {quotacase{"two CPUs", "200000 100000", "", 2},
                             quotacase{"one and a half", "150000 100000", "", 2},
                             quotacase{"a tenth", "10000 100000", "", 1},
                             quotacase{"no quota", "max 100000", "", 0},
                             quotacase{"the parent is tighter", "800000 100000", "300000 100000", 3},
                             quotacase{"only the parent", "max 100000", "50000 50000", 1},
                             quotacase{"no files", "", "", 0}}) {
    SCOPED_TRACE(c.name);
    fakeroot root;
    root.put("proc/self/cgroup", "0::/batch.slice/job42\n");
    root.put("sys/fs/cgroup/batch.slice/job42/cgroup.procs", "1\n");
    if (!c.leaf.empty()) root.put("sys/fs/cgroup/batch.slice/job42/cpu.max", c.leaf + "\n");
    if (!c.parent.empty()) root.put("sys/fs/cgroup/batch.slice/cpu.max", c.parent + "\n");
    EXPECT_EQ(root.limit(), c.cpus);
  }
}

// Inside a container the process's own cgroup is the top of what it sees:
// "/proc/self/cgroup" names "/" (v2 with a cgroup namespace), or a host path
// that is not visible under the mount (v1); the quota then sits at the top.
TEST(CgroupQuota, ContainerSeesItsCgroupAtTheTop) {
  fakeroot v2;
  v2.put("proc/self/cgroup", "0::/\n");
  v2.put("sys/fs/cgroup/cpu.max", "200000 100000\n");
  EXPECT_EQ(v2.limit(), 2);

  fakeroot v1;
  v1.put("proc/self/cgroup",
         "12:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n");
  v1.put("sys/fs/cgroup/cpu,cpuacct/cgroup.procs", "1\n");
  v1.put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n");
  v1.put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(v1.limit(), 3);
}

TEST(CgroupQuota, Version1QuotaAndNoQuota) {
  fakeroot root;
  root.put("proc/self/cgroup", "3:cpuacct,cpu:/slurm/job7\n");
  root.put("sys/fs/cgroup/cpu/slurm/job7/cgroup.procs", "1\n");
  root.put("sys/fs/cgroup/cpu/slurm/job7/cpu.cfs_quota_us", "-1\n");
  root.put("sys/fs/cgroup/cpu/slurm/job7/cpu.cfs_period_us", "100000\n");
  root.put("sys/fs/cgroup/cpu/cgroup.procs", "1\n");
  EXPECT_EQ(root.limit(), 0);  // -1: no quota
  root.put("sys/fs/cgroup/cpu/slurm/cpu.cfs_quota_us", "400000\n");
  root.put("sys/fs/cgroup/cpu/slurm/cpu.cfs_period_us", "100000\n");
  EXPECT_EQ(root.limit(), 4);  // the job's parent has one
  // A machine with no cgroup files at all has no quota.
  fakeroot none;
  EXPECT_EQ(none.limit(), 0);
}

// The memory limit of a container (docker --memory, a batch job's cgroup):
// the tightest level counts, "max" and version 1's huge number are none.
TEST(CgroupQuota, MemoryLimitOfTheCgroup) {
  fakeroot v2;
  v2.put("proc/self/cgroup", "0::/batch.slice/job42\n");
  v2.put("sys/fs/cgroup/batch.slice/job42/cgroup.procs", "1\n");
  v2.put("sys/fs/cgroup/batch.slice/job42/memory.max", "max\n");
  EXPECT_EQ(v2.memory(), 0u);
  v2.put("sys/fs/cgroup/batch.slice/memory.max", "2147483648\n");
  EXPECT_EQ(v2.memory(), 2147483648u);
  v2.put("sys/fs/cgroup/batch.slice/job42/memory.max", "1073741824\n");
  EXPECT_EQ(v2.memory(), 1073741824u);

  fakeroot v1;
  v1.put("proc/self/cgroup", "5:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n");
  v1.put("sys/fs/cgroup/memory/cgroup.procs", "1\n");
  v1.put("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  EXPECT_EQ(v1.memory(), 0u);
  v1.put("sys/fs/cgroup/memory/memory.limit_in_bytes", "536870912\n");
  EXPECT_EQ(v1.memory(), 536870912u);
  EXPECT_EQ(v1.limit(), 0);  // no CPU quota files
}

// Files a kernel never writes, or values at the ends of the range: no limit,
// or a CPU count of at most the thread bound (1024), and never an overflow
// (the quota was once rounded up as quota + period - 1 in a signed integer).
TEST(CgroupQuota, ExtremeAndMalformedFilesGiveNoLimitOrASaneOne) {
  const std::string top = "9223372036854775807";     // LLONG_MAX
  const std::string past = "9223372036854775808";    // one past it
  const std::string huge = "99999999999999999999";   // past every 64-bit integer
  struct cpucase {
    const char* name;
    std::string text;
    int cpus;
  };
  for (const cpucase& c : {cpucase{"largest quota, period 1", top + " 1", 1024},
                           cpucase{"largest quota, period 100000", top + " 100000", 1024},
                           cpucase{"quota 1, largest period", "1 " + top, 1},
                           cpucase{"largest quota and period", top + " " + top, 1},
                           cpucase{"just below the largest period", "9223372036854775806 " + top, 1},
                           cpucase{"the thread bound exactly", "102400000 100000", 1024},
                           cpucase{"just past the thread bound", "102400001 100000", 1024},
                           cpucase{"quota past the range", past + " 100000", 0},
                           cpucase{"quota past every integer", huge + " 100000", 0},
                           cpucase{"period past the range", "100000 " + huge, 0},
                           cpucase{"max", "max 100000", 0},
                           cpucase{"negative quota", "-5 100000", 0},
                           cpucase{"smallest quota", "-9223372036854775808 100000", 0},
                           cpucase{"zero quota", "0 100000", 0},
                           cpucase{"negative period", "100000 -5", 0},
                           cpucase{"zero period", "100000 0", 0},
                           cpucase{"garbage", "abc", 0},
                           cpucase{"garbage quota", "abc 100000", 0},
                           cpucase{"garbage period", "200000 abc", 0},
                           cpucase{"quota with a tail", "200000x 100000", 0},
                           cpucase{"no period", "200000", 0},
                           cpucase{"empty file", "", 0}}) {
    SCOPED_TRACE(c.name);
    fakeroot root;
    root.put("proc/self/cgroup", "0::/\n");
    root.put("sys/fs/cgroup/cpu.max", c.text);
    EXPECT_EQ(root.limit(), c.cpus);
  }

  struct v1case {
    const char* name;
    std::string quota, period;
    int cpus;
  };
  for (const v1case& c : {v1case{"largest quota, period 1", top, "1", 1024},
                          v1case{"largest quota, period 100000", top, "100000", 1024},
                          v1case{"quota 1, largest period", "1", top, 1},
                          v1case{"largest quota and period", top, top, 1},
                          v1case{"quota past the range", past, "100000", 0},
                          v1case{"quota past every integer", huge, "100000", 0},
                          v1case{"period past every integer", "100000", huge, 0},
                          v1case{"negative quota", "-5", "100000", 0},
                          v1case{"negative period", "100000", "-5", 0},
                          v1case{"zero period", "100000", "0", 0},
                          v1case{"garbage quota", "abc", "100000", 0},
                          v1case{"quota with a tail", "200000x", "100000", 0},
                          v1case{"empty quota file", "", "100000", 0},
                          v1case{"empty period file", "200000", "", 0}}) {
    SCOPED_TRACE(c.name);
    fakeroot root;
    root.put("proc/self/cgroup", "4:cpu,cpuacct:/\n");
    root.put("sys/fs/cgroup/cpu,cpuacct/cgroup.procs", "1\n");
    root.put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", c.quota);
    root.put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", c.period);
    EXPECT_EQ(root.limit(), c.cpus);
  }

  struct memorycase {
    const char* name;
    std::string text;
    std::uint64_t bytes;
  };
  for (const memorycase& c :
       {memorycase{"just below the no-limit mark", "4611686018427387903", 4611686018427387903u},
        memorycase{"the no-limit mark", "4611686018427387904", 0},
        memorycase{"largest 64-bit number", "18446744073709551615", 0},
        memorycase{"past every 64-bit number", "18446744073709551616", 0},
        memorycase{"negative", "-5", 0},
        // strtoull reads this as 2^64 - (2^64 - 1) = 1 byte
        memorycase{"negative that wraps to 1", "-18446744073709551615", 0},
        memorycase{"garbage", "abc", 0},
        memorycase{"number with a tail", "1073741824abc", 0},
        memorycase{"empty file", "", 0}}) {
    SCOPED_TRACE(c.name);
    for (const bool v2 : {true, false}) {
      SCOPED_TRACE(v2 ? "memory.max" : "memory.limit_in_bytes");
      fakeroot root;
      root.put("proc/self/cgroup", v2 ? "0::/\n" : "5:memory:/\n");
      if (!v2) root.put("sys/fs/cgroup/memory/cgroup.procs", "1\n");
      root.put(v2 ? "sys/fs/cgroup/memory.max" : "sys/fs/cgroup/memory/memory.limit_in_bytes",
               c.text + "\n");
      EXPECT_EQ(root.memory(), c.bytes);
    }
  }
}
