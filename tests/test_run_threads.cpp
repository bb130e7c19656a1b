// The shipped examples on one thread and on several: the same bytes in every
// file, numbered stream and standard stream (the date line aside).
#include <gtest/gtest.h>

#include <map>

#include "testsupport.hpp"

using namespace testsupport;

namespace {

struct threadcase {
  std::string example;
  std::string extra;  // assignments added to the block, to keep the run short
  bool slow = false;  // over a minute on one thread: left out of the sanitizer builds
  std::string warning = {};  // a line the run must write on standard error ("" none)
};

void PrintTo(const threadcase& c, std::ostream* os) { *os << c.example; }

// Everything a run leaves: its files by name, then standard output and error.
std::map<std::string, std::string> runwith(int threads, const threadcase& c) {
  tempdir dir;
  writefile(dir.file("input.nml"), exampleblock(c.example, c.extra));
  const runresult r = runprogram(
      {"/bin/sh", "-c",
       "OMP_NUM_THREADS=" + std::to_string(threads) + " '" + VORBANEX_EXE + "' < input.nml"},
      dir.path.string(), "");
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> out = filesleftin(dir.path.string());
  out["<stdout>"] = r.out;
  out["<stderr>"] = r.err;
  return out;
}

}  // namespace

class ThreadCount : public ::testing::TestWithParam<threadcase> {};

TEST_P(ThreadCount, SameBytesOnOneThreadAndOnSeveral) {
#if defined(VORBANEX_SANITIZED)
  if (GetParam().slow) GTEST_SKIP() << "too slow under a sanitizer";
#endif
  const auto one = runwith(1, GetParam());
  const auto several = runwith(4, GetParam());
  if (!GetParam().warning.empty()) {
    EXPECT_NE(one.at("<stderr>").find(GetParam().warning), std::string::npos)
        << "the case no longer writes: " << GetParam().warning;
  }
  ASSERT_EQ(one.size(), several.size());
  for (const auto& [name, text] : one) {
    const auto it = several.find(name);
    ASSERT_NE(it, several.end()) << name;
    EXPECT_TRUE(it->second == text) << name << " differs";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Examples, ThreadCount,
    ::testing::Values(threadcase{"ge-single-well", ""}, threadcase{"ge-mqw-3", ""},
                      threadcase{"ge-coupled-double-well", ""},
                      threadcase{"ge-single-well-relaxation", ""},
                      // A shorter window of the dynamics, with the pulse inside it.
                      threadcase{"ge-coupled-double-well-dynamics",
                                 "  timemax = 0.4\n  pumptimeoffset = 0.2\n  tppump = 0.1"},
                      // The lineshape on a coarse grid (five nodes across the doped
                      // well) between 50 Angstrom barriers, a few seconds on one
                      // thread: still every task of the stage (the 100 wave vectors
                      // of the screening table, the 300 rows of the broadening
                      // table with the impurity terms of the well's donors, about
                      // 1900 photon energies of the line), the material-model
                      // warning of every row and the roughness quadrature messages
                      // of some rows, all in task order.
                      threadcase{"ge-single-well-lineshape",
                                 "  dz = 20.0\n  pre_am = 50.0\n  post_am = 50.0", false,
                                 " Error while integrating in theta the IRS channel (intra "
                                 "integrand)"}),
    [](const ::testing::TestParamInfo<threadcase>& test) {
      std::string n = test.param.example;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });
