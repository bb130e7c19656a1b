// Registry of the twelve output files and the one record formatter of the
// program: Fortran formatted records (A, Aw, Iw, Gw.d, quoted texts, repeat
// counts, format reversion) and list-directed records, rendered byte for byte
// as gfortran 12 renders them.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace files {

// One output file. `name` is the 200-character, blank-padded name field.
struct fileobject {
  int unit = 0;
  std::string name = std::string(200, ' ');
  bool open = false;
};

constexpr int namelength = 200;
constexpr int numfiles = 12;

// The twelve registry instances, in registry order (streams 51..62).
fileobject& infofile();
fileobject& iterprofilesfile();
fileobject& statesfile();
fileobject& batchstatesfile();
fileobject& relaxationfile();
fileobject& opticsfile();
fileobject& oscstrengthfile();
fileobject& lineshapeabsorptionfile();
fileobject& lineshapegammaefile();
fileobject& threelevelfile();
fileobject& threeleveltimesfile();
fileobject& threeleveldtotfile();

void openfiles(std::string_view basename);
void opensinglefile(fileobject& file, int unit, std::string_view name);
void checkopen(const fileobject& file);
void flushfile();                         // all twelve, registry order
void flushfile(const fileobject& file);
void closefile();                         // all twelve, registry order
void closefile(fileobject& file);

// Flushes every open stream (the twelve files, then the numbered streams); on
// a write failure reports "Error writing <name>" and returns false.
bool flushall();
// Flushes and closes every open stream (the twelve files in registry order,
// the numbered streams, standard output) and checks each close: a failure
// reports "Error writing <name>", the others are still closed, and the result
// is false. Used by main at the end of the run and after a fatal error.
bool closeall();

// Writes " The run was stopped by signal <name>." on standard error, once the
// stop that a record boundary raised (common::fatalexit with its signal) has
// reached main; later records no longer check for the stop.
void reportstop(int signo);

// Test support: closes every stream and resets the registry to its initial state.
void resetfiles();

// Stops the run with `message` ("Error while allocating the memory." unless a
// stage has its own) and a line with the bytes that the `what` of a stage
// would need and the bytes this process can have (common::availablememory).
// Callers give a byte count computed in floating point, so it cannot wrap.
constexpr const char allocationfailure[] = "Error while allocating the memory.";
[[noreturn]] void memoryfailure(std::string_view what, double bytes,
                                std::string_view message = allocationfailure);
// The same with `besides` bytes that `besideswhat` holds as well.
[[noreturn]] void memoryfailure(std::string_view what, double bytes, double besides,
                                std::string_view besideswhat,
                                std::string_view message = allocationfailure);
// The same stop when `bytes` exceeds what is left of the memory this process
// may use (common::memoryleft) or is not a finite number; otherwise nothing.
void requirememory(std::string_view what, double bytes,
                   std::string_view message = allocationfailure);

// The memory of one task of runfitted: `need` bytes more than before it while
// it runs, and `keep` bytes more than before it once it has ended (its
// results; less than nothing where it releases more than it keeps).
struct taskmemory {
  double need = 0.0;
  double keep = 0.0;
};

// Runs task(0) ... task(n - 1), n = memory.size(), as runordered does, but
// no more of them side by side than the memory left holds: consecutive tasks
// in groups whose needs fit together beside what the groups before keep, down
// to one task at a time. The records are those of runordered, however the
// tasks are grouped. A task that does not fit even on its own stops the run
// before any task runs (memoryfailure with what(k), and the bytes the tasks
// before it keep, "keptwhat").
void runfitted(std::span<const taskmemory> memory,
               const std::function<std::string(std::size_t)>& what,
               std::string_view keptwhat, const std::function<void(std::size_t)>& task);

// The plan of runfitted with `left` bytes left: the end (one past the last
// task) of each group in order; or, when task `misfit` does not fit even on
// its own beside the `keptbefore` bytes that the tasks before it keep, no
// groups.
struct taskplan {
  std::vector<std::size_t> ends;
  std::size_t misfit = static_cast<std::size_t>(-1);
  double keptbefore = 0.0;
};
taskplan plantasks(std::span<const taskmemory> memory, double left);

// Runs task(0) ... task(n - 1) concurrently (common::runtasks) and writes what
// they write as a one-thread run would: the records of each task (to any
// file, stream, standard output or standard error) are held and written in
// task order on the calling thread once the tasks have ended. If a task
// fails, the records of the tasks before it and its own are written and its
// exception is rethrown. A nested call holds its tasks' records in those of
// the enclosing task. Files are opened, closed and flushed as a whole
// (flushall) only outside tasks.
void runordered(std::size_t n, const std::function<void(std::size_t)>& task);

// ---------------------------------------------------------------------------
// Record items.
struct item {
  enum class kind { text, integer, real, logical, complex };
  kind k;
  std::string s;
  long long i = 0;
  double r = 0.0;
  bool l = false;
  std::complex<double> c{};  // list-directed records only

  item(const char* v) : k(kind::text), s(v) {}
  item(std::string_view v) : k(kind::text), s(v) {}
  item(const std::string& v) : k(kind::text), s(v) {}
  item(int v) : k(kind::integer), i(v) {}
  item(long v) : k(kind::integer), i(v) {}
  item(long long v) : k(kind::integer), i(v) {}
  item(double v) : k(kind::real), r(v) {}
  item(bool v) : k(kind::logical), l(v) {}
  item(std::complex<double> v) : k(kind::complex), c(v) {}
};
using items = std::vector<item>;

// Appends every value of `values` as a real item.
void append(items& list, std::span<const double> values);

// Renders one formatted write: the records (lines, without line ends) it makes.
std::vector<std::string> formatrecords(std::string_view format, const items& list);
// Renders one list-directed write (an empty list gives an empty record).
std::string listrecord(const items& list);

// Renders single fields (used by formatrecords; exposed for tests).
std::string renderg(double x, int w, int d);
std::string renderi(long long v, int w);

// Writes to a stream number: 0 standard error, 6 standard output, 51..62 the
// registry files, any other number a numbered stream "fort.<n>" created on
// its first write. A failed write reports "Error writing <name>" on standard
// error and ends the run; standard error itself is best effort, and a closed
// reader of standard output stops the run as SIGPIPE does. After each record
// the run ends if a stop signal has arrived (common::stopsignal).
void writef(int unit, std::string_view format, const items& list);
void writef(int unit, std::string_view format, std::initializer_list<item> list);
void writef(const fileobject& file, std::string_view format, const items& list);
void writef(const fileobject& file, std::string_view format,
            std::initializer_list<item> list);
void writel(int unit, const items& list);
void writel(int unit, std::initializer_list<item> list);
void writel(const fileobject& file, const items& list);
void writel(const fileobject& file, std::initializer_list<item> list);

}  // namespace files
