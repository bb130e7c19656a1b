// The executable fed hostile or broken input, and run on a failing disk: every
// case ends with exit status 0 or 1 and, when it stops, one message naming the
// problem; a run that goes ahead writes no NaN.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "files.hpp"
#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

std::string example(const std::string& name) {
  return readfile(sourcepath("examples/" + name + ".nml"));
}

// A shipped example with assignments added at the end of its block (a later
// assignment of a key replaces the example's own).
std::string examplewith(const std::string& name, const std::string& assignments) {
  return exampleblock(name, "  " + assignments);
}

std::string singlewellwith(const std::string& assignment) {
  return examplewith("ge-single-well", assignment);
}

// The relaxation example (its 30 ps take well under a second).
std::string relaxationwith(const std::string& assignments) {
  return examplewith("ge-single-well-relaxation", assignments);
}

// The three-level example cut to four points of 0.01 ps around a pulse at
// 0.02 ps (about a second instead of half a minute).
std::string dynamicswith(const std::string& assignments) {
  return examplewith("ge-coupled-double-well-dynamics",
                     "timestep = 0.01, timemax = 0.04, pumptimeoffset = 0.02, tppump = 0.01\n  " +
                         assignments);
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
      // A direction has no scale: one whose squares overflow or underflow
      // is a direction (these were refused).
      {"OverflowingLightDirection", singlewellwith("lightpropagationdirection = 1e300, 0, 1e300"),
       0, ""},
      {"UnderflowingLightDirection",
       singlewellwith("lightpropagationdirection = 1e-170, 0, 1e-170"), 0, ""},
      {"RelaxationWithoutTimeStep", singlewellwith("thermdecay = T"), 1,
       "Thermdecay needs a positive timestep and a timemax of at least one timestep."},
      {"ThreeLevelWithoutTimeStep", singlewellwith("threeleveldynamics = T"), 1,
       "OpticalPumpDynamics needs a positive timestep"},
      {"NoGeRichLayer", singlewellwith("x_m = 0.8"), 1, "Ge quantum well"},
      {"MissingDirectory", singlewellwith("filebasename = 'no/such/dir/run'"), 1,
       "Error opening no/such/dir/run.info.dat"},
      {"NulInBaseName", singlewellwith("filebasename = 'run" + std::string(1, '\0') + "x'"), 1,
       "filebasename holds a NUL byte", true},
      {"NegativeDoping", singlewellwith("d_m = -1e18"), 1,
       "The donor density d_m(1) must not be below 0 cm^-3; d_m(1) =", true},
      {"BaseNameOf200Characters", singlewellwith("filebasename = '" + std::string(230, 'a') + "'"),
       1, "Error opening"},
      // Inputs of the two dynamics stages, refused before the stage computes
      // (a negative intensity once wrote a negative pump column, or ended the
      // relaxation in the temperature search).
      {"RelaxationNegativeIntensity", relaxationwith("ipump = -1e5"), 1,
       "Thermdecay needs a pump intensity ipump of at least 0; got  -100000.00000000000"},
      {"ThreeLevelNegativeIntensity", dynamicswith("ipump = -1e5"), 1,
       "OpticalPumpDynamics needs a pump intensity ipump of at least 0; got  -100000.00000000000"},
      {"RelaxationNegativeTransmission", relaxationwith("transmcoefftm = -1"), 1,
       "Thermdecay needs a transmission coefficient transmcoefftm of at least 0; got"},
      {"ThreeLevelNegativeTransmission", dynamicswith("transmcoefftm = -1"), 1,
       "OpticalPumpDynamics needs a transmission coefficient transmcoefftm of at least 0; got"},
      {"RelaxationZeroPumpEnergy", relaxationwith("enpump = 0"), 1,
       "Thermdecay needs a positive pump photon energy enpump; got"},
      {"RelaxationNegativePumpEnergy", relaxationwith("enpump = -47.3"), 1,
       "Thermdecay needs a positive pump photon energy enpump; got  -47.29999"},
      {"ThreeLevelZeroPumpEnergy", dynamicswith("enpump = 0"), 1,
       "OpticalPumpDynamics needs a positive pump photon energy enpump; got"},
      {"ThreeLevelNegativePumpEnergy", dynamicswith("enpump = -56.5"), 1,
       "OpticalPumpDynamics needs a positive pump photon energy enpump; got  -56.5"},
      {"RelaxationNoStructure", relaxationwith("nummqw = 0"), 1,
       "Thermdecay needs at least one quantum-well structure, nummqw; got           0"},
      {"ThreeLevelNoStructure", dynamicswith("nummqw = -1"), 1,
       "OpticalPumpDynamics needs at least one quantum-well structure, nummqw; got          -1"},
      // A negative temperature once failed in the Fermi-level search.
      {"RelaxationNegativeTemperature", relaxationwith("t = -5"), 1,
       "The lattice temperature t must not be below 0 K; t =  -5.0000000000000000", true},
      {"ThreeLevelNegativeTemperature", dynamicswith("t = -5"), 1,
       "The lattice temperature t must not be below 0 K; t =  -5.0000000000000000", true},
      // A pulse without a resolvable width: zero, or so short that its square
      // underflows (the three-level stage once pumped such a pulse only where a
      // time point equalled the pump maximum exactly).
      {"RelaxationZeroPulseWidth", relaxationwith("tppump = 0"), 1,
       "Thermdecay needs a positive pump duration tppump, long enough for its Gaussian; got"},
      {"RelaxationSubnormalPulseWidth", relaxationwith("tppump = 1e-300"), 1,
       "Thermdecay needs a positive pump duration tppump, long enough for its Gaussian; got   "
       "1.0000000000000000E-300"},
      {"ThreeLevelZeroPulseWidth", dynamicswith("tppump = 0"), 1,
       "OpticalPumpDynamics needs a positive pump duration tppump, long enough for its Gaussian; "
       "got   0.0000000000000000"},
      {"ThreeLevelSubnormalPulseWidth", dynamicswith("tppump = 1e-300"), 1,
       "OpticalPumpDynamics needs a positive pump duration tppump, long enough for its Gaussian; "
       "got   1.0000000000000000E-300"},
      // A pump that is off needs no width.
      {"RelaxationPumpOffAnyWidth", relaxationwith("ipump = 0, tppump = 1e-300"), 0, ""},
      {"ThreeLevelPumpOffAnyWidth", dynamicswith("ipump = 0, tppump = 1e-300"), 0, ""},
      // The pump-maximum point is tested before it becomes an integer; the
      // relaxation run simply never pumps.
      {"ThreeLevelPumpMaximumFarOutside", dynamicswith("pumptimeoffset = 1e12"), 1,
       "OpticalPumpDynamics needs the pump maximum (pumptimeoffset) inside the time grid; got   "
       "1000000000000.0000"},
      {"RelaxationPumpMaximumFarOutside", relaxationwith("pumptimeoffset = 1e12"), 0, ""},
      // Transmission changes of a million structures overflow: the stage stops
      // before the row (it once wrote -Infinity and ended with status 0).
      {"ThreeLevelManyStructures", dynamicswith("nummqw = 1000000, ipump = 1e7"), 1,
       "Error in OpticalPumpDynamics: DT/T at"},
      // At 0.01 K the start populations ln(1 + e^x) once overflowed to a NaN row.
      {"ThreeLevelVeryCold", dynamicswith("t = 0.01"), 0, ""},
      // A timemax typed 2e7 for 2.0: the time series cannot be had.
      {"RelaxationHugeTimemax", relaxationwith("timemax = 2e7"), 1,
       "Error while allocating the memory.\n The time series would need 144000000000 bytes; the "},
      {"ThreeLevelHugeTimemax", examplewith("ge-coupled-double-well-dynamics", "timemax = 2e7"),
       1,
       "Error while allocating the memory.\n The time series would need 432000000000 bytes; the "},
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
  EXPECT_EQ(r.err.find("NaN"), std::string::npos) << r.err.substr(0, 3000);
  EXPECT_EQ(r.err.find("Infinity"), std::string::npos) << r.err.substr(0, 3000);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileInput, ::testing::ValuesIn(hostilecases()),
                         [](const auto& test) { return test.param.name; });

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

