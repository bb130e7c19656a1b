// The executable as batch jobs meet it: standard streams closed when it
// starts, a standard error that cannot be written, a reader of standard
// output that goes away, and the signals that end jobs. Files always hold
// whole records, and no data file takes a standard stream's place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <filesystem>
#include <thread>

#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

std::string example(const std::string& name) {
  return readfile(sourcepath("examples/" + name + ".nml"));
}

// The three-level example with one more assignment (a later one wins).
std::string dynamicswith(const std::string& assignment) {
  return exampleblock("ge-coupled-double-well-dynamics", "  " + assignment);
}

// Runs the executable through the shell with `redirections` appended.
runresult runshell(const std::string& dir, const std::string& input,
                   const std::string& redirections, const std::string& before = "") {
  writefile(dir + "/input.nml", input);
  return runprogram({"/bin/bash", "-c",
                     before + "'" + VORBANEX_EXE + "' < input.nml " + redirections},
                    dir, "");
}

// Runs vorbanex in `dir` with the library built from C++ `source` preloaded
// (it comes before the libraries the program links); the shim's files are
// gone again when it returns.
runresult runwithshim(const std::string& dir, const std::string& input,
                      const std::string& source) {
  writefile(dir + "/shim.cpp", source);
  const std::string build = std::string("'") + VORBANEX_CXX + "' -shared -fPIC -o '" + dir +
                            "/shim.so' '" + dir + "/shim.cpp' -ldl";
  if (std::system(build.c_str()) != 0) throw std::runtime_error("the shim does not build");
  fs::remove(dir + "/shim.cpp");
  runresult r = runprogram({"/bin/sh", "-c", "LD_PRELOAD=./shim.so exec \"$0\"", VORBANEX_EXE},
                           dir, input);
  fs::remove(dir + "/shim.so");
  return r;
}

// Every file the run wrote (data files and numbered streams) ends with a line end.
void expectwholerecords(const fs::path& dir, const std::vector<std::string>& skip) {
  int written = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    const std::string text = readfile(entry.path().string());
    if (text.empty()) continue;
    ++written;
    EXPECT_EQ(text.back(), '\n') << name;
  }
  EXPECT_GT(written, 3);
}

}  // namespace

// A signal ends the run at a record boundary: every file holds whole records,
// standard error names the signal, and the process ends by that signal.
// SIGXCPU is the warning of a soft CPU-time limit before the kill.
TEST(Signals, EndTheRunBetweenRecords) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP, SIGXCPU}) {
    tempdir dir;
    const pid_t pid = startvorbanex(dir.path.string(), example("ge-coupled-double-well-dynamics"));
    // Wait until the dynamics has made a few time steps (a line each on
    // standard output).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline &&
           splitlines(readfile(dir.file("stdout.txt"))).size() < 12)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(pid, signo), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string err = readfile(dir.file("stderr.txt"));
    ASSERT_TRUE(WIFSIGNALED(status)) << status << "\n" << err;
    EXPECT_EQ(WTERMSIG(status), signo);
    const std::string name = signo == SIGTERM  ? "SIGTERM"
                             : signo == SIGINT ? "SIGINT"
                             : signo == SIGHUP ? "SIGHUP"
                                               : "SIGXCPU";
    EXPECT_NE(err.find(" The run was stopped by signal " + name + ".\n"), std::string::npos)
        << err;
    expectwholerecords(dir.path, {"input.nml", "stdout.txt", "stderr.txt"});
    EXPECT_EQ(readfile(dir.file("stdout.txt")).back(), '\n');
  }
}

// A soft CPU-time limit (ulimit -t, a batch scheduler's limit) warns with
// SIGXCPU before the kill at the hard limit: the run ends at a record
// boundary with its message instead of being cut mid-record.
TEST(Signals, SoftCpuTimeLimitEndsTheRunBetweenRecords) {
  tempdir dir;
  const runresult r =
      runshell(dir.path.string(), example("ge-coupled-double-well-dynamics"),
               "2> stderr.txt > stdout.txt; echo $?",
               "ulimit -S -t 2; ulimit -H -t 60; export OMP_NUM_THREADS=1; ");
  EXPECT_EQ(r.out, std::to_string(128 + SIGXCPU) + "\n");
  EXPECT_NE(readfile(dir.file("stderr.txt")).find(" The run was stopped by signal SIGXCPU.\n"),
            std::string::npos);
  expectwholerecords(dir.path, {"input.nml", "stderr.txt"});
}

// A reader of standard output that goes away (vorbanex | head) stops the run
// as SIGPIPE does, with whole records in every file, also when the run
// inherits SIGPIPE blocked.
TEST(Signals, ClosedReaderOfStandardOutput) {
  for (const bool blocked : {false, true}) {
    sigset_t pipeonly, old;
    sigemptyset(&pipeonly);
    sigaddset(&pipeonly, SIGPIPE);
    pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeonly, &old);
    tempdir dir;
    const runresult r = runshell(dir.path.string(), example("ge-coupled-double-well-dynamics"),
                                 "2> stderr.txt | head -n 2 > head.txt; echo ${PIPESTATUS[0]}");
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(r.out, std::to_string(128 + SIGPIPE) + "\n") << blocked;
    EXPECT_EQ(testsupport::splitlines(readfile(dir.file("head.txt"))).size(), 2u);
    EXPECT_NE(readfile(dir.file("stderr.txt")).find(" The run was stopped by signal SIGPIPE.\n"),
              std::string::npos);
    expectwholerecords(dir.path, {"input.nml", "stderr.txt", "head.txt"});
  }
}

