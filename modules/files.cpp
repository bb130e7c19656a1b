#include "files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common.hpp"

namespace files {

namespace {

// ---------------------------------------------------------------------------
// Registry and streams.

constexpr std::array<std::string_view, numfiles> suffixes = {
    ".info.dat",
    ".xmgr.iterprofiles.dat",
    ".xmgr.states.dat",
    ".xmgr.batchstates.dat",
    ".Thermdecay.dat",
    ".xmgr.optics.dat",
    ".oscstrength.dat",
    ".absorption.lineshape.dat",
    ".gammaE.linesahpe.dat",
    ".3LevelDynamics.dat",
    ".3LevelDynamicsTimes.dat",
    ".3LevelDynamicsDTOT.dat"};
constexpr int firstunit = 51;

std::array<fileobject, numfiles> registry;

// An open stream: a registry file or a numbered stream.
struct stream {
  FILE* f = nullptr;
  std::string name;     // file name without trailing blanks
  bool failed = false;  // a write failed and was reported
};
std::map<int, stream> streams;
bool stdoutfailed = false;
bool stderrfailed = false;
// The run is ending by a stop signal and its message is written; set on the
// thread that ends the run, read by any.
std::atomic<bool> stopping{false};

// Records written by a task of runordered, in the order the task wrote them:
// a text for a stream, or a request to flush a registry file.
struct heldrecord {
  int unit = 0;
  std::string text;
  bool flush = false;
};
using heldrecords = std::vector<heldrecord>;
// Where this thread's records go while it runs a task; null: straight out.
thread_local heldrecords* held = nullptr;

// Sends this thread's records to `target` for its lifetime.
class holdrecords {
 public:
  explicit holdrecords(heldrecords* target) : previous_(held) { held = target; }
  ~holdrecords() { held = previous_; }
  holdrecords(const holdrecords&) = delete;
  holdrecords& operator=(const holdrecords&) = delete;

 private:
  heldrecords* previous_;
};

std::string rtrim(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  return std::string(s.substr(0, n));
}

// ---------------------------------------------------------------------------
// Standard output and error. A reader that stops reading (a stalled pipe, a
// terminal on hold) must not keep a stopped run asleep in a write: the stop
// handlers restart an interrupted write, which then blocks again. So a record
// is written only as the stream has room for it, in pieces that a pipe takes
// without blocking, with a stop check between waits.

// Longest wait for room between two stop checks.
constexpr int pollslicems = 250;
// Once a stop is pending: how long a record already begun, or a message of
// the ending run, may still wait for room before it is given up.
constexpr int stopgracems = 500;

enum class standardwrite { written, closedreader, failed, stopped };

// Writes `text` to descriptor `fd`. A record whose first byte could not be
// written before a stop arrived is not written (`stopped`), so records stay
// whole; `grace` lets it wait up to stopgracems after the stop all the same
// (the messages of a run that is ending).
standardwrite writestandard(int fd, std::string_view text, bool grace) {
  std::size_t done = 0;
  int waitedafterstop = 0;
  while (done < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, pollslicems);
    if (ready < 0 && errno != EINTR) return standardwrite::failed;
    if (ready <= 0) {
      // No room yet (or a signal arrived).
      if (common::stopsignal() != 0) {
        if (done == 0 && !grace) return standardwrite::stopped;
        waitedafterstop += pollslicems;
        if (waitedafterstop >= stopgracems) return standardwrite::stopped;
      }
      continue;
    }
    // A pipe with room takes PIPE_BUF bytes at once without blocking.
    const std::size_t piece = std::min<std::size_t>(text.size() - done, PIPE_BUF);
    const ssize_t n = write(fd, text.data() + done, piece);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == EPIPE ? standardwrite::closedreader : standardwrite::failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return standardwrite::written;
}

// Writes a message record straight to standard error, ignoring failures, so
// reporting a failure can never fail in turn.
void rawmessage(const std::string& text) {
  if (stderrfailed) return;
  if (writestandard(STDERR_FILENO, " " + text + "\n", true) != standardwrite::written)
    stderrfailed = true;
}

[[noreturn]] void writefailure(stream& s) {
  s.failed = true;
  std::clearerr(s.f);
  rawmessage("Error writing " + s.name);
  common::exitwitherror();
}

[[noreturn]] void closedfailure(const fileobject& file) {
  writel(common::stderr_unit, {"Trying to write on a closed file: " + file.name});
  common::exitwitherror();
}

const char* signalname(int signo) {
  switch (signo) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGXCPU:
      return "SIGXCPU";
    default:
      return "unknown";
  }
}

// Ends the run if a stop was requested; called between records, so every
// file holds whole records. It only reads, so a task on any thread may call
// it; the message is written by reportstop where the run ends.
void checkstop() {
  const int signo = common::stopsignal();
  if (signo == 0 || stopping.load()) return;
  throw common::fatalexit{signo};
}

// Writes the text to standard error. Diagnostics are best effort: once
// standard error cannot be written (a full disk, a closed pipe) the run goes
// on without them. A record given up for a stop ends the run at the record
// boundary that follows.
void puterr(const std::string& text) {
  if (stderrfailed) return;
  const standardwrite w = writestandard(STDERR_FILENO, text, stopping.load());
  if (w == standardwrite::failed || w == standardwrite::closedreader) stderrfailed = true;
}

// A closed reader of standard output stops the run as SIGPIPE would, at the
// record boundary; any other failure is an error of the run.
void putout(const std::string& text) {
  if (stdoutfailed) return;
  switch (writestandard(STDOUT_FILENO, text, stopping.load())) {
    case standardwrite::written:
    case standardwrite::stopped:
      return;
    case standardwrite::closedreader:
      stdoutfailed = true;
      common::requeststop(SIGPIPE);
      return;
    case standardwrite::failed:
      stdoutfailed = true;
      rawmessage("Error writing stdout");
      common::exitwitherror();
  }
}

void putstream(stream& s, const std::string& text) {
  if (std::fwrite(text.data(), 1, text.size(), s.f) != text.size()) writefailure(s);
}

// Opens `path` for writing from its start, creating it where it is missing,
// as fopen(path, "w") does. An open that would wait (a FIFO that no reader
// holds open yet) is retried with a stop check between tries, so a stop ends
// the run while it waits. Null when the file cannot be opened.
FILE* openforwriting(const std::string& path) {
  while (true) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
    if (fd >= 0) {
      // Writes wait for room as fopen's stream does.
      const int flags = fcntl(fd, F_GETFL);
      if (flags != -1) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      FILE* f = fdopen(fd, "w");
      if (f == nullptr) close(fd);
      return f;
    }
    const int error = errno;
    struct stat st;
    const bool waitsforreader =
        error == ENXIO && stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    if (!waitsforreader && error != EINTR) return nullptr;
    checkstop();
    poll(nullptr, 0, pollslicems);
  }
}