// Light towards -z heats and probes the wells as the reversed beam towards +z
// does: the stage's records are the same byte for byte (light towards -z once
// pumped energy out of the gas).
TEST(ReversedLight, StageRecordsEqualThoseTowardsPlusZ) {
  struct stagecase {
    std::string name;
    std::string (*with)(const std::string&);
    std::string base;
    std::vector<std::string> suffixes;
  };
  const stagecase stages[] = {
      {"relaxation", relaxationwith, "ge-single-well-relaxation", {".Thermdecay.dat"}},
      {"three-level", dynamicswith, "ge-coupled-double-well-dynamics",
       {".3LevelDynamics.dat", ".3LevelDynamicsTimes.dat", ".3LevelDynamicsDTOT.dat"}},
  };
  for (const stagecase& s : stages) {
    SCOPED_TRACE(s.name);
    tempdir up, down;
    const runresult ru =
        runvorbanex(up.path.string(), s.with("lightpropagationdirection = 1.0, 0.0, 1.0"));
    const runresult rd =
        runvorbanex(down.path.string(), s.with("lightpropagationdirection = -1.0, 0.0, -1.0"));
    ASSERT_EQ(ru.status, 0) << ru.err.substr(ru.err.size() > 2000 ? ru.err.size() - 2000 : 0);
    ASSERT_EQ(rd.status, 0) << rd.err.substr(rd.err.size() > 2000 ? rd.err.size() - 2000 : 0);
    std::vector<std::string> names;
    for (const std::string& suffix : s.suffixes) names.push_back(s.base + suffix);
    for (const auto& entry : fs::directory_iterator(up.path))
      if (entry.path().filename().string().rfind("fort.", 0) == 0)
        names.push_back(entry.path().filename().string());
    for (const std::string& name : names) {
      const std::string a = readfile((up.path / name).string());
      EXPECT_GT(splitlines(a).size(), 2u) << name;
      EXPECT_EQ(a, readfile((down.path / name).string())) << name;
    }
  }
}

