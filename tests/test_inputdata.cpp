/*
 * Tests how a namelist input block is read, checked and turned into a layer stack and a z grid.
 * Reading goes through parse, and dumpblock renders the result as text with real values as bits;
 * where gfortran is available, a compiled Fortran program must print the same text for the same
 * input. The ReadInput fixture drives the later steps, which share state that outlives a call: the
 * current input, the output files and the working directory. Its tests therefore start from a
 * reset in a fresh directory, and loops whose runs open files reset these in between. Rejected
 * input is expected to throw common::fatalexit, with its message captured from standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <limits>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"
#include "testsupport.hpp"

namespace fs = std::filesystem;
using inputdata::inputblock;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A gfortran program with the same namelist group: it reads one block (or, with
// the argument "many", blocks until the first failure) and prints every value,
// reals as their bits.
const char* oraclesource = R"(program nmldump
  implicit none
  real(8) :: xsub, pre_xm(3), pre_am(3), pre_dm(3), x_m(15), a_m(15), d_m(15)
  real(8) :: post_xm(3), post_am(3), post_dm(3), injlevel
  integer :: numrep
  logical :: isperiodic, symmetrize, doselfconsistence
  integer :: maxiterations
  real(8) :: dz
  logical :: completeionization
  real(8) :: maxenergy
  logical :: exchange
  real(8) :: elfield, t, gamma, lightpropagationdirection(3)
  logical :: thermdecay, dynamical_depolenergy, threeleveldynamics, cwpump
  real(8) :: enpump, tppump, pumptimeoffset, ipump, transmcoefftm
  integer :: nummqw
  real(8) :: timestep, timemax
  logical :: isblineshape
  character(len=200) :: filebasename
  logical :: excludeop, excludeifr, excludeiis, excludefastee
  character(len=5) :: screening
  namelist /data/ xsub, pre_xm, pre_am, pre_dm, x_m, a_m, d_m, post_xm, post_am, &
       post_dm, injlevel, numrep, isperiodic, symmetrize, doselfconsistence, &
       maxiterations, dz, completeionization, maxenergy, exchange, elfield, t, &
       gamma, lightpropagationdirection, thermdecay, dynamical_depolenergy, &
       threeleveldynamics, cwpump, enpump, tppump, pumptimeoffset, ipump, &
       transmcoefftm, nummqw, timestep, timemax, isblineshape, filebasename, &
       excludeop, excludeifr, excludeiis, excludefastee, screening
  integer :: ios
  character(len=8) :: mode
  call get_command_argument(1, mode)
  do
    call clear()
    read(*, nml=data, iostat=ios)
    if (mode == 'many') then
      if (ios /= 0) exit
      write(*,'(A)') 'iostat 0'
      call dump()
    else
      write(*,'(A,I0)') 'iostat ', ios
      call dump()
      stop
    end if
  end do
  write(*,'(A,I0)') 'end ', ios
contains
  subroutine clear()
    xsub = 0; pre_xm = 0; pre_am = 0; pre_dm = 0; x_m = 0; a_m = 0; d_m = 0
    post_xm = 0; post_am = 0; post_dm = 0; injlevel = 0; numrep = 0
    isperiodic = .false.; symmetrize = .false.; doselfconsistence = .false.
    maxiterations = 0; dz = 0; completeionization = .false.; maxenergy = 0
    exchange = .false.; elfield = 0; t = 0; gamma = 0; lightpropagationdirection = 0
    thermdecay = .false.; dynamical_depolenergy = .false.; threeleveldynamics = .false.
    cwpump = .false.; enpump = 0; tppump = 0; pumptimeoffset = 0; ipump = 0
    transmcoefftm = 0; nummqw = 0; timestep = 0; timemax = 0; isblineshape = .false.
    filebasename = ' '; excludeop = .false.; excludeifr = .false.; excludeiis = .false.
    excludefastee = .false.; screening = ' '
  end subroutine
  subroutine dump()
    call r('xsub', [xsub]); call r('pre_xm', pre_xm); call r('pre_am', pre_am)
    call r('pre_dm', pre_dm); call r('x_m', x_m); call r('a_m', a_m); call r('d_m', d_m)
    call r('post_xm', post_xm); call r('post_am', post_am); call r('post_dm', post_dm)
    call r('injlevel', [injlevel]); call i('numrep', numrep)
    call l('isperiodic', isperiodic); call l('symmetrize', symmetrize)
    call l('doselfconsistence', doselfconsistence); call i('maxiterations', maxiterations)
    call r('dz', [dz]); call l('completeionization', completeionization)
    call r('maxenergy', [maxenergy]); call l('exchange', exchange)
    call r('elfield', [elfield]); call r('t', [t]); call r('gamma', [gamma])
    call r('lightpropagationdirection', lightpropagationdirection)
    call l('thermdecay', thermdecay); call l('dynamical_depolenergy', dynamical_depolenergy)
    call l('threeleveldynamics', threeleveldynamics); call l('cwpump', cwpump)
    call r('enpump', [enpump]); call r('tppump', [tppump])
    call r('pumptimeoffset', [pumptimeoffset]); call r('ipump', [ipump])
    call r('transmcoefftm', [transmcoefftm]); call i('nummqw', nummqw)
    call r('timestep', [timestep]); call r('timemax', [timemax])
    call l('isblineshape', isblineshape)
    write(*,'(A)') 'filebasename [' // filebasename // ']'
    call l('excludeop', excludeop); call l('excludeifr', excludeifr)
    call l('excludeiis', excludeiis); call l('excludefastee', excludefastee)
    write(*,'(A)') 'screening [' // screening // ']'
  end subroutine
  subroutine r(name, v)
    character(len=*), intent(in) :: name
    real(8), intent(in) :: v(:)
    integer :: k
    write(*,'(A)', advance='no') name
    do k = 1, size(v)
      write(*,'(1X,Z16.16)', advance='no') transfer(v(k), 0_8)
    end do
    write(*,*)
  end subroutine
  subroutine i(name, v)
    character(len=*), intent(in) :: name
    integer, intent(in) :: v
    write(*,'(A,1X,I0)') name, v
  end subroutine
  subroutine l(name, v)
    character(len=*), intent(in) :: name
    logical, intent(in) :: v
    write(*,'(A,1X,L1)') name, v
  end subroutine
end program
)";

// Renders a block as the oracle program prints it.
std::string dumpblock(const inputblock& b) {
  // The status is a constant because a block that parse rejects throws before it gets here. The
  // text therefore matches only oracle output from a read that succeeded.
  std::string out = "iostat 0\n";
  // Compares as bits, not as numbers: -0 differs from 0 and one NaN from another, which == could
  // not show. The sixteen padded upper-case digits match the Z16.16 edit of the oracle; 1.0
  // becomes 3FF0000000000000. Sixteen digits and the terminator fit the buffer of 20.
  auto hex = [](double v) {
    std::uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    char buf[20];
    std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(u));
    return std::string(buf);
  };
  auto r = [&](const char* name, std::span<const double> v) {
    out += name;
    for (double x : v) out += " " + hex(x);
    out += "\n";
  };
  // Views the scalar as an array of length one so that scalars and arrays share one format. The
  // span points at the parameter, so it must not be kept beyond this call.
  auto r1 = [&](const char* name, double v) { r(name, std::span<const double>(&v, 1)); };
  auto i = [&](const char* name, int v) { out += std::string(name) + " " + std::to_string(v) + "\n"; };
  auto l = [&](const char* name, bool v) { out += std::string(name) + (v ? " T\n" : " F\n"); };
  // From here on the order is that of the oracle's dump subroutine, and the comparison is on the
  // whole text. A new key has to go into the Fortran namelist, its clear and dump subroutines and
  // this list together, or the oracle tests fail on every block.
  r1("xsub", b.xsub);
  r("pre_xm", b.pre_xm);
  r("pre_am", b.pre_am);
  r("pre_dm", b.pre_dm);
  r("x_m", b.x_m);
  r("a_m", b.a_m);
  r("d_m", b.d_m);
  r("post_xm", b.post_xm);
  r("post_am", b.post_am);
  r("post_dm", b.post_dm);
  r1("injlevel", b.injlevel);
  i("numrep", b.numrep);
  l("isperiodic", b.isperiodic);
  l("symmetrize", b.symmetrize);
  l("doselfconsistence", b.doselfconsistence);
  i("maxiterations", b.maxiterations);
  r1("dz", b.dz);
  l("completeionization", b.completeionization);
  r1("maxenergy", b.maxenergy);
  l("exchange", b.exchange);
  r1("elfield", b.elfield);
  r1("t", b.t);
  r1("gamma", b.gamma);
  r("lightpropagationdirection", b.lightpropagationdirection);
  l("thermdecay", b.thermdecay);
  l("dynamical_depolenergy", b.dynamical_depolenergy);
  l("threeleveldynamics", b.threeleveldynamics);
  l("cwpump", b.cwpump);
  r1("enpump", b.enpump);
  r1("tppump", b.tppump);
  r1("pumptimeoffset", b.pumptimeoffset);
  r1("ipump", b.ipump);
  r1("transmcoefftm", b.transmcoefftm);
  i("nummqw", b.nummqw);
  r1("timestep", b.timestep);
  r1("timemax", b.timemax);
  l("isblineshape", b.isblineshape);
  // The brackets make trailing blanks visible. The oracle prints the full 200 characters of
  // filebasename and 5 of screening, so the strings in the block must be padded with blanks to
  // those lengths for the lines to match.
  out += "filebasename [" + b.filebasename + "]\n";
  l("excludeop", b.excludeop);
  l("excludeifr", b.excludeifr);
  l("excludeiis", b.excludeiis);
  l("excludefastee", b.excludefastee);
  out += "screening [" + b.screening + "]\n";
  return out;
}

// Reads one block through parseblock alone, without the checks, files, stack and grid of
// readinput. A rejected block leaves as common::fatalexit, so callers that expect one wrap the
// call in EXPECT_THROW.
inputblock parse(const std::string& text) {
  std::istringstream in(text);
  return inputdata::parseblock(in);
}

// The compiled oracle, built once per test run.
struct oracle {
  // Must stay declared before exe: members are initialised in the order of declaration, and the
  // compile step in the constructor needs this path.
  testsupport::tempdir dir;
  // Path of the compiled program. The oracle tests take an empty path to mean that there is no
  // compiler and skip themselves.
  std::string exe;
  oracle() : exe(testsupport::compilefortran(dir.path.string(), oraclesource)) {}
  // Runs the program with the block on its standard input and returns what it printed. In the
  // single mode the program prints a dump even after a failed read, so a caller has to look at the
  // iostat line first. With many it prints one dump for each block up to the first failure, then a
  // closing line with that status.
  std::string read(const std::string& block, bool many = false) {
    std::string input = block;
    if (input.empty() || input.back() != '\n') input += '\n';  // gfortran needs the line end
    // The Fortran source tests for the word many; another word, such as one, selects the single
    // read.
    return testsupport::runprogram({exe, many ? "many" : "one"}, dir.path.string(), input).out;
  }
};
// The function-local static is built at the first call, so the compile is paid for once and both
// oracle tests use the same executable. A run that filters those tests out compiles nothing.
oracle& gfortran() {
  static oracle o;
  return o;
}

// ---------------------------------------------------------------------------
// Namelist reading compared with gfortran.

// Blocks gfortran 12 reads without error, covering the namelist rules: group
// search, terminators, case, separators, nulls, repeat factors, indices and
// sections, logical forms, real forms, integers and texts.
const std::vector<std::string> acceptedblocks = {
    "&data /",
    "$data xsub=0.8 $end",
    "$data xsub=0.8 /",
    "&data xsub=0.8 &end",
    "&DATA XSUB=0.8 &END",
    "&data xsub=0.8 $end",
    "&data \n xsub=0.8 \n &end",
    "&data numrep=3 /junk after slash \n more junk",
    "&data numrep=2 , xsub=.8/ &data numrep=3 /",
    "&data xsub=0.8 / \n &data xsub=0.5 /",
    "&other xsub=0.9 / \n &data xsub=0.8 /",
    "&dat xsub=1 / \n &data xsub=2 /",
    "&datax xsub=1 / \n &data xsub=2 /",
    "some header text \n   with x = 1 / and & in it \n &data xsub=0.8 /",
    "price $5 \n &data xsub=0.8 /",
    "Tom & Jerry \n &data xsub=0.8 /",
    "junk &data xsub=0.8 /",
    "! see &data below\n&data xsub=0.8 /",
    "&d&data xsub=1 /\n&data xsub=2 /",
    "&datum &data xsub=1 /",
    "&DaTa\txsub=1 /",
    "&data;xsub=1 /",
    "&data!c\nxsub=1 /",
    "&data\r\n xsub=1 /\r\n",
    "&data xsub=1 &ENDING",
    "&DATA XSUB=0.8 NumRep=3 FileBaseName=\"X\" /",
    "&data\txsub\t=\t0.8\t/",
    "&data a_m( 3 )=4 /",
    "&data xsub=0.1 xsub=0.2 /",
    "&data xsub\n=1 /",
    "&data xsub !c\n = 1 /",
    "&data xsub=\n1 /",
    "&data a_m = 3*1.5 /",
    "&data a_m=3*1.5,2*,4 /",
    "&data a_m=3*1.5 3*2.5 /",
    "&data a_m = 2*, 5, x_m=15*0.8 /",
    "&data a_m = 3* /",
    "&data numrep=1*3 /",
    "&data a_m(3)=50 /",
    "&data a_m(3) = 50, a_m(1)=10 /",
    "&data a_m = 100, 30 /",
    "&data a_m = 1, , 3 /",
    "&data a_m = 1,,3 /",
    "&data a_m = 1, 2, , /",
    "&data a_m = 1 2 3 /",
    "&data a_m(2)=7,8,9 /",
    "&data a_m(2:4)=7,8,9 /",
    "&data a_m(1:15:2) = 8*1 /",
    "&data a_m(:3)=3*1 a_m(13:)=3*2 /",
    "&data a_m(4:2:-1)=1,2,3 /",
    "&data a_m(15:1:-7)=1 2 3 /",
    "&data a_m(:5:2)=1 2 /",
    "&data a_m(2: 4)=1 /",
    "&data a_m(:)=1 2 /",
    "&data a_m(+2)=1 lightpropagationdirection(3)=1 /",
    "&data a_m(2\n)=1 /",
    "&data a_m(2)\n=1 /",
    "&data a_m = 100, ! well\n 200 /",
    "&data a_m = 100 ! well\n , 200 /",
    "&data a_m = 100\n , 200 /",
    "&data a_m = inf\n , 200 /",
    "&data a_m=\n,3 /",
    "&data a_m= !c\n , 3 /",
    "&data a_m = 1;;3 /",
    "&data a_m=\n;9 /",
    "&data a_m=1\r,3 /",
    "&data pre_am=1,2,3,, numrep=1 /",
    "&data xsub=1 , , numrep=1 /",
    "&data xsub= numrep=2 nummqw=3 /",
    "&data isperiodic=.true., symmetrize=T, doselfconsistence=.F., completeionization=f, "
    "exchange=.false.x, thermdecay=t, cwpump=.t /",
    "&data isperiodic=true symmetrize=Tfoo doselfconsistence=.TRUE. exchange=.fals /",
    "&data isperiodic=.true.x,numrep=2 /",
    "&data isperiodic=.tRuE. symmetrize=.F /",
    "&data exchange=.tx /",
    "&data exchange=T /",
    "&data exchange=t \n /",
    "&data exchange=true, /",
    "&data exchange=true \n /",
    "&data exchange=false numrep=2 /",
    "&data isperiodic=T t=10 /",
    "&data symmetrize= isperiodic=T /",
    "&data exchange= filebasename=\"x\" /",
    "&data exchange= timestep=1 /",
    "&data exchange=T thermdecay=T exchange=.fals /",
    "&data exchange=T\n thermdecay=F timestep=1 /",
    "&data exchange=1*.true. isperiodic=1*T /",
    "&data exchange=1* isperiodic=T /",
    "&data exchange=T11(&qt\n/",
    "&data xsub=1e17 dz=1.5d3 t=100 gamma=.5 elfield=-0. maxenergy=1.E3 enpump=1.5D-3 "
    "tppump=+2 /",
    "&data xsub=1.5+3 dz=2.5-1 /",
    "&data xsub=.8e0, dz=8E-1, t=1.d1 /",
    "&data t=10., gamma=2. /",
    "&data xsub=1.e-1 /",
    "&data xsub=+.5E+0 /",
    "&data xsub = 1.5q3 /",
    "&data xsub=1.0d0 /",
    "&data xsub=0.1000000000000000055511151231257827 dz=0.30000000000000004 /",
    "&data xsub=2.2250738585072011e-308 dz=4.9e-324 t=2e-324 /",
    "&data xsub=1.7976931348623158e308 dz=1.7976931348623159e308 /",
    "&data xsub=1e400 dz=1e-400 /",
    "&data xsub=NaN dz=Inf t=-Infinity /",
    "&data xsub=-nan dz=+inf t=infinity gamma=INF /",
    "&data xsub=nan() /",
    "&data xsub=nan(abc) dz=nan(0x1) /",
    "&data a_m=1e+5 2.5D-3 3q1 4Q-1 5.0+1 6-1 +.5 -5. /",
    "&data a_m=1.e2 .1e1 1.5E+0003 2*-nan 2*+inf 2*.5 02*1 /",
    "&data xsub=0.1e-320 /",
    "&data xsub=123456789012345678901234567890 /",
    "&data xsub=1e99999999999999999999 /",
    "&data xsub=-1e-99999999999999999999 /",
    "&data xsub=-0.0 /",
    "&data numrep=+3, maxiterations=-5 /",
    "&data numrep=03 maxiterations=-0 /",
    "&data numrep=2147483647 maxiterations=-2147483648 /",
    "&data numrep=1*-3 nummqw=1*+3 /",
    "&data filebasename='it''s' screening=\"a\"\"b\" /",
    "&data filebasename=\"it's\" screening='x\"y' /",
    "&data filebasename='a\"b' /",
    "&data screening=\"Debye\" filebasename=\"  lead\" /",
    "&data screening=\"TooLong\" /",
    "&data screening=12345678 /",
    "&data filebasename = \"\" /",
    "&data filebasename='a' filebasename='' /",
    "&data filebasename='run 1' /",
    "&data filebasename=\"multi\nline\" /",
    "&data filebasename='a\r\nb' /",
    "&data filebasename=\"a!b\" /",
    "&data filebasename=\"out/run1\" /",
    "&data filebasename=\"a&b$c\" /",
    "&data filebasename=123 /",
    "&data filebasename=1abc /",
    "&data filebasename=1.5 /",
    "&data filebasename=1a/b numrep=3 /",
    "&data filebasename=123 numrep=3 /",
    "&data filebasename=1a!c \n /",
    "&data filebasename=1a'b\"c/",
    "&data screening=1*Deb /",
    "&data screening=1*'Deb' filebasename=1*12 /",
    "&data screening(1:3)='Deb' /",
    "&data screening(2:3)='abcd' /",
    "&data screening(:2)='xyz' filebasename(3:)='tail' /",
    "&data ! comment \n  xsub=0.8 ! another, with = and / inside \n  ! a_m=5 \n  numrep=2 /",
    "&data xsub=0.8!comment \n  numrep=2/",
    "&data numrep=3 ! comment with / slash \n /",
    "&data \n   xsub = 0.8 ! Si0.2Ge0.8 \n /",
    "&data xsub=0.8;numrep=2 /",
    "&data XSUB=0.8 ,, numrep=1 /",
    "&data  ,xsub=0.8 /",
    "&data numrep=3,,maxiterations=4 /",
    "&data xsub=0.8, /",
    "&data xsub= /",
    "&data xsub=0.8\r \n  numrep=2 /\r",
    "&data xsub = 0.8 /  ",
};

// Gives each text to both readers and compares the complete dumps, so a key that was set by
// mistake shows up just as a wrong value does. The example inputs are appended to the table and go
// through the same comparison.
TEST(NamelistOracle, AcceptedBlocksReadAsGfortranReadsThem) {
  if (gfortran().exe.empty()) GTEST_SKIP() << "gfortran not available";
  std::vector<std::string> blocks = acceptedblocks;
  for (const char* name : {"ge-single-well", "ge-mqw-3", "ge-coupled-double-well"})
    blocks.push_back(
        testsupport::readfile(testsupport::sourcepath(std::string("examples/") + name + ".nml")));
  for (const auto& block : blocks) {
    const std::string expected = gfortran().read(block);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. A
    // block that gfortran rejects does not belong in the table; the test ends there instead of
    // comparing parse with the dump of a failed read.
    ASSERT_EQ(expected.rfind("iostat 0\n", 0), 0u) << "gfortran rejects: " << block;
    EXPECT_EQ(dumpblock(parse(block)), expected) << block;
  }
}

// Every sequence of up to four separators (comma, semicolon, line end,
// comment, blank) after "=", after a number and after NaN: where the following
// value lands tells which separators stand for null values.
TEST(NamelistOracle, SeparatorsAndNullValues) {
  if (gfortran().exe.empty()) GTEST_SKIP() << "gfortran not available";
  // The comment token carries its own line end. Without it the comment would swallow the 9 and the
  // slash that follow, and the group would not end.
  const char* tokens[] = {",", ";", "\n", "!c\n", " "};
  std::vector<std::string> blocks;
  // What stands before the separators: nothing, a number, NaN, or a repeat factor without a value,
  // which by itself means two nulls.
  for (const std::string context : {"", "1", "nan", "2*"}) {
    // Holds the sequences of the current length, starting with the single empty one. Each pass
    // emits them and then extends each by every token, so the lengths 0 to 4 give 1 + 5 + 25 + 125
    // + 625 = 781 sequences for each context.
    std::vector<std::string> seps = {""};
    for (int length = 0; length <= 4; ++length) {
      std::vector<std::string> longer;
      for (const auto& s : seps) {
        // False only when there is a context and no separator: the 9 would then be glued to it and
        // make another value, such as 19 or nan9. The empty context keeps the empty sequence,
        // which gives the plain a_m=9.
        if (!(context.empty() == false && s.empty()))
          blocks.push_back("&data a_m=" + context + s + "9 /\n");
        for (const char* t : tokens) longer.push_back(s + t);
      }
      seps = longer;
    }
  }
  // The blocks are joined into one input for a single oracle run, instead of starting a process
  // for each of some three thousand blocks. On the other side each block is parsed on its own and
  // the dumps are joined in the same order.
  std::string all, expected;
  for (const auto& b : blocks) {
    all += b;
    expected += dumpblock(parse(b));
  }
  // After the last block the oracle's next read meets the end of the input, for which gfortran
  // returns -1. A block rejected earlier would print its status at that point and end the output,
  // so this line also shows that gfortran read every block.
  expected += "end -1\n";
  const std::string got = gfortran().read(all, true);
  // The comparison is done inside EXPECT_TRUE so that a failure does not print both texts, which
  // hold thousands of dumps. The mismatch overload with four iterators also copes with texts of
  // different length, where the shorter one may end first.
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin(),
                                                expected.end())
                                          .first -
                                      got.begin();
}

// Where gfortran fails on sound input, the block is read normally.
TEST(Namelist, SoundBlocksThatGfortranFailsOnAreRead) {
  // Each case gives its input and a function that writes the expected keys into a default block,
  // so it states only what differs from the defaults. The lambdas below capture nothing and
  // therefore convert to plain function pointers.
  struct quirk {
    std::string block;
    void (*set)(inputblock&);
  };
  // In isperiodic= t=10 the t is the next key and not a logical value: isperiodic keeps its
  // default and t becomes 10. In exchange=Tx the first letter decides and the rest is ignored.
  const std::vector<quirk> cases = {
      {"&data xsub=0.8 /", [](inputblock& b) { b.xsub = 0.8; }},  // no final line end
      {"&data exchange=true /\n", [](inputblock& b) { b.exchange = true; }},
      {"&data exchange=Tx /\n", [](inputblock& b) { b.exchange = true; }},
      {"&data isperiodic=T5 /\n", [](inputblock& b) { b.isperiodic = true; }},
      {"&data isperiodic= t=10 /\n", [](inputblock& b) { b.t = 10; }},
      {"&data xsub=1,,,,, numrep=1 /\n",
       [](inputblock& b) {
         // The commas after the value are nulls beyond the single element of xsub. They are let
         // through and the next key is still read, whereas nulls written with a repeat factor,
         // such as pre_am=4*, count as too many values in the table of unreadable blocks.
         b.xsub = 1;
         b.numrep = 1;
       }},
      {"&data\n  numrep = 2\n  exchange = .false.\n/", [](inputblock& b) { b.numrep = 2; }},
  };
  for (const auto& c : cases) {
    inputblock expected;
    c.set(expected);
    // Comparing dumps instead of single fields also catches a key that was changed although the
    // case does not name it.
    EXPECT_EQ(dumpblock(parse(c.block)), dumpblock(expected)) << c.block;
  }
}

// A block that cannot be read ends the run with one line naming the problem,
// the key and the line. This includes what gfortran lets through silently: a
// key without "=" before "/", a lone sign or period, a value glued to "&end".
TEST(Namelist, UnreadableBlocksNameProblemKeyAndLine) {
  struct bad {
    std::string block;
    // Line number the message must give, counted from 1. For a group that is never found or never
    // ended it is the last line holding text: two lines, each with its line end, give 2 and not 3.
    int line;
    std::string what;
  };
  // The number in brackets is the count of elements the assignment could fill: a_m(14) leaves
  // elements 14 and 15 of 15, hence 2. A decimal comma as in xsub=0,8 is two values for one
  // element and is reported that way.
  const std::vector<bad> cases = {
      {"", 1, "no namelist group \"&data\""},
      {"&other x=1 /\n&dat y=2 /\n", 2, "no namelist group \"&data\""},
      {"&data\n xsub=1\n foo=3 /\n", 3, "unknown key \"foo\""},
      {"&data\n\n numrep=1.5 /", 3, "bad integer value \"1.5\" for key \"numrep\""},
      {"&data numrep=2147483648 /", 1, "integer overflow in value \"2147483648\" for key \"numrep\""},
      {"&data maxiterations=-2147483649 /", 1, "integer overflow"},
      {"&data xsub=abc /", 1, "bad real value \"abc\" for key \"xsub\""},
      {"&data xsub=1.5e /", 1, "bad real value \"1.5e\""},
      {"&data xsub=1..5 /", 1, "bad real value \"1..5\""},
      {"&data xsub=.e5 /", 1, "bad real value \".e5\""},
      {"&data a_m=1.5e3.2 /", 1, "bad real value \"1.5e3.2\" for key \"a_m\""},
      {"&data xsub=(1.,2.) /", 1, "bad real value"},
      {"&data xsub='abc' /", 1, "bad real value \"'abc'\""},
      {"&data exchange=yes /", 1, "bad logical value \"yes\" for key \"exchange\""},
      {"&data exchange=1 /", 1, "bad logical value \"1\""},
      {"&data exchange=\"T\" /", 1, "bad logical value"},
      {"&data filebasename=abc /", 1, "text value \"abc\" of key \"filebasename\" must be quoted"},
      {"&data screening=Deb /", 1, "of key \"screening\" must be quoted"},
      {"&data filebasename=\"abc /\n", 1, "key \"filebasename\" has no closing quote"},
      {"&data filebasename=\"a\"b /", 1, "after the text value of key \"filebasename\""},
      {"&data a_m(16)=1 /", 1, "index 16 outside the extent 1:15 of key \"a_m\""},
      {"&data\npre_am(0)=1 /", 2, "index 0 outside the extent 1:3 of key \"pre_am\""},
      {"&data a_m(1:16)=1 /", 1, "index 16 outside"},
      {"&data a_m()=1 /", 1, "empty index of key \"a_m\""},
      {"&data a_m(x)=1 /", 1, "bad index of key \"a_m\""},
      {"&data a_m(4:2)=1 /", 1, "empty section of key \"a_m\""},
      {"&data a_m(1:3:0)=1 /", 1, "zero stride"},
      {"&data xsub(1)=1 /", 1, "key \"xsub\" is not an array"},
      {"&data screening(2)='x' /", 1, "substring of key \"screening\""},
      {"&data screening(4:6)='x' /", 1, "outside the length 1:5 of key \"screening\""},
      {"&data\npre_am=1,2,3,4 /", 2, "more values than elements (3) for key \"pre_am\""},
      {"&data a_m(14)=1,2,3 /", 1, "more values than elements (2) for key \"a_m\""},
      {"&data xsub=0,8 /", 1, "more values than elements (1) for key \"xsub\""},
      {"&data a_m=16*1 /", 1, "more values than elements (15)"},
      {"&data pre_am=4* /", 1, "more values than elements (3)"},
      {"&data a_m=0*1 /", 1, "zero repeat count for key \"a_m\""},
      {"&data a_m=99999999999*1 /", 1, "repeat count too large for key \"a_m\""},
      {"&data a_m=2*3*1 /", 1, "bad real value \"3*1\""},
      {"&data xsub=0.8", 1, "end of input inside group \"data\""},
      {"&data\n xsub=0.8\n", 2, "(while reading key \"xsub\")"},
      {"&data xsub=0.8 &en /", 1, "not terminated with \"/\" or \"&end\""},
      {"&data xsub=0.8 &data numrep=2 /", 1, "not terminated"},
      {"&data xsub==0.8 /", 1, "misplaced \"=\""},
      {"&data =0.8 /", 1, "misplaced \"=\""},
      {"&data a_m (3) = 4 /", 1, "\"=\" expected after key \"a_m\""},
      {"&data xsub 0.8 /", 1, "\"=\" expected after key \"xsub\""},
      {"&data 5=3 /", 1, "unexpected \"5\" where a key was expected"},
      {"This file holds the &data block: \n &data xsub=0.8 /", 1, "unknown key \"block\""},
      // Accepted by gfortran, with the value silently dropped or ignored.
      {"&data xsub /", 1, "\"=\" expected after key \"xsub\""},
      {"&data numrep=3 gamma /", 1, "\"=\" expected after key \"gamma\""},
      {"&data numrep=T /", 1, "bad integer value \"T\" for key \"numrep\""},
      {"&data xsub=T /", 1, "bad real value \"T\""},
      {"&data xsub=- /", 1, "bad real value \"-\" for key \"xsub\""},
      {"&data numrep=+ /", 1, "bad integer value \"+\""},
      {"&data exchange=. /", 1, "bad logical value \".\""},
      {"&data xsub=0.8&end\n", 1, "bad real value \"0.8&end\""},
      {"&data xsub=9t /", 1, "bad real value \"9t\""},
  };
  for (const auto& c : cases) {
    // A new capture for each case, made before the call, so that the text examined below holds the
    // message of this case alone.
    testsupport::stderrcapture cap;
    EXPECT_THROW(parse(c.block), common::fatalexit) << c.block;
    const std::string err = cap.text();
    const std::string head = " Error reading the input block, line " + std::to_string(c.line) + ": ";
    EXPECT_EQ(err.rfind(head, 0), 0u) << c.block << " -> " << err;
    EXPECT_NE(err.find(c.what), std::string::npos) << c.block << " -> " << err;
    // The first line end must be the last byte, so the message is a single complete line. For an
    // empty text both sides would wrap to the same value; a missing message is caught by the two
    // checks above.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
  }
}

// Input text that a message echoes shows its control bytes escaped, NUL as
// \0 and the others as \xNN, so that a bad value puts no raw control byte on
// the terminal; other bytes (UTF-8 text too) are shown as they are. A tab
// never reaches these messages: it ends a value, or is a blank between keys.
TEST(Namelist, ControlBytesOfEchoedInputAreEscaped) {
  using namespace std::string_literals;
  struct bad {
    std::string block;
    std::string what;
  };
  // The s suffix builds the string with its length; from a plain literal it would stop at the
  // embedded NUL. The \xc3\xa9 bytes are UTF-8 text and must come out unchanged, while the \a next
  // to them is shown as \x07. In the case with \x1b\t the tab ends the value and so is not part of
  // the echo.
  const std::vector<bad> cases = {
      {"&data filebasename = ab\0cd /"s,
       "text value \"ab\\0cd\" of key \"filebasename\" must be quoted"},
      {"&data filebasename = \xc3\xa9\a /",
       "text value \"\xc3\xa9\\x07\" of key \"filebasename\" must be quoted"},
      {"&data xsub = 1\x1b[31m /", "bad real value \"1\\x1b[31m\" for key \"xsub\""},
      {"&data xsub = 1\x1b\t/", "bad real value \"1\\x1b\" for key \"xsub\""},
      {"&data numrep = \x7f /", "bad integer value \"\\x7f\" for key \"numrep\""},
      {"&data exchange = \v\f /", "bad logical value \"\\x0b\\x0c\" for key \"exchange\""},
      {"&data filebasename = 'a'\x1f /",
       "unexpected \"\\x1f\" after the text value of key \"filebasename\""},
      {"&data \0 /"s, "unexpected \"\\0\" where a key was expected"},
      {"&data \x1b /", "unexpected \"\\x1b\" where a key was expected"},
  };
  for (const auto& c : cases) {
    testsupport::stderrcapture cap;
    EXPECT_THROW(parse(c.block), common::fatalexit) << c.block;
    // The complete text is compared, so a missing line end or a second message would fail too.
    EXPECT_EQ(cap.text(), " Error reading the input block, line 1: " + c.what + "\n");
  }
}

// ---------------------------------------------------------------------------
// How far the reader reads.

// An input of `head` followed by `fillerbytes` copies of the pattern `filler`,
// as an endless producer (yes, a script that keeps writing) would send it; it
// counts the bytes the reader pulled from it.
class producedinput : public std::streambuf {
 public:
  producedinput(std::string head, std::size_t fillerbytes, std::string filler)
      : head_(std::move(head)), total_(head_.size() + fillerbytes), filler_(std::move(filler)) {}
  // Counts whole chunks at the moment they are handed over, so it can run ahead of what the reader
  // has really used by up to 4096 bytes. The tests leave a margin of one mebibyte, which covers
  // this.
  std::size_t served() const { return served_; }

 protected:
  // The stream calls this when it has used up the current chunk. Each byte is computed from its
  // position in the whole input, so tens of mebibytes of filler can be served from one small
  // buffer.
  int_type underflow() override {
    if (served_ >= total_) return traits_type::eof();
    // At least 1, because the check above has returned when nothing is left. The chunk_[0] read at
    // the end is therefore a byte written in this call.
    const std::size_t n = std::min(chunk_.size(), total_ - served_);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t p = served_ + k;
      // The head comes first, then the filler repeated from its own start. With a head of 3 bytes
      // and the filler "y\n", position 3 gives y, 4 the line end and 5 y again. The modulo needs a
      // filler that is not empty whenever fillerbytes is above 0.
      chunk_[k] = p < head_.size() ? head_[p] : filler_[(p - head_.size()) % filler_.size()];
    }
    served_ += n;
    // The read position is left at the start of the chunk: underflow must return the next byte
    // without consuming it. to_int_type keeps a byte of value 0xff distinct from the end-of-file
    // mark.
    setg(chunk_.data(), chunk_.data(), chunk_.data() + n);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  std::string head_;
  // Must stay declared after head_: the constructor computes it from head_.size(), since its
  // parameter has been moved from by then.
  std::size_t total_;
  std::string filler_;
  std::size_t served_ = 0;
  std::array<char, 4096> chunk_{};
};

constexpr std::size_t mebibyte = std::size_t{1} << 20;
// 16 * 1048576 = 16777216, the number spelled out in the expected messages below, which have to
// change together with it.
constexpr std::size_t sizebound = 16 * mebibyte;
// What an endless producer sends before it gives up: four times the bound.
constexpr std::size_t endless = 4 * sizebound;

// The reader stops at "/" or "&end": the 64 MiB of input after the block are not
// read (they once were, all of them, before the block was parsed).
TEST(Namelist, ReadingEndsWithTheGroup) {
  // The filler starts with y directly after the end mark, so the reader sees &endy and $ENDy here.
  // Letters glued to the end mark do not stop it from ending the group, as with the slash in
  // /junk.
  for (const std::string end : {"/", "&end", "$END", "/junk"}) {
    producedinput source("! header\n&data numrep=2, a_m(2)=5 " + end, endless, "y\n");
    std::istream in(&source);
    const inputblock b = inputdata::parseblock(in);
    EXPECT_EQ(b.numrep, 2) << end;
    EXPECT_EQ(b.a_m[1], 5.0) << end;
    // The margin leaves room for buffering but is far below the 64 MiB on offer, so a reader that
    // drains its input fails here.
    EXPECT_LT(source.served(), mebibyte) << end;
  }
}

// The block must end within the first 16 MiB of the input, text before the
// group start included; an input that ends at that bound is read as it is.
TEST(Namelist, BlockMustEndWithinSixteenMebibytes) {
  struct sized {
    std::string name;
    std::string head;
    std::size_t fillerbytes;
    std::string filler;
    std::string error;  // empty: the block is read
  };
  // 15 bytes long with its final blank. The first case adds 16777200 blanks, which makes the slash
  // byte 16777216, the last one inside the bound; the second case adds one blank more and pushes
  // the slash just outside.
  const std::string group = "&data numrep=2 ";
  const std::string toolong =
      " Error reading the input block, line 1: group \"data\" does not end within the first "
      "16 MiB (16777216 bytes) of the input\n";
  const std::string nogroup =
      " Error reading the input block, line 1: no namelist group \"&data\" found in the first "
      "16 MiB (16777216 bytes) of the input\n";
  // Which message appears depends on why the search ended. Input that stops exactly at the bound
  // is reported as having no group in the input, while input that goes on is reported with the 16
  // MiB bound. The filler "y\n" has one line end in two bytes, so 16777216 bytes make 8388608
  // lines, and the last of them is named.
  const std::vector<sized> cases = {
      {"slash as the last byte of the bound",
       group + std::string(sizebound - group.size() - 1, ' ') + "/", 0, " ", ""},
      {"slash one byte past the bound", group + std::string(sizebound - group.size(), ' ') + "/", 0,
       " ", toolong},
      {"a group without end, endless blanks", group, endless, " ", toolong},
      {"no group, endless blanks", "", endless, " ", nogroup},
      {"no group, input ends at the bound", "", sizebound, "y\n",
       " Error reading the input block, line 8388608: no namelist group \"&data\" found in the "
       "input\n"},
      {"the group after 16 MiB of text", std::string(sizebound, '#') + group + "/", 0, " ",
       nogroup},
  };
  for (const sized& c : cases) {
    producedinput source(c.head, c.fillerbytes, c.filler);
    std::istream in(&source);
    testsupport::stderrcapture cap;
    // Caught by hand instead of with EXPECT_THROW because the same loop handles blocks that are
    // read and blocks that are rejected, and b is examined after a successful read.
    bool stopped = false;
    inputblock b;
    try {
      b = inputdata::parseblock(in);
    } catch (const common::fatalexit&) {
      stopped = true;
    }
    const std::string err = cap.text();
    EXPECT_EQ(err, c.error) << c.name;
    EXPECT_EQ(stopped, !c.error.empty()) << c.name;
    if (!stopped) {
      EXPECT_EQ(b.numrep, 2) << c.name;
    }
    // For the endless inputs this shows that the reader gives up near the bound instead of pulling
    // the full 64 MiB.
    EXPECT_LE(source.served(), sizebound + mebibyte) << c.name;
  }
}

// ---------------------------------------------------------------------------
// readinput: checks, files, stack and grid.

class ReadInput : public ::testing::Test {
 protected:
  // Output files are created relative to the working directory, so each test moves into a
  // temporary directory of its own. The old path has to be taken before the move, and the resets
  // remove what an earlier test left in files and inputdata.
  void SetUp() override {
    files::resetfiles();
    inputdata::resetinput();
    old_ = fs::current_path();
    fs::current_path(dir_.path);
  }
  // Returns to the old directory while dir_ still exists, since the members of the fixture are
  // destroyed only after TearDown.
  void TearDown() override {
    files::resetfiles();
    inputdata::resetinput();
    fs::current_path(old_);
  }
  struct outcome {
    bool stopped = false;
    std::string err;
    // Building the stack writes material lines to standard error, so a stop that comes after it
    // has its message at the end of a longer text. An empty capture gives an empty string.
    std::string lastline() const {
      auto lines = testsupport::splitlines(err);
      return lines.empty() ? "" : lines.back();
    }
  };
  // Calls the stream overload of readinput with the fixture's arrays and reports a stop in the
  // result instead of letting the exception through. The arrays are not cleared here, and the
  // files are not reset, so a test that calls this again after files were opened calls
  // files::resetfiles() first.
  outcome run(const std::string& block) {
    outcome o;
    testsupport::stderrcapture cap;
    std::istringstream in(block);
    try {
      inputdata::readinput(in, zarray, layerarray);
    } catch (const common::fatalexit&) {
      o.stopped = true;
    }
    o.err = cap.text();
    return o;
  }
  // Counts every entry of the temporary directory, not just output files, so it is of no use in a
  // test that writes its own input files there.
  std::size_t filecount() const {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir_.path), fs::directory_iterator{}));
  }

  std::vector<double> zarray;
  std::vector<layers::singlelayer> layerarray;
  testsupport::tempdir dir_;
  fs::path old_;
};

TEST_F(ReadInput, GettersBeforeAnyInput) {
  // After the reset the getters answer from a default block instead of failing. The values tied to
  // the stack are 0 as well, although no stack has been built.
  EXPECT_EQ(dumpblock(inputdata::currentinput()), dumpblock(inputblock{}));
  EXPECT_EQ(inputdata::getnumreps(), 0);
  EXPECT_EQ(inputdata::gett(), 0.0);
  EXPECT_FALSE(inputdata::getisperiodic());
  EXPECT_EQ(inputdata::getscreening(), "TF   ");
  EXPECT_EQ(inputdata::getperiodlength(), 0.0);
  EXPECT_EQ(inputdata::getfirstperiodfirstlayer(), 0);
}

// The empty block passes the three checks with every key at its default; the
// files are opened, and the stack then has nothing to build.
TEST_F(ReadInput, EmptyBlockPassesTheChecks) {
  outcome o = run("&data /\n");
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(dumpblock(inputdata::currentinput()), dumpblock(inputblock{}));
  EXPECT_EQ(filecount(), 12u);  // blank base name: ".info.dat" and the others
  EXPECT_TRUE(fs::exists(".info.dat"));
  // numrep is 0 by default, so the run ends while the stack is being built. That step comes after
  // the files are opened, which is why all twelve exist in spite of the stop.
  EXPECT_NE(o.lastline().find("numrep must be at least 1"), std::string::npos) << o.err;
}

TEST_F(ReadInput, ChecksRunInOrderBeforeAnyFileExists) {
  struct check {
    std::string block, message;
  };
  // The first case breaks three rules and gets the message on symmetrize, the third breaks two and
  // gets the one on the periodic system, which fixes the order symmetrize, periodic, injected
  // level. The field is tested against exactly 0, so -1e-300 and NaN both count as a field. NaN in
  // elfield or injlevel gets the message of its rule, so these rules come before the general check
  // for finite values.
  const std::vector<check> cases = {
      {"&data elfield=5 symmetrize=T isperiodic=T injlevel=1 filebasename='run' /",
       " Why to symmetrize a system with electric field?"},
      {"&data elfield=nan symmetrize=T /", " Why to symmetrize a system with electric field?"},
      {"&data elfield=-1e-300 isperiodic=T injlevel=1 /",
       " Do you really want a periodic system with electric field?"},
      {"&data injlevel=1e10 filebasename='run' /",
       " Injected level different than zero not yet implemented."},
      {"&data injlevel=nan /", " Injected level different than zero not yet implemented."},
      {"&data t=-5 numrep=1 a_m=100 dz=1 filebasename='run' /",
       files::listrecord({"The lattice temperature t must not be below 0 K; t =", -5.0})},
      {"&data t=-1e-300 /",
       files::listrecord({"The lattice temperature t must not be below 0 K; t =", -1e-300})},
      {"&data foo=1 /", " Error reading the input block, line 1: unknown key \"foo\""},
  };
  for (const auto& c : cases) {
    outcome o = run(c.block);
    EXPECT_TRUE(o.stopped) << c.block;
    // The whole of standard error is compared, not just its last line, because nothing may be
    // written before these checks stop the run.
    EXPECT_EQ(o.err, c.message + "\n") << c.block;
    EXPECT_EQ(filecount(), 0u) << c.block;
  }
  // A field alone, or symmetrize alone, passes.
  outcome o = run("&data elfield=5 numrep=1 a_m=100 dz=1 filebasename='run' /");
  EXPECT_FALSE(o.stopped) << o.err;
}

TEST_F(ReadInput, BuildsFilesStackAndGrid) {
  outcome o = run("&data xsub=0.8 a_m=30,40 x_m=1,0.8 d_m=1e18 numrep=1 dz=1 t=300 "
                  "filebasename='run' /");
  ASSERT_FALSE(o.stopped) << o.err;
  EXPECT_EQ(filecount(), 12u);
  EXPECT_TRUE(fs::exists("run.info.dat"));
  EXPECT_TRUE(fs::exists("run.3LevelDynamicsDTOT.dat"));
  ASSERT_EQ(layerarray.size(), 2u);
  EXPECT_EQ(layerarray[0].width, 30.0);
  EXPECT_EQ(layerarray[0].x, 1.0);
  EXPECT_EQ(layerarray[0].ndoping, 1e18);
  EXPECT_EQ(layerarray[1].xsub, 0.8);
  EXPECT_EQ(inputdata::getperiodlength(), 70.0);
  EXPECT_EQ(inputdata::getkt(), common::kboltzmann * 300);
  // L = 70, N = 69: the points j would include 30, so N becomes 70, j*70/71.
  ASSERT_EQ(zarray.size(), 70u);
  // Exact comparison, so the order of operations matters: the spacing is formed first and then
  // multiplied by j, and another order could round differently. Points 30 and 31 lie at about
  // 29.58 and 30.56, on either side of the interface at 30.
  for (int j = 1; j <= 70; ++j) EXPECT_EQ(zarray[j - 1], (70.0 / 71) * j);
  for (double z : zarray) EXPECT_GE(std::fabs(z - 30.0), common::interfacepos_threshold);
}

// The periodic stop comes after the stack is built (the material lines are on
// standard error before it) and with the files created.
TEST_F(ReadInput, PeriodicStopAfterTheStack) {
  outcome o = run("&data isperiodic=T a_m=100 x_m=1 numrep=2 dz=1 filebasename='run' /");
  EXPECT_TRUE(o.stopped);
  EXPECT_EQ(o.lastline(), " Periodic boundary conditions not completely implemented yet. I quit...");
  // This text belongs to the material lines written while layer parameters are computed, so
  // finding it shows that the stack was built before the run stopped.
  EXPECT_NE(o.err.find("GE_DEEu"), std::string::npos);
  EXPECT_EQ(layerarray.size(), 2u);
  // The ordinary count is N = trunc(200 / 1 - 1) = 199, and the periodic case has one point more.
  // Both arrays are filled although the run ends in a stop.
  EXPECT_EQ(zarray.size(), 200u);  // N + 1 for L = 200, dz = 1
  EXPECT_EQ(filecount(), 12u);
  // Whatever dz is: the periodic stop comes before any check of the step.
  for (const std::string dz : {"", "dz=-1", "dz=60", "dz=1e-300"}) {
    // The run before this one opened its files, so they are reset before the next run opens its
    // own. The first variant gives no dz and leaves it at 0.
    files::resetfiles();
    o = run("&data isperiodic=T a_m=100 x_m=1 numrep=1 " + dz + " /");
    EXPECT_TRUE(o.stopped) << dz;
    EXPECT_EQ(o.lastline(),
              " Periodic boundary conditions not completely implemented yet. I quit...")
        << dz;
  }
}

// readinput() reads standard input (file descriptor 0) itself. A block whose
// last line has no line end, and one with CRLF line ends, read as the plain one.
TEST_F(ReadInput, StandardInputWithoutFinalLineEndOrWithCrlf) {
  const std::string plain =
      "! a single layer pair\n&data\n  a_m = 30, 40   ! period\n  x_m = 1, 0.8\n"
      "  numrep = 1, dz = 1\n  exchange = .true.\n  screening = 'Deb'\n"
      "  filebasename = 'run'\n/\n";
  std::string crlf;
  for (char c : plain) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string expected = dumpblock(parse(plain));
  int k = 0;
  // Cutting the last character removes only the line feed. The second text therefore ends in the
  // slash and the fourth in the slash and a carriage return, which must not disturb the end of the
  // group.
  for (const std::string& block :
       {plain, plain.substr(0, plain.size() - 1), crlf, crlf.substr(0, crlf.size() - 1)}) {
    files::resetfiles();
    inputdata::resetinput();
    const std::string path = dir_.file("stdin" + std::to_string(k++) + ".nml");
    testsupport::writefile(path, block);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Keeps a second descriptor for the real standard input, because dup2 closes whatever
    // descriptor 0 stood for. The restore after the call depends on this copy.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::dup2(fd, 0);
    ::close(fd);
    // An end-of-file mark left from earlier reading would make the next read fail at once. stdio
    // and cin keep separate marks, so both are cleared after the switch and again after the
    // restore.
    std::clearerr(stdin);
    std::cin.clear();
    // From the switch to the restore no ASSERT may be used: it would return from the test with the
    // file still in place as standard input. The results are kept in stopped and err and checked
    // afterwards.
    bool stopped = false;
    std::string err;
    {
      testsupport::stderrcapture cap;
      try {
        inputdata::readinput(zarray, layerarray);
      } catch (const common::fatalexit&) {
        stopped = true;
      }
      err = cap.text();
    }
    ::dup2(saved, 0);
    ::close(saved);
    std::clearerr(stdin);
    std::cin.clear();
    EXPECT_FALSE(stopped) << err;
    EXPECT_EQ(dumpblock(inputdata::currentinput()), expected);
    EXPECT_EQ(inputdata::getscreening(), "Deb  ");
    // Widths 30 and 40 with dz = 1 give 70 points, the grid traced in BuildsFilesStackAndGrid.
    EXPECT_EQ(zarray.size(), 70u);
    EXPECT_TRUE(fs::exists("run.info.dat"));
  }
}

// Stacks and grids the later stages cannot use end the run with one line, the
// output files already created.
TEST_F(ReadInput, UnusableStacksAndGridsStopTheRun) {
  struct bad {
    std::string block, message;
  };
  // A layer in pre_am alone gives a stack that is not empty but a period that is, hence a message
  // of its own. The widths of 1e308 are finite one by one and pass the check of the values, but
  // their sum is not. In the case with 1e300 and 1e-300 the quotient overflows and is still
  // reported as a step that is too small. For the last case more points only narrow the spacing,
  // so no further try can help.
  const std::vector<bad> cases = {
      {"&data a_m=100 numrep=0 dz=1 /", "numrep must be at least 1; numrep =           0"},
      {"&data a_m=100 numrep=-3 dz=1 /", "numrep must be at least 1"},
      {"&data numrep=1 dz=1 /", "The layer stack has no layer"},
      {"&data pre_am=100 numrep=1 dz=1 /", "The period has no layer"},
      {"&data a_m=1 numrep=2000000000 dz=1 /", "Too many layers"},
      {"&data a_m=100 numrep=1 /", "The grid step dz must be above 0"},
      {"&data a_m=100 numrep=1 dz=-1 /", "The grid step dz must be above 0"},
      {"&data a_m=1e308,1e308 numrep=1 dz=1 /", "not finite"},
      {"&data a_m=100 numrep=1 dz=1e-7 /", "dz is too small: the grid would need more than"},
      {"&data a_m=1e300 numrep=1 dz=1e-300 /", "dz is too small"},
      {"&data a_m=10 numrep=1 dz=4 /", "fewer than 2 points"},  // N = 1
      // Points 1e-12 apart always lie within 1e-10 of the interface.
      {"&data a_m=1e-9,1e-9 numrep=1 dz=1e-12 /", "no grid keeps its points away"},
  };
  for (const auto& c : cases) {
    files::resetfiles();
    outcome o = run(c.block + "\n");
    EXPECT_TRUE(o.stopped) << c.block;
    EXPECT_NE(o.lastline().find(c.message), std::string::npos) << c.block << " -> " << o.err;
    // Stays at twelve over the whole loop because no case sets filebasename: each run writes the
    // same names again.
    EXPECT_EQ(filecount(), 12u) << c.block;
  }
}

// Real values that are not finite numbers stop the run before any file exists.
TEST_F(ReadInput, NonFiniteValuesStopBeforeAnyFile) {
  struct bad {
    std::string block, message;
  };
  // Elements of arrays are named with their index counted from 1, scalar keys without one. 1e400
  // is accepted by the reader and becomes infinity, so it is this later check that stops the run.
  // The first case has negative widths too, yet the message is about the NaN.
  const std::vector<bad> cases = {
      {"&data a_m=-5,0 pre_am=-1 post_am=nan numrep=1 dz=1 /",
       " The value of post_am(1) is not a finite number."},
      {"&data a_m=100 numrep=1 dz=nan /", " The value of dz is not a finite number."},
      {"&data a_m=100,inf numrep=1 dz=1 /", " The value of a_m(2) is not a finite number."},
      {"&data a_m=10 numrep=1 dz=inf /", " The value of dz is not a finite number."},
      {"&data a_m=10 numrep=1 dz=1 xsub=1e400 /", " The value of xsub is not a finite number."},
      {"&data a_m=10 numrep=1 dz=1 lightpropagationdirection(3)=-inf /",
       " The value of lightpropagationdirection(3) is not a finite number."},
  };
  for (const auto& c : cases) {
    files::resetfiles();
    outcome o = run(c.block + "\n");
    EXPECT_TRUE(o.stopped) << c.block;
    EXPECT_EQ(o.lastline(), c.message) << c.block;
    EXPECT_EQ(filecount(), 0u) << c.block;
  }
}

// A negative donor density of a layer that is present stops the run before
// any file exists (it once ended in the Fermi-level search); the density of an
// absent layer (width 0) is never read, and -0 is not below 0.
TEST_F(ReadInput, NegativeDonorDensityOfAPresentLayerStops) {
  struct bad {
    std::string assignments, element;
    double value;
  };
  // Each assignment is added to a stack that is valid without it. The index in the message is the
  // position within the key and not the place in the stack: post_dm(3) here belongs to the second
  // layer of the stack.
  const std::vector<bad> cases = {
      {"d_m=-1e18", "d_m(1)", -1e18},
      {"a_m(2)=20 d_m(2)=-1e-300", "d_m(2)", -1e-300},
      {"pre_am=0,50 pre_dm=1e18,-1", "pre_dm(2)", -1.0},
      {"post_am(3)=30 post_dm=0,0,-2.5e17", "post_dm(3)", -2.5e17},
  };
  const std::string stack = "&data a_m=100 x_m=1 numrep=1 dz=1 filebasename='run' ";
  for (const auto& c : cases) {
    files::resetfiles();
    outcome o = run(stack + c.assignments + " /");
    EXPECT_TRUE(o.stopped) << c.assignments;
    // The expected line is formed with files::listrecord, so the layout of the number need not be
    // written out here. Nothing else may stand on standard error, since the stop comes before the
    // stack is built.
    EXPECT_EQ(o.err, files::listrecord({"The donor density " + c.element +
                                            " must not be below 0 cm^-3; " + c.element + " =",
                                        c.value}) +
                         "\n")
        << c.assignments;
    EXPECT_EQ(filecount(), 0u) << c.assignments;
  }
  files::resetfiles();
  // pre_am is zero throughout, so pre_dm is ignored. The layer of width 100 has the density -0,
  // which passes, while the -5 in d_m(2) and the -1 in post_dm(3) belong to widths of 0.
  outcome o = run(stack + "pre_dm=-1e18 d_m=-0.0,-5 post_dm(3)=-1 /");
  EXPECT_FALSE(o.stopped) << o.err;
  EXPECT_EQ(filecount(), 12u);
}

// A layer that no grid point falls in is named in a warning once the grid is
// built, one line for each such layer of the stack; the run goes on.
TEST_F(ReadInput, LayerWithoutGridPointIsWarnedOf) {
  // Builds the expected line. Layers are numbered from 1 over the whole stack and not within a
  // period, as the numbers 2 and 4 of the second run show.
  const auto warning = [](int layer, double dz, double width) {
    return files::listrecord({"Warning: layer " + std::to_string(layer) +
                                  " holds no point of the z grid at dz =",
                              dz, "(its width is", width,
                              "Angstrom); its material enters no result."});
  };
  const auto warnings = [](const std::string& err) {
    std::vector<std::string> found;
    for (const std::string& line : testsupport::splitlines(err))
      if (line.find("Warning: layer") != std::string::npos) found.push_back(line);
    return found;
  };
  // L = 230, dz = 45: 4 points 46, 92, 138, 184; none in the 20 Angstrom
  // layer [100, 120).
  outcome o = run("&data a_m=100,20,110 x_m=0.8,1,0.8 numrep=1 dz=45 /");
  ASSERT_FALSE(o.stopped) << o.err;
  EXPECT_EQ(warnings(o.err), std::vector<std::string>{warning(2, 45, 20)});
  EXPECT_EQ(o.lastline(), warning(2, 45, 20));
  // Two periods of 100 and 20, L = 240: points 48, 96, 144, 192 miss both
  // copies of the thin layer.
  files::resetfiles();
  // N = trunc(240 / 45 - 1) = 4 and the spacing is 240 / 5 = 48. The thin layers reach from 100 to
  // 120 and from 220 to 240, so 96, 144 and 192 pass them by.
  o = run("&data a_m=100,20 x_m=0.8,1 numrep=2 dz=45 /");
  ASSERT_FALSE(o.stopped) << o.err;
  EXPECT_EQ(warnings(o.err), (std::vector<std::string>{warning(2, 45, 20), warning(4, 45, 20)}));
  // At dz = 1 every layer holds points.
  files::resetfiles();
  o = run("&data a_m=100,20,110 x_m=0.8,1,0.8 numrep=1 dz=1 /");
  ASSERT_FALSE(o.stopped) << o.err;
  EXPECT_TRUE(warnings(o.err).empty()) << o.err;
}

// ---------------------------------------------------------------------------
// Stack assembly.

TEST_F(ReadInput, PeriodSkipsEmptyEntries) {
  inputblock b;
  b.numrep = 2;
  // A width of 0 marks an unused entry, and x_m keeps the same positions. The second entry, width
  // 10 with x = 1.0, therefore becomes the first layer, and the 0.5 values are not used.
  b.a_m = {0, 10, 0, 20};
  b.x_m = {0.5, 1.0, 0.5, 0.8};
  testsupport::stderrcapture cap;
  auto stack = inputdata::buildlayerstack(b);
  cap.text();
  ASSERT_EQ(stack.size(), 4u);
  const double widths[] = {10, 20, 10, 20};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(stack[i].width, widths[i]);
  EXPECT_EQ(stack[0].x, 1.0);
  // Counted from 1 in the finished stack: the period covers layers 1 and 2, although its entries
  // stand at positions 2 and 4 of a_m.
  EXPECT_EQ(inputdata::getfirstperiodfirstlayer(), 1);
  EXPECT_EQ(inputdata::getfirstperiodlastlayer(), 2);
  EXPECT_EQ(inputdata::getperiodlength(), 30.0);
}

TEST_F(ReadInput, FurtherPeriodsAreCopiesOfTheFirst) {
  inputblock b;
  b.xsub = 0.8;
  b.numrep = 3;
  b.pre_am = {0, 0, 200};
  b.pre_xm = {0, 0, 0.8};
  b.a_m = {100, 50};
  b.x_m = {1.0, 0.85};
  b.d_m = {1e18, 0};
  b.post_am = {0, 300};
  b.post_xm = {0, 0.7};
  b.post_dm = {0, 5e17};
  testsupport::stderrcapture cap;
  auto stack = inputdata::buildlayerstack(b);
  const std::string err = cap.text();
  // One layer before, two in each of three periods and one after: 1 + 2 * 3 + 1 = 8.
  ASSERT_EQ(stack.size(), 8u);
  EXPECT_EQ(inputdata::getfirstperiodfirstlayer(), 2);
  EXPECT_EQ(inputdata::getfirstperiodlastlayer(), 3);
  EXPECT_EQ(inputdata::getperiodlength(), 150.0);
  EXPECT_EQ(stack[0].width, 200.0);
  EXPECT_EQ(stack[0].x, 0.8);
  // Layer j of period r is stack[1 + 2 * r + j], so r = 2 and j = 1 reach stack[6], the last one
  // before the closing layer. memcmp looks at the whole record, which takes in the derived fields
  // as well as the inputs.
  for (int r = 1; r < 3; ++r)
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(std::memcmp(&stack[1 + 2 * r + j], &stack[1 + j], sizeof(layers::singlelayer)), 0);
  EXPECT_EQ(stack[7].width, 300.0);
  EXPECT_EQ(stack[7].x, 0.7);
  EXPECT_EQ(stack[7].ndoping, 5e17);
  // Every record carries the derived fields of calculatelayerparams.
  for (int i : {0, 1, 2, 7}) {
    // Zeroed first, because the memcmp below looks at every byte of the record and not just at the
    // fields the two calls set.
    layers::singlelayer ref{};
    layers::setlayerinputparams(ref, stack[i].width, stack[i].x, stack[i].ndoping);
    testsupport::stderrcapture quiet;
    // The 0.8 has to be the same as b.xsub above, since the derived fields depend on the
    // substrate.
    layers::calculatelayerparams(ref, 0.8);
    quiet.text();
    EXPECT_EQ(std::memcmp(&ref, &stack[i], sizeof ref), 0) << i;
  }
  // The material model runs once per distinct input layer: pre, 2 period, post.
  std::size_t calls = 0;
  // Counts the occurrences by searching on from one byte past each hit. Running the model for
  // every layer of the stack would give 8 instead of 4.
  for (std::size_t p = err.find("GE_DEEu"); p != std::string::npos; p = err.find("GE_DEEu", p + 1))
    ++calls;
  EXPECT_EQ(calls, 4u);
}

// ---------------------------------------------------------------------------
// Grid.

layers::layerstack widthstack(const std::vector<double>& widths) {
  // The layers differ in width alone; x and the doping are fixed and calculatelayerparams is not
  // run. That is enough for the tests of the grid and of the sheet density.
  layers::layerstack s;
  for (double w : widths) {
    layers::singlelayer l{};
    layers::setlayerinputparams(l, w, 1.0, 0.0);
    s.push_back(l);
  }
  return s;
}

// The grid search written out plainly: every point against every interface
// from calcstartlayercoord, one more point per try.
std::vector<double> plaingrid(const layers::layerstack& s, double dz) {
  const double total = layers::calctotwidth(s);
  // The cast cuts the fraction off: for a total of 100 and dz = 3 the value 32.33 becomes 32.
  int n = static_cast<int>(total / dz - 1);
  // There is no limit on the number of tries, so a stack passed in must have some point count that
  // works. Widths such as the 1e-9 in UnusableStacksAndGridsStopTheRun would never leave this
  // loop.
  while (true) {
    std::vector<double> z(n);
    // Dividing by n + 1 keeps both ends of the stack out of the grid. The operations have to match
    // those of createzarray in order as well, since the two grids are compared exactly.
    for (int j = 1; j <= n; ++j) z[j - 1] = (total / (n + 1)) * j;
    bool hit = false;
    // An interface is the start of layer 2 or a later one. Layer numbers count from 1, and the
    // outer edges of the stack are left out.
    for (int k = 2; k <= static_cast<int>(s.size()); ++k) {
      const double p = layers::calcstartlayercoord(s, k);
      // Starts at infinity, so a grid without points counts as free of hits.
      double best = inf;
      for (double x : z) best = std::min(best, std::fabs(x - p));
      if (best < common::interfacepos_threshold) hit = true;
    }
    if (!hit) return z;
    ++n;
  }
}

TEST_F(ReadInput, GridPointsAvoidTheInterfaces) {
  std::vector<double> z;
  // L = 100, dz = 3: N = trunc(32.33) = 32, points j*100/33; 50 is not hit.
  inputdata::createzarray(z, widthstack({50, 50}), 3);
  ASSERT_EQ(z.size(), 32u);
  for (int j = 1; j <= 32; ++j) EXPECT_EQ(z[j - 1], (100.0 / 33) * j);
  // A single layer has no interface: N = trunc(L/dz - 1).
  inputdata::createzarray(z, widthstack({100}), 1);
  EXPECT_EQ(z.size(), 99u);
  EXPECT_EQ(z.back(), 99.0);
  // 99.99 / 1 - 1 = 98.99 is cut to 98, not rounded to 99.
  inputdata::createzarray(z, widthstack({99.99}), 1);
  EXPECT_EQ(z.size(), 98u);
  // 100 / 0.3 - 1 is about 332.33, which gives 332 points.
  inputdata::createzarray(z, widthstack({100}), 0.3);
  EXPECT_EQ(z.size(), 332u);

  // Against the plain search, on stacks whose interfaces the first guesses hit.
  std::mt19937 rng(7);
  // Widths that are multiples of dz put the first guess right on an interface. For 10, 20, 10, 20
  // and dz = 0.5 the total is 60, N is 119 and the spacing 60 / 120 = 0.5, so point 20 lies at 10
  // and at least one more try is needed.
  std::vector<std::pair<std::vector<double>, double>> stacks = {
      {{30, 40}, 1}, {{10, 20, 10, 20}, 0.5}, {{25, 25, 25, 25}, 1}, {{0.3, 0.3, 0.4}, 0.1},
      // The first guess puts point 3 at 0.3, 7e-11 from the interface.
      {{0.30000000007, 0.69999999993}, 0.0999999}};
  for (int k = 0; k < 6; ++k) {
    // Gives 2 to 9 layers with whole widths from 1 to 40. With a dz of 1 or 0.5 the first guess
    // then meets the interfaces again.
    std::vector<double> w(2 + rng() % 8);
    for (auto& x : w) x = static_cast<double>(1 + rng() % 40);
    stacks.push_back({w, k % 2 ? 0.5 : 1.0});
  }
  for (const auto& [widths, dz] : stacks) {
    const auto s = widthstack(widths);
    // z still holds the grid of the previous stack, so the comparison also shows that createzarray
    // drops old content.
    inputdata::createzarray(z, s, dz);
    EXPECT_EQ(z, plaingrid(s, dz)) << widths.size() << " layers, dz " << dz;
  }
}

// ---------------------------------------------------------------------------
// Getters.

TEST_F(ReadInput, GettersReturnTheKeys) {
  inputblock b;
  b.xsub = 0.75;
  b.numrep = 4;
  b.isperiodic = true;
  b.symmetrize = true;
  b.doselfconsistence = true;
  b.maxiterations = 77;
  b.completeionization = true;
  b.maxenergy = 1300;
  b.exchange = true;
  b.elfield = -2.5;
  b.t = 77;
  b.gamma = 4.5;
  b.thermdecay = true;
  b.dynamical_depolenergy = true;
  b.threeleveldynamics = true;
  b.cwpump = true;
  b.enpump = 110;
  b.tppump = 0.25;
  b.pumptimeoffset = 3;
  b.ipump = 1e6;
  b.transmcoefftm = 0.3;
  b.nummqw = 5;
  b.timestep = 0.01;
  b.timemax = 20;
  b.isblineshape = true;
  // excludeifr and excludefastee are left false on purpose of contrast: a getter that returned the
  // neighbouring flag of this group would fail below.
  b.excludeop = true;
  b.excludeiis = true;
  b.injlevel = 2e17;
  // Stores the block directly, without the checks of readinput. These would stop on this block,
  // which has both a field and symmetrize, and an injected level that is not 0.
  inputdata::setinput(b);
  // Some getters do not carry the name of their key: getsubstrate gives xsub, getnumreps numrep,
  // getelectricfield elfield, getlorentzianbroadening gamma and getinjectionlevel injlevel.
  EXPECT_EQ(inputdata::getsubstrate(), 0.75);
  EXPECT_EQ(inputdata::getnumreps(), 4);
  EXPECT_TRUE(inputdata::getisperiodic());
  EXPECT_TRUE(inputdata::getsymmetrize());
  EXPECT_TRUE(inputdata::getdoselfconsistence());
  EXPECT_EQ(inputdata::getmaxiterations(), 77);
  EXPECT_TRUE(inputdata::getcompleteionization());
  EXPECT_EQ(inputdata::getmaxenergy(), 1300.0);
  EXPECT_TRUE(inputdata::getexchange());
  EXPECT_EQ(inputdata::getelectricfield(), -2.5);
  EXPECT_EQ(inputdata::gett(), 77.0);
  EXPECT_EQ(inputdata::getlorentzianbroadening(), 4.5);
  EXPECT_TRUE(inputdata::getthermdecay());
  EXPECT_TRUE(inputdata::getdynamical_depolenergy());
  EXPECT_TRUE(inputdata::getthreeleveldynamics());
  EXPECT_TRUE(inputdata::getcwpump());
  EXPECT_EQ(inputdata::getenpump(), 110.0);
  EXPECT_EQ(inputdata::gettppump(), 0.25);
  EXPECT_EQ(inputdata::getpumptimeoffset(), 3.0);
  EXPECT_EQ(inputdata::getipump(), 1e6);
  EXPECT_EQ(inputdata::gettransmcoefftm(), 0.3);
  EXPECT_EQ(inputdata::getnummqw(), 5);
  EXPECT_EQ(inputdata::gettimestep(), 0.01);
  EXPECT_EQ(inputdata::gettimemax(), 20.0);
  EXPECT_TRUE(inputdata::getisblineshape());
  EXPECT_TRUE(inputdata::getexcludeop());
  EXPECT_FALSE(inputdata::getexcludeifr());
  EXPECT_TRUE(inputdata::getexcludeiis());
  EXPECT_FALSE(inputdata::getexcludefastee());
  EXPECT_EQ(inputdata::getinjectionlevel(), 2e17);
  // Sheet density: total width (Angstrom) * 1e-8 * injlevel.
  EXPECT_EQ(inputdata::getinjectionlevel2d(widthstack({100, 50})), 150.0 * 1e-8 * 2e17);
  inputdata::resetinput();
  EXPECT_EQ(inputdata::getinjectionlevel2d(widthstack({100, 50})), 0.0);
}

TEST_F(ReadInput, Screening) {
  // In these cases only the exact text Deb selects "Deb  "; another case, a leading blank or a
  // longer word falls back to "TF   ". Debye fills all five characters and so does not equal Deb
  // padded with blanks.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'Deb'", "Deb  "}, {"'deb'", "TF   "}, {"'Debye'", "TF   "}, {"' Deb'", "TF   "},
      {"'TF'", "TF   "},  {"'x'", "TF   "},
  };
  for (const auto& [value, expected] : cases) {
    inputdata::setinput(parse("&data screening=" + value + " /"));
    EXPECT_EQ(inputdata::getscreening(), expected) << value;
  }
  inputdata::setinput(inputblock{});
  EXPECT_EQ(inputdata::getscreening(), "TF   ");
}

TEST_F(ReadInput, LightDirectionAndPolarisations) {
  const double s = 1 / std::sqrt(2.0);
  struct light {
    std::array<double, 3> in, d, te, tm;
  };
  // Away from the vertical the expected te is (dy, -dx, 0) scaled to length 1, and tm is the cross
  // product of d and te. For the input (1, 0, 1) d is (s, 0, s), te is (0, -1, 0) and tm is (s, 0,
  // -s). For an exactly vertical direction te is (1, 0, 0) and tm is zero.
  const std::vector<light> cases = {
      {{0, 0, 1}, {0, 0, 1}, {1, 0, 0}, {0, 0, 0}},
      {{1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
      {{1, 0, 1}, {s, 0, s}, {0, -1, 0}, {s, 0, -s}},
      {{0, 0, -3}, {0, 0, -1}, {1, 0, 0}, {0, 0, 0}},
      {{0, 2, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}},
      // TE falls back only for an exactly vertical direction, TM within 1e-12.
      {{1e-13, 0, 1}, {1e-13, 0, 1}, {0, -1, 0}, {0, 0, 0}},
      {{0, -1e-12, 1}, {0, -1e-12, 1}, {-1, 0, 0}, {0, 0, 0}},
      {{2e-12, 0, 1}, {2e-12, 0, 1}, {0, -1, 0}, {1, 0, -2e-12}},
      // Directions whose squares underflow or overflow: a direction has no
      // scale (these were refused, or came out inexact).
      {{1e-300, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
      {{1e-160, 0, 1e-160}, {s, 0, s}, {0, -1, 0}, {s, 0, -s}},
      {{1e-170, 0, 1e-170}, {s, 0, s}, {0, -1, 0}, {s, 0, -s}},
      {{4.9e-324, 0, 4.9e-324}, {s, 0, s}, {0, -1, 0}, {s, 0, -s}},
      {{1e160, 0, 1e160}, {s, 0, s}, {0, -1, 0}, {s, 0, -s}},
      {{0, -1.7e308, 0}, {0, -1, 0}, {-1, 0, 0}, {0, 0, -1}},
  };
  for (const auto& c : cases) {
    inputblock b;
    b.lightpropagationdirection = c.in;
    inputdata::setinput(b);
    const auto d = inputdata::getnormalizedlightpropagationdirection();
    const auto te = inputdata::getnormalizedtepolarization();
    const auto tm = inputdata::getnormalizedtmpolarization();
    for (int k = 0; k < 3; ++k) {
      // The tolerance is absolute; at 1e-15 it still tells components of 1e-13 and 2e-12 from
      // zero.
      EXPECT_NEAR(d[k], c.d[k], 1e-15) << k;
      EXPECT_NEAR(te[k], c.te[k], 1e-15) << k;
      EXPECT_NEAR(tm[k], c.tm[k], 1e-15) << k;
    }
  }
  // A zero vector is not rejected: not-a-number components (the driver stops
  // on them).
  inputdata::setinput(inputblock{});
  EXPECT_TRUE(std::isnan(inputdata::getnormalizedlightpropagationdirection()[0]));
  // A direction that is the same at every scale.
  const auto direction = [](std::array<double, 3> l) {
    inputblock b;
    b.lightpropagationdirection = l;
    inputdata::setinput(b);
    return inputdata::getnormalizedlightpropagationdirection();
  };
  // The inputs are 1, 0.5 and 0.25 times 2^-600. Scaling by a power of two is exact, so both
  // results must agree in every bit, although the squares of the small values, around 2^-1200,
  // would underflow to 0.
  EXPECT_EQ(direction({0x1p-600, 0x1p-601, 0x1p-602}), direction({1.0, 0.5, 0.25}));
}

TEST_F(ReadInput, OccupationsAndThermalEnergy) {
  inputblock b;
  b.t = 300;
  inputdata::setinput(b);
  EXPECT_NEAR(inputdata::getkt(), 25.8520269, 1e-12);
  const double kt = inputdata::getkt();
  // The arguments are energy, mu and kT. At energy = mu the occupation is 1/2, and one kT above it
  // is 1 / (e + 1).
  EXPECT_EQ(inputdata::getfermidirac(10, 10, 5), 0.5);
  EXPECT_NEAR(inputdata::getfermidirac(15, 10, 5), 1 / (std::exp(1.0) + 1), 1e-15);
  EXPECT_EQ(inputdata::getfermidirac(110, 10, 5), 0.0);          // exactly 20 kT above mu
  EXPECT_GT(inputdata::getfermidirac(109.999, 10, 5), 0.0);
  EXPECT_NEAR(inputdata::getfermidirac(-1000, 10, 5), 1.0, 1e-15);  // no cut-off below mu
  // With kT = 0 the occupation is a step instead of a division by zero: 1 below mu and 0 above. At
  // mu itself it is 0, not the 1/2 of a finite temperature.
  EXPECT_EQ(inputdata::getfermidirac(10, 10, 0), 0.0);
  EXPECT_EQ(inputdata::getfermidirac(11, 10, 0), 0.0);
  EXPECT_EQ(inputdata::getfermidirac(9, 10, 0), 1.0);
  // getboseeinstein has no kT argument, unlike getfermidirac, and takes it from the current input.
  // Here 37.07 / 25.852 is about 1.434 and the occupation about 0.313; at exactly 20 kT the result
  // is cut to 0.
  EXPECT_NEAR(inputdata::getboseeinstein(37.07, 0), 1 / (std::exp(37.07 / kt) - 1), 1e-15);
  EXPECT_EQ(inputdata::getboseeinstein(20 * kt, 0), 0.0);
  b.t = 0;
  // The block with t = 0 has to be set before the calls below. Both must then give 0, without a
  // division by kT = 0 showing up as NaN.
  inputdata::setinput(b);
  EXPECT_EQ(inputdata::getboseeinstein(37.07, 0), 0.0);
  EXPECT_EQ(inputdata::getboseeinstein(27.56, 0), 0.0);
}

}  // namespace
