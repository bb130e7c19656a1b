// The input block: a namelist reader for group `data`, the checks of the
// block, the layer stack and the z grid built from it, and the getters.
//
// The reader accepts what gfortran's namelist input accepts and stores the
// same values (including where gfortran counts a line end or a comment as a
// value separator, see `sepstate`). It does not copy gfortran's failures on
// sound input: a block without a final line end, a word logical right before
// "/" and similar cases are read normally. Input that gfortran answers with
// an error, or that it silently drops, is rejected here with one line naming
// the problem, the key and the input line. Like a namelist read, it reads the
// input no further than the end of the group.
#include "inputdata.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <new>
#include <string_view>

#include "common.hpp"
#include "files.hpp"

namespace inputdata {

namespace {

// ---------------------------------------------------------------------------
// Module state.

inputblock current;
double periodlength = 0.0;
int firstperiodfirstlayer = 0;
int firstperiodlastlayer = 0;

// Limits that keep absurd inputs from allocating or looping without end.
constexpr std::int64_t maxstacklayers = 100000;
constexpr double maxgridpoints = 1e8;
constexpr int maxgridretries = 10000;  // points added to avoid the interfaces

[[noreturn]] void fatal(const files::items& message) {
  files::writel(common::stderr_unit, message);
  common::exitwitherror();
}

// Input text as a message echoes it: NUL as \0 and the other control bytes
// (0x01-0x1f, 0x7f) as \xNN, so that a bad value writes no raw control byte
// to standard error; every other byte, UTF-8 text too, as it is.
std::string shown(std::string_view text) {
  static constexpr std::string_view hexdigits = "0123456789abcdef";
  constexpr unsigned char firstprintable = 0x20, del = 0x7f;
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      out += "\\0";
    } else if (byte < firstprintable || byte == del) {
      out += "\\x";
      out += hexdigits[byte >> 4];
      out += hexdigits[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The keys of group `data`.

enum class keytype { real, integer, logical, text };

struct keyslot {
  std::string_view name;
  keytype type;
  int size;  // elements of an array, 1 for a scalar, length of a text
  bool array;
  double* r = nullptr;
  int* i = nullptr;
  bool* l = nullptr;
  std::string* s = nullptr;
};

keyslot realkey(std::string_view name, double& v) {
  keyslot k{name, keytype::real, 1, false};
  k.r = &v;
  return k;
}
template <std::size_t n>
keyslot realarray(std::string_view name, std::array<double, n>& v) {
  keyslot k{name, keytype::real, static_cast<int>(n), true};
  k.r = v.data();
  return k;
}
keyslot intkey(std::string_view name, int& v) {
  keyslot k{name, keytype::integer, 1, false};
  k.i = &v;
  return k;
}
keyslot logkey(std::string_view name, bool& v) {
  keyslot k{name, keytype::logical, 1, false};
  k.l = &v;
  return k;
}
keyslot textkey(std::string_view name, std::string& v, int length) {
  keyslot k{name, keytype::text, length, false};
  k.s = &v;
  return k;
}

std::vector<keyslot> keyslots(inputblock& b) {
  return {
      realkey("xsub", b.xsub),
      realarray("pre_xm", b.pre_xm),
      realarray("pre_am", b.pre_am),
      realarray("pre_dm", b.pre_dm),
      realarray("x_m", b.x_m),
      realarray("a_m", b.a_m),
      realarray("d_m", b.d_m),
      realarray("post_xm", b.post_xm),
      realarray("post_am", b.post_am),
      realarray("post_dm", b.post_dm),
      realkey("injlevel", b.injlevel),
      intkey("numrep", b.numrep),
      logkey("isperiodic", b.isperiodic),
      logkey("symmetrize", b.symmetrize),
      logkey("doselfconsistence", b.doselfconsistence),
      intkey("maxiterations", b.maxiterations),
      realkey("dz", b.dz),
      logkey("completeionization", b.completeionization),
      realkey("maxenergy", b.maxenergy),
      logkey("exchange", b.exchange),
      realkey("elfield", b.elfield),
      realkey("t", b.t),
      realkey("gamma", b.gamma),
      realarray("lightpropagationdirection", b.lightpropagationdirection),
      logkey("thermdecay", b.thermdecay),
      logkey("dynamical_depolenergy", b.dynamical_depolenergy),
      logkey("threeleveldynamics", b.threeleveldynamics),
      logkey("cwpump", b.cwpump),
      realkey("enpump", b.enpump),
      realkey("tppump", b.tppump),
      realkey("pumptimeoffset", b.pumptimeoffset),
      realkey("ipump", b.ipump),
      realkey("transmcoefftm", b.transmcoefftm),
      intkey("nummqw", b.nummqw),
      realkey("timestep", b.timestep),
      realkey("timemax", b.timemax),
      logkey("isblineshape", b.isblineshape),
      textkey("filebasename", b.filebasename, 200),
      logkey("excludeop", b.excludeop),
      logkey("excludeifr", b.excludeifr),
      logkey("excludeiis", b.excludeiis),
      logkey("excludefastee", b.excludefastee),
      textkey("screening", b.screening, 5),
  };
}

// ---------------------------------------------------------------------------
// Scalar conversions.

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool isdigitc(char c) { return c >= '0' && c <= '9'; }
bool isletter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isnamechar(char c) { return isletter(c) || isdigitc(c) || c == '_'; }

bool equalsnocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (lower(a[k]) != lower(b[k])) return false;
  return true;
}

// A real as namelist input writes it: optional sign, then Inf, Infinity,
// NaN or NaN(alphanumerics), or digits with an optional decimal point and an
// optional exponent (letter e, d or q in any case with an optional sign, or a
// sign alone). The decimal text is converted to the nearest double; overflow
// gives +-Inf and underflow 0 or a subnormal, as strtod gives them.
bool parsereal(std::string_view tok, double& value) {
  std::size_t k = 0;
  bool negative = false;
  if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) {
    negative = tok[k] == '-';
    ++k;
  }
  std::string_view body = tok.substr(k);
  if (equalsnocase(body, "inf") || equalsnocase(body, "infinity")) {
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return true;
  }
  if (body.size() >= 3 && equalsnocase(body.substr(0, 3), "nan")) {
    std::string_view rest = body.substr(3);
    if (!rest.empty()) {
      if (rest.size() < 2 || rest.front() != '(' || rest.back() != ')') return false;
      for (char c : rest.substr(1, rest.size() - 2))
        if (!isnamechar(c)) return false;
    }
    value = std::copysign(std::numeric_limits<double>::quiet_NaN(), negative ? -1.0 : 1.0);
    return true;
  }
  std::string text(negative ? "-" : "");
  int digits = 0;
  bool point = false;
  for (; k < tok.size(); ++k) {
    char c = tok[k];
    if (isdigitc(c)) {
      ++digits;
      text += c;
    } else if (c == '.' && !point) {
      point = true;
      text += c;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (k < tok.size()) {
    char c = lower(tok[k]);
    if (c == 'e' || c == 'd' || c == 'q') {
      ++k;
      if (k < tok.size() && (tok[k] == '+' || tok[k] == '-')) text += std::string("e") + tok[k++];
      else text += "e+";
    } else if (c == '+' || c == '-') {
      text += std::string("e") + tok[k++];
    } else {
      return false;
    }
    int expdigits = 0;
    for (; k < tok.size() && isdigitc(tok[k]); ++k, ++expdigits) text += tok[k];
    if (expdigits == 0 || k != tok.size()) return false;
  }
  value = std::strtod(text.c_str(), nullptr);
  return true;
}

enum class intresult { ok, bad, overflow };

// An optionally signed string of digits in the 32-bit range.
intresult parseint(std::string_view tok, int& value, bool allowsign = true) {
  std::size_t k = 0;
  bool negative = false;
  if (allowsign && k < tok.size() && (tok[k] == '+' || tok[k] == '-')) {
    negative = tok[k] == '-';
    ++k;
  }
  if (k == tok.size()) return intresult::bad;
  std::int64_t v = 0;
  bool overflow = false;
  for (; k < tok.size(); ++k) {
    if (!isdigitc(tok[k])) return intresult::bad;
    if (!overflow) {
      v = v * 10 + (tok[k] - '0');
      if (v > 2147483648LL) overflow = true;
    }
  }
  if (negative) v = -v;
  if (overflow || v > 2147483647LL || v < -2147483648LL) return intresult::overflow;
  value = static_cast<int>(v);
  return intresult::ok;
}

// T or F, optionally after a period, followed by anything.
bool parselogical(std::string_view tok, bool& value) {
  std::size_t k = (!tok.empty() && tok[0] == '.') ? 1 : 0;
  if (k >= tok.size()) return false;
  char c = lower(tok[k]);
  if (c != 't' && c != 'f') return false;
  value = c == 't';
  return true;
}

// ---------------------------------------------------------------------------
// The reader.

// What the separators since the last value mean for the next one. Blanks never
// change the state; commas (or semicolons), line ends and comments do, and
// some of them stand for a null value (the element keeps its value). This is
// the behaviour of gfortran's namelist input, where a line end right after a
// value and a comment right after a comma count as separators of their own:
//   a_m = 1, 2      -> 1, 2          a_m = 1 \n , 2   -> 1, null, 2
//   a_m = 1, ! c \n 2 -> 1, null, 2  a_m = 1 ! c \n , 2 -> 1, 2
//   a_m = , 2      -> null, 2        a_m = \n , 2     -> 2
// After Inf or NaN a line end is a blank (a_m = inf \n , 2 -> inf, 2).
enum class sepstate {
  start,      // right after "=", or after a comma that closed a comment
  value,      // right after a value
  special,    // right after a value written as Inf, Infinity or NaN
  comment,    // after a comment (or a line end right after "=")
  comma,      // after a comma that followed a value
  commaline,  // after a line end that followed a value or a comma
};

// A semicolon acts as a comma, except after a comment, where a comma merges
// into the separator and a semicolon marks a null value.
enum class septoken { comma, semicolon, lineend, comment };

// Next state, and whether the separator marks a null value.
sepstate nextstate(sepstate s, septoken t, bool& null) {
  null = false;
  if (t == septoken::semicolon) {
    if (s == sepstate::comment) {
      null = true;
      return sepstate::comma;
    }
    t = septoken::comma;
  }
  switch (s) {
    case sepstate::start:
    case sepstate::comma:
      if (t == septoken::lineend)
        return s == sepstate::start ? sepstate::comment : sepstate::commaline;
      null = true;
      return t == septoken::comma ? sepstate::comma : sepstate::comment;
    case sepstate::value:
      if (t == septoken::comma) return sepstate::comma;
      return t == septoken::comment ? sepstate::comment : sepstate::commaline;
    case sepstate::special:
      if (t == septoken::comma) return sepstate::comma;
      return t == septoken::comment ? sepstate::comment : sepstate::special;
    case sepstate::comment:
      return t == septoken::comma ? sepstate::start : sepstate::comment;
    case sepstate::commaline:
      if (t != septoken::comma) return sepstate::commaline;
      null = true;
      return sepstate::comma;
  }
  return s;
}

// Bytes of input pulled on demand: up to `n` bytes into `buffer`, 0 at the
// end of the input.
using pullbytes = std::function<std::size_t(char* buffer, std::size_t n)>;

// The input is pulled in chunks as the reader needs it and no further than
// that, so reading ends with the group: nothing after "/" or "&end" is waited
// for or kept. A block that has not ended within maxinputbytes (text before
// the group start included) is refused.
constexpr std::size_t maxinputbytes = std::size_t{16} << 20;
constexpr std::size_t inputchunk = std::size_t{1} << 16;

class reader {
 public:
  reader(pullbytes pull, inputblock& block) : pull_(std::move(pull)), slots_(keyslots(block)) {}

  void read() {
    if (!findgroup()) fail(t_.size(), "no namelist group \"&data\" found in the input");
    ingroup_ = true;
    while (true) {
      skipbetweenkeys();
      if (eof()) failend(nullptr);
      if (atgroupend()) return;
      const char c = t_[pos_];
      if (c == '=') fail(pos_, "misplaced \"=\" where a key was expected");
      if (!isletter(c) && c != '_')
        fail(pos_,
             "unexpected \"" + shown(std::string_view(&c, 1)) + "\" where a key was expected");
      std::size_t namestart = pos_;
      std::string name = identifier();
      keyslot* slot = find(name);
      if (!slot) fail(namestart, "unknown key \"" + shown(name) + "\"");
      if (!valuelist(*slot)) return;
    }
  }

 private:
  pullbytes pull_;
  std::string t_;        // the input pulled so far
  bool ended_ = false;   // the input has no more bytes
  bool ingroup_ = false;  // the group start has been read
  std::size_t pos_ = 0;
  std::vector<keyslot> slots_;

  // Target of one assignment: the elements in order (0-based), and for a text
  // the substring [lo, hi) that receives the value.
  struct target {
    std::vector<int> elements;
    int lo = 0, hi = 0;
  };

  // Is byte p of the input there? Pulls input until it is or the input ends.
  bool has(std::size_t p) { return (p < t_.size() && p < maxinputbytes) || pull(p); }

  bool pull(std::size_t p) {
    // One byte past the bound tells a block that is too long from an input
    // that ends right at the bound.
    const std::size_t need = std::min(p, maxinputbytes) + 1;
    while (t_.size() < need && !ended_) {
      const std::size_t old = t_.size();
      const std::size_t want = std::min(inputchunk, maxinputbytes + 1 - old);
      t_.resize(old + want);
      const std::size_t got = pull_(t_.data() + old, want);
      t_.resize(old + got);
      ended_ = got == 0;
    }
    if (p >= maxinputbytes && t_.size() > maxinputbytes) {
      const std::string bound = std::to_string(maxinputbytes >> 20) + " MiB (" +
                                std::to_string(maxinputbytes) + " bytes) of the input";
      fail(maxinputbytes, ingroup_ ? "group \"data\" does not end within the first " + bound
                                   : "no namelist group \"&data\" found in the first " + bound);
    }
    return p < t_.size();
  }

  bool eof() { return !has(pos_); }
  char at(std::size_t p) { return has(p) ? t_[p] : '\0'; }

  int lineof(std::size_t p) const {
    if (p >= t_.size()) p = t_.empty() ? 0 : t_.size() - 1;
    return 1 + static_cast<int>(std::count(t_.begin(), t_.begin() + static_cast<long>(p), '\n'));
  }

  [[noreturn]] void fail(std::size_t p, const std::string& what) const {
    fatal({"Error reading the input block, line " + std::to_string(lineof(p)) + ": " + what});
  }
  [[noreturn]] void failend(const keyslot* slot) const {
    std::string what = "end of input inside group \"data\", which must end with \"/\"";
    if (slot) what += " (while reading key \"" + std::string(slot->name) + "\")";
    fail(t_.size(), what);
  }

  keyslot* find(const std::string& name) {
    for (auto& s : slots_)
      if (equalsnocase(s.name, name)) return &s;
    return nullptr;
  }

  static bool isgroupseparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '/' ||
           c == '!' || c == ';';
  }
  // Characters that end an unquoted value.
  static bool isvalueend(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '/' ||
           c == '!';
  }
  static bool istextend(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '/';
  }

  // The group starts at the first "&" or "$" directly followed by the name
  // "data" (any case) and a separator. Text before it is skipped, and so is
  // the rest of a line after "!". A character that breaks the name is
  // consumed, as gfortran does ("&&data" is not a start).
  bool findgroup() {
    static constexpr std::string_view group = "data";
    while (has(pos_)) {
      char c = t_[pos_++];
      if (c == '!') {
        skipline();
        continue;
      }
      if (c != '&' && c != '$') continue;
      bool match = true;
      for (char g : group) {
        if (!has(pos_)) return false;
        if (lower(t_[pos_++]) != g) {
          match = false;
          break;
        }
      }
      if (!match) continue;
      if (has(pos_) && isgroupseparator(t_[pos_])) return true;
    }
    return false;
  }

  void skipline() {
    while (has(pos_) && t_[pos_] != '\n') ++pos_;
    if (has(pos_)) ++pos_;
  }

  bool islineend(std::size_t p) { return at(p) == '\n' || (at(p) == '\r' && at(p + 1) == '\n'); }
  bool isblank(std::size_t p) {
    return at(p) == ' ' || at(p) == '\t' || (at(p) == '\r' && at(p + 1) != '\n');
  }

  // Blanks, line ends, comments and commas before a key.
  void skipbetweenkeys() {
    while (!eof()) {
      char c = t_[pos_];
      if (c == '!') skipline();
      else if (isblank(pos_) || c == '\n' || c == '\r' || c == ',' || c == ';') ++pos_;
      else break;
    }
  }

  // Blanks, line ends and comments (no commas) from p on; returns the position after them.
  std::size_t skipgap(std::size_t p) {
    while (has(p)) {
      char c = t_[p];
      if (c == '!') {
        while (has(p) && t_[p] != '\n') ++p;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++p;
      } else {
        break;
      }
    }
    return p;
  }

  // The end of a run of name characters from p on.
  std::size_t nameend(std::size_t p) {
    while (has(p) && isnamechar(t_[p])) ++p;
    return p;
  }

  std::string identifier() {
    std::size_t start = pos_;
    pos_ = nameend(pos_);
    return t_.substr(start, pos_ - start);
  }

  // "/" ends the group, and so does "&end" or "$end" (any case); the input
  // after it is not read. Anything else after "&" or "$" is an error.
  bool atgroupend() {
    const char c = t_[pos_];
    if (c == '/') return true;
    if (c != '&' && c != '$') return false;
    std::size_t start = pos_++;
    for (char g : std::string_view("end")) {
      if (eof() || lower(t_[pos_]) != g)
        fail(start, "group \"data\" not terminated with \"/\" or \"&end\"");
      ++pos_;
    }
    return true;
  }

  // Is the word at p the start of the next key (a name followed by "(" or by "=")?
  bool keyahead(std::size_t p) {
    std::size_t e = nameend(p);
    if (at(e) == '(') return true;
    return at(skipgap(e)) == '=';
  }

  // An optionally signed integer inside an index; blanks and line ends around it.
  bool indexnumber(int& v, const keyslot& slot) {
    pos_ = skipgap(pos_);
    std::size_t start = pos_;
    if (!eof() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
    while (!eof() && isdigitc(t_[pos_])) ++pos_;
    if (pos_ == start) return false;
    std::string tok = t_.substr(start, pos_ - start);
    if (parseint(tok, v) != intresult::ok)
      fail(start, "bad index \"" + shown(tok) + "\" of key \"" + std::string(slot.name) + "\"");
    pos_ = skipgap(pos_);
    return true;
  }

  // The index or section after an array key, or the substring after a text key.
  target qualifier(const keyslot& slot) {
    const std::string key(slot.name);
    std::size_t open = pos_++;
    int v[3] = {0, 0, 1};
    bool given[3] = {false, false, false};
    int colons = 0;
    given[0] = indexnumber(v[0], slot);
    while (!eof() && t_[pos_] == ':' && colons < 2) {
      ++pos_;
      ++colons;
      given[colons] = indexnumber(v[colons], slot);
    }
    if (eof()) failend(&slot);
    if (t_[pos_] != ')') fail(pos_, "bad index of key \"" + key + "\"");
    ++pos_;
    const int n = slot.size;
    target tg;
    if (slot.type == keytype::text) {
      if (colons != 1)
        fail(open, "a substring of key \"" + key + "\" is written (first:last)");
      int lo = given[0] ? v[0] : 1, hi = given[1] ? v[1] : n;
      if (lo < 1 || hi > n || lo > hi)
        fail(open, "substring (" + std::to_string(lo) + ":" + std::to_string(hi) +
                       ") outside the length 1:" + std::to_string(n) + " of key \"" + key +
                       "\"");
      tg.elements = {0};
      tg.lo = lo - 1;
      tg.hi = hi;
      return tg;
    }
    if (!slot.array) fail(open, "key \"" + key + "\" is not an array and takes no index");
    auto outside = [&](int i) {
      fail(open, "index " + std::to_string(i) + " outside the extent 1:" + std::to_string(n) +
                     " of key \"" + key + "\"");
    };
    if (colons == 0) {
      if (!given[0]) fail(open, "empty index of key \"" + key + "\"");
      if (v[0] < 1 || v[0] > n) outside(v[0]);
      // A single element starts a list that may go on to the following ones.
      for (int i = v[0]; i <= n; ++i) tg.elements.push_back(i - 1);
      return tg;
    }
    if (colons == 2 && !given[2]) fail(open, "missing stride in the section of key \"" + key + "\"");
    int lo = given[0] ? v[0] : 1, hi = given[1] ? v[1] : n, stride = v[2];
    if (given[0] && (lo < 1 || lo > n)) outside(lo);
    if (given[1] && (hi < 1 || hi > n)) outside(hi);
    if (stride == 0) fail(open, "zero stride in the section of key \"" + key + "\"");
    for (long long i = lo; stride > 0 ? i <= hi : i >= hi; i += stride)
      tg.elements.push_back(static_cast<int>(i - 1));
    if (tg.elements.empty()) fail(open, "empty section of key \"" + key + "\"");
    return tg;
  }

  // A key without index or substring: every element, the whole text.
  static target wholetarget(const keyslot& slot) {
    target tg;
    for (int k = 0; k < (slot.array ? slot.size : 1); ++k) tg.elements.push_back(k);
    tg.lo = 0;
    tg.hi = slot.type == keytype::text ? slot.size : 0;
    return tg;
  }

  // One value of the key's type starting at pos_. After a repeat factor a
  // text may be written without quotes.
  struct value {
    double r = 0.0;
    int i = 0;
    bool l = false;
    std::string s;
    bool special = false;  // a real written as Inf, Infinity or NaN
  };

  std::string token(bool (*end)(char)) {
    std::size_t start = pos_;
    while (!eof() && !end(t_[pos_])) ++pos_;
    return t_.substr(start, pos_ - start);
  }

  value readvalue(const keyslot& slot, bool afterrepeat) {
    const std::string key(slot.name);
    std::size_t start = pos_;
    value v;
    switch (slot.type) {
      case keytype::real: {
        std::string tok = token(isvalueend);
        if (!parsereal(tok, v.r))
          fail(start, "bad real value \"" + shown(tok) + "\" for key \"" + key + "\"");
        v.special = !tok.empty() && !isdigitc(tok.back()) && tok.back() != '.';
        break;
      }
      case keytype::integer: {
        std::string tok = token(isvalueend);
        intresult res = parseint(tok, v.i);
        if (res == intresult::overflow)
          fail(start, "integer overflow in value \"" + shown(tok) + "\" for key \"" + key + "\"");
        if (res == intresult::bad)
          fail(start, "bad integer value \"" + shown(tok) + "\" for key \"" + key + "\"");
        break;
      }
      case keytype::logical: {
        std::string tok = token(isvalueend);
        if (!parselogical(tok, v.l))
          fail(start, "bad logical value \"" + shown(tok) + "\" for key \"" + key + "\"");
        break;
      }
      case keytype::text: {
        char q = t_[pos_];
        if (q == '\'' || q == '"') {
          ++pos_;
          while (true) {
            if (eof()) fail(start, "text value of key \"" + key + "\" has no closing quote");
            char c = t_[pos_++];
            if (c == q) {
              if (!eof() && t_[pos_] == q) {
                v.s += q;
                ++pos_;
                continue;
              }
              break;
            }
            if (c != '\n' && c != '\r') v.s += c;  // a line end inside a text is dropped
          }
          if (!eof() && !isvalueend(t_[pos_]))
            fail(pos_, "unexpected \"" + shown(std::string_view(&t_[pos_], 1)) +
                           "\" after the text value of key \"" + key + "\"");
        } else if (isdigitc(q) || afterrepeat) {
          v.s = token(istextend);
        } else {
          std::string tok = token(isvalueend);
          fail(start, "text value \"" + shown(tok) + "\" of key \"" + key + "\" must be quoted");
        }
        break;
      }
    }
    return v;
  }

  void assign(const keyslot& slot, const target& tg, int element, const value& v) {
    switch (slot.type) {
      case keytype::real: slot.r[element] = v.r; break;
      case keytype::integer: *slot.i = v.i; break;
      case keytype::logical: *slot.l = v.l; break;
      case keytype::text: {
        const std::size_t width = static_cast<std::size_t>(tg.hi - tg.lo);
        std::string piece = v.s.substr(0, width);
        piece.resize(width, ' ');
        slot.s->replace(static_cast<std::size_t>(tg.lo), width, piece);
        break;
      }
    }
  }

  // ---- the value list of one assignment, step by step ----

  // Where the list of one key stands: its target elements, the next one to
  // fill, and what the separators since the last value mean.
  struct listcursor {
    const keyslot& slot;
    target tg;
    std::size_t next = 0;
    sepstate state = sepstate::start;
    std::size_t count() const { return tg.elements.size(); }
  };

  // Takes `n` elements of the list from `p` on, or stops at a list that is too long.
  void claim(listcursor& l, std::size_t n, std::size_t p) const {
    if (l.next + n > l.count())
      fail(p, "more values than elements (" + std::to_string(l.count()) + ") for key \"" +
                  std::string(l.slot.name) + "\"");
  }

  // Separators up to the next item; a null value leaves its element unchanged
  // (nulls past the last element are ignored).
  void separators(listcursor& l) {
    while (true) {
      if (eof()) failend(&l.slot);
      const char c = t_[pos_];
      septoken tok;
      if (isblank(pos_)) {
        ++pos_;
        continue;
      } else if (c == ',' || c == ';') {
        ++pos_;
        tok = c == ',' ? septoken::comma : septoken::semicolon;
      } else if (islineend(pos_)) {
        pos_ += c == '\r' ? 2 : 1;
        tok = septoken::lineend;
      } else if (c == '!') {
        skipline();
        tok = septoken::comment;
      } else {
        return;
      }
      bool null = false;
      l.state = nextstate(l.state, tok, null);
      if (null && l.next < l.count()) ++l.next;
    }
  }

  // Does the word at pos_ start the next key rather than a value of this one?
  // A word starting with T or F is a logical value unless an "=" follows it;
  // Inf, Infinity and NaN are values of a real. A key name standing alone
  // lacks its "=".
  bool atnextkey(const keyslot& slot) {
    const char c = t_[pos_];
    if (!isletter(c) && c != '_') return false;
    const std::string word = t_.substr(pos_, nameend(pos_) - pos_);
    const bool realword = slot.type == keytype::real &&
                          (equalsnocase(word, "inf") || equalsnocase(word, "infinity") ||
                           equalsnocase(word, "nan"));
    const bool logicalword = slot.type == keytype::logical && (lower(c) == 't' || lower(c) == 'f');
    if (logicalword) {
      std::size_t q = pos_;
      while (has(q) && !isvalueend(t_[q]) && t_[q] != '=') ++q;
      if (at(skipgap(q)) == '=') return true;
    } else if (!realword && keyahead(pos_)) {
      return true;
    }
    if (!realword && !logicalword && !equalsnocase(word, "t") && find(word))
      fail(pos_, "\"=\" expected after key \"" + shown(word) + "\"");
    return false;
  }

  // A repeat factor r* at pos_ (1 when there is none). Returns false when the
  // factor stands for r null values, which it has taken.
  bool repeatfactor(listcursor& l, long long& repeat) {
    repeat = 1;
    const std::size_t start = pos_;
    if (!isdigitc(t_[pos_])) return true;
    std::size_t e = pos_;
    while (has(e) && isdigitc(t_[e])) ++e;
    if (at(e) != '*') return true;
    int r = 0;
    if (parseint(t_.substr(pos_, e - pos_), r, false) != intresult::ok)
      fail(start, "repeat count too large for key \"" + std::string(l.slot.name) + "\"");
    if (r == 0) fail(start, "zero repeat count for key \"" + std::string(l.slot.name) + "\"");
    repeat = r;
    pos_ = e + 1;
    if (!eof() && !isvalueend(t_[pos_])) return true;
    claim(l, static_cast<std::size_t>(repeat), start);
    l.next += static_cast<std::size_t>(repeat);
    l.state = sepstate::value;
    return false;
  }

  // "= value list" after a key. Returns false when the group ended.
  bool valuelist(const keyslot& slot) {
    listcursor l{slot, !eof() && t_[pos_] == '(' ? qualifier(slot) : wholetarget(slot)};
    pos_ = skipgap(pos_);
    if (eof()) failend(&slot);
    if (t_[pos_] != '=') fail(pos_, "\"=\" expected after key \"" + std::string(slot.name) + "\"");
    ++pos_;
    while (true) {
      separators(l);
      const std::size_t start = pos_;
      if (atgroupend()) return false;
      if (t_[pos_] == '=')
        fail(pos_, "misplaced \"=\" in the values of key \"" + std::string(slot.name) + "\"");
      if (atnextkey(slot)) return true;
      long long repeat = 1;
      if (!repeatfactor(l, repeat)) continue;
      const bool afterrepeat = pos_ != start;  // a factor, even 1*, was read
      const value v = readvalue(slot, afterrepeat);
      claim(l, static_cast<std::size_t>(repeat), start);
      for (long long k = 0; k < repeat; ++k) assign(slot, l.tg, l.tg.elements[l.next++], v);
      l.state = v.special ? sepstate::special : sepstate::value;
    }
  }
};

}  // namespace

// ---------------------------------------------------------------------------

namespace {

inputblock readblock(pullbytes pull) {
  inputblock block;
  reader(std::move(pull), block).read();
  return block;
}

// Waits for standard input with poll, a stoppollms slice at a time, and looks
// for a stop signal between the slices: the stop handlers restart a read that
// a signal interrupts, so a read blocked on an empty pipe would never see one.
constexpr int stoppollms = 250;

std::size_t pullstandardinput(char* buffer, std::size_t n) {
  while (true) {
    common::checkstop();
    struct pollfd ready = {STDIN_FILENO, POLLIN, 0};
    const int polled = poll(&ready, 1, stoppollms);
    if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
    const ssize_t got = ::read(STDIN_FILENO, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    const int error = errno;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
    // Standard input that cannot be read (a directory, an I/O error) is no
    // input that ends: say so instead of reporting a missing group.
    fatal({std::string("Error reading the input block from standard input: ") +
           std::strerror(error)});
  }
}

}  // namespace

inputblock parseblock(std::istream& in) {
  return readblock([&in](char* buffer, std::size_t n) {
    in.read(buffer, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in.gcount());
  });
}

// A real key that is not a finite number (NaN, an infinity, an overflowing
// literal) would only fill the data files with NaN: the run stops before any
// file exists.
namespace {

void checkvalues(const inputblock& b) {
  const auto scalar = [](const char* key, double v) {
    if (!std::isfinite(v)) fatal({std::string("The value of ") + key + " is not a finite number."});
  };
  const auto array = [](const char* key, const auto& values) {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (!std::isfinite(values[i]))
        fatal({std::string("The value of ") + key + "(" + std::to_string(i + 1) +
               ") is not a finite number."});
  };
  scalar("xsub", b.xsub);
  array("pre_xm", b.pre_xm);
  array("pre_am", b.pre_am);
  array("pre_dm", b.pre_dm);
  array("x_m", b.x_m);
  array("a_m", b.a_m);
  array("d_m", b.d_m);
  array("post_xm", b.post_xm);
  array("post_am", b.post_am);
  array("post_dm", b.post_dm);
  scalar("dz", b.dz);
  scalar("maxenergy", b.maxenergy);
  scalar("elfield", b.elfield);
  scalar("t", b.t);
  scalar("gamma", b.gamma);
  array("lightpropagationdirection", b.lightpropagationdirection);
  scalar("enpump", b.enpump);
  scalar("tppump", b.tppump);
  scalar("pumptimeoffset", b.pumptimeoffset);
  scalar("ipump", b.ipump);
  scalar("transmcoefftm", b.transmcoefftm);
  scalar("timestep", b.timestep);
  scalar("timemax", b.timemax);
}

// A donor density below 0 of a layer that is present; the densities of
// absent layers (width 0) are never read.
void checkdoping(const inputblock& b) {
  const auto array = [](const char* key, const auto& widths, const auto& densities) {
    for (std::size_t i = 0; i < widths.size(); ++i)
      if (widths[i] > 0.0 && densities[i] < 0.0) {
        const std::string element = std::string(key) + "(" + std::to_string(i + 1) + ")";
        fatal({"The donor density " + element + " must not be below 0 cm^-3; " + element + " =",
               densities[i]});
      }
  };
  array("pre_dm", b.pre_am, b.pre_dm);
  array("d_m", b.a_m, b.d_m);
  array("post_dm", b.post_am, b.post_dm);
}

// Warns of every layer that holds no grid point (a layer thinner than the
// grid step can fall between two points): no result sees its material.
void warnemptylayers(const std::vector<layers::singlelayer>& layerarray,
                     const std::vector<double>& zarray, double dz) {
  std::vector<bool> held(layerarray.size(), false);
  for (int layer : layers::gridlayerindex(layerarray, zarray))
    if (layer >= 1 && static_cast<std::size_t>(layer) <= held.size())
      held[static_cast<std::size_t>(layer - 1)] = true;
  for (std::size_t i = 0; i < layerarray.size(); ++i)
    if (!held[i])
      files::writel(common::stderr_unit, {"Warning: layer " + std::to_string(i + 1) +
                                              " holds no point of the z grid at dz =",
                                          dz, "(its width is", layerarray[i].width,
                                          "Angstrom); its material enters no result."});
}

// The checks of a parsed block, the output files, the stack and the grid.
void setupfromblock(std::vector<double>& zarray, std::vector<layers::singlelayer>& layerarray) {
  // A value that is not a number counts as other than 0.
  const bool field = !(current.elfield == 0.0);
  if (field && current.symmetrize) fatal({"Why to symmetrize a system with electric field?"});
  if (field && current.isperiodic)
    fatal({"Do you really want a periodic system with electric field?"});
  if (!(current.injlevel == 0.0))
    fatal({"Injected level different than zero not yet implemented."});

  checkvalues(current);
  if (current.t < 0.0)
    fatal({"The lattice temperature t must not be below 0 K; t =", current.t});
  checkdoping(current);
  // Every file is opened by the text before a NUL byte: all twelve would
  // write into one file.
  if (current.filebasename.find('\0') != std::string::npos)
    fatal({"The output file base name filebasename holds a NUL byte, which no file name can "
           "hold."});

  // A stop that arrived while the block was read ends the run before any
  // file of an earlier run is emptied.
  common::checkstop();
  files::openfiles(current.filebasename);

  layerarray = buildlayerstack(current);
  createzarray(zarray, layerarray, current.dz);
  warnemptylayers(layerarray, zarray, current.dz);
}

}  // namespace

void readinput(std::vector<double>& zarray, std::vector<layers::singlelayer>& layerarray) {
  current = readblock(pullstandardinput);
  setupfromblock(zarray, layerarray);
}

void readinput(std::istream& in, std::vector<double>& zarray,
               std::vector<layers::singlelayer>& layerarray) {
  current = parseblock(in);
  setupfromblock(zarray, layerarray);
}

std::vector<layers::singlelayer> buildlayerstack(const inputblock& block) {
  auto count = [](const auto& widths) {
    return static_cast<int>(std::count_if(widths.begin(), widths.end(),
                                          [](double w) { return w > 0.0; }));
  };
  const int c = count(block.a_m);
  const int npre = count(block.pre_am);
  const int npost = count(block.post_am);

  if (block.numrep < 1) fatal({"The number of periods numrep must be at least 1; numrep =", block.numrep});
  if (c + npre + npost == 0)
    fatal({"The layer stack has no layer: no width in pre_am, a_m or post_am is above 0."});
  if (c == 0) fatal({"The period has no layer: no width in a_m is above 0."});
  const std::int64_t s = static_cast<std::int64_t>(block.numrep) * c + npre + npost;
  if (s > maxstacklayers)
    fatal({"Too many layers: the stack would hold more than 100000 layers; numrep =",
           block.numrep});

  std::vector<layers::singlelayer> layerarray;
  try {
    layerarray.assign(static_cast<std::size_t>(s), layers::singlelayer{});
  } catch (const std::bad_alloc&) {
    fatal({files::allocationfailure});
  }

  int idx = 0;  // layers filled so far
  for (int k = 0; k < common::maxprepostlayers; ++k) {
    if (!(block.pre_am[k] > 0.0)) continue;
    auto& layer = layerarray[static_cast<std::size_t>(idx++)];
    layers::setlayerinputparams(layer, block.pre_am[k], block.pre_xm[k], block.pre_dm[k]);
    layers::calculatelayerparams(layer, block.xsub);
  }

  periodlength = 0.0;
  firstperiodfirstlayer = idx + 1;
  for (int k = 0; k < common::maxlayers; ++k) {
    if (!(block.a_m[k] > 0.0)) continue;
    auto& layer = layerarray[static_cast<std::size_t>(idx++)];
    layers::setlayerinputparams(layer, block.a_m[k], block.x_m[k], block.d_m[k]);
    layers::calculatelayerparams(layer, block.xsub);
    periodlength += block.a_m[k];
  }
  firstperiodlastlayer = idx;
  const int counted = firstperiodlastlayer - firstperiodfirstlayer + 1;
  if (counted != c) {
    files::writel(common::stderr_unit,
                  {"Error while counting the number of non-zero-length layers in the period!"});
    files::writel(common::stderr_unit, {counted, c});
    common::exitwitherror();
  }

  // Further periods are copies of the first one, derived fields included.
  for (int r = 2; r <= block.numrep; ++r)
    for (int j = 1; j <= c; ++j)
      layerarray[static_cast<std::size_t>(firstperiodlastlayer + (r - 2) * c + j - 1)] =
          layerarray[static_cast<std::size_t>(firstperiodfirstlayer + j - 2)];
  idx += c * (block.numrep - 1);

  for (int k = 0; k < common::maxprepostlayers; ++k) {
    if (!(block.post_am[k] > 0.0)) continue;
    auto& layer = layerarray[static_cast<std::size_t>(idx++)];
    layers::setlayerinputparams(layer, block.post_am[k], block.post_xm[k], block.post_dm[k]);
    layers::calculatelayerparams(layer, block.xsub);
  }
  return layerarray;
}

void createzarray(std::vector<double>& zarray,
                  const std::vector<layers::singlelayer>& layerarray, double dz) {
  if (layerarray.empty()) fatal({"The layer stack has no layer: the z grid cannot be built."});
  auto allocate = [&](int points) {
    try {
      zarray.assign(static_cast<std::size_t>(points), 0.0);
    } catch (const std::bad_alloc&) {
      fatal({files::allocationfailure});
    }
  };
  const double total = layers::calctotwidth(layerarray);
  const double ratio = total / dz;
  const bool sizeable = dz > 0.0 && std::isfinite(total) && ratio - 1.0 < maxgridpoints + 1.0;

  // A periodic stack stops here whatever dz is; its grid would take one more
  // point (N + 1), which is requested first.
  if (getisperiodic()) {
    if (sizeable) allocate(static_cast<int>(ratio - 1.0) + 1);
    fatal({"Periodic boundary conditions not completely implemented yet. I quit..."});
  }

  if (!(dz > 0.0)) fatal({"The grid step dz must be above 0; dz =", dz});
  if (!std::isfinite(total))
    fatal({"The total width of the layer stack is not finite; total width =", total});
  if (!sizeable)
    fatal({"The grid step dz is too small: the grid would need more than 100000000 points; dz =",
           dz});
  int n = static_cast<int>(ratio - 1.0);  // truncated toward zero
  if (n < 2)
    fatal({"The grid step dz is too large: the grid would have fewer than 2 points; dz =", dz});

  // Interior interfaces: the start of layers 2..n, as running sums of the
  // widths in stack order (the same sums, bit for bit, as calcstartlayercoord).
  std::vector<double> interfaces;
  interfaces.reserve(layerarray.size());
  double start = 0.0;
  for (std::size_t k = 0; k + 1 < layerarray.size(); ++k) {
    start += layerarray[k].width;
    interfaces.push_back(start);
  }

  // Smallest N (from the first guess on) for which no point j*(L/(N+1))
  // lies within interfacepos_threshold of an interface. The points are
  // increasing in j, so the nearest one to p is one of the two around p.
  const int firstn = n;
  while (true) {
    common::checkstop();
    const double step = total / (n + 1);
    bool hit = false;
    for (double p : interfaces) {
      long long j = static_cast<long long>(std::floor(p / step));
      double nearest = std::numeric_limits<double>::infinity();
      for (long long m = j - 1; m <= j + 2; ++m) {
        if (m < 1 || m > n) continue;
        nearest = std::min(nearest, std::fabs(step * static_cast<double>(m) - p));
      }
      if (nearest < common::interfacepos_threshold) {
        hit = true;
        break;
      }
    }
    if (!hit) break;
    ++n;
    if (n - firstn > maxgridretries || n > maxgridpoints)
      fatal({"The grid step dz is too small for the layers: no grid keeps its points away "
             "from the layer interfaces; dz =",
             dz});
  }

  allocate(n);
  const double step = total / (n + 1);
  for (int j = 1; j <= n; ++j) zarray[static_cast<std::size_t>(j - 1)] = step * j;
}

// ---------------------------------------------------------------------------

void setinput(const inputblock& block) { current = block; }

void resetinput() {
  current = inputblock{};
  periodlength = 0.0;
  firstperiodfirstlayer = 0;
  firstperiodlastlayer = 0;
}

const inputblock& currentinput() { return current; }

double getsubstrate() { return current.xsub; }
int getnumreps() { return current.numrep; }
bool getisperiodic() { return current.isperiodic; }
bool getsymmetrize() { return current.symmetrize; }
bool getdoselfconsistence() { return current.doselfconsistence; }
int getmaxiterations() { return current.maxiterations; }
bool getcompleteionization() { return current.completeionization; }
double getmaxenergy() { return current.maxenergy; }
bool getexchange() { return current.exchange; }
double getelectricfield() { return current.elfield; }
double gett() { return current.t; }
double getlorentzianbroadening() { return current.gamma; }
bool getthermdecay() { return current.thermdecay; }
bool getdynamical_depolenergy() { return current.dynamical_depolenergy; }
bool getthreeleveldynamics() { return current.threeleveldynamics; }
bool getcwpump() { return current.cwpump; }
double getenpump() { return current.enpump; }
double gettppump() { return current.tppump; }
double getpumptimeoffset() { return current.pumptimeoffset; }
double getipump() { return current.ipump; }
double gettransmcoefftm() { return current.transmcoefftm; }
int getnummqw() { return current.nummqw; }
double gettimestep() { return current.timestep; }
double gettimemax() { return current.timemax; }
bool getisblineshape() { return current.isblineshape; }
bool getexcludeop() { return current.excludeop; }
bool getexcludeifr() { return current.excludeifr; }
bool getexcludeiis() { return current.excludeiis; }
bool getexcludefastee() { return current.excludefastee; }
double getinjectionlevel() { return current.injlevel; }
double getperiodlength() { return periodlength; }
int getfirstperiodfirstlayer() { return firstperiodfirstlayer; }
int getfirstperiodlastlayer() { return firstperiodlastlayer; }

double getkt() { return common::kboltzmann * current.t; }

double getfermidirac(double energy, double mu, double kte) {
  const double x = energy - mu;
  if (x >= common::kt_cutoff * kte) return 0.0;
  return 1.0 / (std::exp(x / kte) + 1.0);
}

double getboseeinstein(double energy, double mu) {
  const double kt = common::kboltzmann * current.t;
  const double x = energy - mu;
  if (x >= common::kt_cutoff * kt) return 0.0;
  return 1.0 / (std::exp(x / kt) - 1.0);
}

std::string getscreening() {
  std::string key = current.screening;
  key.erase(key.find_last_not_of(' ') + 1);
  return key == "Deb" ? "Deb  " : "TF   ";
}

std::array<double, 3> getnormalizedlightpropagationdirection() {
  std::array<double, 3> l = current.lightpropagationdirection;
  // A direction has no scale: where the squares of its components underflow
  // or overflow, it is first scaled by a power of two (exactly) to a largest
  // component in [0.5, 1).
  const double squares = l[0] * l[0] + l[1] * l[1] + l[2] * l[2];
  const double largest = std::max({std::fabs(l[0]), std::fabs(l[1]), std::fabs(l[2])});
  if (!(squares >= std::numeric_limits<double>::min() && std::isfinite(squares)) &&
      std::isfinite(largest) && largest > 0.0) {
    int exponent = 0;
    std::frexp(largest, &exponent);
    for (double& x : l) x = std::ldexp(x, -exponent);
  }
  const double norm = std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]);
  return {l[0] / norm, l[1] / norm, l[2] / norm};
}

std::array<double, 3> getnormalizedtepolarization() {
  const auto d = getnormalizedlightpropagationdirection();
  const double r = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  if (r == 0.0) return {1.0, 0.0, 0.0};
  return {d[1] / r, -d[0] / r, 0.0};
}

std::array<double, 3> getnormalizedtmpolarization() {
  const auto d = getnormalizedlightpropagationdirection();
  const auto te = getnormalizedtepolarization();
  if (std::fabs(d[0]) <= 1e-12 && std::fabs(d[1]) <= 1e-12) return {0.0, 0.0, 0.0};
  const std::array<double, 3> c = {d[1] * te[2] - d[2] * te[1], d[2] * te[0] - d[0] * te[2],
                                   d[0] * te[1] - d[1] * te[0]};
  const double norm = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
  return {c[0] / norm, c[1] / norm, c[2] / norm};
}

double getinjectionlevel2d(const std::vector<layers::singlelayer>& layerarray) {
  return layers::calctotwidth(layerarray) * 1e-8 * current.injlevel;
}

}  // namespace inputdata