// The stream of `unit`, opening a numbered stream "fort.<unit>" on first use.
stream& streamfor(int unit) {
  auto it = streams.find(unit);
  if (it != streams.end()) return it->second;
  for (const fileobject& f : registry)
    if (f.unit == unit) closedfailure(f);
  if (unit >= firstunit && unit < firstunit + numfiles) closedfailure(registry[unit - firstunit]);
  std::string name = "fort." + std::to_string(unit);
  FILE* f = openforwriting(name);
  if (f == nullptr) {
    writel(common::stderr_unit, {"Error opening " + name});
    common::exitwitherror();
  }
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  stream& s = streams[unit];
  s.f = f;
  s.name = name;
  return s;
}

// Writes a record, or holds it when this thread runs a task of runordered.
void writeunit(int unit, const std::string& text) {
  if (held != nullptr) {
    held->push_back({unit, text, false});
    return;
  }
  if (unit == common::stderr_unit) puterr(text);
  else if (unit == common::stdout_unit) putout(text);
  else putstream(streamfor(unit), text);
}

void putunit(int unit, const std::string& text) {
  writeunit(unit, text);
  if (held == nullptr) checkstop();
}

void putfile(const fileobject& file, const std::string& text) {
  if (!file.open) closedfailure(file);
  putunit(file.unit, text);
}

// ---------------------------------------------------------------------------
// Fields.

void rjust(std::string& out, const char* s, std::size_t len, int w) {
  if (static_cast<int>(len) < w) out.append(static_cast<std::size_t>(w) - len, ' ');
  out.append(s, len);
}

void stars(std::string& out, int w) {
  if (w > 0) out.append(static_cast<std::size_t>(w), '*');
}

void appendi(std::string& out, long long v, int w) {
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%lld", v);
  if (n > w) stars(out, w);
  else rjust(out, buf, static_cast<std::size_t>(n), w);
}

// Places the number s[0..n) right-justified into `room` characters, followed
// by `pad` blanks; a leading "0." becomes "." when that is the only way to
// fit, as Fortran does. A number that still does not fit gives room + pad
// asterisks.
void fitnumber(std::string& out, const char* s, std::size_t n, int room, int pad) {
  if (static_cast<int>(n) > room) {
    const std::size_t z = (s[0] == '-') ? 1 : 0;
    if (static_cast<int>(n) != room + 1 || n < z + 2 || s[z] != '0' || s[z + 1] != '.') {
      stars(out, room + pad);
      return;
    }
    out.append(s, z);  // the sign, then the number from its point on
    out.append(s + z + 1, n - z - 1);
  } else {
    rjust(out, s, n, room);
  }
  out.append(static_cast<std::size_t>(pad), ' ');
}

