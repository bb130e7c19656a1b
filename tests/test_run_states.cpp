// The executable on stacks whose states cannot be held: the run stops in the
// first pass with the allocation message and the bytes the L states would
// need, instead of a solver error, a hang or a kill by the kernel.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "testsupport.hpp"

using namespace testsupport;

namespace {

#if defined(VORBANEX_SANITIZED)
constexpr bool sanitized = true;  // sanitizer shadow memory cannot live under ulimit -v
#else
constexpr bool sanitized = false;
#endif

// A run that would take hours is a failure, not a wait.
constexpr int hangseconds = 300;

// The single-well example with numrep replaced.
std::string singlewell(int numrep) {
  std::string block = readfile(sourcepath("examples/ge-single-well.nml"));
  const std::string key = "numrep = 1 ";
  const std::size_t at = block.find(key);
  EXPECT_NE(at, std::string::npos);
  return block.replace(at, key.size(), "numrep = " + std::to_string(numrep) + " ");
}

// Runs vorbanex, under `ulimit -v kib` when kib > 0.
runresult run(const std::string& dir, const std::string& input, long kib) {
  if (kib <= 0) return runprogram({VORBANEX_EXE}, dir, input, 0, hangseconds);
  return runprogram({"/bin/sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\"",
                     VORBANEX_EXE},
                    dir, input, 0, hangseconds);
}

struct statescase {
  const char* name;
  int numrep;
  long limitkib;  // ulimit -v of the run; 0: none, the physical memory counts
};

}  // namespace

TEST(StatesBeyondMemory, StopWithTheAllocationMessageAndTheSize) {
  // numrep = 1000 makes one 100000 Angstrom well: about 3500 L states on
  // 100400 points, 2.9 GB; numrep = 10000 about 35000 states on a million
  // points, 283 GB.
  for (const statescase c : {statescase{"numrep 1000 in 2 GiB", 1000, 2097152},
                             statescase{"numrep 10000", 10000, 0}}) {
    SCOPED_TRACE(c.name);
    if (c.limitkib > 0 && sanitized) continue;
    const std::uint64_t have =
        c.limitkib > 0 ? static_cast<std::uint64_t>(c.limitkib) * 1024 : common::availablememory();
    if (c.limitkib == 0 && have > (std::uint64_t{1} << 38)) continue;  // could hold them
    tempdir dir;
    const runresult r = run(dir.path.string(), singlewell(c.numrep), c.limitkib);
    ASSERT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("Error while diagonalizing the matrix."), std::string::npos) << r.err;
    const std::vector<std::string> lines = splitlines(r.err);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], " Error while allocating the memory.");
    memoryfigures f;
    ASSERT_TRUE(parsememorystop(lines.back(), f)) << lines.back();
    EXPECT_EQ(f.what, "states of band L");
    EXPECT_EQ(f.besides, 0u);
    if (c.limitkib > 0) {
      EXPECT_TRUE(f.addressspace);
      EXPECT_EQ(f.limit, have);
    }
    EXPECT_EQ(f.inuse + f.left, f.limit);
    EXPECT_GT(f.need, f.left);
  }
}