// Closed standard streams are taken by /dev/null, not by the first data files:
// the messages of the run land in no data file.
TEST(StandardStreams, ClosedAtStartTakeNoDataFile) {
  const std::string quick = dynamicswith("timemax = 0.1\n  pumptimeoffset = 0.04");
  for (const std::string redirections : {"2>&-", ">&- 2>&-", "<&- >&- 2>&-"}) {
    tempdir dir;
    const runresult r = runshell(dir.path.string(), redirections[0] == '<' ? "" : quick,
                                 redirections);
    if (redirections[0] == '<') {
      // Without input the block cannot be read: no file is created.
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator()), 1);
      continue;
    }
    EXPECT_EQ(r.status, 0) << redirections;
    for (const auto& entry : fs::directory_iterator(dir.path)) {
      const std::string text = readfile(entry.path().string());
      EXPECT_EQ(text.find("WARNING"), std::string::npos) << entry.path();
      EXPECT_EQ(text.find("Starting"), std::string::npos) << entry.path();
      EXPECT_EQ(text.find("Calculating JifAlfaIntegrandVector"), std::string::npos)
          << entry.path();
    }
  }
}

// A standard error that cannot be written (a full disk, a closed pipe) does
// not end a run whose data files can be written: its files are those of a
// run with a working standard error.
TEST(StandardStreams, UnwritableStandardErrorKeepsTheRunGoing) {
  const std::string quick = dynamicswith("timemax = 0.1\n  pumptimeoffset = 0.04");
  tempdir reference;
  ASSERT_EQ(runshell(reference.path.string(), quick, "> /dev/null 2> /dev/null").status, 0);
  for (const std::string redirections :
       {"> /dev/null 2> /dev/full", "2>&1 > /dev/null | true; exit ${PIPESTATUS[0]}"}) {
    tempdir dir;
    const runresult r = runshell(dir.path.string(), quick, redirections);
    EXPECT_EQ(r.status, 0) << redirections;
    const auto got = filesleftin(dir.path.string());
    for (const auto& [name, want] : filesleftin(reference.path.string())) {
      const auto it = got.find(name);
      ASSERT_NE(it, got.end()) << name << " with " << redirections;
      EXPECT_EQ(it->second, want) << name << " with " << redirections;
    }
  }
}

// An exception of any other kind than a fatal error (a fault of the program
// or of a library) ends the run with one line naming it, every file written
// out and exit status 1, not with std::terminate. A library shim, loaded
// before the quadrature library, throws from inside the first quadrature of
// the relaxation stage.
TEST(UnexpectedException, EndsWithOneLineAndTheFilesWrittenOut) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
  tempdir dir;
  const runresult r = runwithshim(dir.path.string(), example("ge-single-well-relaxation"),
                                  "#include <stdexcept>\n"
                                  "extern \"C\" int gsl_integration_qags(const void*, double, "
                                  "double, double, double,\n"
                                  "    unsigned long, void*, double*, double*) {\n"
                                  "  throw std::length_error(\"injected fault\");\n"
                                  "}\n");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with(" Starting ISB relaxation...\n Error: the run failed: injected "
                              "fault\n"))
      << r.err;
  // Everything before the relaxation stage is in the files: the optics file
  // holds as many rows as its count line says.
  const std::vector<std::string> optics =
      splitlines(readfile(dir.file("ge-single-well-relaxation.xmgr.optics.dat")));
  ASSERT_GE(optics.size(), 2u);
  EXPECT_EQ(optics.size(), 2u + std::stoul(optics[1].substr(1)));
  EXPECT_FALSE(readfile(dir.file("ge-single-well-relaxation.oscstrength.dat")).empty());
}

// On network file systems and under disk quotas the error of a write often
// shows only when the file is closed. A library shim makes the close of one
// output file fail with EDQUOT: the run reports it as a failed write and exits
// with status 1, and every other file is complete.
TEST(FileClose, FailedCloseIsAFailedWrite) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "a preloaded library cannot come before the sanitizer runtime";
#endif
  struct closecase {
    const char* example;
    const char* assignments;
    const char* file;  // whose close fails
  };
  for (const closecase c :
       {closecase{"ge-single-well", "", "ge-single-well.oscstrength.dat"},
        closecase{"ge-coupled-double-well-dynamics",
                  "  timemax = 0.1\n  pumptimeoffset = 0.04\n  tppump = 0.02", "fort.5000"}}) {
    SCOPED_TRACE(c.file);
    tempdir reference, dir;
    const std::string input = exampleblock(c.example, c.assignments);
    ASSERT_EQ(runvorbanex(reference.path.string(), input).status, 0);
    const std::string shim =
        std::string("#include <dlfcn.h>\n#include <cerrno>\n#include <cstdio>\n"
                    "#include <cstring>\n#include <unistd.h>\n"
                    "extern \"C\" int fclose(FILE* f) {\n"
                    "  using closer = int (*)(FILE*);\n"
                    "  static closer real = reinterpret_cast<closer>(dlsym(RTLD_NEXT, "
                    "\"fclose\"));\n"
                    "  char link[64], path[4096];\n"
                    "  std::snprintf(link, sizeof link, \"/proc/self/fd/%d\", fileno(f));\n"
                    "  const ssize_t n = readlink(link, path, sizeof path - 1);\n"
                    "  const int r = real(f);\n"
                    "  if (n <= 0) return r;\n"
                    "  path[n] = 0;\n"
                    "  const char* base = std::strrchr(path, '/');\n"
                    "  if (base == nullptr || std::strcmp(base + 1, \"") +
        c.file +
        "\") != 0) return r;\n"
        "  errno = EDQUOT;\n"
        "  return EOF;\n"
        "}\n";
    const runresult r = runwithshim(dir.path.string(), input, shim);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(std::string(" Error writing ") + c.file + "\n")) << r.err;
    EXPECT_EQ(filesleftin(dir.path.string()), filesleftin(reference.path.string()));
  }
}