// The time series are measured against the address-space limit where one is
// set: here 2 GiB, below what they need and below the machine's memory.
TEST(MemoryLimit, AddressSpaceLimitStopsTheTimeSeries) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
#endif
  constexpr long limit = 2L << 30;
  struct limitcase {
    std::string input;
    long long need;  // 72 bytes per relaxation point, 432 per three-level point
  };
  const limitcase cases[] = {{relaxationwith("timemax = 1e6"), 7200000000LL},
                             {dynamicswith("timemax = 1e5"), 4320000000LL}};
  for (const limitcase& c : cases) {
    tempdir dir;
    const runresult r = runprogram({VORBANEX_EXE}, dir.path.string(), c.input, 0, 600, limit);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(memorystopstart("time series", c.need)), std::string::npos) << r.err;
    // What is left of the limit: the limit less what the run has mapped.
    const std::vector<std::string> lines = splitlines(r.err);
    memoryfigures f;
    ASSERT_TRUE(parsememorystop(lines.back(), f)) << lines.back();
    EXPECT_TRUE(f.addressspace);
    EXPECT_EQ(f.limit, static_cast<unsigned long long>(limit));
    EXPECT_EQ(f.inuse + f.left, f.limit);
    EXPECT_GT(f.need, f.left);
    EXPECT_FALSE(anynan(dir.path));
  }
}