constexpr int maxdigits = 99;  // largest d of a Gw.d field

void appendg(std::string& out, double x, int w, int d) {
  if (std::isnan(x)) {
    if (w >= 3) rjust(out, "NaN", 3, w);
    else stars(out, w);
    return;
  }
  const bool neg = std::signbit(x);
  if (std::isinf(x)) {
    const char* full = neg ? "-Infinity" : "Infinity";
    const char* shrt = neg ? "-Inf" : "Inf";
    if (w >= static_cast<int>(std::strlen(full))) rjust(out, full, std::strlen(full), w);
    else if (w >= static_cast<int>(std::strlen(shrt))) rjust(out, shrt, std::strlen(shrt), w);
    else stars(out, w);
    return;
  }
  d = d < 1 ? 1 : d > maxdigits ? maxdigits : d;
  const double m = std::fabs(x);
  char s[maxdigits + 16];  // sign, "0.", digits, exponent
  std::size_t n = 0;
  if (neg) s[n++] = '-';
  if (m == 0.0) {
    s[n++] = '0';
    s[n++] = '.';
    for (int j = 1; j < d; ++j) s[n++] = '0';
    fitnumber(out, s, n, w - 4, 4);
    return;
  }
  // m correctly rounded to d significant digits: the digits and the decimal
  // exponent e10 of the leading digit after rounding.
  // (std::to_chars rounds exactly, ties to even, as printf does.)
  char buf[maxdigits + 16];
  const char* end =
      std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific, d - 1).ptr;
  char digits[maxdigits + 1];
  digits[0] = buf[0];
  if (d > 1) std::memcpy(digits + 1, buf + 2, static_cast<std::size_t>(d - 1));
  const char* epos = buf + d + (d > 1 ? 1 : 0);  // the 'e'
  int e10 = 0;
  std::from_chars(epos + (epos[1] == '+' ? 2 : 1), end, e10);
  if (e10 >= -1 && e10 <= d - 1) {
    // 0.1 <= rounded value < 10^d: fixed form with k digits before the point.
    // Rounding to d - k decimals rounds at the same digit, so the digits are
    // those of the exponent form.
    const int k = e10 + 1;
    if (k == 0) s[n++] = '0';
    for (int j = 0; j < k; ++j) s[n++] = digits[j];
    s[n++] = '.';
    for (int j = k; j < d; ++j) s[n++] = digits[j];
    fitnumber(out, s, n, w - 4, 4);
    return;
  }
  // Exponent form 0.ddd x 10^e; beyond 99 the "E" gives way to a third digit.
  s[n++] = '0';
  s[n++] = '.';
  std::memcpy(s + n, digits, static_cast<std::size_t>(d));
  n += static_cast<std::size_t>(d);
  const int e = e10 + 1;
  const int ae = e < 0 ? -e : e;
  if (ae <= 99) {
    s[n++] = 'E';
    s[n++] = e < 0 ? '-' : '+';
  } else {
    s[n++] = e < 0 ? '-' : '+';
    s[n++] = static_cast<char>('0' + ae / 100);
  }
  s[n++] = static_cast<char>('0' + ae / 10 % 10);
  s[n++] = static_cast<char>('0' + ae % 10);
  fitnumber(out, s, n, w, 0);
}

