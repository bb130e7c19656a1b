// The executable under the limits that batch systems set: an address-space
// limit (ulimit -v) and many threads. The run fits its threads to the limit
// instead of aborting, and writes what an unlimited run on one thread writes.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "testsupport.hpp"

using namespace testsupport;

namespace {

// The three-level example over 0.4 ps with the pulse inside: every stage up
// to the dynamics, with its concurrent channels, in about a second.
std::string shortdynamics() {
  return exampleblock("ge-coupled-double-well-dynamics",
                      "  timemax = 0.4\n  pumptimeoffset = 0.2\n  tppump = 0.1");
}

struct limitedrun {
  runresult result;
  std::map<std::string, std::string> files;
};

// Runs `input` (the short dynamics by default) on `threads` threads under an
// address-space limit of `kib` (0: none).
limitedrun run(int threads, long kib, const std::string& input = shortdynamics()) {
  tempdir dir;
  const std::string limit = kib > 0 ? "ulimit -v " + std::to_string(kib) + " && " : "";
  limitedrun r;
  r.result = runprogram({"/bin/sh", "-c",
                         limit + "OMP_NUM_THREADS=" + std::to_string(threads) + " exec \"$0\"",
                         VORBANEX_EXE},
                        dir.path.string(), input);
  r.files = filesleftin(dir.path.string());
  return r;
}

}  // namespace

TEST(AddressSpaceLimit, ThreadsFitTheLimitAndWriteTheSameBytes) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory cannot live under ulimit -v";
#endif
  const limitedrun reference = run(1, 0);
  ASSERT_EQ(reference.result.status, 0) << reference.result.err;
  // 15 threads used to reserve about 1 GB (an allocator arena and a stack
  // each) and aborted under 400 MB; 128 threads under 2 GB.
  struct limitcase {
    int threads;
    long kib;
  };
  for (const limitcase c : {limitcase{15, 400000}, limitcase{128, 2000000}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads under " + std::to_string(c.kib) + " KiB");
    const limitedrun r = run(c.threads, c.kib);
    ASSERT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.out, reference.result.out);
    EXPECT_EQ(r.result.err, reference.result.err);
    EXPECT_TRUE(r.files == reference.files);
  }
}

// A limit that leaves a thread no room for its own work space stops the run
// at once with the allocation message and the size, before any file exists.
TEST(AddressSpaceLimit, NoRoomForOneThreadStopsWithTheSize) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory cannot live under ulimit -v";
#endif
  // The process itself (the executable and its libraries) maps about 20 MB:
  // find a limit just above that, where the program starts but has no room.
  for (long kib = 19000; kib <= 24000; kib += 250) {
    const limitedrun r = run(4, kib);
    if (r.result.status == 127 || r.result.err.find("TLS") != std::string::npos) continue;
    if (r.result.status == 0) break;  // room enough: no such limit on this machine
    if (r.result.err.find("work space of one thread") == std::string::npos) continue;
    EXPECT_EQ(r.result.status, 1);
    EXPECT_NE(r.result.err.find(" Error while allocating the memory.\n The work space of one "
                                "thread would need"),
              std::string::npos)
        << r.result.err;
    EXPECT_TRUE(r.files.empty());
    return;
  }
  GTEST_SKIP() << "no limit between 19 and 24 MB leaves the program started without room";
}

// A run that fits its limit on one thread fits it on many: the eigen-solves
// of the four bands run fewer at a time where the memory left does not hold
// them side by side, down to one, and the worker threads give back their
// stacks where even one does not fit beside them. The single well on 25000
// grid points needs about 10 MB more for its four solves side by side than
// for one at a time.
TEST(AddressSpaceLimit, ARunThatFitsOnOneThreadFitsOnMany) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "sanitizer shadow memory cannot live under ulimit -v";
#endif
  const std::string input =
      exampleblock("ge-single-well", "  dz = 0.02\n  doselfconsistence = F");
  const limitedrun reference = run(1, 0, input);
  ASSERT_EQ(reference.result.status, 0) << reference.result.err;
  // The smallest limit (to 1 MB) under which it runs on one thread.
  long fails = 20000, runs = 400000;
  ASSERT_EQ(run(1, runs, input).result.status, 0);
  while (runs - fails > 1000) {
    const long mid = (fails + runs) / 2;
    (run(1, mid, input).result.status == 0 ? runs : fails) = mid;
  }
  constexpr long slackkib = 3000;
  const limitedrun r = run(16, runs + slackkib, input);
  ASSERT_EQ(r.result.status, 0) << runs + slackkib << " KiB\n" << r.result.err;
  EXPECT_EQ(r.result.out, reference.result.out);
  EXPECT_EQ(r.result.err, reference.result.err);
  EXPECT_TRUE(r.files == reference.files);
}