// The corpus of tests/fuzz/regressions: the shipped examples that run in
// seconds and hostile inputs of the reader and the stages. Each run ends with
// status 0, or 1 with its message on standard error, and writes no NaN.
TEST(FuzzRegressions, ReaderEndsCleanly) {
  const fs::path dir = sourcepath("tests/fuzz/regressions");
  ASSERT_TRUE(fs::is_directory(dir));
  int count = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++count;
    tempdir work;
    runresult r = runvorbanex(work.path.string(), readfile(entry.path().string()));
    EXPECT_TRUE(r.status == 0 || r.status == 1) << entry.path() << " status " << r.status;
    if (r.status == 1) {
      const std::vector<std::string> lines = splitlines(r.err);
      EXPECT_FALSE(lines.empty()) << entry.path();
    }
    EXPECT_FALSE(anynan(work.path)) << entry.path();
  }
  EXPECT_GT(count, 0);
}

namespace {

// ---------------------------------------------------------------------------
// Standard input as pipes and job scripts give it.

// The reader refuses a block that has not ended within this many bytes; the
// producers here give up after four times as many.
constexpr std::size_t readbound = std::size_t{16} << 20;
constexpr std::size_t producerbytes = 4 * readbound;

// A run whose standard input is a pipe that the test writes and holds open;
// standard error goes to `errpath`, standard output to /dev/null.
struct pipedrun {
  pid_t pid = -1;
  int input = -1;  // the write end of the run's standard input
};

pipedrun startpiped(const std::string& dir, const std::string& errpath) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    const int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = open("/dev/null", O_WRONLY);
    dup2(fds[0], 0);
    dup2(out, 1);
    dup2(err, 2);
    close(fds[0]);
    close(fds[1]);
    // The signals as a batch system delivers them, whatever this test inherited.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execl(VORBANEX_EXE, VORBANEX_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[0]);
  return {pid, fds[1]};
}

