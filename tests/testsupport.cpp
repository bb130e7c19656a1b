/*
 * Gives the tests controlled surroundings and collects what the code under test leaves behind.
 * Scoped objects own a temporary directory, the thread count and the redirection of standard
 * error, and undo their change on destruction; streamsleftby and fatalstderr combine them around a
 * callback. Child processes are either run to the end with their output gathered through pipes, or
 * started and left to the caller to wait for. The working directory, descriptor 2 and the thread
 * count belong to the whole process, so these helpers are not meant for concurrent use.
 */
#include "testsupport.hpp"

#include "common.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

// create_directory returns true only when it made the directory itself, so a name that already
// exists leads to another random one. After 100 failed attempts, whatever the cause, the
// constructor throws.
tempdir::tempdir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("vorbanex-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

tempdir::~tempdir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readfile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writefile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two entries, "a\n\nb" gives
// three and an empty text none.
std::vector<std::string> splitlines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

threads::threads(int n) { common::setthreadcount(n); }
threads::~threads() { common::setthreadcount(0); }

std::string streamsleftby(int n, const std::vector<int>& units, const std::function<void()>& code) {
  threads t(n);
  tempdir dir;
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path);
  try {
    code();
  } catch (...) {
    // The working directory must be restored on this path too, because dir is deleted during
    // unwinding and the process would be left in a removed directory.
    fs::current_path(cwd);
    throw;
  }
  fs::current_path(cwd);
  std::string rows;
  // A stream that was not written contributes just the "|", so the position of each unit in the
  // result stays fixed.
  for (int unit : units) rows += readfile(dir.file("fort." + std::to_string(unit))) + "|";
  return rows;
}

std::string fatalstderr(int n, const std::function<void()>& code) {
  threads t(n);
  stderrcapture cap;
  try {
    code();
  } catch (const common::fatalexit& x) {
    // Only a fatal exit without a signal returns the bare text; the other endings append a note,
    // which makes a comparison with the expected message fail.
    if (x.signal == 0) return cap.text();
    return cap.text() + "(stopped by signal " + std::to_string(x.signal) + ")";
  }
  return cap.text() + "(no fatal error on " + std::to_string(n) + " threads)";
}

std::string sourcepath(const std::string& relative) {
  return (fs::path(VORBANEX_SOURCE_DIR) / relative).string();
}

runresult runprogram(const std::vector<std::string>& argv, const std::string& workdir,
                     const std::string& input, long fsizelimit, int timeoutseconds,
                     long aslimit) {
  // Standard output and error go through pipes, which a file-size limit on the
  // child does not cut.
  tempdir io;
  std::string inpath = io.file("stdin");
  // Input comes from a file, so the parent need not feed the child while it is also draining its
  // output.
  writefile(inpath, input);
  int outpipe[2], errpipe[2];
  if (pipe(outpipe) != 0 || pipe(errpipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inpath.c_str(), O_RDONLY);
    dup2(in, 0);
    dup2(outpipe[1], 1);
    dup2(errpipe[1], 2);
    close(outpipe[0]);
    close(errpipe[0]);
    // _exit skips the exit handlers and stdio buffers copied from the parent. Status 126 means the
    // directory could not be entered, 127 that the program could not be executed.
    if (chdir(workdir.c_str()) != 0) _exit(126);
    if (fsizelimit > 0) {
      // An ignored signal stays ignored across execv, so a write beyond the limit fails with an
      // error in the program instead of killing it.
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fsizelimit);
      setrlimit(RLIMIT_FSIZE, &rl);
    }
    if (aslimit > 0) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(aslimit);
      setrlimit(RLIMIT_AS, &rl);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does not search the PATH, so argv must hold at least one entry and its first must be a
    // path.
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent has to drop its write ends, or read would never report end of file and the loop
  // below would not finish.
  close(outpipe[1]);
  close(errpipe[1]);
  runresult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutseconds);
  struct pollfd fds[2] = {{outpipe[0], POLLIN, 0}, {errpipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  bool killed = false;
  char buf[65536];
  while (open_count > 0) {
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
    // The 100 ms timeout brings the loop back to the deadline check even when the child is silent.
    // Both pipes are watched together so that the child cannot block on a full one.
    if (poll(fds, 2, 100) < 0) break;
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t got = read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
      } else {
        close(fds[k].fd);
        // poll skips negative descriptors and reports no events for them, so a finished stream is
        // not read again.
        fds[k].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed at the deadline ends by SIGKILL, signal 9, and so gives 128 + 9 = 137.
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.status = 128 + WTERMSIG(status);
  return r;
}

// Returns right after the fork without waiting, so the caller has to reap the process. The input
// file is written before the fork, so it exists when the child opens it.
pid_t startvorbanex(const std::string& workdir, const std::string& input,
                    const std::vector<std::string>& environment, int outfd, int errfd) {
  writefile(workdir + "/input.nml", input);
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(workdir.c_str()) != 0) _exit(126);
    const int in = open("input.nml", O_RDONLY);
    const int out =
        outfd >= 0 ? outfd : open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err =
        errfd >= 0 ? errfd : open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Whatever this test inherited (an ignored disposition or a blocked mask
    // would keep the signals from the run).
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGXCPU}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    execl(VORBANEX_EXE, VORBANEX_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

runresult runvorbanex(const std::string& workdir, const std::string& input, long fsizelimit) {
  return runprogram({VORBANEX_EXE}, workdir, input, fsizelimit);
}

std::string exampleblock(const std::string& name, const std::string& assignments) {
  const std::string block = readfile(sourcepath("examples/" + name + ".nml"));
  // The text is cut at its last slash, taken as the end of the block, and a new slash closes it
  // after the assignments.
  return block.substr(0, block.rfind('/')) + assignments + "\n/\n";
}

std::map<std::string, std::string> filesleftin(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string text = readfile(entry.path().string());
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".info.dat")) {
      const std::size_t date = text.find("Symulation date and time");
      // Erases from the phrase up to the newline, which stays. Without a newline the count is huge
      // and erase stops at the end of the text.
      if (date != std::string::npos) text.erase(date, text.find('\n', date) - date);
    }
    files[name] = text;
  }
  return files;
}

