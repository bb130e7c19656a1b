/*
 * Checks that records come out byte for byte as gfortran writes them, and that files open, buffer,
 * flush, fail and stop as expected. Rendering is tested twice: against a fixed table of measured
 * records, and against a Fortran program that is generated, compiled and run on the spot where
 * gfortran is installed. The fixture tests work on a registry of twelve output files shared by the
 * process, so each starts from a reset registry in its own temporary directory. Cases that lower
 * process limits or redirect descriptors run in a forked child and report through its exit status.
 * The remaining tests compare concurrent tasks with a one-thread run, and check how much memory a
 * stage or a group of tasks may ask for.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common.hpp"
#include "files.hpp"
#include "testsupport.hpp"

namespace fs = std::filesystem;

namespace {

// Copies the bits instead of converting the number, so a chosen NaN sign or payload reaches the
// renderer unchanged. The table uses it for a NaN with the sign bit set, which must still print as
// plain NaN.
double frombits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// One write and the records it makes; format nullptr is a list-directed write.
struct rendercase {
  // Also serves as the switch between the two writers: MeasuredRecords calls formatrecords when it
  // is set and listrecord when it is null.
  const char* format;
  // An empty list is a valid case: a format holding only text still makes one record, and a
  // list-directed write of nothing makes one empty record.
  files::items list;
  std::vector<std::string> records;
};

// Records measured with gfortran 12. The lines marked "round first" are the
// values just below a band limit, where the field is chosen by the value
// rounded to d digits (gfortran compares against a limit rounded to double).
const std::vector<rendercase>& measuredcases() {
  // Built on the first call and then shared by reference. Blanks in the expected texts count:
  // under Gw.d a fixed-point number fills w-4 columns and four blanks follow, so 1.0 under G18.10
  // takes 14 columns plus 4. A three-digit exponent pushes out the letter E, as in
  // 0.1000000000+101 for 1e100. List-directed reals take 26 columns including the separating
  // blank, and integers take 12.
  static const std::vector<rendercase> cases = {
    {"(G18.10)", {files::item(0.0)}, {"   0.000000000    "}},
    {"(G18.10)", {files::item(-0.0)}, {"  -0.000000000    "}},
    {"(G18.10)", {files::item(1.0)}, {"   1.000000000    "}},
    {"(G18.10)", {files::item(0.1)}, {"  0.1000000000    "}},
    {"(G18.10)", {files::item(0.5)}, {"  0.5000000000    "}},
    {"(G18.10)", {files::item(123.456)}, {"   123.4560000    "}},
    {"(G18.10)", {files::item(-2.5)}, {"  -2.500000000    "}},
    {"(G18.10)", {files::item(0.05)}, {"  0.5000000000E-01"}},
    {"(G18.10)", {files::item(0.09999999999995)}, {"  0.1000000000    "}},
    {"(G18.10)", {files::item(0.099999999999999)}, {"  0.1000000000    "}},
    {"(G18.10)", {files::item(0.09999999999)}, {"  0.9999999999E-01"}},
    {"(G18.10)", {files::item(0.0999999999949)}, {"  0.9999999999E-01"}},
    {"(G18.10)", {files::item(9.9999999999999)}, {"   10.00000000    "}},
    {"(G18.10)", {files::item(9.99999999949)}, {"   9.999999999    "}},
    {"(G18.10)", {files::item(999999999.95)}, {"   1000000000.    "}},
    {"(G18.10)", {files::item(1234567890.5)}, {"   1234567890.    "}},
    {"(G18.10)", {files::item(1234567891.5)}, {"   1234567892.    "}},
    {"(G18.10)", {files::item(9999999999.0)}, {"   9999999999.    "}},
    {"(G18.10)", {files::item(9999999999.4)}, {"   9999999999.    "}},
    {"(G18.10)", {files::item(9999999999.5)}, {"  0.1000000000E+11"}},
    {"(G18.10)", {files::item(9999999999.96)}, {"  0.1000000000E+11"}},
    {"(G18.10)", {files::item(1e10)}, {"  0.1000000000E+11"}},
    {"(G18.10)", {files::item(1e12)}, {"  0.1000000000E+13"}},
    {"(G18.10)", {files::item(-1e12)}, {" -0.1000000000E+13"}},
    {"(G18.10)", {files::item(1e-10)}, {"  0.1000000000E-09"}},
    {"(G18.10)", {files::item(-0.000123)}, {" -0.1230000000E-03"}},
    {"(G18.10)", {files::item(1e-99)}, {"  0.1000000000E-98"}},
    {"(G18.10)", {files::item(9.99999999995e-100)}, {"  0.1000000000E-98"}},
    {"(G18.10)", {files::item(1e-100)}, {"  0.1000000000E-99"}},
    {"(G18.10)", {files::item(1e99)}, {"  0.1000000000+100"}},
    {"(G18.10)", {files::item(9.99999999995e99)}, {"  0.1000000000+101"}},
    {"(G18.10)", {files::item(1e100)}, {"  0.1000000000+101"}},
    {"(G18.10)", {files::item(1e-300)}, {"  0.1000000000-299"}},
    {"(G18.10)", {files::item(-1e-300)}, {" -0.1000000000-299"}},
    {"(G18.10)", {files::item(1e300)}, {"  0.1000000000+301"}},
    {"(G18.10)", {files::item(-1e300)}, {" -0.1000000000+301"}},
    {"(G18.10)", {files::item(1.7976931348623157e308)}, {"  0.1797693135+309"}},
    {"(G18.10)", {files::item(2.2250738585072014e-308)}, {"  0.2225073859-307"}},
    {"(G18.10)", {files::item(5e-324)}, {"  0.4940656458-323"}},
    {"(G18.10)", {files::item(NAN)}, {"               NaN"}},
    {"(G18.10)", {files::item(INFINITY)}, {"          Infinity"}},
    {"(G18.10)", {files::item(-INFINITY)}, {"         -Infinity"}},
    {"(G18.10)", {files::item(frombits(0x7FF8000000000000ULL))}, {"               NaN"}},
    {"(G18.10)", {files::item(frombits(0xFFF8000000000000ULL))}, {"               NaN"}},
    {"(G18.10)", {files::item(953.3934216445306)}, {"   953.3934216    "}},
    {"(G18.10)", {files::item(-0.008736424871382376)}, {" -0.8736424871E-02"}},
    {"(G18.10)", {files::item(0.30000000000000004)}, {"  0.3000000000    "}},
    {"(G18.10)", {files::item(2.675)}, {"   2.675000000    "}},
    {"(G18.10)", {files::item(3LL)}, {"                 3"}},
    {"(G18.10)", {files::item(0.99999999995)}, {"  0.9999999999    "}},  // round first
    {"(G18.10)", {files::item(9.9999999995)}, {"   9.999999999    "}},  // round first
    {"(G18.10)", {files::item(99.999999995)}, {"   99.99999999    "}},  // round first
    {"(G18.10)", {files::item(999.99999995)}, {"   999.9999999    "}},  // round first
    {"(G18.10)", {files::item(9999.9999995)}, {"   9999.999999    "}},  // round first
    {"(G18.10)", {files::item(999999.99995)}, {"   999999.9999    "}},  // round first
    {"(G11.4)", {files::item(0.0)}, {"  0.000    "}},
    {"(G11.4)", {files::item(5.0)}, {"  5.000    "}},
    {"(G11.4)", {files::item(0.1)}, {" 0.1000    "}},
    {"(G11.4)", {files::item(1.0625)}, {"  1.062    "}},
    {"(G11.4)", {files::item(1.1875)}, {"  1.188    "}},
    {"(G11.4)", {files::item(12.125)}, {"  12.12    "}},
    {"(G11.4)", {files::item(1234.5)}, {"  1234.    "}},
    {"(G11.4)", {files::item(1235.5)}, {"  1236.    "}},
    {"(G11.4)", {files::item(9999.5)}, {" 0.1000E+05"}},
    {"(G11.4)", {files::item(0.09999)}, {" 0.9999E-01"}},
    {"(G11.4)", {files::item(0.099995)}, {" 0.1000    "}},
    {"(G11.4)", {files::item(0.05)}, {" 0.5000E-01"}},
    {"(G11.4)", {files::item(-123.456)}, {" -123.5    "}},
    {"(G11.4)", {files::item(-999.95)}, {" -1000.    "}},
    {"(G11.4)", {files::item(1e-5)}, {" 0.1000E-04"}},
    {"(G11.4)", {files::item(1e100)}, {" 0.1000+101"}},
    {"(G11.4)", {files::item(-1e100)}, {"-0.1000+101"}},
    {"(G11.4)", {files::item(-1e-100)}, {"-0.1000E-99"}},
    {"(G11.4)", {files::item(NAN)}, {"        NaN"}},
    {"(G11.4)", {files::item(INFINITY)}, {"   Infinity"}},
    {"(G11.4)", {files::item(-INFINITY)}, {"  -Infinity"}},
    {"(G11.4)", {files::item(-0.0)}, {" -0.000    "}},
    {"(G16.8)", {files::item(0.0)}, {"   0.0000000    "}},
    {"(G16.8)", {files::item(0.001)}, {"  0.10000000E-02"}},
    {"(G16.8)", {files::item(1.0)}, {"   1.0000000    "}},
    {"(G16.8)", {files::item(12345678.9)}, {"   12345679.    "}},
    {"(G16.8)", {files::item(99999999.5)}, {"  0.10000000E+09"}},
    {"(G16.8)", {files::item(-0.5)}, {" -0.50000000    "}},
    {"(G16.8)", {files::item(1e300)}, {"  0.10000000+301"}},
    {"(G16.8)", {files::item(-1e-300)}, {" -0.10000000-299"}},
    {"(G16.8)", {files::item(NAN)}, {"             NaN"}},
    {"(G16.8)", {files::item(-INFINITY)}, {"       -Infinity"}},
    {"(G11.4)", {files::item(9.9995)}, {"  9.999    "}},  // round first
    {"(G16.8)", {files::item(9.99999995)}, {"   9.9999999    "}},  // round first
    {"(G16.8)", {files::item(9999.99995)}, {"   9999.9999    "}},  // round first
    {"(G16.8)", {files::item(999999.995)}, {"   999999.99    "}},  // round first
    {"(I10)", {files::item(0LL)}, {"         0"}},
    {"(I10)", {files::item(-1LL)}, {"        -1"}},
    {"(I10)", {files::item(2147483647LL)}, {"2147483647"}},
    {"(I10)", {files::item(-2147483648LL)}, {"**********"}},
    {"(I6)", {files::item(0LL)}, {"     0"}},
    {"(I6)", {files::item(123456LL)}, {"123456"}},
    {"(I6)", {files::item(-12345LL)}, {"-12345"}},
    {"(I6)", {files::item(-123456LL)}, {"******"}},
    {"(I6)", {files::item(1234567LL)}, {"******"}},
    {"(I3)", {files::item(5LL)}, {"  5"}},
    {"(I3)", {files::item(-99LL)}, {"-99"}},
    {"(I3)", {files::item(999LL)}, {"999"}},
    {"(I3)", {files::item(1000LL)}, {"***"}},
    {"(I3)", {files::item(-100LL)}, {"***"}},
    {"(I4)", {files::item(42LL)}, {"  42"}},
    {"(A)", {files::item(std::string("abc"))}, {"abc"}},
    {"(A)", {files::item(std::string("trailing   "))}, {"trailing   "}},
    {"(A)", {files::item(std::string(""))}, {""}},
    {"(A18)", {files::item(std::string("short"))}, {"             short"}},
    {"(A18)", {files::item(std::string("exactly-18-chars!"))}, {" exactly-18-chars!"}},
    {"(A18)", {files::item(std::string("longer-than-eighteen-characters"))}, {"longer-than-eighte"}},
    {"(7A18)", {files::item(std::string("x")), files::item(std::string("y")), files::item(std::string("z"))}, {"                 x                 y                 z"}},
    {"(\"Symulation date and time \",2A12)", {files::item(std::string("20261221")), files::item(std::string("180706.123"))}, {"Symulation date and time     20261221  180706.123"}},
    {"(\"Symulation date and time \",2A12)", {files::item(std::string("20261221"))}, {"Symulation date and time     20261221"}},
    {"(\"\")", {}, {""}},
    {"(\"Three Level Dynamics\")", {}, {"Three Level Dynamics"}},
    {"(A,G18.10)", {files::item(std::string("Fermi level: ")), files::item(-12.5)}, {"Fermi level:   -12.50000000    "}},
    {"(A,G18.10,A)", {files::item(std::string("E = ")), files::item(37.07)}, {"E =    37.07000000    "}},
    {"(A,G18.10,A)", {files::item(std::string("E = ")), files::item(37.07), files::item(std::string(" meV"))}, {"E =    37.07000000     meV"}},
    {"(A,I3,A,I3)", {files::item(std::string("state ")), files::item(2LL), files::item(std::string(" of ")), files::item(12LL)}, {"state   2 of  12"}},
    {"(A,I3,A,I3)", {files::item(std::string("state ")), files::item(2LL), files::item(std::string(" of "))}, {"state   2 of "}},
    {"(A,I10)", {files::item(std::string("Iterations: ")), files::item(100LL)}, {"Iterations:        100"}},
    {"(A,I10,A,G18.10)", {files::item(std::string("n=")), files::item(7LL), files::item(std::string(" v=")), files::item(0.25)}, {"n=         7 v=  0.2500000000    "}},
    {"(2I10,4G18.10)", {files::item(1LL), files::item(2LL), files::item(0.1), files::item(0.2), files::item(0.3), files::item(0.4)}, {"         1         2  0.1000000000      0.2000000000      0.3000000000      0.4000000000    "}},
    {"(2I10,4G18.10)", {files::item(1LL), files::item(2LL), files::item(0.1), files::item(0.2), files::item(0.3), files::item(0.4), files::item(3LL), files::item(4LL), files::item(1.5)}, {"         1         2  0.1000000000      0.2000000000      0.3000000000      0.4000000000    ", "         3         4   1.500000000    "}},
    {"(I6,G18.10,G18.10,2A)", {files::item(17LL), files::item(1.5), files::item(-2.5), files::item(std::string("  ")), files::item(std::string("L"))}, {"    17   1.500000000      -2.500000000      L"}},
    {"(G11.4,2G18.10)", {files::item(5.0), files::item(1e-3), files::item(123456.789)}, {"  5.000      0.1000000000E-02   123456.7890    "}},
    {"(G11.4,2G18.10)", {files::item(5.0), files::item(1e-3), files::item(123456.789), files::item(6.0)}, {"  5.000      0.1000000000E-02   123456.7890    ", "  6.000    "}},
    {"(6G16.8)", {files::item(1.0), files::item(2.0), files::item(3.0), files::item(4.0), files::item(5.0), files::item(6.0), files::item(7.0)}, {"   1.0000000       2.0000000       3.0000000       4.0000000       5.0000000       6.0000000    ", "   7.0000000    "}},
    {"(3G18.10)", {files::item(1.0), files::item(2.0)}, {"   1.000000000       2.000000000    "}},
    {"(12G18.10)", {files::item(0.0), files::item(0.5), files::item(1.0), files::item(1.5), files::item(2.0), files::item(2.5), files::item(3.0), files::item(3.5), files::item(4.0), files::item(4.5), files::item(5.0), files::item(5.5), files::item(6.0)}, {"   0.000000000      0.5000000000       1.000000000       1.500000000       2.000000000       2.500000000       3.000000000       3.500000000       4.000000000       4.500000000       5.000000000       5.500000000    ", "   6.000000000    "}},
    {"(A,2G18.10)", {files::item(std::string("x")), files::item(3LL), files::item(1.0)}, {"x                 3   1.000000000    "}},
    {nullptr, {files::item(0.0)}, {"   0.0000000000000000     "}},
    {nullptr, {files::item(-0.0)}, {"  -0.0000000000000000     "}},
    {nullptr, {files::item(1.0)}, {"   1.0000000000000000     "}},
    {nullptr, {files::item(1.5)}, {"   1.5000000000000000     "}},
    {nullptr, {files::item(-1.5)}, {"  -1.5000000000000000     "}},
    {nullptr, {files::item(0.1)}, {"  0.10000000000000001     "}},
    {nullptr, {files::item(0.09999999999999999)}, {"   9.9999999999999992E-002"}},
    {nullptr, {files::item(0.099999999999999992)}, {"   9.9999999999999992E-002"}},
    {nullptr, {files::item(0.3)}, {"  0.29999999999999999     "}},
    {nullptr, {files::item(0.30000000000000004)}, {"  0.30000000000000004     "}},
    {nullptr, {files::item(0.6666666666666666)}, {"  0.66666666666666663     "}},
    {nullptr, {files::item(3.141592653589793)}, {"   3.1415926535897931     "}},
    {nullptr, {files::item(100.0)}, {"   100.00000000000000     "}},
    {nullptr, {files::item(-100.0)}, {"  -100.00000000000000     "}},
    {nullptr, {files::item(123456789.123)}, {"   123456789.12300000     "}},
    {nullptr, {files::item(1e15)}, {"   1000000000000000.0     "}},
    {nullptr, {files::item(999999999999999.9)}, {"   999999999999999.88     "}},
    {nullptr, {files::item(9999999999999998.0)}, {"   9999999999999998.0     "}},
    {nullptr, {files::item(1e16)}, {"   10000000000000000.     "}},
    {nullptr, {files::item(-1e16)}, {"  -10000000000000000.     "}},
    {nullptr, {files::item(1e17)}, {"   1.0000000000000000E+017"}},
    {nullptr, {files::item(1e-5)}, {"   1.0000000000000001E-005"}},
    {nullptr, {files::item(-1e-5)}, {"  -1.0000000000000001E-005"}},
    {nullptr, {files::item(1e100)}, {"   1.0000000000000000E+100"}},
    {nullptr, {files::item(1e-100)}, {"   1.0000000000000000E-100"}},
    {nullptr, {files::item(1e300)}, {"   1.0000000000000001E+300"}},
    {nullptr, {files::item(1e-300)}, {"   1.0000000000000000E-300"}},
    {nullptr, {files::item(1.7976931348623157e308)}, {"   1.7976931348623157E+308"}},
    {nullptr, {files::item(5e-324)}, {"   4.9406564584124654E-324"}},
    {nullptr, {files::item(NAN)}, {"                       NaN"}},
    {nullptr, {files::item(INFINITY)}, {"                  Infinity"}},
    {nullptr, {files::item(-INFINITY)}, {"                 -Infinity"}},
    {nullptr, {files::item(953.3934216445306)}, {"   953.39342164453058     "}},
    {nullptr, {files::item(1.00000762939453125)}, {"   1.0000076293945312     "}},
    {nullptr, {files::item(7.62939453125e-6)}, {"   7.6293945312500000E-006"}},
    {nullptr, {files::item(0.5)}, {"  0.50000000000000000     "}},
    {nullptr, {files::item(1e18)}, {"   1.0000000000000000E+018"}},
    {nullptr, {files::item(0LL)}, {"           0"}},
    {nullptr, {files::item(7LL)}, {"           7"}},
    {nullptr, {files::item(-1LL)}, {"          -1"}},
    {nullptr, {files::item(2147483647LL)}, {"  2147483647"}},
    {nullptr, {files::item(-2147483648LL)}, {" -2147483648"}},
    {nullptr, {files::item(true)}, {" T"}},
    {nullptr, {files::item(false)}, {" F"}},
    {nullptr, {files::item(std::string("abc"))}, {" abc"}},
    {nullptr, {files::item(std::string(""))}, {" "}},
    {nullptr, {files::item(std::string("with trailing   "))}, {" with trailing   "}},
    {nullptr, {files::item(std::string("  leading"))}, {"   leading"}},
    {nullptr, {files::item(1.5), files::item(2.5)}, {"   1.5000000000000000        2.5000000000000000     "}},
    {nullptr, {files::item(1.5), files::item(-2.5)}, {"   1.5000000000000000       -2.5000000000000000     "}},
    {nullptr, {files::item(1LL), files::item(2LL)}, {"           1           2"}},
    {nullptr, {files::item(-1LL), files::item(-2LL)}, {"          -1          -2"}},
    {nullptr, {files::item(true), files::item(false)}, {" T F"}},
    {nullptr, {files::item(std::string("abc")), files::item(std::string("def"))}, {" abcdef"}},
    {nullptr, {files::item(std::string("Left: ")), files::item(1.5)}, {" Left:    1.5000000000000000     "}},
    {nullptr, {files::item(std::string("Left:")), files::item(-1.5)}, {" Left:  -1.5000000000000000     "}},
    {nullptr, {files::item(std::string("count")), files::item(3LL)}, {" count           3"}},
    {nullptr, {files::item(std::string("count")), files::item(-3LL)}, {" count          -3"}},
    {nullptr, {files::item(std::string("flag")), files::item(true)}, {" flag T"}},
    {nullptr, {files::item(1LL), files::item(std::string("x"))}, {"           1 x"}},
    {nullptr, {files::item(1.0), files::item(std::string("x"))}, {"   1.0000000000000000      x"}},
    {nullptr, {files::item(true), files::item(std::string("x"))}, {" T x"}},
    {nullptr, {files::item(1LL), files::item(2.0)}, {"           1   2.0000000000000000     "}},
    {nullptr, {files::item(1.0), files::item(2LL)}, {"   1.0000000000000000                2"}},
    {nullptr, {files::item(1LL), files::item(true)}, {"           1 T"}},
    {nullptr, {files::item(true), files::item(1LL)}, {" T           1"}},
    {nullptr, {files::item(true), files::item(false), files::item(1.0)}, {" T F   1.0000000000000000     "}},
    {nullptr, {files::item(std::string("1111")), files::item(1LL), files::item(2LL), files::item(3LL), files::item(4LL)}, {" 1111           1           2           3           4"}},
    {nullptr, {files::item(std::string("(E) ELowBoundary,EUppBoundary,EJIntegral")), files::item(0.0), files::item(400.0), files::item(1.25e-3)}, {" (E) ELowBoundary,EUppBoundary,EJIntegral   0.0000000000000000        400.00000000000000        1.2500000000000000E-003"}},
    {nullptr, {files::item(0.1), files::item(0.2), files::item(0.3), files::item(0.4)}, {"  0.10000000000000001       0.20000000000000001       0.29999999999999999       0.40000000000000002     "}},
    {nullptr, {}, {""}},

  };
  return cases;
}

// Makes the label shown when a comparison fails. Each item is tagged with its kind, so an integer
// 5 and a text "5" can be told apart: format (I3) with the integer 5 gives "(I3) | i:5".
std::string describe(const rendercase& c) {
  std::string s = c.format ? c.format : "list";
  for (const auto& it : c.list) {
    s += " | ";
    switch (it.k) {
      case files::item::kind::text: s += "a:" + it.s; break;
      case files::item::kind::integer: s += "i:" + std::to_string(it.i); break;
      case files::item::kind::real: {
        // Seventeen significant digits identify a double uniquely, so a failing value can be
        // copied from the message back into a test. The longest such text has 24 characters, which
        // fits with the two of the prefix.
        char buf[40];
        std::snprintf(buf, sizeof buf, "r:%.17g", it.r);
        s += buf;
        break;
      }
      case files::item::kind::logical: s += it.l ? "l:T" : "l:F"; break;
      case files::item::kind::complex: {
        // Holds two numbers of up to 24 characters each plus the prefix, comma and brackets.
        char buf[80];
        std::snprintf(buf, sizeof buf, "c:(%.17g,%.17g)", it.c.real(), it.c.imag());
        s += buf;
        break;
      }
    }
  }
  return s;
}

// Runs in a temporary working directory with a clean registry.
class FilesTest : public ::testing::Test {
 protected:
  // Both the registry and the working directory belong to the whole process, so state left by an
  // earlier test would leak in here without the reset. The old directory has to be remembered
  // before it is changed.
  void SetUp() override {
    files::resetfiles();
    old_ = fs::current_path();
    fs::current_path(dir_.path);
  }
  void TearDown() override {
    // The registry is reset while the process is still in the temporary directory, and the
    // directory is left before dir_ is destroyed, which happens only after TearDown.
    files::resetfiles();
    fs::current_path(old_);
  }
  testsupport::tempdir dir_;
  fs::path old_;
};

// Index i here, index i in registryfiles() and stream number 51 + i all mean the same file, so the
// order must change in step with that function. The spellings are compared with the names on disk
// character for character.
const std::vector<std::string> suffixes = {
    ".info.dat",        ".xmgr.iterprofiles.dat",    ".xmgr.states.dat",
    ".xmgr.batchstates.dat", ".Thermdecay.dat",      ".xmgr.optics.dat",
    ".oscstrength.dat", ".absorption.lineshape.dat", ".gammaE.linesahpe.dat",
    ".3LevelDynamics.dat", ".3LevelDynamicsTimes.dat", ".3LevelDynamicsDTOT.dat"};

// Returns pointers to the registry's own records, not copies, so a test sees the open flag and the
// name as they are after later calls. The order is the order in which openfiles is expected to
// open them.
std::vector<files::fileobject*> registryfiles() {
  return {&files::infofile(),           &files::iterprofilesfile(),
          &files::statesfile(),         &files::batchstatesfile(),
          &files::relaxationfile(),     &files::opticsfile(),
          &files::oscstrengthfile(),    &files::lineshapeabsorptionfile(),
          &files::lineshapegammaefile(), &files::threelevelfile(),
          &files::threeleveltimesfile(), &files::threeleveldtotfile()};
}

}  // namespace

// ---- rendering against measured gfortran records ----------------------------

TEST(FilesRendering, MeasuredRecords) {
  // A format can yield several records, so the whole vector is compared. A list-directed write
  // yields a single string, and the ASSERT stops the test if a table row gives any other number,
  // before records[0] is read.
  for (const auto& c : measuredcases()) {
    if (c.format) {
      EXPECT_EQ(files::formatrecords(c.format, c.list), c.records) << describe(c);
    } else {
      ASSERT_EQ(c.records.size(), 1u);
      EXPECT_EQ(files::listrecord(c.list), c.records[0]) << describe(c);
    }
  }
}

// Covers fields too narrow for their number, where the rule is: drop the optional zero before the
// point, and if that is not enough fill the whole width with asterisks. It then covers the format
// parser: quoting, blanks, letter case, reversion and logical items.
TEST(FilesRendering, FieldsAndFormatEdges) {
  // Narrow fields (gfortran 12): the leading zero goes first, then asterisks
  // over the whole field.
  EXPECT_EQ(files::renderg(0.125, 11, 2), "   0.12    ");
  // One significant digit is left for 2.5, a tie that goes to the even digit 2. The number gets
  // 7-4 = 3 columns and the four blanks follow.
  EXPECT_EQ(files::renderg(2.5, 7, 1), " 2.    ");
  // 0.5000 needs six columns but only 9-4 = 5 are there, so the leading zero is dropped.
  EXPECT_EQ(files::renderg(0.5, 9, 4), ".5000    ");
  // The exponent form uses the full width with no trailing blanks: -0.5000E-01 has 11 characters,
  // and without its zero it fits in 10.
  EXPECT_EQ(files::renderg(-0.05, 10, 4), "-.5000E-01");
  EXPECT_EQ(files::renderg(-1e100, 10, 4), "-.1000+101");
  // Even without the zero, -.5000 needs six columns and five are there. The asterisks also cover
  // the four columns that would have been blank.
  EXPECT_EQ(files::renderg(-0.5, 9, 4), "*********");
  // Two columns remain for -1.500, and the digit before the point is significant, so nothing can
  // be dropped.
  EXPECT_EQ(files::renderg(-1.5, 6, 4), "******");
  // The width is smaller than the four trailing blanks alone, so the number has a negative count
  // of columns and the field still has to come out as two asterisks.
  EXPECT_EQ(files::renderg(0.0, 2, 1), "**");
  EXPECT_EQ(files::renderi(-7, 1), "*");
  // Quoted texts with doubled quotes, blanks and lower-case descriptors.
  EXPECT_EQ(files::formatrecords("( 'it''s' , a , \"say \"\"x\"\"\" )", {"-"}),
            std::vector<std::string>{"it's-say \"x\""});
  // An empty format still makes one empty record, as a write statement with no items ends its
  // line.
  EXPECT_EQ(files::formatrecords("()", {}), std::vector<std::string>{""});
  EXPECT_EQ(files::formatrecords("(\"\")", {}), std::vector<std::string>{""});
  // When items remain at the end of the format, the format starts again and opens a new record: 1
  // and 2 fill the first, 3 goes alone into the second.
  EXPECT_EQ(files::formatrecords("(2i3)", {1, 2, 3}),
            (std::vector<std::string>{"  1  2", "  3"}));
  // Logical items: right-justified T/F.
  EXPECT_EQ(files::formatrecords("(G4.2,A3,A)", {true, false, true}),
            std::vector<std::string>{"   T  FT"});
  // append adds each element of the vector as an item of its own. The format offers three fields
  // for two values, and output ends where the items do, without padding for the third field.
  files::items list;
  const std::vector<double> values = {1.0, 2.0};
  files::append(list, values);
  EXPECT_EQ(files::formatrecords("(3G18.10)", list),
            std::vector<std::string>{"   1.000000000       2.000000000    "});
}

// Two kinds of fatal input: formats that do not parse, and formats that parse but do not suit the
// items. Both must throw and must also leave a message that names the format.
TEST(FilesRendering, MalformedFormatsAndWrongItemsAreFatal) {
  for (const char* f : {"A", "(A", "(X)", "(G18)", "(G18.)", "(I)", "('abc)", "(A) x", "(0A)"}) {
    // Created anew in each round, so the text compared below holds the message of this format
    // alone.
    testsupport::stderrcapture cap;
    EXPECT_THROW(files::formatrecords(f, {"x"}), common::fatalexit) << f;
    EXPECT_EQ(cap.text(), std::string(" Error in format ") + f + "\n");
  }
  // This capture spans both calls, so the two messages are compared together and in order. Items
  // are counted from one: 1.5 meets I3 as item 2. In the second call the format holds only text,
  // so starting it over would never use up the item, and it has to be refused.
  testsupport::stderrcapture cap;
  EXPECT_THROW(files::formatrecords("(A,I3)", {"x", 1.5}), common::fatalexit);
  EXPECT_THROW(files::formatrecords("(\"text\")", {1}), common::fatalexit);
  EXPECT_EQ(cap.text(),
            " Wrong type of item 2 for format (A,I3)\n"
            " Items without data descriptors in format (\"text\")\n");
}

// ---- registry -----------------------------------------------------------------

TEST_F(FilesTest, OpenFilesCreatesTheTwelveFilesInOrder) {
  // The blanks after run1 must be trimmed before the suffix is added, otherwise they would end up
  // inside the file names.
  files::openfiles("run1   ");
  auto reg = registryfiles();
  for (std::size_t i = 0; i < reg.size(); ++i) {
    const std::string name = "run1" + suffixes[i];
    EXPECT_TRUE(reg[i]->open);
    // Numbers run from 51 for the first file to 62 for the twelfth, which the writes by stream
    // number below rely on.
    EXPECT_EQ(reg[i]->unit, 51 + static_cast<int>(i));
    // The stored name is padded with blanks to 200 characters, while the name on disk is not.
    EXPECT_EQ(reg[i]->name, name + std::string(200 - name.size(), ' '));
    EXPECT_TRUE(fs::exists(name)) << name;
  }
  // Records go to the stream of each file, by record or by stream number.
  files::writef(files::infofile(), "(A,G18.10)", {"x=", 1.0});
  // Stream 52 is the second file, the iteration profiles, and 62 two lines down is the twelfth.
  files::writel(52, {"p", 2});
  files::writef(62, "(I3)", {7});
  // Records are buffered, so the files can be read back only after this flush.
  EXPECT_TRUE(files::flushall());
  EXPECT_EQ(testsupport::readfile("run1.info.dat"), "x=   1.000000000    \n");
  EXPECT_EQ(testsupport::readfile("run1.xmgr.iterprofiles.dat"), " p           2\n");
  EXPECT_EQ(testsupport::readfile("run1.3LevelDynamicsDTOT.dat"), "  7\n");
}

TEST_F(FilesTest, BlankBaseNameGivesSuffixOnlyNames) {
  // A name of blanks only trims to nothing, so each file is called by its suffix alone, for
  // example .info.dat.
  files::openfiles("        ");
  for (const auto& s : suffixes) EXPECT_TRUE(fs::exists(s)) << s;
}

TEST_F(FilesTest, LongNameIsCutTo200Characters) {
  // With 184 characters in the base, 16 remain for the suffix. The iteration profile suffix has
  // 22, so its last six are lost, while .info.dat has 9 and stays whole. Sixteen is also just
  // enough to keep the twelve names apart: the three that begin with .3LevelDynamics differ first
  // in their sixteenth character.
  const std::string base(184, 'b');
  files::openfiles(base);
  const std::string cut = (base + ".xmgr.iterprofiles.dat").substr(0, 200);
  // The cut name has exactly 200 characters, so there is no padding to add to the expected value
  // here.
  EXPECT_EQ(files::iterprofilesfile().name, cut);
  EXPECT_TRUE(fs::exists(cut));
  EXPECT_FALSE(fs::exists(base + ".xmgr.iterprofiles.dat"));
  EXPECT_TRUE(fs::exists(base + ".info.dat"));
}

// Cut names that coincide would put two streams on one file: the run stops.
TEST_F(FilesTest, CutNamesThatCoincideStopTheRun) {
  // Only five characters of each suffix survive. The first file becomes .info, the second and the
  // third both become .xmgr, so the clash shows up when the third is about to be opened.
  const std::string base(195, 'b');
  testsupport::stderrcapture cap;
  EXPECT_THROW(files::openfiles(base), common::fatalexit);
  // Searches for the start of the message only, so the wording after "another" is left free.
  EXPECT_NE(cap.text().find(" Error opening " + base + ".xmgr (the same name as another"),
            std::string::npos);
  // Files opened before the clash stay open; the failure does not roll them back.
  EXPECT_TRUE(files::iterprofilesfile().open);
  EXPECT_FALSE(files::statesfile().open);
}

TEST_F(FilesTest, ExistingFileIsWrittenFromItsStart) {
  // The old text is longer than the new record on purpose: if the file were overwritten in place
  // without being emptied, the rest of the old line would remain behind the new one.
  testsupport::writefile("old.info.dat", "old contents that are longer\n");
  files::openfiles("old");
  files::writel(files::infofile(), {"new"});
  // The record sits in a buffer until this call, and the file is read straight from disk on the
  // next line.
  files::flushfile(files::infofile());
  EXPECT_EQ(testsupport::readfile("old.info.dat"), " new\n");
}

TEST_F(FilesTest, MissingDirectoryStopsAfterTheEarlierFiles) {
  // A directory named like the fourth file blocks that file alone.
  fs::create_directory("r.xmgr.batchstates.dat");
  // Started after the directory is made and before openfiles, so that it holds just the message of
  // the failed open.
  testsupport::stderrcapture cap;
  EXPECT_THROW(files::openfiles("r"), common::fatalexit);
  // The message shows the name without its padding, unlike the message about a closed file.
  EXPECT_EQ(cap.text(), " Error opening r.xmgr.batchstates.dat\n");
  // Opening goes in registry order and ends at the failure: the third file is open, the fourth is
  // not, and the fifth, .Thermdecay.dat, has not been created.
  EXPECT_TRUE(files::statesfile().open);
  EXPECT_FALSE(files::batchstatesfile().open);
  EXPECT_TRUE(fs::exists("r.info.dat") && fs::exists("r.xmgr.states.dat"));
  EXPECT_FALSE(fs::exists("r.Thermdecay.dat"));

  // A second capture while the first is still in scope. Its text must hold only the second
  // message. With the directory missing, the very first file fails.
  testsupport::stderrcapture cap2;
  EXPECT_THROW(files::openfiles("nodir/run1"), common::fatalexit);
  EXPECT_EQ(cap2.text(), " Error opening nodir/run1.info.dat\n");
}

TEST_F(FilesTest, ClosedFileMessages) {
  // A record outside the registry. It is closed from the start, so checkopen can be tested on its
  // own before any file has been opened.
  files::fileobject f;
  // Five characters and 195 blanks make the full 200, and the message below is expected to repeat
  // the name with its padding.
  f.name = "a.dat" + std::string(195, ' ');
  {
    testsupport::stderrcapture cap;
    EXPECT_THROW(files::checkopen(f), common::fatalexit);
    EXPECT_EQ(cap.text(), " Trying to write on a closed file: " + f.name + "\n");
  }
  files::openfiles("c");
  // The passing case: for an open file checkopen returns, and a throw here would fail the test.
  files::checkopen(files::statesfile());
  files::closefile(files::statesfile());
  EXPECT_FALSE(files::statesfile().open);
  {
    testsupport::stderrcapture cap;
    EXPECT_THROW(files::writef(files::statesfile(), "(A)", {"x"}), common::fatalexit);
    // Stream 53 is the third file, the states file, so writing by number must give the same error
    // as writing by record.
    EXPECT_THROW(files::writel(53, {"x"}), common::fatalexit);
    const std::string msg =
        " Trying to write on a closed file: " + files::statesfile().name + "\n";
    // One message for each of the two failed writes, since a refused write does not change what
    // the next one reports.
    EXPECT_EQ(cap.text(), msg + msg);
  }
  // Without an argument it closes the whole registry, and the states file that is closed already
  // must not disturb it.
  files::closefile();
  for (auto* f2 : registryfiles()) EXPECT_FALSE(f2->open);
}

TEST_F(FilesTest, FlushWritesOutBufferedRecords) {
  files::openfiles("f");
  files::writel(files::infofile(), {"info"});
  files::writel(files::statesfile(), {"states"});
  // Proves that buffering is at work: the file exists but is still empty. If each record went to
  // disk at once, the checks after it would say nothing about flushing.
  EXPECT_EQ(testsupport::readfile("f.info.dat"), "");
  // With an argument only that file is written out, so the states file must still be empty two
  // lines later.
  files::flushfile(files::infofile());
  EXPECT_EQ(testsupport::readfile("f.info.dat"), " info\n");
  EXPECT_EQ(testsupport::readfile("f.xmgr.states.dat"), "");
  // Without an argument it reaches the files not yet flushed as well.
  files::flushfile();
  EXPECT_EQ(testsupport::readfile("f.xmgr.states.dat"), " states\n");
}

TEST_F(FilesTest, NumberedStreamsAndStandardError) {
  // Numbers outside the registry need no opening: the first write creates fort.N in the working
  // directory, after the Fortran habit.
  files::writef(1003, "(A,I3)", {"n", 5});
  files::writel(5000, {1.5});
  EXPECT_TRUE(files::flushall());
  EXPECT_EQ(testsupport::readfile("fort.1003"), "n  5\n");
  EXPECT_EQ(testsupport::readfile("fort.5000"), "   1.5000000000000000     \n");
  testsupport::stderrcapture cap;
  // Standard error is written through the same two calls, and the capture is read with no flushall
  // in between, so the records must not wait in a buffer of the registry.
  files::writel(common::stderr_unit, {"msg", 3});
  files::writef(common::stderr_unit, "(A)", {"second"});
  EXPECT_EQ(cap.text(), " msg           3\nsecond\n");
}

// A file that hits RLIMIT_FSIZE: the write reports and ends the run, and the
// final flush reports a failure once without looping.
TEST_F(FilesTest, WriteFailureIsReported) {
  // Stdio output still pending at the fork would exist in both processes and could be printed
  // twice.
  fflush(nullptr);
  // The size limit, the ignored signal and the redirected descriptor would affect the whole test
  // program, so they are confined to a child.
  pid_t pid = fork();
  if (pid == 0) {
    // By default the signal for exceeding the size limit kills the process. Once it is ignored,
    // the write returns an error instead, and that is the path under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    // Each record below is three fields of 18 characters and a newline, 55 bytes. Eighteen of them
    // make 990, so the nineteenth crosses the limit, though the failure shows only when the buffer
    // is written out.
    rl.rlim_cur = rl.rlim_max = 1000;
    setrlimit(RLIMIT_FSIZE, &rl);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // Exit codes tell the outcomes apart: 10 if no write failed, 20 if flushall reported the
    // failed file a second time, 1 if it did not. If the later flush fails, 100 is added. The
    // parent expects 1.
    int status = 0;
    try {
      files::openfiles("w");
      for (int i = 0; i < 100000; ++i) files::writef(files::opticsfile(), "(3G18.10)", {1.0, 2.0, 3.0});
      status = 10;
    } catch (const common::fatalexit&) {
      status = files::flushall() ? 1 : 20;
    }
    // A later flush does not report the failed file again.
    files::writel(files::infofile(), {"later"});
    // Must succeed: the info file is far below its limit, and the optics file has already been
    // reported.
    bool second = files::flushall();
    // Leaves without running exit handlers or flushing stdio, so the copy of the test program
    // inside the child does not carry on or print.
    _exit(second ? status : status + 100);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Tells a child that ended by itself from one killed by a signal, for which WEXITSTATUS would
  // mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // Exactly one line, although the child met the failed file in a write and in two flushes.
  EXPECT_EQ(testsupport::readfile("stderr.txt"), " Error writing w.xmgr.optics.dat\n");
  EXPECT_LE(fs::file_size("w.xmgr.optics.dat"), 1000u);
}

// flushfile() goes through the files in registry order and stops at the
// first failure; flushall reports each further failure once and returns false.
TEST_F(FilesTest, FlushFailuresInRegistryOrder) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl;
    // Two records of 55 bytes make 110, just over the limit for each data file. It holds for
    // stderr.txt too: the three expected messages have 39, 33 and 25 bytes, 97 together, so longer
    // names or texts would be cut off.
    rl.rlim_cur = rl.rlim_max = 100;
    setrlimit(RLIMIT_FSIZE, &rl);
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // Each bit marks one wrong outcome: 1 if flushfile did not throw, 2 if the first flushall
    // claimed success, 4 if the second still reported a failure. Zero means that all three went as
    // expected.
    int code = 0;
    files::openfiles("u");
    for (int i = 0; i < 2; ++i) {
      // The files are written in an order other than the one expected in the messages: the
      // iteration profiles come last here and first there. That shows the flush follows the
      // registry and not the order of writing.
      files::writef(files::oscstrengthfile(), "(3G18.10)", {1.0, 2.0, 3.0});
      files::writef(1203, "(3G18.10)", {1.0, 2.0, 3.0});
      files::writef(files::iterprofilesfile(), "(3G18.10)", {1.0, 2.0, 3.0});
    }
    try {
      // Stops at the iteration profiles, the first failing file in the registry. The oscillator
      // strengths and fort.1203 are left for the flushall that follows.
      files::flushfile();
      code |= 1;
    } catch (const common::fatalexit&) {
    }
    if (files::flushall()) code |= 2;
    if (!files::flushall()) code |= 4;
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::readfile("stderr.txt"),
            " Error writing u.xmgr.iterprofiles.dat\n"
            " Error writing u.oscstrength.dat\n"
            " Error writing fort.1203\n");
}

TEST_F(FilesTest, StandardOutputFailure) {
  // The device accepts an open but fails each write as if the disk were full. Systems without it
  // skip the test.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // Opened before descriptor 1 is replaced. From here on, output to standard output fails in
    // this child only.
    int full = open("/dev/full", O_WRONLY);
    dup2(full, 1);
    try {
      // The write itself must throw, as no flush follows. Exit status 0 can be reached only
      // through the catch, and 10 means the failure went unnoticed.
      files::writel(common::stdout_unit, {"progress", 1});
    } catch (const common::fatalexit&) {
      _exit(0);
    }
    _exit(10);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testsupport::readfile("stderr.txt"), " Error writing stdout\n");
}

// ---- oracle: the same writes rendered by gfortran -----------------------------

namespace {

// The well-known splitmix64 generator. The state moves on by a fixed step and the returned value
// is a scrambled copy of it, with unsigned arithmetic that wraps by definition. The same seed
// gives the same test values on each run and platform.
std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Inverse of frombits. Values go to the Fortran program as bit patterns, so no decimal conversion
// on the way can change them.
std::uint64_t tobits(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Total width and number of significant digits of a Gw.d field.
struct gfield {
  int w, d;
};
// The order must match the three G writes in the generated Fortran program, because the comparison
// reads its output line by line in this order.
const gfield gfields[] = {{18, 10}, {11, 4}, {16, 8}};

// Decimal limits between the forms of Gw.d: below 0.1 - 0.5e-(d+1) the
// exponent form, then one limit per number of digits before the point.
std::vector<double> bandlimits(int d) {
  // Yields d + 2 limits. For d = 4 they are 0.099995, 0.99995, 9.9995, 99.995, 999.95 and 9999.5.
  std::vector<double> limits;
  char buf[64];
  limits.push_back(0.1 - 0.5 * std::pow(10.0, -1 - d));
  for (int k = 0; k <= d; ++k) {
    // Writes d nines and a five, then shifts the point through the exponent. With d = 4 and k = 1
    // the text is 99995e-4, which is 9.9995. Parsing the decimal text gives the double nearest to
    // the limit without the rounding of a computed difference.
    std::snprintf(buf, sizeof buf, "%s5e%d", std::string(static_cast<std::size_t>(d), '9').c_str(),
                  k - d - 1);
    limits.push_back(std::strtod(buf, nullptr));  // 10^k - 0.5*10^(k-d), nearest double
  }
  return limits;
}

// Collects values where formatting is likely to go wrong: hand-picked ones, the surroundings of
// each switch between forms, random bit patterns and random short decimals. Each value is later
// rendered in four ways by both sides.
std::vector<double> oraclevalues() {
  std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 0.1, 0.5, -2.5, 123.456, 0.05, 2.675,
                           9999999999.96, 0.09999999999995, 0.099999999999999, 1e10, 1e12,
                           -1e12, 1e-10, -0.000123, 1e-99, 9.99999999995e-100, 1e-100, 1e99,
                           9.99999999995e99, 1e100, 1e-300, -1e300, 1.7976931348623157e308,
                           -2.2250738585072014e-308, 5e-324, -5e-324, NAN, -NAN, INFINITY,
                           -INFINITY, 0.30000000000000004, 953.3934216445306,
                           999999999999999.9, 9999999999999998.0, 1e16, -1e16, 1e17,
                           1.00000762939453125, 7.62939453125e-6, 1e18, 1.0625, 1.1875, 12.125,
                           1234.5, 1235.5, 9999.5, 0.099995, 0.09999, -999.95, 12345678.9,
                           99999999.5};
  // Doubles just below a band limit of their field, where the field follows
  // the value rounded to d digits and gfortran shows the band above.
  for (double x : {9.9995, 9.99999995, 9999.99995, 999999.995, 0.99999999995, 9.9999999995,
                   99.999999995, 999.99999995, 9999.9999995, 999999.99995})
    v.push_back(x);
  // The nine doubles nearest to every band limit of the three G fields, and
  // to the limits of the list-directed fixed band and of the powers of ten.
  auto neighbours = [&](double c) {
    // Steps outward one representable number at a time, four down and four up, and with the centre
    // that makes nine. MatchesGfortran tolerates deviations within the same four steps, so the two
    // numbers belong together.
    double lo = c, hi = c;
    v.push_back(c);
    for (int j = 0; j < 4; ++j) {
      lo = std::nextafter(lo, -INFINITY);
      hi = std::nextafter(hi, INFINITY);
      v.push_back(lo);
      v.push_back(hi);
    }
  };
  // The three fields have 12, 6 and 10 limits, so this adds 28 times 9, that is 252 values.
  for (const gfield& g : gfields)
    for (double l : bandlimits(g.d)) neighbours(l);
  for (int e = -30; e <= 30; ++e) neighbours(std::pow(10.0, e));
  // Written with a leading 0.1, this value has the exponent +100, so its neighbours lie on both
  // sides of the change from two to three exponent digits under G.
  neighbours(1e99);
  neighbours(1e-99);
  // Random bit patterns, both signs, every exponent.
  std::uint64_t state = 20261221;
  // Can include infinities, subnormal numbers and NaNs with odd payloads, so results are compared
  // as text and not as numbers.
  for (int i = 0; i < 2000; ++i) v.push_back(frombits(splitmix(state)));
  // Random short decimals (ties and near-ties of the G fields) across the fixed band.
  for (int i = 0; i < 2000; ++i) {
    // One draw supplies several choices from different bits: the low ones the number of digits, 1
    // to 12, then the pattern of nines, the exponent and, from bit 40, the sign. Adding or
    // removing a draw shifts the values after it.
    const std::uint64_t r = splitmix(state);
    const int digits = 1 + static_cast<int>(r % 12);
    std::string mant;
    // One time in four the digits are nines ending in a five, the shape of a band limit. Five
    // digits give 99995, which with exponent -4 is the G11.4 limit 9.9995.
    const bool nines = (r >> 8) % 4 == 0;
    for (int j = 0; j < digits; ++j)
      mant += nines ? (j + 1 == digits ? '5' : '9') : static_cast<char>('0' + (splitmix(state) % 10));
    // Subtracting the digit count makes the size independent of the mantissa length: the number is
    // 0.mantissa times a power of ten from -6 to 17, which covers the fixed band and both of its
    // ends.
    const int exp = static_cast<int>((r >> 16) % 24) - 6 - digits;
    const std::string text = ((r >> 40) & 1 ? "-" : "") + mant + "e" + std::to_string(exp);
    v.push_back(std::strtod(text.c_str(), nullptr));
  }
  return v;
}

// Fortran literal of an item.
std::string fortranliteral(const files::item& it) {
  // Turns an item into source text that gfortran reads back as the same value and type, so both
  // sides format the same thing.
  switch (it.k) {
    case files::item::kind::text: {
      std::string s = "'";
      // Inside a Fortran text in single quotes, a quote is written twice.
      for (char c : it.s) s += (c == '\'') ? std::string("''") : std::string(1, c);
      return s + "'";
    }
    case files::item::kind::integer:
      // Fortran reads the minus as an operator on 2147483648, which is too large for a default
      // integer, so the smallest value is built from two numbers that fit.
      if (it.i == -2147483648LL) return "(-2147483647-1)";
      return std::to_string(it.i);
    case files::item::kind::real: {
      char buf[64];
      // Eighteen significant digits, enough to get the same double back. The value must be finite:
      // inf and nan have no exponent letter for the next step to replace.
      std::snprintf(buf, sizeof buf, "%.17e", it.r);
      std::string s = buf;
      // A literal with e would be single precision in Fortran and lose half of the digits; d makes
      // it double precision.
      s[s.find('e')] = 'd';
      // The brackets keep a negative number from standing directly after another operator or a
      // comma in the generated statement.
      return "(" + s + ")";
    }
    case files::item::kind::logical:
      return it.l ? ".true." : ".false.";
    case files::item::kind::complex:
      // Each part goes through the branch for reals. Without kind=8 the result would be a
      // single-precision complex, whatever its arguments are.
      return "cmplx(" + fortranliteral(it.c.real()) + "," + fortranliteral(it.c.imag()) +
             ",kind=8)";
  }
  return "";
}

struct oraclecase {
  const char* format;  // nullptr: list-directed
  files::items list;
};

// Writes with the system's formats, with items running out and reverting.
std::vector<oraclecase> oraclecases() {
  using files::items;
  const std::string t8 = "20261221", t10 = "180706.123";
  std::vector<oraclecase> c = {
      {"(A)", {"abc"}},
      {"(A)", {}},
      {"(A)", {"one", "two "}},
      {"(A,G18.10)", {"Fermi level: ", -12.5}},
      {"(A,G18.10)", {"only text"}},
      {"(A,G18.10)", {"a", 1.0, "b"}},
      {"(A,G18.10)", {"flag", true}},
      {"(A,G18.10,A)", {"E = ", 37.07}},
      {"(A,G18.10,A)", {"E = ", 37.07, " meV"}},
      {"(A,2G18.10)", {"x", 3, 1.0}},
      {"(A,2G18.10)", {"x", 0.25}},
      {"(A,3G18.10)", {"v", 1e-3, -2e5, 7.0, "w", 1.0}},
      {"(A,I10)", {"Iterations: ", 100}},
      {"(I10)", {1, -22, 333}},
      {"(A,I3,A)", {"n", 5}},
      {"(A,I3,A)", {"n", 5, "!", "m", 1000}},
      {"(A,I3,A,I3)", {"state ", 2, " of ", 12}},
      {"(A,I3,A,I3)", {"state ", 2, " of "}},
      {"(A,I3,A,I3,A,G18.10)", {"i", 1, " j", 2, " e", 0.125}},
      {"(A,I4,A,G18.10)", {"k", 42, "=", -0.0}},
      {"(A,I10,A,G18.10)", {"n=", 7, " v=", 0.25}},
      {"(A,G18.10,A,G18.10,A)", {"(", 1.5, ",", 2.5, ")"}},
      {"(A,G18.10,A,G18.10,A,G18.10,A,G18.10,A)", {"a", 1.0, "b", 2.0, "c", 3.0, "d", 4.0, "e"}},
      {"(A,G18.10,A,G18.10,A,G18.10,A,G18.10,A)", {"a", 1.0, "b", 2.0}},
      {"(2I10,4G18.10)", {1, 2, 0.1, 0.2, 0.3, 0.4, 3, 4, 1.5}},
      {"(3G18.10)", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0}},
      {"(6G16.8)", {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0, 12.0, 13.0}},
      {"(7G18.10)", {0.001, 1e-20, 3e30}},
      {"(12G18.10)", {}},
      {"(15G18.10)", {-1.0, -2.0}},
      {"(G11.4,2G18.10)", {5.0, 1e-3, 123456.789, 6.0}},
      {"(I6,G18.10,G18.10,2A)", {17, 1.5, -2.5, "  ", "L"}},
      {"(I6,G18.10,G18.10,2A)", {17, 1.5, -2.5, "  ", "L", 18, 2.5}},
      {"(6A)", {"a", "b", "c"}},
      {"(12A)", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13"}},
      {"(15A)", {"x "}},
      {"(7A18)", {"x", "y", "z", "exactly eighteen!!", "longer than eighteen characters", "6", "7",
                  "8", "9"}},
      {"(\"Symulation date and time \",2A12)", {t8, t10}},
      {"(\"Symulation date and time \",2A12)", {t8}},
      {"(\"Symulation date and time \",2A12)", {}},
      {"(\"Screening in Coulomb scattering \",A)", {"Debye"}},
      {"(\"Screening in Coulomb scattering \",A)", {}},
      {"(\"\")", {}},
      {"(\"Three Level Dynamics\")", {}},
      {"(\"*******************************************************\")", {}},
      {"()", {}},
      {"('it''s',A,\"say \"\"x\"\"\")", {"-"}},
      // List-directed records.
      {nullptr, {}},
      {nullptr, {"abc", "def", 1, "x", 2.5, true, false, "y", "z"}},
      {nullptr, {"Left:", -1.5, 0.1, 0.2, 1e-5, 1e300}},
      {nullptr, {1, -1, 2147483647, -2147483648LL, 0}},
      {nullptr, {true, 1, false, 1.0, "t"}},
      {nullptr, {"  leading", "trailing   ", ""}},
      {nullptr, {"(E) ELowBoundary,EUppBoundary,EJIntegral", 0.0, 400.0, 1.25e-3}},
      {nullptr,
       {std::complex<double>(1.5, -2.0), "x", std::complex<double>(1e-300, 1e300),
        std::complex<double>(0.0, -0.0), 7, std::complex<double>(-123456789.125, 0.1)}},
  };
  // Integers in the I fields, and under G (written as Iw).
  std::uint64_t state = 7;
  std::vector<long long> ints = {0, 1, -1, 7, 99, 999, 1000, -99, -100, 123456, -12345, -123456,
                                 1234567, 2147483647, -2147483648LL};
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t r = splitmix(state);
    // The upper half of the draw gives a signed 32-bit number, and a shift of 0 to 30 places
    // spreads the sizes from full range down to a digit or two. The result stays within a default
    // Fortran integer.
    ints.push_back(static_cast<int>(r >> 32) >> (r % 31));
  }
  for (long long i : ints) {
    // One integer goes through five widths in a single record. For 1000 the I3 field is asterisks
    // while I4 just holds it.
    c.push_back({"(I10,I3,I6,I4,G18.10)", {i, i, i, i, i}});
    c.push_back({nullptr, {i}});
  }
  return c;
}

}  // namespace

// Generates a Fortran program that prints each test value in four ways and then repeats the fixed
// writes, runs it, and walks through its output with one running line index. The order of writes
// in the source text and the order of comparisons below must therefore stay the same.
TEST(FilesOracle, MatchesGfortran) {
  if (!testsupport::havegfortran()) GTEST_SKIP() << "gfortran is not installed";
  testsupport::tempdir dir;
  const std::vector<double> values = oraclevalues();
  std::string hex;
  for (double x : values) {
    char buf[32];
    // Sixteen digits with leading zeros, the fixed width that the Z16 edit descriptor reads on the
    // other side.
    std::snprintf(buf, sizeof buf, "%016llX\n", static_cast<unsigned long long>(tobits(x)));
    hex += buf;
  }
  testsupport::writefile(dir.file("values.txt"), hex);
  const std::vector<oraclecase> cases = oraclecases();
  std::string src =
      "program oracle\n"
      "  implicit none\n"
      "  integer(8) :: bits\n"
      "  real(8) :: x\n"
      "  integer :: ios\n"
      "  open(10, file='values.txt', status='old')\n"
      "  do\n"
      "    read(10, '(Z16)', iostat=ios) bits\n"
      "    if (ios /= 0) exit\n"
      "    x = transfer(bits, x)\n"
      "    write(*,'(G18.10)') x\n"
      "    write(*,'(G11.4)') x\n"
      "    write(*,'(G16.8)') x\n"
      "    write(*,*) x\n"
      "  end do\n"
      "  close(10)\n";
  for (const oraclecase& c : cases) {
    std::string head;
    if (c.format) {
      head = "  write(*,'";
      // The format stands inside a Fortran text in single quotes, so its own quotes are doubled.
      // The format 'it''s' thus ends up with two quotes around it and four in the middle.
      for (const char* p = c.format; *p; ++p) head += (*p == '\'') ? std::string("''") : std::string(1, *p);
      head += "')";
    } else {
      head = "  write(*,*)";
    }
    src += head;
    // One item per continuation line keeps the source lines short. The first item follows the
    // closing bracket of the write statement without a comma, the others need one.
    for (std::size_t i = 0; i < c.list.size(); ++i)
      src += std::string(i == 0 ? " &\n    " : ", &\n    ") + fortranliteral(c.list[i]);
    // Marks the end of each write. A write can produce one record, several or an empty one, so the
    // number of lines alone would not show where the next begins.
    src += "\n  write(*,'(A)') '#'\n";
  }
  src += "end program oracle\n";
  // An empty path stands for a failed compilation, and the compiler's log is then shown in the
  // message.
  const std::string exe = testsupport::compilefortran(dir.path.string(), src);
  ASSERT_FALSE(exe.empty()) << testsupport::readfile(dir.file("gfortran.log"));
  // Runs in the directory that holds values.txt, because the program opens it by its bare name.
  const testsupport::runresult run = testsupport::runprogram({exe}, dir.path.string(), "");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = testsupport::splitlines(run.out);
  // Four lines per value are read below without a check on the index, so a program that broke off
  // early has to be caught here.
  ASSERT_GE(lines.size(), 4 * values.size());

  // Fields of every value. Where the fixed-point band is chosen by the value
  // rounded to d digits the G field may show one digit more than gfortran's
  // (doubles just below a band limit); anything else must be byte equal.
  std::size_t line = 0, roundfirst = 0;
  std::vector<std::pair<int, double>> differing;  // (w, x)
  for (double x : values) {
    for (const gfield& g : gfields) {
      const std::string ours = files::renderg(x, g.w, g.d);
      const std::string& theirs = lines[line++];
      if (ours == theirs) continue;
      bool nearlimit = false;
      // First condition for a tolerated difference: the size of x lies within four representable
      // steps of a band limit of this field.
      for (double l : bandlimits(g.d))
        nearlimit = nearlimit || std::fabs(std::fabs(x) - l) <= 4 * std::fabs(std::nextafter(l, 0.0) - l);
      // gfortran shows the power of ten the value rounds to at one digit
      // fewer; the field here shows the d digits below it.
      const double oursvalue = std::strtod(ours.c_str(), nullptr);
      const double theirsvalue = std::strtod(theirs.c_str(), nullptr);
      // Second condition: gfortran's text is a power of ten and ours is smaller. For 9.9995 under
      // G11.4 ours reads 9.999 and gfortran's reads 10, so the nearest power is 10, the ratio is
      // 1, and the difference is accepted.
      const double decade = std::pow(10.0, std::round(std::log10(std::fabs(theirsvalue))));
      nearlimit = nearlimit && std::fabs(oursvalue) < std::fabs(theirsvalue) &&
                  std::fabs(std::fabs(theirsvalue) / decade - 1.0) < 1e-15;
      EXPECT_TRUE(nearlimit) << "G" << g.w << "." << g.d << " of " << describe({nullptr, {x}, {}})
                             << ": ours |" << ours << "| gfortran |" << theirs << "|";
      ++roundfirst;
      differing.emplace_back(g.w, x);
    }
    // The fourth line of each value. List-directed output gets no tolerance, even next to a limit.
    EXPECT_EQ(files::listrecord({x}), lines[line++]) << describe({nullptr, {x}, {}});
  }
  // Keeps the tolerance from hiding a wider change: only a few of the several thousand values lie
  // this close to a limit.
  EXPECT_LE(roundfirst, 40u);
  // These must differ, not merely may. Should the renderer start to agree with gfortran here, the
  // rule of rounding first has changed, and the rows marked "round first" in the table above no
  // longer hold.
  const std::pair<int, double> belowlimit[] = {
      {11, 9.9995},        {16, 9.99999995},   {16, 9999.99995},   {16, 999999.995},
      {18, 0.99999999995}, {18, 9.9999999995}, {18, 99.999999995}, {18, 999.99999995},
      {18, 9999.9999995},  {18, 999999.99995}};
  for (const auto& p : belowlimit)
    EXPECT_NE(std::find(differing.begin(), differing.end(), p), differing.end())
        << "G" << p.first << " of " << p.second << " should differ from gfortran";

  // The fixed writes, each followed by a "#" line in gfortran's output.
  for (const oraclecase& c : cases) {
    // listrecord returns a single string, which is wrapped in a vector so that both kinds of write
    // are compared alike.
    std::vector<std::string> ours =
        c.format ? files::formatrecords(c.format, c.list)
                 : std::vector<std::string>{files::listrecord(c.list)};
    std::vector<std::string> theirs;
    while (line < lines.size() && lines[line] != "#") theirs.push_back(lines[line++]);
    // Steps over the marker line, so the next case starts at its own first record.
    ++line;
    EXPECT_EQ(ours, theirs) << describe({c.format, c.list, {}});
  }
  // No output may be left over; a surplus record at the end would otherwise go unseen.
  EXPECT_EQ(line, lines.size());
}

// ---- tasks that write ----------------------------------------------------------

namespace {

using testsupport::threads;

// Each task writes to a data file, a numbered stream and standard error;
// tasks 3 and 7 also flush the file. Task `failing` writes one record more,
// then fails.
std::string writingtasks(int nthreads, std::size_t failing, bool& failed) {
  // Stays in scope until the function returns, so the thread number holds for the tasks as well as
  // the flush after them.
  threads t(nthreads);
  files::openfiles("t");
  testsupport::stderrcapture cap;
  failed = false;
  try {
    // Forty tasks. A value of failing outside 0 to 39, such as the 1000 used below, lets all of
    // them succeed.
    files::runordered(40, [&](std::size_t i) {
      const int k = static_cast<int>(i);
      files::writef(files::infofile(), "(A,I4)", {"task", k});
      files::writel(1003, {k, 0.5 * k});
      if (i % 5 == 0) files::writel(common::stderr_unit, {"note", k});
      // Flushing from within a task must not let its records overtake those of earlier tasks that
      // are still running.
      if (i == 3 || i == 7) files::flushfile(files::infofile());
      if (i == failing) {
        files::writel(common::stderr_unit, {"failing", k});
        // Ends the task with the fatalexit that the handler below expects to receive from
        // runordered.
        common::exitwitherror();
      }
    });
  } catch (const common::fatalexit&) {
    failed = true;
  }
  // Read before the files are flushed and joined, so it holds just what the tasks sent to standard
  // error.
  const std::string err = cap.text();
  EXPECT_TRUE(files::flushall());
  const std::string out = testsupport::readfile("t.info.dat") + "|" +
                          testsupport::readfile("fort.1003") + "|" + err;
  // Lets the next call open the same names again from their start, so that its result can be
  // compared with this one.
  files::resetfiles();
  return out;
}

}  // namespace

// The records of concurrent tasks come out in task order: the same bytes as
// one thread writes.
TEST_F(FilesTest, ConcurrentTasksWriteInTaskOrder) {
  bool failed = false;
  // The reference: with one thread the tasks have a natural order, and the larger thread numbers
  // must reproduce its bytes.
  const std::string one = writingtasks(1, 1000, failed);
  EXPECT_FALSE(failed);
  EXPECT_NE(one.find("task   0\ntask   1\n"), std::string::npos);
  // Every fifth task writes a note, so among tasks 0 to 39 the last one comes from task 35.
  EXPECT_NE(one.find(" note          35\n"), std::string::npos);
  for (int n : {2, 4, 9}) EXPECT_EQ(writingtasks(n, 1000, failed), one) << n;
}

// A failing task: what the tasks before it wrote and its own records up to
// the failure, nothing of the tasks after it; the failure is rethrown.
TEST_F(FilesTest, FailingTaskWritesWhatOneThreadWrites) {
  bool failed = false;
  const std::string one = writingtasks(1, 21, failed);
  EXPECT_TRUE(failed);
  // The bar follows the contents of the info file, so this text proves that the record of task 21
  // is the last in it.
  EXPECT_NE(one.find("task  21\n|"), std::string::npos);
  EXPECT_EQ(one.find("task  22"), std::string::npos);
  EXPECT_NE(one.find(" failing          21\n"), std::string::npos);
  for (int n : {2, 4, 9}) {
    EXPECT_EQ(writingtasks(n, 21, failed), one) << n;
    EXPECT_TRUE(failed);
  }
}

// Nested calls: the inner tasks' records land inside the outer task's.
TEST_F(FilesTest, NestedTasksKeepTheOrder) {
  auto run = [&](int n) {
    threads t(n);
    files::openfiles("n");
    files::runordered(6, [](std::size_t i) {
      files::writel(files::infofile(), {"outer", static_cast<int>(i)});
      // i is captured by value, so the inner tasks hold their own copy of the outer index.
      files::runordered(5, [i](std::size_t j) {
        files::writel(files::infofile(), {static_cast<int>(i), static_cast<int>(j)});
      });
    });
    EXPECT_TRUE(files::flushall());
    const std::string out = testsupport::readfile("n.info.dat");
    files::resetfiles();
    return out;
  };
  const std::string one = run(1);
  // Six outer tasks with one record of their own and five inner ones each: 6 times 6.
  EXPECT_EQ(testsupport::splitlines(one).size(), 36u);
  EXPECT_EQ(run(4), one);
}

// A stop requested inside nested concurrent tasks ends the run with the
// signal; what was written is whole records, a prefix of what one thread
// writes, and the message comes once, where the run ends.
TEST_F(FilesTest, StopInsideNestedTasksEndsWithTheSignal) {
  // Runs the nested tasks with or without a stop request and returns the file and standard error
  // joined by a bar. The signal that ended the run comes back through the reference and stays 0
  // for a complete run.
  auto run = [&](int n, bool stop, int& signal) {
    threads t(n);
    files::openfiles("s");
    signal = 0;
    try {
      files::runordered(8, [&](std::size_t i) {
        files::writel(files::infofile(), {"outer", static_cast<int>(i)});
        files::runordered(50, [&, i](std::size_t j) {
          files::writel(files::infofile(), {static_cast<int>(i), static_cast<int>(j)});
          // Requested after the record (3, 10) is written. With one thread that record is
          // therefore the last; with several, the tasks may have got less far in the ordered
          // output.
          if (stop && i == 3 && j == 10) common::requeststop(SIGTERM);
        });
      });
    } catch (const common::fatalexit& x) {
      signal = x.signal;
    }
    // Opened only after the tasks have ended, so it holds the stop message and the record after
    // it, and shows that the message is issued at this one place.
    testsupport::stderrcapture cap;
    if (signal != 0) files::reportstop(signal);
    files::writel(common::stderr_unit, {"after"});  // no second stop once reported
    // The request outlives the tasks, so it is withdrawn before the next run and the tests that
    // follow.
    common::clearstop();
    EXPECT_TRUE(files::flushall());
    const std::string out = testsupport::readfile("s.info.dat") + "|" + cap.text();
    files::resetfiles();
    return out;
  };
  int signal = 0;
  const std::string all = run(1, false, signal);
  EXPECT_EQ(signal, 0);
  const std::string records = all.substr(0, all.find('|'));
  // Eight outer tasks, each with one record of its own and fifty inner ones, 408 lines in all.
  EXPECT_EQ(testsupport::splitlines(records).size(), 8u * 51u);
  const std::string stopped = files::listrecord({3, 10}) + "\n|" +
                              " The run was stopped by signal SIGTERM.\n after\n";
  // With one thread the result is known exactly: all that precedes (3, 10), then that record, then
  // the stop message.
  EXPECT_EQ(run(1, true, signal), records.substr(0, records.find(files::listrecord({3, 10}))) +
                                      stopped);
  for (int n : {4, 9}) {
    const std::string out = run(n, true, signal);
    EXPECT_EQ(signal, SIGTERM) << n;
    const std::string written = out.substr(0, out.find('|'));
    // How far several threads get depends on timing, so the test asks only that the text is a
    // prefix of the full output and, in the next check, that it ends with a whole record.
    EXPECT_EQ(records.compare(0, written.size(), written), 0) << n;
    EXPECT_TRUE(written.empty() || written.back() == '\n') << n;
    EXPECT_EQ(out.substr(out.find('|')), "| The run was stopped by signal SIGTERM.\n after\n");
  }
}

// A stage that would need more memory than is left stops with the
// allocation message, what it would need, and what is left of which limit.
TEST(MemoryGuard, StopsWithWhatItWouldNeed) {
  EXPECT_NO_THROW(files::requirememory("time series", 1e6));
  struct mcase {
    double bytes;
    // The figure as it must appear in the message, which also selects the checks that apply to it
    // below.
    files::item shown;
  };
  // A count that no integer holds is shown as a real.
  for (const mcase& c : {mcase{1.5e18, 1500000000000000000LL}, mcase{1e300, 1e300}}) {
    testsupport::stderrcapture cap;
    EXPECT_THROW(files::requirememory("time series", c.bytes), common::fatalexit);
    const std::vector<std::string> lines = testsupport::splitlines(cap.text());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], " Error while allocating the memory.");
    const std::string start = files::listrecord({"The time series would need", c.shown, "bytes;"});
    // Tests only how the line begins, because the figures after it depend on the machine and on
    // the memory in use.
    EXPECT_EQ(lines[1].rfind(start, 0), 0u) << lines[1];
    if (c.shown.k == files::item::kind::integer) {
      testsupport::memoryfigures f;
      ASSERT_TRUE(testsupport::parsememorystop(lines[1], f)) << lines[1];
      // The three figures in the message must agree with each other, which can be checked without
      // knowing any of them beforehand.
      EXPECT_EQ(f.inuse + f.left, f.limit);
    }
  }
  // An infinite demand must be refused with the usual message too, although it cannot be turned
  // into an integer.
  testsupport::stderrcapture cap;
  EXPECT_THROW(files::requirememory("spectra", std::numeric_limits<double>::infinity()),
               common::fatalexit);
  EXPECT_NE(cap.text().find(" The spectra would need"), std::string::npos);
}

// The groups of tasks that run side by side: as many consecutive tasks as
// the memory left holds beside what the groups before keep, down to one; a
// task that cannot run even on its own is named with what the tasks before it
// keep.
TEST(MemoryGuard, TasksRunSideBySideAsFarAsTheMemoryHolds) {
  using files::taskmemory;
  struct plancase {
    const char* name;
    // Each entry gives what the task needs while it runs and then what it keeps afterwards; a
    // negative second number means that it releases memory.
    std::vector<taskmemory> tasks;
    double left;
    // Each entry is the index just past the last task of a group, so {2, 4} stands for tasks 0 and
    // 1, then 2 and 3.
    std::vector<std::size_t> ends;  // empty: a misfit
    std::size_t misfit;
    // What the tasks before the misfit keep. With 21 left, tasks 0 and 1 run together and keep 8,
    // task 2 runs alone and brings that to 12, and the 9 remaining are too few for task 3, which
    // needs 10.
    double keptbefore;
  };
  // The value a fresh plan carries for "no misfit", taken from the type itself so that the test
  // does not depend on what it is.
  const std::size_t none = files::taskplan{}.misfit;
  const std::vector<taskmemory> four(4, taskmemory{10.0, 4.0});
  for (const plancase& c : std::vector<plancase>{
           {"all four", four, 40.0 + 4.0 * 3.0, {4}, none, 0.0},
           {"all four, exactly", four, 40.0, {4}, none, 0.0},
           // 20 of 28, then 20 beside the 8 that the first two keep.
           {"two and two", four, 28.0, {2, 4}, none, 0.0},
           // 10 of 15, then 10 beside 1, 2 and 3 kept.
           {"one at a time", std::vector<taskmemory>(4, taskmemory{10.0, 1.0}), 15.0,
            {1, 2, 3, 4}, none, 0.0},
           {"the last cannot run beside the kept", four, 21.0, {}, 3, 12.0},
           {"the first cannot run at all", four, 9.0, {}, 0, 0.0},
           // What a task releases makes room for the next.
           {"releases", {{10.0, -2.0}, {12.0, 0.0}}, 12.0, {1, 2}, none, 0.0},
           {"none", {}, 0.0, {}, none, 0.0},
       }) {
    SCOPED_TRACE(c.name);
    const files::taskplan plan = files::plantasks(c.tasks, c.left);
    EXPECT_EQ(plan.ends, c.ends);
    EXPECT_EQ(plan.misfit, c.misfit);
    // Exact comparison is fine here, because the amounts are small whole numbers that doubles add
    // without rounding.
    EXPECT_EQ(plan.keptbefore, c.keptbefore);
  }
}