// List-directed real: 25 characters, 17 significant digits.
void appendlistreal(std::string& out, double x) {
  if (std::isnan(x)) {
    rjust(out, "NaN", 3, 25);
    return;
  }
  const bool neg = std::signbit(x);
  if (std::isinf(x)) {
    if (neg) rjust(out, "-Infinity", 9, 25);
    else rjust(out, "Infinity", 8, 25);
    return;
  }
  const double m = std::fabs(x);
  char s[40];
  std::size_t n = 0;
  if (neg) s[n++] = '-';
  if (m == 0.0) {
    std::memcpy(s + n, "0.0000000000000000", 18);
    rjust(out, s, n + 18, 20);
    out.append(5, ' ');
    return;
  }
  // 17 significant digits, correctly rounded: d.dddddddddddddddde[+-]x
  char buf[40];
  const char* end = std::to_chars(buf, buf + sizeof buf, m, std::chars_format::scientific, 16).ptr;
  int e10 = 0;
  std::from_chars(buf + (buf[19] == '+' ? 20 : 19), end, e10);  // after the 'e'
  const char* digits = buf;  // digits[0], then digits[2..17]
  auto digit = [&](int j) { return j == 0 ? digits[0] : digits[j + 1]; };
  if (m >= 0.1 && m < 1e17) {
    // Fixed form with k digits before the point. 17 significant digits never
    // carry a double across a power of ten, and rounding to 17 - k decimals
    // rounds at the same digit, so the digits are those above.
    const int k = e10 < 0 ? 0 : e10 + 1;
    if (k == 0) s[n++] = '0';
    for (int j = 0; j < k; ++j) s[n++] = digit(j);
    s[n++] = '.';
    for (int j = k; j < 17; ++j) s[n++] = digit(j);
    rjust(out, s, n, 20);
    out.append(5, ' ');
    return;
  }
  std::memcpy(s + n, buf, 18);  // d.dddddddddddddddd
  n += 18;
  const int ae = e10 < 0 ? -e10 : e10;
  s[n++] = 'E';
  s[n++] = e10 < 0 ? '-' : '+';
  s[n++] = static_cast<char>('0' + ae / 100);
  s[n++] = static_cast<char>('0' + ae / 10 % 10);
  s[n++] = static_cast<char>('0' + ae % 10);
  rjust(out, s, n, 25);
}

// One component of a list-directed complex value: the real item's digits
// without blanks in fixed form; in exponent form 18 significant digits and a
// three-digit exponent; NaN and Inf spelled out short.
std::string listcomplexcomponent(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Inf" : "-Inf";
  std::string r;
  appendlistreal(r, x);
  r.erase(0, r.find_first_not_of(' '));
  r.erase(r.find_last_not_of(' ') + 1);
  if (r.find('E') == std::string::npos) return r;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17E", x);
  std::string e(buf);
  const std::size_t epos = e.find('E');
  const int exponent = std::atoi(e.c_str() + epos + 1);
  std::snprintf(buf, sizeof buf, "%c%03d", exponent < 0 ? '-' : '+', std::abs(exponent));
  return e.substr(0, epos + 1) + buf;
}

// A list-directed complex value: "(re,im)" right-justified in 53 characters.
void appendlistcomplex(std::string& out, std::complex<double> z) {
  constexpr std::size_t complexwidth = 53;
  const std::string c =
      "(" + listcomplexcomponent(z.real()) + "," + listcomplexcomponent(z.imag()) + ")";
  if (c.size() < complexwidth) out.append(complexwidth - c.size(), ' ');
  out += c;
}

// ---------------------------------------------------------------------------
// Formats.

struct descriptor {
  enum class kind { text, a, i, g } k = kind::a;
  int w = -1;  // -1: plain A
  int d = 0;
  std::string text;
};

struct parsedformat {
  std::vector<descriptor> list;
  bool hasdata = false;
};

[[noreturn]] void badformat(std::string_view format) {
  writel(common::stderr_unit, {"Error in format " + std::string(format)});
  common::exitwitherror();
}

// Reads a format string: "(" item {"," item} ")" or "()", where an item is a
// quoted text or a data descriptor with an optional repeat count. Anything
// else is an error of the format.
class formatreader {
 public:
  explicit formatreader(std::string_view f) : f_(f) {}

  parsedformat read() {
    parsedformat p;
    expect('(');
    if (peek() == ')') return closing(p);
    while (true) {
      if (peek() == '\'' || peek() == '"') p.list.push_back(quotedtext());
      else descriptors(p);
      const char c = peek();
      if (c == ')') return closing(p);
      if (c != ',') fail();
      ++i_;
    }
  }

 private:
  std::string_view f_;
  std::size_t i_ = 0;

  [[noreturn]] void fail() const { badformat(f_); }

  // The next character after blanks, not consumed; the end is an error.
  char peek() {
    while (i_ < f_.size() && (f_[i_] == ' ' || f_[i_] == '\t')) ++i_;
    if (i_ >= f_.size()) fail();
    return f_[i_];
  }

  void expect(char c) {
    if (peek() != c) fail();
    ++i_;
  }

  // The closing parenthesis, with nothing but blanks after it.
  parsedformat& closing(parsedformat& p) {
    ++i_;
    while (i_ < f_.size() && (f_[i_] == ' ' || f_[i_] == '\t')) ++i_;
    if (i_ != f_.size()) fail();
    return p;
  }

  // Digits as a number (bounded, so no overflow), or -1 when there are none.
  int number() {
    int v = 0;
    bool any = false;
    while (i_ < f_.size() && f_[i_] >= '0' && f_[i_] <= '9') {
      v = v * 10 + (f_[i_] - '0');
      if (v > 100000) fail();
      any = true;
      ++i_;
    }
    return any ? v : -1;
  }

