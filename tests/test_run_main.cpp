// End-to-end runs of the vorbanex executable on the shipped examples.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

const std::vector<std::string> suffixes = {
    ".info.dat",         ".xmgr.iterprofiles.dat",    ".xmgr.states.dat",
    ".xmgr.batchstates.dat", ".Thermdecay.dat",       ".xmgr.optics.dat",
    ".oscstrength.dat",  ".absorption.lineshape.dat", ".gammaE.linesahpe.dat",
    ".3LevelDynamics.dat", ".3LevelDynamicsTimes.dat", ".3LevelDynamicsDTOT.dat"};

const std::vector<std::string> examples = {"ge-single-well", "ge-mqw-3",
                                           "ge-coupled-double-well"};

}  // namespace

class ExampleRun : public ::testing::TestWithParam<std::string> {};

TEST_P(ExampleRun, CompleteRun) {
  const std::string name = GetParam();
  const std::string input = readfile(sourcepath("examples/" + name + ".nml"));
  ASSERT_FALSE(input.empty());
  tempdir dir;
  runresult r = runvorbanex(dir.path.string(), input);
  ASSERT_EQ(r.status, 0) << r.err;

  for (const auto& s : suffixes) EXPECT_TRUE(fs::exists(dir.file(name + s))) << s;
  // Optional stages not requested: their files exist and are empty.
  for (const auto& s : {".Thermdecay.dat", ".absorption.lineshape.dat", ".gammaE.linesahpe.dat",
                        ".3LevelDynamics.dat", ".3LevelDynamicsTimes.dat",
                        ".3LevelDynamicsDTOT.dat"})
    EXPECT_EQ(fs::file_size(dir.file(name + s)), 0u) << s;

  // Run header: 55 asterisks, the dated line, 55 asterisks.
  auto info = splitlines(readfile(dir.file(name + ".info.dat")));
  ASSERT_GE(info.size(), 3u);
  EXPECT_EQ(info[0], std::string(55, '*'));
  EXPECT_TRUE(std::regex_match(
      info[1], std::regex("Symulation date and time     [0-9]{8}  [0-9]{6}\\.[0-9]{3}")))
      << info[1];
  EXPECT_EQ(info[2], std::string(55, '*'));

  // No file holds a NaN or an infinity.
  for (const auto& s : suffixes) {
    std::string text = readfile(dir.file(name + s));
    EXPECT_EQ(text.find("NaN"), std::string::npos) << s;
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun, ::testing::ValuesIn(examples),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The input checks stop the run before any output file exists.
TEST(RunFailures, ChecksCreateNoFile) {
  struct check {
    std::string block, message;
  };
  const std::vector<check> cases = {
      {"&data elfield=5 symmetrize=T isperiodic=T filebasename='x' /\n",
       "Why to symmetrize a system with electric field?"},
      {"&data elfield=5 isperiodic=T filebasename='x' /\n",
       "Do you really want a periodic system with electric field?"},
      {"&data injlevel=1e10 filebasename='x' /\n",
       "Injected level different than zero not yet implemented."},
  };
  for (const auto& c : cases) {
    tempdir dir;
    runresult r = runvorbanex(dir.path.string(), c.block);
    EXPECT_EQ(r.status, 1) << c.block;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path)) << c.block;
  }
}
