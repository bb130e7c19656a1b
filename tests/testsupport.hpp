// Shared helpers of the tests: temporary directories, running the executable,
// compiling and running small gfortran programs, capturing standard error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "files.hpp"

namespace testsupport {

// A fresh directory under the system temp dir, removed on destruction.
struct tempdir {
  std::filesystem::path path;
  tempdir();
  ~tempdir();
  tempdir(const tempdir&) = delete;
  tempdir& operator=(const tempdir&) = delete;
  std::string file(const std::string& name) const { return (path / name).string(); }
};

struct runresult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs `argv` in `workdir` with `input` on standard input. `fsizelimit` > 0
// sets RLIMIT_FSIZE (SIGXFSZ ignored). `timeoutseconds` kills a hanging child.
// `aslimit` > 0 sets RLIMIT_AS (bytes of address space).
runresult runprogram(const std::vector<std::string>& argv, const std::string& workdir,
                     const std::string& input, long fsizelimit = 0,
                     int timeoutseconds = 600, long aslimit = 0);

// Starts the built vorbanex in `workdir` with `input` (written to input.nml
// there) on standard input and standard output and error going to stdout.txt
// and stderr.txt there, with `environment` ("NAME=value" entries) added, and
// the stop signals as a batch system delivers them (default dispositions, an
// empty signal mask). Returns its process id. Descriptors `outfd` and `errfd`,
// where given (>= 0), take the place of stdout.txt and stderr.txt.
pid_t startvorbanex(const std::string& workdir, const std::string& input,
                    const std::vector<std::string>& environment = {}, int outfd = -1,
                    int errfd = -1);

// Runs the built vorbanex executable.
runresult runvorbanex(const std::string& workdir, const std::string& input,
                      long fsizelimit = 0);

// Compiles Fortran source with gfortran into `dir` and returns the executable
// path, or an empty string when gfortran is missing.
std::string compilefortran(const std::string& dir, const std::string& source);
bool havegfortran();

std::string readfile(const std::string& path);
void writefile(const std::string& path, const std::string& content);
std::vector<std::string> splitlines(const std::string& text);  // without line ends

// The input block of the shipped example `name` (examples/<name>.nml) with
// `assignments` added right before the end of its block (a later assignment
// of a key replaces the example's own).
std::string exampleblock(const std::string& name, const std::string& assignments);

// The files a run left in `dir`, by name; the info file without its line of
// the run's date and time.
std::map<std::string, std::string> filesleftin(const std::string& dir);

// The figures of the second line of a memory stop: " The <what> would need N
// bytes[ besides the K bytes of the ...]; <the limit> L bytes, of which U are
// ... and R are left." False when `line` is no such line.
struct memoryfigures {
  std::string what;
  unsigned long long need = 0, besides = 0, limit = 0, inuse = 0, left = 0;
  bool addressspace = false;  // the limit is the address-space limit
};
bool parsememorystop(const std::string& line, memoryfigures& figures);

// The start of a memory stop for `what` needing `need` bytes, up to the limit
// named after it (which depends on the machine).
inline std::string memorystopstart(const std::string& what, long long need) {
  return " Error while allocating the memory.\n" +
         files::listrecord({"The " + what + " would need", need, "bytes;"}) + " ";
}

// Bytes of address space this process maps now.
std::uint64_t mappedbytes();

// Full path of an executable found on the PATH, or an empty string.
std::string findprogram(const std::string& name);

// Path of a file in the source tree (examples, fixtures).
std::string sourcepath(const std::string& relative);

// Runs the code under test on `n` threads while it lives (the default thread
// count afterwards).
struct threads {
  explicit threads(int n);
  ~threads();
  threads(const threads&) = delete;
  threads& operator=(const threads&) = delete;
};

// Runs `code` on `n` threads in a fresh working directory and returns the
// numbered streams "fort.<unit>" of `units` that it left there, each followed
// by "|". `code` closes what it wrote (files::resetfiles) before it returns.
std::string streamsleftby(int n, const std::vector<int>& units, const std::function<void()>& code);

// What `code` writes on standard error when it runs on `n` threads and ends
// the run with a fatal error (exit status 1); a text saying so when it ends
// otherwise.
std::string fatalstderr(int n, const std::function<void()>& code);

// Captures what the code under test writes on standard error (file
// descriptor 2) while it lives.
class stderrcapture {
 public:
  stderrcapture();
  ~stderrcapture();
  std::string text();  // stops the capture and returns what was written
 private:
  int saved_ = -1;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

}  // namespace testsupport