  // A text in quotes; a doubled quote stands for one.
  descriptor quotedtext() {
    const char q = f_[i_++];
    descriptor t;
    t.k = descriptor::kind::text;
    while (true) {
      if (i_ >= f_.size()) fail();
      if (f_[i_] == q) {
        if (i_ + 1 < f_.size() && f_[i_ + 1] == q) {
          t.text += q;
          i_ += 2;
          continue;
        }
        ++i_;
        return t;
      }
      t.text += f_[i_++];
    }
  }

  // [r]A, [r]Aw, [r]Iw or [r]Gw.d: r copies of the descriptor.
  void descriptors(parsedformat& p) {
    int repeat = number();
    if (repeat == 0) fail();
    if (repeat < 0) repeat = 1;
    const char c = peek();
    ++i_;
    descriptor dsc;
    if (c == 'A' || c == 'a') {
      dsc.k = descriptor::kind::a;
      dsc.w = number();
      if (dsc.w == 0) fail();
    } else if (c == 'I' || c == 'i') {
      dsc.k = descriptor::kind::i;
      dsc.w = number();
      if (dsc.w <= 0) fail();
    } else if (c == 'G' || c == 'g') {
      dsc.k = descriptor::kind::g;
      dsc.w = number();
      if (dsc.w <= 0 || i_ >= f_.size() || f_[i_] != '.') fail();
      ++i_;
      dsc.d = number();
      if (dsc.d <= 0 || dsc.d > maxdigits) fail();
    } else {
      fail();
    }
    p.list.insert(p.list.end(), static_cast<std::size_t>(repeat), dsc);
    p.hasdata = true;
  }
};

parsedformat parseformat(std::string_view f) { return formatreader(f).read(); }

const parsedformat& cachedformat(std::string_view format) {
  thread_local std::map<std::string, parsedformat, std::less<>> cache;
  auto it = cache.find(format);
  if (it != cache.end()) return it->second;
  parsedformat p = parseformat(format);
  return cache.emplace(std::string(format), std::move(p)).first->second;
}

[[noreturn]] void wrongitem(std::string_view format, std::size_t index) {
  writel(common::stderr_unit, {"Wrong type of item " + std::to_string(index + 1) +
                                   " for format " + std::string(format)});
  common::exitwitherror();
}

void appenditem(std::string& out, const descriptor& dsc, const item& it, std::string_view format,
                std::size_t index) {
  switch (it.k) {
    case item::kind::text:
      if (dsc.k == descriptor::kind::a && dsc.w < 0) {
        out += it.s;
      } else {
        // Aw; a character item under Iw is not a Fortran transfer.
        if (dsc.k == descriptor::kind::i) wrongitem(format, index);
        const int w = dsc.w;
        if (static_cast<int>(it.s.size()) >= w) out.append(it.s, 0, static_cast<std::size_t>(w));
        else rjust(out, it.s.data(), it.s.size(), w);
      }
      return;
    case item::kind::integer:
      if (dsc.k == descriptor::kind::a) wrongitem(format, index);
      appendi(out, it.i, dsc.w);  // G of an integer is Iw
      return;
    case item::kind::real:
      if (dsc.k != descriptor::kind::g) wrongitem(format, index);
      appendg(out, it.r, dsc.w, dsc.d);
      return;
    case item::kind::logical: {
      if (dsc.k == descriptor::kind::i) wrongitem(format, index);
      const int w = dsc.w < 0 ? 1 : dsc.w;
      rjust(out, it.l ? "T" : "F", 1, w);
      return;
    }
    case item::kind::complex:
      wrongitem(format, index);  // no format of the system holds a complex field
  }
}

// Renders one formatted write; every record is followed by `sep`.
using itemspan = std::span<const item>;

template <class sink>
void renderformatted(std::string_view format, itemspan list, sink&& endrecord,
                     std::string& cur) {
  const parsedformat& p = cachedformat(format);
  if (!p.hasdata && !list.empty()) {
    writel(common::stderr_unit, {"Items without data descriptors in format " + std::string(format)});
    common::exitwitherror();
  }
  std::size_t next = 0;
  while (true) {
    for (const descriptor& dsc : p.list) {
      if (dsc.k == descriptor::kind::text) {
        cur += dsc.text;
        continue;
      }
      if (next == list.size()) {
        endrecord();
        return;
      }
      appenditem(cur, dsc, list[next], format, next);
      ++next;
    }
    endrecord();
    if (next == list.size()) return;
  }
}

