// The executable fed hostile or broken input, and run on a failing disk: every
// case ends with exit status 0 or 1 and, when it stops, one message naming the
// problem; a run that goes ahead writes no NaN.
#include <gtest/gtest.h>

#include <filesystem>

#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

std::string example(const std::string& name) {
  return readfile(sourcepath("examples/" + name + ".nml"));
}

// The single-well example with one key's assignment replaced (or added).
std::string singlewellwith(const std::string& assignment) {
  std::string block = example("ge-single-well");
  const std::size_t end = block.rfind('/');
  return block.substr(0, end) + "  " + assignment + "\n/\n";
}

bool anynan(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string text = readfile(entry.path().string());
    if (text.find("NaN") != std::string::npos || text.find("Infinity") != std::string::npos)
      return true;
  }
  return false;
}

struct hostilecase {
  std::string name;
  std::string input;
  int status;               // expected exit status
  std::string message;      // expected on standard error (empty: any)
  bool nofiles = false;     // the run must create no file
};

void PrintTo(const hostilecase& c, std::ostream* os) { *os << c.name; }

std::vector<hostilecase> hostilecases() {
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  std::string repeated = "&data\n";
  for (int i = 0; i < 100000; ++i) repeated += " numrep = 1\n";
  const std::string sw = example("ge-single-well");
  repeated += sw.substr(sw.find("&data") + 5);
  return {
      {"EmptyInput", "", 1, "data", true},
      {"BinaryGarbage", garbage, 1, "data", true},
      {"TruncatedBlock", "&data xsub = 0.8, a_m = 100, 20", 1, "", true},
      {"MegabyteOfBlanks", std::string(1 << 20, ' '), 1, "data", true},
      {"EmptyGroupWithBlanks", "&data" + std::string(1 << 20, ' ') + "/\n", 1, "numrep"},
      {"KeyRepeated1e5Times", repeated, 0, ""},
      {"NaNValue", singlewellwith("xsub = nan"), 1, "xsub", true},
      {"InfValue", singlewellwith("t = inf"), 1, "t", true},
      {"OverflowingValue", singlewellwith("maxenergy = 1e400"), 1, "maxenergy", true},
      {"NegativeWidth", singlewellwith("a_m = -100"), 1, "period has no layer"},
      {"ZeroDz", singlewellwith("dz = 0"), 1, "dz"},
      {"NegativeDz", singlewellwith("dz = -1"), 1, "dz"},
      {"HugeGridDz", singlewellwith("dz = 1e-9"), 1, "dz"},
      {"ZeroNumrep", singlewellwith("numrep = 0"), 1, "numrep"},
      {"HugeNumrep", singlewellwith("numrep = 100000"), 1, ""},
      {"ZeroTemperature", singlewellwith("t = 0"), 0, ""},
      {"ZeroGamma", singlewellwith("gamma = 0"), 1, "gamma"},
      {"MaxEnergyBelowEdges", singlewellwith("maxenergy = 100"), 1,
       "Error, MaxEnergy smaller than minimum potential profile energy."},
      {"ZeroLightDirection", singlewellwith("lightpropagationdirection = 0, 0, 0"), 1,
       "lightpropagationdirection gives no direction"},
      {"OverflowingLightDirection", singlewellwith("lightpropagationdirection = 1e300, 0, 1e300"),
       1, "lightpropagationdirection gives no direction"},
      {"RelaxationWithoutTimeStep", singlewellwith("thermdecay = T"), 1,
       "Thermdecay needs a positive timestep and a timemax of at least one timestep."},
      {"ThreeLevelWithoutTimeStep", singlewellwith("threeleveldynamics = T"), 1,
       "OpticalPumpDynamics needs a positive timestep"},
      {"NoGeRichLayer", singlewellwith("x_m = 0.8"), 1, "Ge quantum well"},
      {"MissingDirectory", singlewellwith("filebasename = 'no/such/dir/run'"), 1,
       "Error opening no/such/dir/run.info.dat"},
      {"BaseNameOf200Characters", singlewellwith("filebasename = '" + std::string(230, 'a') + "'"),
       1, "Error opening"},
  };
}

}  // namespace

class HostileInput : public ::testing::TestWithParam<hostilecase> {};

TEST_P(HostileInput, EndsCleanly) {
  const hostilecase& c = GetParam();
  tempdir dir;
  runresult r = runvorbanex(dir.path.string(), c.input);
  ASSERT_EQ(r.status, c.status) << r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
  if (!c.message.empty()) {
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err.substr(0, 3000);
  }
  if (c.status != 0) {
    EXPECT_FALSE(r.err.empty());
  }
  if (c.nofiles) {
    EXPECT_TRUE(fs::is_empty(dir.path));
  }
  EXPECT_FALSE(anynan(dir.path));
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(hostilecases()),
                         [](const auto& info) { return info.param.name; });

// A disk that fills up: the run reports the file it could not write and ends
// with status 1, never 0 with truncated files.
TEST(FailingDisk, FileSizeLimitStopsTheRun) {
  for (long limit : {0L + 1, 2000L, 100000L}) {
    tempdir dir;
    runresult r = runvorbanex(dir.path.string(), example("ge-single-well"), limit);
    EXPECT_EQ(r.status, 1) << "limit " << limit;
    EXPECT_NE(r.err.find("Error writing ge-single-well."), std::string::npos) << r.err;
  }
}

// Inputs the fuzzer once found troublesome: the reader must end cleanly.
TEST(FuzzRegressions, ReaderEndsCleanly) {
  const fs::path dir = sourcepath("tests/fuzz/regressions");
  if (!fs::exists(dir)) GTEST_SKIP();
  for (const auto& entry : fs::directory_iterator(dir)) {
    tempdir work;
    runresult r = runvorbanex(work.path.string(), readfile(entry.path().string()));
    EXPECT_TRUE(r.status == 0 || r.status == 1) << entry.path() << " status " << r.status;
  }
}
