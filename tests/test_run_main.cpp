// End-to-end runs of the vorbanex executable on the shipped examples.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <cmath>
#include <regex>

#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Each suffix is appended to the example's name to form a file name, so the spelling here must
// match the names on disk exactly. A new output file goes unchecked by the existence and NaN tests
// until its suffix is listed.
const std::vector<std::string> suffixes = {
    ".info.dat",         ".xmgr.iterprofiles.dat",    ".xmgr.states.dat",
    ".xmgr.batchstates.dat", ".Thermdecay.dat",       ".xmgr.optics.dat",
    ".oscstrength.dat",  ".absorption.lineshape.dat", ".gammaE.linesahpe.dat",
    ".3LevelDynamics.dat", ".3LevelDynamicsTimes.dat", ".3LevelDynamicsDTOT.dat"};

// Each name serves twice: as the stem of the input under examples/ and as the base name of the
// output files. An example added here must therefore set its output base name to its own file
// name.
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

  // Iteration profiles: one block of N lines and an empty record per pass.
  auto iter = splitlines(readfile(dir.file(name + ".xmgr.iterprofiles.dat")));
  // Counts the lines of the first pass up to its closing empty record, so one pass takes n + 1
  // lines. With n = 100, five passes give 505 lines, and 505 % 101 is 0.
  std::size_t n = 0;
  while (n < iter.size() && !iter[n].empty()) ++n;
  ASSERT_GT(n, 1u);
  // This also catches a file without any empty record: n then equals the line count, and that
  // count modulo itself plus one is not zero.
  EXPECT_EQ(iter.size() % (n + 1), 0u);
  EXPECT_GE(iter.size() / (n + 1), 5u);  // at least five passes

  // States and batch files: T states give 26 + T batch records and 6 + T blocks.
  auto batch = splitlines(readfile(dir.file(name + ".xmgr.batchstates.dat")));
  // The size is unsigned, so this must hold before the subtraction below, which would otherwise
  // wrap to a huge number. It also guarantees at least one state.
  ASSERT_GT(batch.size(), 26u);
  // T is taken from the batch file alone and then compared with the states file and the info file,
  // so the three have to agree on the number of states.
  const std::size_t t = batch.size() - 26;
  EXPECT_EQ(batch.back().rfind(" s", 0), 0u);
  // Sets are numbered from zero, so the last of 6 + T blocks is 5 + T. With T = 4 there are 30
  // batch records and 10 blocks, and the last record names set 9.
  EXPECT_NE(batch.back().find(std::to_string(5 + t) + " line color "), std::string::npos);
  auto states = splitlines(readfile(dir.file(name + ".xmgr.states.dat")));
  // Blocks are counted by their empty lines, so an extra or missing separator fails here just as a
  // missing block does.
  EXPECT_EQ(std::count(states.begin(), states.end(), std::string()), static_cast<long>(6 + t));

  // Info file: layer report, the sorted list of all T states, charge neutrality.
  const std::string infotext = readfile(dir.file(name + ".info.dat"));
  const std::size_t list = infotext.find("State#   Energy          Population(cm^-2) Band\n");
  ASSERT_NE(list, std::string::npos);
  auto rows = splitlines(infotext.substr(list));
  std::size_t ranked = 0;
  // Row 0 is the header. The ranking ends at the first line that does not start with optional
  // blanks, digits and a blank.
  for (std::size_t i = 1; i < rows.size() && std::regex_match(rows[i], std::regex(" *[0-9]+ .*"));
       ++i)
    ++ranked;
  EXPECT_EQ(ranked, t);
  // Reads the number in the 18 characters that follow the first occurrence of the label. The label
  // must therefore reach right up to the number's field, including any padding.
  const auto valueafter = [&](const std::string& label) {
    const std::size_t at = infotext.find(label);
    EXPECT_NE(at, std::string::npos) << label;
    return std::stod(infotext.substr(at + label.size(), 18));
  };
  EXPECT_LT(valueafter("Relative error on the reconstructed population: "), 1e-6);
  const double electrons = valueafter("Total: ");
  // The 50 blanks belong to the label: without them the 18 characters read would all be blank and
  // std::stod would throw.
  const double donors = valueafter("Ionized donors numeric density (cm^-2):" + std::string(50, ' '));
  // Needed beside the next check, because a negative donor density would make that quotient
  // negative and let it pass.
  EXPECT_GT(donors, 0.0);
  // The electron total carries the opposite sign, so neutrality means the sum cancels. For 1e12
  // donors the remainder must stay below 1e6.
  EXPECT_LT(std::abs(electrons + donors) / donors, 1e-6);

  // Optics file: an empty record, "#" with M, then M rows of three fields.
  auto optics = splitlines(readfile(dir.file(name + ".xmgr.optics.dat")));
  ASSERT_GE(optics.size(), 3u);
  // The empty record is a single blank here, unlike the zero-length lines that separate the
  // iteration profiles.
  EXPECT_EQ(optics[0], " ");
  const long m = std::stol(optics[1].substr(1));
  // Rebuilds the count line from the parsed number to pin its layout: M right-aligned in ten
  // columns, so 500 is preceded by seven blanks.
  EXPECT_EQ(optics[1], "#" + std::string(10 - std::to_string(m).size(), ' ') + std::to_string(m));
  EXPECT_EQ(static_cast<long>(optics.size()), m + 2);
  EXPECT_EQ(optics[2].size(), 54u);

  // Grace plots the states file with the batch commands.
  const std::string gracebat = findprogram("gracebat");
  // Plotting is checked only where gracebat is found; elsewhere the test goes on without it.
  if (!gracebat.empty()) {
    const std::string png = dir.file("states.png");
    runresult g = runprogram({gracebat, "-nosafe", "-batch", name + ".xmgr.batchstates.dat",
                              "-hardcopy", "-hdevice", "PNG", "-printfile", png},
                             dir.path.string(), "", 0, 120);
    EXPECT_EQ(g.status, 0) << g.out << g.err;
    // The missing first letter lets this match both "Error" and "error".
    EXPECT_EQ((g.out + g.err).find("rror"), std::string::npos) << g.out << g.err;
    EXPECT_EQ((g.out + g.err).find("Can't"), std::string::npos) << g.out << g.err;
    // Stops here if there is no image, because fs::file_size throws for a missing file.
    ASSERT_TRUE(fs::exists(png));
    EXPECT_GT(fs::file_size(png), 1000u);
  }

  // No file holds a NaN or an infinity.
  for (const auto& s : suffixes) {
    std::string text = readfile(dir.file(name + s));
    EXPECT_EQ(text.find("NaN"), std::string::npos) << s;
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << s;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, ExampleRun, ::testing::ValuesIn(examples),
                         [](const auto& param) {
                           std::string n = param.param;
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "ge-mqw-3" is listed as "ge_mqw_3".
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The input checks stop the run before any output file exists.
TEST(RunFailures, ChecksCreateNoFile) {
  struct check {
    std::string block, message;
  };
  // The first input also meets the condition of the second case, yet it must produce the message
  // about symmetrizing.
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
    // The directory has to be completely empty, so the helper that starts the run must not leave
    // files of its own there either.
    EXPECT_TRUE(fs::is_empty(dir.path)) << c.block;
  }
}

// The two-subband relaxation example: the relaxation file holds its header and
// one row per time step; the other optional stages' files stay empty.
TEST(OptionalStages, RelaxationRun) {
  const std::string name = "ge-single-well-relaxation";
  tempdir dir;
  runresult r = runvorbanex(dir.path.string(), readfile(sourcepath("examples/" + name + ".nml")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" Starting ISB relaxation..."), std::string::npos);
  auto rows = splitlines(readfile(dir.file(name + ".Thermdecay.dat")));
  ASSERT_EQ(rows.size(), 1u + 3000u);  // timemax / timestep = 30 / 0.01 entries
  EXPECT_EQ(rows[0].rfind("# Time(ps) QuasiEf-E0(meV) ", 0), 0u);
  // Fifteen columns of 18 characters make 270 per row. ASSERT ends the test at the first bad row
  // instead of reporting up to 3000 of them.
  for (std::size_t i = 1; i < rows.size(); ++i) ASSERT_EQ(rows[i].size(), 15u * 18u) << i;
  for (const auto& s : {".absorption.lineshape.dat", ".gammaE.linesahpe.dat",
                        ".3LevelDynamics.dat", ".3LevelDynamicsTimes.dat",
                        ".3LevelDynamicsDTOT.dat"})
    EXPECT_EQ(fs::file_size(dir.file(name + s)), 0u) << s;
  for (const auto& s : suffixes) {
    const std::string text = readfile(dir.file(name + s));
    EXPECT_EQ(text.find("NaN"), std::string::npos) << s;
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << s;
  }
}

// The three-level example, shortened to 1 ps with the pulse at 0.5 ps: the three files, the numbered
// diagnostic streams and the progress lines on standard output.
TEST(OptionalStages, ThreeLevelRun) {
  const std::string name = "ge-coupled-double-well-dynamics";
  std::string input = readfile(sourcepath("examples/" + name + ".nml"));
  // The last slash closes the input block, so the new assignments land after the example's own and
  // override them. Text containing a slash after the block would send them to the wrong place.
  input.insert(input.rfind('/'), "  timemax = 1.0, pumptimeoffset = 0.5\n");
  tempdir dir;
  runresult r = runvorbanex(dir.path.string(), input);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" Starting three level dynamics calculation..."), std::string::npos);
  EXPECT_FALSE(r.out.empty());
  // 1.0 ps in steps of 0.02 ps. This has to change together with the timemax inserted above or the
  // example's time step.
  const std::size_t points = 50;  // timemax / timestep
  auto rows = splitlines(readfile(dir.file(name + ".3LevelDynamics.dat")));
  ASSERT_EQ(rows.size(), points + 1);
  EXPECT_EQ(rows[0].rfind("# Time(ps) N1/NTot N2/Ntot N3/NTot ", 0), 0u);
  EXPECT_GT(fs::file_size(dir.file(name + ".3LevelDynamicsTimes.dat")), 0u);
  EXPECT_GT(fs::file_size(dir.file(name + ".3LevelDynamicsDTOT.dat")), 0u);
  // Only existence is checked for the numbered streams; their contents are covered by the scan at
  // the end.
  for (int stream : {1003, 1004, 1005, 1103, 1104, 1105, 1203, 1204, 1205, 1303, 1304, 1305,
                     1403, 1404, 1405, 2003, 2004, 2005, 3003, 3004, 3005, 4003, 4004, 4005,
                     5000, 6000})
    EXPECT_TRUE(fs::exists(dir.file("fort." + std::to_string(stream)))) << stream;
  for (const auto& s : {".Thermdecay.dat", ".absorption.lineshape.dat", ".gammaE.linesahpe.dat"})
    EXPECT_EQ(fs::file_size(dir.file(name + s)), 0u) << s;
  // Walks the whole directory rather than the suffix list, so the numbered streams are searched as
  // well.
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string text = readfile(entry.path().string());
    EXPECT_EQ(text.find("NaN"), std::string::npos) << entry.path();
    EXPECT_EQ(text.find("Infinity"), std::string::npos) << entry.path();
  }
}