void renderlist(std::string& out, itemspan list) {
  bool prevtext = false;
  for (const item& it : list) {
    switch (it.k) {
      case item::kind::text:
        if (!prevtext) out += ' ';
        out += it.s;
        break;
      case item::kind::integer: {
        out += ' ';
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "%11lld", it.i);
        out.append(buf, static_cast<std::size_t>(n));
        break;
      }
      case item::kind::real:
        out += ' ';
        appendlistreal(out, it.r);
        break;
      case item::kind::logical:
        out += ' ';
        out += it.l ? 'T' : 'F';
        break;
      case item::kind::complex:
        out += ' ';
        appendlistcomplex(out, it.c);
        break;
    }
    prevtext = it.k == item::kind::text;
  }
}

// Reusable output buffer of the write routines, one per thread.
std::string& scratch() {
  thread_local std::string buf;
  buf.clear();
  return buf;
}

std::string& formattedtext(std::string_view format, itemspan list) {
  std::string& buf = scratch();
  renderformatted(format, list, [&] { buf += '\n'; }, buf);
  return buf;
}

std::string& listtext(itemspan list) {
  std::string& buf = scratch();
  renderlist(buf, list);
  buf += '\n';
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry.

fileobject& infofile() { return registry[0]; }
fileobject& iterprofilesfile() { return registry[1]; }
fileobject& statesfile() { return registry[2]; }
fileobject& batchstatesfile() { return registry[3]; }
fileobject& relaxationfile() { return registry[4]; }
fileobject& opticsfile() { return registry[5]; }
fileobject& oscstrengthfile() { return registry[6]; }
fileobject& lineshapeabsorptionfile() { return registry[7]; }
fileobject& lineshapegammaefile() { return registry[8]; }
fileobject& threelevelfile() { return registry[9]; }
fileobject& threeleveltimesfile() { return registry[10]; }
fileobject& threeleveldtotfile() { return registry[11]; }

void openfiles(std::string_view basename) {
  const std::string base = rtrim(basename);
  for (int i = 0; i < numfiles; ++i)
    opensinglefile(registry[i], firstunit + i, base + std::string(suffixes[i]));
}

void opensinglefile(fileobject& file, int unit, std::string_view name) {
  file.unit = unit;
  file.name = std::string(name.substr(0, namelength));
  file.name.resize(namelength, ' ');
  const std::string path = rtrim(file.name);
  // Reopening a stream number first closes what it was connected to.
  auto it = streams.find(unit);
  if (it != streams.end()) {
    if (std::fflush(it->second.f) != 0 && !it->second.failed) writefailure(it->second);
    std::fclose(it->second.f);
    streams.erase(it);
    for (fileobject& f : registry)
      if (f.unit == unit && &f != &file) f.open = false;
  }
  // Names cut to 200 characters can coincide; two streams on one file would
  // overwrite each other's records.
  for (const auto& [otherunit, other] : streams) {
    if (other.name == path) {
      file.open = false;
      writel(common::stderr_unit,
             {"Error opening " + path +
              " (the same name as another output file: names are cut to 200 characters)"});
      common::exitwitherror();
    }
  }
  FILE* f = openforwriting(path);
  if (f == nullptr) {
    file.open = false;
    writel(common::stderr_unit, {"Error opening " + path});
    common::exitwitherror();
  }
  std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  stream& s = streams[unit];
  s.f = f;
  s.name = path;
  s.failed = false;
  file.open = true;
}

void checkopen(const fileobject& file) {
  if (!file.open) closedfailure(file);
}

void flushfile(const fileobject& file) {
  if (!file.open) return;
  if (held != nullptr) {
    held->push_back({file.unit, {}, true});
    return;
  }
  auto it = streams.find(file.unit);
  if (it == streams.end() || it->second.failed) return;
  if (std::fflush(it->second.f) != 0) writefailure(it->second);
}

void flushfile() {
  for (const fileobject& f : registry) flushfile(f);
}

namespace {

// Flushes and closes one stream; false when either fails and the failure is
// new (then "Error writing <name>" is on standard error). On network file
// systems and under quotas the error of a write often shows only at close.
bool closestream(stream& s) {
  const bool flushed = s.failed || std::fflush(s.f) == 0;
  const bool closed = std::fclose(s.f) == 0;
  s.f = nullptr;
  if (s.failed || (flushed && closed)) return true;
  s.failed = true;
  rawmessage("Error writing " + s.name);
  return false;
}

}  // namespace

void closefile(fileobject& file) {
  if (!file.open) return;
  auto it = streams.find(file.unit);
  file.open = false;
  if (it == streams.end()) return;
  stream s = it->second;
  streams.erase(it);
  if (!closestream(s)) common::exitwitherror();
}

void closefile() {
  flushfile();
  for (fileobject& f : registry) closefile(f);
}

namespace {

// Calls visit(stream) for every open stream: the registry files in registry
// order, then the numbered streams.
template <class visitor>
void eachstream(visitor visit) {
  for (const fileobject& f : registry) {
    if (!f.open) continue;
    auto it = streams.find(f.unit);
    if (it != streams.end()) visit(it->second);
  }
  for (auto& [unit, s] : streams) {
    const bool ofregistry = std::any_of(registry.begin(), registry.end(), [&](const fileobject& f) {
      return f.open && f.unit == unit;
    });
    if (!ofregistry) visit(s);
  }
}

}  // namespace

bool flushall() {
  bool ok = true;
  eachstream([&](stream& s) {
    if (s.failed) return;
    if (std::fflush(s.f) != 0) {
      s.failed = true;
      std::clearerr(s.f);
      rawmessage("Error writing " + s.name);
      ok = false;
    }
  });
  return ok;
}

bool closeall() {
  bool ok = true;
  eachstream([&](stream& s) { ok = closestream(s) && ok; });
  streams.clear();
  for (fileobject& f : registry) f.open = false;
  // Standard output goes out record by record; its close can still fail
  // where it is a file.
  if (!stdoutfailed) {
    stdoutfailed = true;
    if (close(STDOUT_FILENO) != 0 && errno != EINTR && errno != EBADF) {
      rawmessage("Error writing stdout");
      ok = false;
    }
  }
  return ok;
}

void reportstop(int signo) {
  stopping = true;
  rawmessage(std::string("The run was stopped by signal ") + signalname(signo) + ".");
}

void resetfiles() {
  for (auto& [unit, s] : streams) std::fclose(s.f);
  streams.clear();
  for (fileobject& f : registry) f = fileobject{};
  std::fflush(stdout);
  stdoutfailed = false;
  stderrfailed = false;
  stopping = false;
}

namespace {

// A byte count as a record item: an integer where one holds it.
item bytesitem(double bytes) {
  constexpr double integerlimit = 9.2e18;  // below the largest long long
  if (bytes >= 0.0 && bytes < integerlimit) return static_cast<long long>(bytes);
  return bytes;
}

}  // namespace

void memoryfailure(std::string_view what, double bytes, std::string_view message) {
  memoryfailure(what, bytes, 0.0, {}, message);
}

void memoryfailure(std::string_view what, double bytes, double besides,
                   std::string_view besideswhat, std::string_view message) {
  writel(common::stderr_unit, {message});
  const common::memoryroom room = common::memoryleft();
  std::string limit;
  switch (room.limitedby) {
    case common::memoryroom::kind::addressspace:
      limit = "the address-space limit of this process (ulimit -v) is";
      break;
    case common::memoryroom::kind::cgroup:
      limit = "the memory limit of this process's cgroup is";
      break;
    case common::memoryroom::kind::machine:
      limit = "the memory of this machine is";
      break;
  }
  items line{"The " + std::string(what) + " would need", bytesitem(bytes)};
  if (besides > 0.0) {
    line.emplace_back("bytes besides the");
    line.emplace_back(bytesitem(besides));
    line.emplace_back("bytes of the " + std::string(besideswhat) + "; " + limit);
  } else {
    line.emplace_back("bytes; " + limit);
  }
  const bool mapped = room.limitedby == common::memoryroom::kind::addressspace;
  line.emplace_back(bytesitem(static_cast<double>(room.limit)));
  line.emplace_back("bytes, of which");
  line.emplace_back(bytesitem(static_cast<double>(room.inuse)));
  line.emplace_back(mapped ? "are mapped and" : "are held by this process and");
  line.emplace_back(bytesitem(static_cast<double>(room.left)));
  line.emplace_back("are left.");
  writel(common::stderr_unit, line);
  common::exitwitherror();
}

namespace {

// Whether `bytes` fit what is left of the memory; where they do not, the
// worker threads give back their stacks first and the run goes on on one
// thread if that leaves enough.
bool fitsleft(double bytes) {
  if (bytes <= static_cast<double>(common::memoryleft().left)) return true;
  return common::givebackthreads() && bytes <= static_cast<double>(common::memoryleft().left);
}

}  // namespace

void requirememory(std::string_view what, double bytes, std::string_view message) {
  if (!fitsleft(bytes)) memoryfailure(what, bytes, message);
}

taskplan plantasks(std::span<const taskmemory> memory, double left) {
  taskplan plan;
  const std::size_t n = memory.size();
  // Task k needs what the tasks before it keep and its own need at once.
  double kept = 0.0;
  for (std::size_t k = 0; k < n; ++k) {
    if (!(memory[k].need <= left - kept)) {
      plan.misfit = k;
      plan.keptbefore = kept;
      return plan;
    }
    kept += memory[k].keep;
  }
  // Groups of consecutive tasks whose needs fit side by side.
  kept = 0.0;
  std::size_t first = 0;
  while (first < n) {
    std::size_t end = first + 1;
    double together = memory[first].need;
    while (end < n && together + memory[end].need <= left - kept) together += memory[end++].need;
    for (std::size_t k = first; k < end; ++k) kept += memory[k].keep;
    plan.ends.push_back(end);
    first = end;
  }
  return plan;
}

void runfitted(std::span<const taskmemory> memory,
               const std::function<std::string(std::size_t)>& what,
               std::string_view keptwhat, const std::function<void(std::size_t)>& task) {
  common::startthreads();
  taskplan plan = plantasks(memory, static_cast<double>(common::memoryleft().left));
  // Where a task does not fit even on its own, the worker threads give back
  // their stacks and the tasks run on one thread.
  if (plan.misfit < memory.size() && common::givebackthreads())
    plan = plantasks(memory, static_cast<double>(common::memoryleft().left));
  if (const std::size_t k = plan.misfit; k < memory.size()) {
    if (plan.keptbefore > 0.0)
      memoryfailure(what(k), memory[k].need, plan.keptbefore, keptwhat);
    memoryfailure(what(k), memory[k].need);
  }
  std::size_t first = 0;
  for (const std::size_t end : plan.ends) {
    runordered(end - first, [&](std::size_t i) { task(first + i); });
    first = end;
  }
}

void runordered(std::size_t n, const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  if (common::threadcount() <= 1) {
    // One thread: the tasks write straight out, as any other code does.
    const common::taskoutcome outcome = common::runtasks(n, task);
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if (outcome.completed < n) checkstop();
    return;
  }
  std::vector<heldrecords> records(n);
  const common::taskoutcome outcome = common::runtasks(n, [&](std::size_t i) {
    holdrecords scope(&records[i]);
    task(i);
  });
  // What a one-thread run writes: every task before the first failing one,
  // and that one up to its failure (with a failure on its way, a stop request
  // does not cut these records short).
  const std::size_t written = outcome.failure ? outcome.completed + 1 : outcome.completed;
  for (std::size_t i = 0; i < written; ++i) {
    for (const heldrecord& r : records[i]) {
      if (r.flush) {
        for (const fileobject& f : registry)
          if (f.unit == r.unit) flushfile(f);
      } else if (outcome.failure) {
        writeunit(r.unit, r.text);
      } else {
        putunit(r.unit, r.text);
      }
    }
    heldrecords().swap(records[i]);
  }
  if (outcome.failure) std::rethrow_exception(outcome.failure);
  if (outcome.completed < n) checkstop();
}

// ---------------------------------------------------------------------------
// Rendering.

void append(items& list, std::span<const double> values) {
  list.reserve(list.size() + values.size());
  for (double v : values) list.emplace_back(v);
}

std::vector<std::string> formatrecords(std::string_view format, const items& list) {
  std::vector<std::string> records;
  std::string cur;
  renderformatted(
      format, list,
      [&] {
        records.push_back(cur);
        cur.clear();
      },
      cur);
  return records;
}

std::string listrecord(const items& list) {
  std::string out;
  renderlist(out, list);
  return out;
}

std::string renderg(double x, int w, int d) {
  std::string out;
  appendg(out, x, w, d);
  return out;
}

std::string renderi(long long v, int w) {
  std::string out;
  appendi(out, v, w);
  return out;
}

// ---------------------------------------------------------------------------
// Writes.

void writef(int unit, std::string_view format, const items& list) {
  putunit(unit, formattedtext(format, list));
}

void writef(int unit, std::string_view format, std::initializer_list<item> list) {
  putunit(unit, formattedtext(format, itemspan(list.begin(), list.size())));
}

void writef(const fileobject& file, std::string_view format, const items& list) {
  if (!file.open) closedfailure(file);
  putfile(file, formattedtext(format, list));
}

void writef(const fileobject& file, std::string_view format, std::initializer_list<item> list) {
  if (!file.open) closedfailure(file);
  putfile(file, formattedtext(format, itemspan(list.begin(), list.size())));
}

void writel(int unit, const items& list) { putunit(unit, listtext(list)); }

void writel(int unit, std::initializer_list<item> list) {
  putunit(unit, listtext(itemspan(list.begin(), list.size())));
}

void writel(const fileobject& file, const items& list) {
  if (!file.open) closedfailure(file);
  putfile(file, listtext(list));
}

void writel(const fileobject& file, std::initializer_list<item> list) {
  if (!file.open) closedfailure(file);
  putfile(file, listtext(itemspan(list.begin(), list.size())));
}

}  // namespace files
