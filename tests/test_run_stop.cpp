// A stop signal ends the run within about a second wherever it is: inside a
// long spectrum, a large eigen-solve's loops or one of its LAPACK calls, the
// lineshape tables or the set-up of the dynamics, on one thread and on all
// cores. The process ends by the signal and every file holds whole records.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using clock_type = std::chrono::steady_clock;

namespace {

struct stopcase {
  const char* name;
  const char* example;
  const char* assignments;  // added before the end of the block
  const char* marker;       // the progress line after which the stop comes
  int delayms;              // and how long after it
  int threads;              // 0: all cores
  bool slow = false;        // minutes before the stop in a sanitizer build: left out there
};

void PrintTo(const stopcase& c, std::ostream* os) { *os << c.name; }

// The bound on the time from the signal to the end of the process: about a
// second in a quiet machine, with room for a loaded one and the slower
// sanitizer builds, and far below the minutes these runs used to need.
constexpr auto stopbound = std::chrono::seconds(10);

std::string input(const stopcase& c) { return exampleblock(c.example, c.assignments); }

// Sends SIGTERM to the run and waits for its end, killing it once `giveup`
// has passed (then `ended` is false).
struct stopresult {
  int status = 0;
  clock_type::duration took{};
  bool ended = true;
};

stopresult stopnow(pid_t pid, std::chrono::seconds giveup) {
  stopresult r;
  const auto sent = clock_type::now();
  if (kill(pid, SIGTERM) != 0) r.ended = false;
  while (waitpid(pid, &r.status, WNOHANG) == 0) {
    if (clock_type::now() - sent > giveup) {
      kill(pid, SIGKILL);
      waitpid(pid, &r.status, 0);
      r.ended = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.took = clock_type::now() - sent;
  return r;
}

// Every file left in `dir` holds whole records.
void expectwholerecords(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string text = readfile(entry.path().string());
    if (!text.empty()) {
      EXPECT_EQ(text.back(), '\n') << entry.path().filename();
    }
  }
}

}  // namespace

class StopSignal : public ::testing::TestWithParam<stopcase> {};

TEST_P(StopSignal, EndsTheRunWithinAboutASecond) {
  const stopcase& c = GetParam();
#if defined(VORBANEX_SANITIZED)
  if (c.slow) GTEST_SKIP() << "too slow under a sanitizer";
#endif
  tempdir dir;
  std::vector<std::string> environment;
  if (c.threads > 0) environment.push_back("OMP_NUM_THREADS=" + std::to_string(c.threads));
  const pid_t pid = startvorbanex(dir.path.string(), input(c), environment);
  // Wait for the progress line, then a little more.
  const auto deadline = clock_type::now() + std::chrono::seconds(300);
  int status = 0;
  bool ended = false;
  while (clock_type::now() < deadline &&
         readfile(dir.file("stderr.txt")).find(c.marker) == std::string::npos) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(ended) << "the run ended before \"" << c.marker << "\"\n"
                      << readfile(dir.file("stderr.txt"));
  std::this_thread::sleep_for(std::chrono::milliseconds(c.delayms));
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended before the stop";
  const stopresult r = stopnow(pid, std::chrono::seconds(300));
  ASSERT_TRUE(r.ended) << "no end five minutes after SIGTERM";
  const std::string err = readfile(dir.file("stderr.txt"));
  EXPECT_LT(r.took, stopbound) << std::chrono::duration<double>(r.took).count() << " s";
  ASSERT_TRUE(WIFSIGNALED(r.status)) << err;
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  EXPECT_TRUE(err.ends_with(" The run was stopped by signal SIGTERM.\n")) << err;
  expectwholerecords(dir.path);
}

INSTANTIATE_TEST_SUITE_P(
    LongStages, StopSignal,
    ::testing::Values(
        // The TM and TE spectrum on a 5e-5 meV grid: about a minute of work.
        stopcase{"spectrum", "ge-single-well", "  gamma = 0.001", "Writing optics info...", 1000,
                 0},
        // Thousands of states in the eigenvalue window.
        stopcase{"manystates", "ge-single-well", "  maxenergy = 1e6",
                 "Starting self-consistence...", 3000, 0},
        // Two hundred wells in one pass: a stop inside one LAPACK call of
        // the eigen-solve (tens of seconds long), on one thread and on all
        // cores.
        stopcase{"eigensolveonethread", "ge-single-well",
                 "  numrep = 200\n  doselfconsistence = F", "Starting self-consistence...", 5000,
                 1},
        stopcase{"eigensolve", "ge-single-well", "  numrep = 200\n  doselfconsistence = F",
                 "Starting self-consistence...", 5000, 0},
        // A hundred wells in one pass.
        stopcase{"hundredwells", "ge-single-well", "  numrep = 100\n  doselfconsistence = F",
                 "Starting self-consistence...", 3000, 0},
        stopcase{"hundredwellsoptics", "ge-single-well",
                 "  numrep = 100\n  doselfconsistence = F", "Writing optics info...", 1000, 0,
                 true},
        // The lineshape tables on one thread and on all cores.
        stopcase{"lineshapeonethread", "ge-single-well-lineshape", "",
                 "Starting ISB lineshape calculation...", 2000, 1},
        stopcase{"lineshape", "ge-single-well-lineshape", "",
                 "Starting ISB lineshape calculation...", 2000, 0},
        // The set-up tables of the dynamics, on one thread.
        stopcase{"dynamicssetup", "ge-coupled-double-well-dynamics", "",
                 "Starting three level dynamics calculation...", 200, 1}),
    [](const ::testing::TestParamInfo<stopcase>& param) { return std::string(param.param.name); });

// A reader of standard output or error that has stalled (a FIFO nobody
// reads, a pager on hold, a tee onto a hung file system) does not keep a
// stopped run asleep in its write: the run ends by the signal, the stream
// gets no part of a record, and the files hold whole records.
namespace {

struct blockedcase {
  const char* name;
  const char* example;
  const char* assignments;
  bool blockstdout;    // standard output blocked, or else standard error
  const char* marker;  // stderr line after which the run blocks (stdout case)
};

void PrintTo(const blockedcase& c, std::ostream* os) { *os << c.name; }

// A pipe of one page, filled up: its reader has stopped reading.
struct fullpipe {
  int fds[2] = {-1, -1};
  std::size_t filled = 0;
  fullpipe() {
    if (pipe(fds) != 0) return;
    fcntl(fds[1], F_SETPIPE_SZ, 4096);
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    const std::string page(4096, '#');
    ssize_t n = 0;
    while ((n = write(fds[1], page.data(), page.size())) > 0) filled += static_cast<std::size_t>(n);
    while (write(fds[1], "#", 1) == 1) ++filled;
    fcntl(fds[1], F_SETFL, 0);
  }
  ~fullpipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  // What the run wrote after the filling.
  std::string drain() {
    close(fds[1]);
    fds[1] = -1;
    std::string all;
    char buf[4096];
    ssize_t n = 0;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    return all.substr(std::min(filled, all.size()));
  }
};

// The state letter of the process's main thread ('R' running, 'S' asleep).
char mainthreadstate(pid_t pid) {
  const std::string stat = readfile("/proc/" + std::to_string(pid) + "/task/" +
                                    std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

}  // namespace

class BlockedStream : public ::testing::TestWithParam<blockedcase> {};

TEST_P(BlockedStream, StopEndsTheRun) {
  const blockedcase& c = GetParam();
  tempdir dir;
  fullpipe blocked;
  ASSERT_GT(blocked.filled, 0u);
  const pid_t pid =
      startvorbanex(dir.path.string(), exampleblock(c.example, c.assignments),
                    {"OMP_NUM_THREADS=1"}, c.blockstdout ? blocked.fds[1] : -1,
                    c.blockstdout ? -1 : blocked.fds[1]);
  // On one thread, a main thread asleep for a second is waiting for room.
  const auto deadline = clock_type::now() + std::chrono::seconds(300);
  int status = 0;
  int asleep = 0;
  while (asleep < 50 && clock_type::now() < deadline) {
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the run ended before it blocked";
    const bool started =
        !c.blockstdout || readfile(dir.file("stderr.txt")).find(c.marker) != std::string::npos;
    asleep = started && mainthreadstate(pid) == 'S' ? asleep + 1 : 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(asleep, 50) << "the run never blocked";
  const stopresult r = stopnow(pid, std::chrono::seconds(60));
  ASSERT_TRUE(r.ended) << "no end a minute after SIGTERM";
  EXPECT_LT(r.took, stopbound);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  // Nothing reached the stalled stream after it filled up (a record is
  // written whole or not at all).
  EXPECT_EQ(blocked.drain(), "");
  if (c.blockstdout) {
    EXPECT_TRUE(
        readfile(dir.file("stderr.txt")).ends_with(" The run was stopped by signal SIGTERM.\n"));
  }
  expectwholerecords(dir.path);
}

INSTANTIATE_TEST_SUITE_P(
    StalledReader, BlockedStream,
    ::testing::Values(
        // The progress lines of the dynamics go to standard output.
        blockedcase{"stdout", "ge-coupled-double-well-dynamics", "  timestep = 0.0001", true,
                    "Starting three level dynamics calculation..."},
        // The first message of the run already waits.
        blockedcase{"stderr", "ge-single-well", "", false, ""}),
    [](const ::testing::TestParamInfo<blockedcase>& param) {
      return std::string(param.param.name);
    });

// An output file that is a FIFO no reader holds open keeps the open waiting;
// a stop ends the run while it waits.
TEST(FifoOutput, StopWhileTheOpenWaitsForAReader) {
  tempdir dir;
  ASSERT_EQ(mkfifo(dir.file("ge-single-well.xmgr.states.dat").c_str(), 0644), 0);
  const pid_t pid = startvorbanex(dir.path.string(), exampleblock("ge-single-well", ""));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the open did not wait";
  const stopresult r = stopnow(pid, std::chrono::seconds(60));
  ASSERT_TRUE(r.ended) << "no end a minute after SIGTERM";
  EXPECT_LT(r.took, stopbound);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGTERM);
  EXPECT_TRUE(
      readfile(dir.file("stderr.txt")).ends_with(" The run was stopped by signal SIGTERM.\n"));
  // The files before it in registry order exist; none after it does.
  EXPECT_TRUE(fs::exists(dir.file("ge-single-well.xmgr.iterprofiles.dat")));
  EXPECT_FALSE(fs::exists(dir.file("ge-single-well.xmgr.batchstates.dat")));
}