std::uint64_t mappedbytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  // The first field of statm is the total mapped size in pages, hence the multiplication: 1000
  // pages of 4096 bytes are 4096000 bytes.
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

bool parsememorystop(const std::string& line, memoryfigures& figures) {
  static const std::regex form(
      " The (.+) would need +([0-9]+) bytes(?: besides the +([0-9]+) bytes of the [^;]+)?; "
      "(the address-space limit of this process \\(ulimit -v\\)|the memory limit of this "
      "process's cgroup|the memory of this machine) is +([0-9]+) bytes, of which +([0-9]+) are "
      "(?:mapped|held by this process) and +([0-9]+) are left\\.");
  std::smatch m;
  // The whole line has to match; otherwise figures is left untouched.
  if (!std::regex_match(line, m, form)) return false;
  figures.what = m[1].str();
  figures.need = std::stoull(m[2].str());
  // The "besides" part is optional, and stoull would throw on the empty text of an unmatched
  // group.
  figures.besides = m[3].matched ? std::stoull(m[3].str()) : 0;
  figures.addressspace = m[4].str().find("address-space") != std::string::npos;
  figures.limit = std::stoull(m[5].str());
  figures.inuse = std::stoull(m[6].str());
  figures.left = std::stoull(m[7].str());
  return true;
}

std::string findprogram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string p = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= p.size()) {
    // min turns "not found" into the end of the string. For "/a:/b" the ends are 2 and 5, then
    // start becomes 6 and the loop stops; empty entries are skipped.
    const std::size_t end = std::min(p.find(':', start), p.size());
    const std::string cand = p.substr(start, end - start) + "/" + name;
    if (end > start && access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

bool havegfortran() { return std::system("gfortran --version >/dev/null 2>&1") == 0; }

// A failed compilation also returns an empty string, with the messages left in gfortran.log. The
// file names are fixed, so a second program in the same directory replaces the first.
std::string compilefortran(const std::string& dir, const std::string& source) {
  if (!havegfortran()) return "";
  std::string src = (fs::path(dir) / "prog.f90").string();
  std::string exe = (fs::path(dir) / "prog").string();
  writefile(src, source);
  std::string cmd = "gfortran -O0 -o '" + exe + "' '" + src + "' 2>'" + dir + "/gfortran.log'";
  if (std::system(cmd.c_str()) != 0) return "";
  return exe;
}

stderrcapture::stderrcapture() {
  // Text buffered earlier must reach the old destination before descriptor 2 is redirected.
  std::fflush(stderr);
  char tmpl[] = "/tmp/vorbanex-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  path_ = tmpl;
  saved_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

std::string stderrcapture::text() {
  if (!done_) {
    // Flushing comes before the descriptor is restored, so buffered text still lands in the
    // capture file.
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    text_ = readfile(path_);
    std::remove(path_.c_str());
    done_ = true;
  }
  return text_;
}

// Calling text() restores standard error and removes the file even if the test never asked for the
// text; done_ makes a repeated call harmless.
stderrcapture::~stderrcapture() { text(); }

}  // namespace testsupport