// The wait status of the run once it has ended, or -1 when it had not ended
// within `seconds` (it is then killed).
int waitorkill(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool writeall(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Has the process installed a handler of `signo` (a signal now is caught)?
bool catches(pid_t pid, int signo) {
  for (const std::string& line : splitlines(readfile("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind("SigCgt:", 0) == 0)
      return (std::stoull(line.substr(7), nullptr, 16) >> (signo - 1)) & 1U;
  return false;
}

// Name and content of every file in `dir`.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir))
    files[entry.path().filename().string()] = readfile(entry.path().string());
  return files;
}

}  // namespace

// A block on a pipe that its writer holds open, and one followed by endless
// input (yes): the run reads no further than the end of the group and runs to
// its end (it once waited for the pipe to close, or read without bound).
TEST(InputPipe, RunReadsToTheEndOfTheGroupOnly) {
  const std::string block = example("ge-single-well");
  tempdir plain;
  ASSERT_EQ(runvorbanex(plain.path.string(), block).status, 0);
  const std::string states = "ge-single-well.xmgr.states.dat";
  // A reader that went away fails the writes instead of ending this test.
  struct ignoredsigpipe {
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    ~ignoredsigpipe() { signal(SIGPIPE, old); }
  } ignored;
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless input after the block" : "pipe held open");
    tempdir dir, io;
    const pipedrun run = startpiped(dir.path.string(), io.file("stderr.txt"));
    ASSERT_GT(run.pid, 0);
    ASSERT_TRUE(writeall(run.input, block));
    int status = -1;
    std::size_t written = 0;
    if (endless) {
      // Write until the run has ended, or until producerbytes show that it reads on.
      fcntl(run.input, F_SETFL, O_NONBLOCK);
      const std::string lines(1 << 16, 'y');
      while (written < producerbytes) {
        if (waitpid(run.pid, &status, WNOHANG) == run.pid) break;
        const ssize_t n = write(run.input, lines.data(), lines.size());
        if (n > 0) written += static_cast<std::size_t>(n);
        else if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        else break;
      }
      if (!WIFEXITED(status)) status = waitorkill(run.pid, 60);
    } else {
      status = waitorkill(run.pid, 60);
    }
    close(run.input);
    ASSERT_NE(status, -1) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(written, readbound);
    EXPECT_EQ(readfile(dir.file(states)), readfile(plain.file(states)));
  }
}

// Input without a block ends the run with one line once the bound of 16 MiB is
// passed, and creates no file. The producers stop after producerbytes, so a
// run that reads on cannot exhaust the machine.
TEST(InputPipe, LongInputWithoutBlockIsRefused) {
  const std::string run =
      " | head -c " + std::to_string(producerbytes) + " | '" + std::string(VORBANEX_EXE) + "'";
  for (const std::string& command : {"yes" + run, "cat /dev/zero" + run}) {
    tempdir dir;
    const runresult r = runprogram({"/bin/bash", "-c", command}, dir.path.string(), "", 0, 60);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("no namelist group \"&data\" found in the first 16 MiB"),
              std::string::npos)
        << command << ": " << r.err;
    EXPECT_EQ(splitlines(r.err).size(), 1u) << r.err;
    EXPECT_TRUE(fs::is_empty(dir.path)) << command;
  }
}

// Standard input that cannot be read (here a directory) is named as such; it
// was once taken for an input without a group.
TEST(InputPipe, UnreadableStandardInputIsNamed) {
  tempdir dir;
  const runresult r = runprogram(
      {"/bin/bash", "-c", std::string("exec '") + VORBANEX_EXE + "' < /"}, dir.path.string(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, " Error reading the input block from standard input: Is a directory\n");
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// A stop signal that arrives while the block is still awaited (a job script
// that has not written it all) ends the run by that signal, and the files of
// an earlier run with the same name keep their bytes (they were once emptied:
// the stop was only seen at the first record).
TEST(StopWhileReading, EndsTheRunAndKeepsEarlierFiles) {
  const std::string block = example("ge-single-well");
  for (const auto& [signo, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"},
                                    std::pair{SIGHUP, "SIGHUP"}}) {
    tempdir dir, io;
    ASSERT_EQ(runvorbanex(dir.path.string(), block).status, 0);
    const auto before = contents(dir.path);
    ASSERT_EQ(before.size(), 12u);
    const pipedrun run = startpiped(dir.path.string(), io.file("stderr.txt"));
    ASSERT_GT(run.pid, 0);
    // All of the block but its end.
    ASSERT_TRUE(writeall(run.input, block.substr(0, block.rfind('/'))));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!catches(run.pid, signo) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kill(run.pid, signo), 0);
    const int status = waitorkill(run.pid, 30);
    close(run.input);
    ASSERT_NE(status, -1) << name << ": the run did not end";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signo) << name << " " << status;
    EXPECT_EQ(readfile(io.file("stderr.txt")),
              std::string(" The run was stopped by signal ") + name + ".\n");
    EXPECT_TRUE(contents(dir.path) == before) << name;
  }
}

// An unquoted base name is refused with the value echoed; a NUL byte in it
// is shown as \0, never written to standard error as it is.
TEST(BaseName, UnquotedNulByteIsEchoedEscaped) {
  tempdir dir;
  const runresult r =
      runvorbanex(dir.path.string(), "&data filebasename = ab" + std::string(1, '\0') + "cd /\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            " Error reading the input block, line 1: text value \"ab\\0cd\" of key "
            "\"filebasename\" must be quoted\n");
  EXPECT_EQ(r.err.find('\0'), std::string::npos);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

// A base name that holds a NUL byte is refused: every file would be opened by
// the text before it, so the twelve outputs wrote over one another, and
// 'in.nml<NUL>' replaced the input file beside the run with output.
TEST(BaseName, NulByteIsRefusedBeforeAnyFile) {
  const std::string input =
      singlewellwith("filebasename = 'in.nml" + std::string(1, '\0') + "'");
  tempdir dir;
  writefile(dir.file("in.nml"), input);
  const runresult r = runprogram(
      {"/bin/bash", "-c", std::string("'") + VORBANEX_EXE + "' < in.nml"}, dir.path.string(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            " The output file base name filebasename holds a NUL byte, which no file name can "
            "hold.\n");
  const auto files = contents(dir.path);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, input);
}
