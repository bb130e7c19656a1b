#include <gtest/gtest.h>

#include "printer.hpp"
#include "testsupport.hpp"

// ---- layer report -----------------------------------------------------------

#include <functional>
#include <string>
#include <vector>

#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"

namespace layerreporttest {

// Three layers (50, 100, 50) of a single period on Si0.2Ge0.8, line half width
// 5 meV, light along z.
struct stackfixture : ::testing::Test {
  layers::layerstack stack;
  testsupport::tempdir dir;

  void SetUp() override {
    inputdata::inputblock b;
    b.xsub = 0.8;
    b.numrep = 1;
    b.a_m[0] = 50.0;
    b.a_m[1] = 100.0;
    b.a_m[2] = 50.0;
    b.x_m = {0.8, 1.0, 0.8};
    b.d_m[1] = 1e17;
    b.gamma = 5.0;
    b.lightpropagationdirection = {0.0, 0.0, 1.0};
    testsupport::stderrcapture quiet;
    inputdata::setinput(b);
    stack = inputdata::buildlayerstack(b);
  }
  void TearDown() override {
    files::resetfiles();
    inputdata::resetinput();
  }

  // Lines written to a fresh file by `writer`, read back while the file is
  // still open (so they are on disk only if the writer flushed them).
  std::vector<std::string> report(const std::function<void(const files::fileobject&)>& writer) {
    files::fileobject f;
    files::opensinglefile(f, 70, dir.file("report.txt"));
    writer(f);
    return testsupport::splitlines(testsupport::readfile(dir.file("report.txt")));
  }

  // The 17 lines of printsinglelayerinfo for layer i.
  std::vector<std::string> block(int i) {
    files::fileobject f;
    files::opensinglefile(f, 71, dir.file("block.txt"));
    layers::printsinglelayerinfo(stack[static_cast<std::size_t>(i - 1)], 71);
    files::closefile(f);
    return testsupport::splitlines(testsupport::readfile(dir.file("block.txt")));
  }

  // The whole report for the first n layers.
  std::vector<std::string> expected(int n) {
    const std::string zero = "   0.000000000    ", one = "   1.000000000    ";
    std::vector<std::string> lines = {"Period length (angstrom):   200.0000000    "};
    for (int i = 1; i <= n; ++i) {
      lines.push_back(" *** Layer            " + std::to_string(i));
      for (const std::string& l : block(i)) lines.push_back(l);
    }
    lines.push_back("HWHM (meV) used in optics:    5.000000000    ");
    lines.push_back("# Light propagation direction INSIDE the active region: " + zero + zero + one);
    lines.push_back("# TE polarization vector INSIDE the active region     : " + one + zero + zero);
    lines.push_back("# TM polarization vector INSIDE the active region     : " + zero + zero + zero);
    return lines;
  }
};

TEST_F(stackfixture, ReportOfThreeLayersIsFiftyNineFlushedRecords) {
  const std::vector<std::string> lines =
      report([&](const files::fileobject& f) { printer::printlayerinfo(stack, &f); });
  EXPECT_EQ(lines.size(), 59u);
  EXPECT_EQ(lines, expected(3));
  ASSERT_EQ(block(1).size(), 17u);
}

TEST_F(stackfixture, NumLayersLimitsTheBlocks) {
  struct row { int numlayers, blocks; };
  // A negative count writes no block either, like a zero one.
  for (const row r : {row{0, 0}, row{2, 2}, row{3, 3}, row{10, 3}, row{-1, 0}}) {
    const std::vector<std::string> lines = report(
        [&](const files::fileobject& f) { printer::printlayerinfo(stack, &f, r.numlayers); });
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(5 + 18 * r.blocks)) << r.numlayers;
    EXPECT_EQ(lines, expected(r.blocks)) << r.numlayers;
  }
}

TEST_F(stackfixture, DefaultTargetIsTheInfoFile) {
  files::opensinglefile(files::infofile(), 51, dir.file("run.info.dat"));
  printer::printlayerinfo(stack);
  EXPECT_EQ(testsupport::splitlines(testsupport::readfile(dir.file("run.info.dat"))),
            expected(3));
}

TEST_F(stackfixture, ClosedTargetStopsTheRun) {
  files::fileobject closed;
  closed.name = std::string("never-opened.dat") + std::string(184, ' ');
  testsupport::stderrcapture cap;
  EXPECT_THROW(printer::printlayerinfo(stack, &closed), common::fatalexit);
  EXPECT_EQ(cap.text(), " Trying to write on a closed file: " + closed.name + "\n");
}

}  // namespace layerreporttest

// ---- report of the self-consistent solution ---------------------------------

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "electrostatics.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"

namespace {

std::string g18(double v) { return files::renderg(v, 18, 10); }
std::string g11(double v) { return files::renderg(v, 11, 4); }

// A layer with the same in-plane mass 0.25 m0 in every band.
layers::singlelayer makelayer(double width, double x, double ndoping) {
  layers::singlelayer layer;
  std::memset(&layer, 0, sizeof layer);
  layer.width = width;
  layer.x = x;
  layer.ndoping = ndoping;
  for (int b = 0; b < common::numbands; ++b)
    for (int v = 0; v < common::maxdegbands; ++v)
      for (int i = 0; i < 3; ++i) layer.inversemasstensors[i][i][b][v] = 4.0;
  layer.eps = 16.0;
  layer.bindingenergy = 13.0;
  return layer;
}

// A hand-made solution: stack of widths 20, 40, 20 Angstrom, grid step 5 with
// 15 points (points 4 and 12 lie on the two interfaces); donors in layer 1.
struct solution {
  static constexpr int n = 15;
  static constexpr double dz = 5.0;
  double efc = 100.0;
  std::vector<double> zarray;
  layers::layerstack layerarray;
  common::bandprofiles potentialprofile, electronicsigma;
  std::vector<double> donorsigma;
  common::bandstates states;
  common::bandenergies energies;
  common::bandcounts toteigvfound{};

  solution() {
    for (int j = 1; j <= n; ++j) zarray.push_back(j * dz);
    layerarray = {makelayer(20.0, 0.8, 2e17), makelayer(40.0, 1.0, 0.0),
                  makelayer(20.0, 0.8, 0.0)};
    donorsigma.assign(n, 0.0);
    for (int j = 1; j <= 3; ++j) donorsigma[j - 1] = 1e10;
    for (int b = 0; b < common::numbands; ++b) {
      potentialprofile[b].assign(n, 0.0);
      electronicsigma[b].assign(n, 0.0);
      for (int i = 1; i <= n; ++i) {
        potentialprofile[b][i - 1] = 100.0 * b + (i >= 4 && i <= 11 ? 0.0 : 50.0);
        // Whole numbers, so that every sum is exact in any order.
        electronicsigma[b][i - 1] = -1e8 * (b + 1) * i;
      }
      states[b].resize(n, 0);
    }
  }

  void addstate(int band, double energy, const std::vector<double>& psi) {
    auto& m = states[band - 1];
    std::vector<double> data = m.data;
    data.insert(data.end(), psi.begin(), psi.end());
    m.cols += 1;
    m.data = data;
    energies[band - 1].push_back(energy);
    toteigvfound[band - 1] += 1;
  }

  void print() const {
    printer::printselfconsistenceinfo(efc, zarray, layerarray, potentialprofile,
                                      electronicsigma, donorsigma, states, energies,
                                      toteigvfound);
  }
};

// sin(k pi j / 16) over the whole grid, normalised (the squares sum to 8).
std::vector<double> sinestate(int k) {
  std::vector<double> psi(solution::n);
  for (int j = 1; j <= solution::n; ++j)
    psi[j - 1] = std::sin(k * common::pi * j / 16.0) / std::sqrt(8.0 * solution::dz);
  return psi;
}

// Confined to points 4..12, exactly 0 elsewhere (the squares sum to 5).
std::vector<double> confinedstate() {
  std::vector<double> psi(solution::n, 0.0);
  for (int j = 4; j <= 12; ++j)
    psi[j - 1] = std::sin(common::pi * (j - 3) / 10.0) / std::sqrt(5.0 * solution::dz);
  return psi;
}

// Nonzero only at the first point.
std::vector<double> firstpointstate() {
  std::vector<double> psi(solution::n, 0.0);
  psi[0] = 1.0 / std::sqrt(solution::dz);
  return psi;
}

// Two L states, one Delta2 state, no Delta4 state and one Gamma state; the
// second L state and the Delta2 state have the same energy.
solution fixturesolution() {
  solution sol;
  sol.addstate(1, -30.0, confinedstate());
  sol.addstate(1, 12.0, sinestate(2));
  sol.addstate(2, 12.0, sinestate(1));
  sol.addstate(4, -5.0, firstpointstate());
  return sol;
}

class selfconsistencereport : public ::testing::Test {
 protected:
  testsupport::tempdir dir;
  std::string base;

  void SetUp() override {
    inputdata::inputblock block;
    block.t = 4.0;
    block.injlevel = 1e16;
    inputdata::setinput(block);
    base = dir.file("t");
    files::openfiles(base);
  }
  void TearDown() override {
    files::resetfiles();
    inputdata::resetinput();
  }
  std::vector<std::string> lines(const std::string& suffix) {
    files::flushfile();
    return testsupport::splitlines(testsupport::readfile(base + suffix));
  }
};

// The population field of a state line, "(I6,G18.10,G18.10,2A)".
double statepopulationfield(const std::string& line) {
  return std::stod(line.substr(24, 18));
}

TEST_F(selfconsistencereport, InfoFileRecordsFollowTheLayout) {
  const solution sol = fixturesolution();
  sol.print();
  const auto info = lines(".info.dat");

  double se = 0.0, sd = 0.0, band[4] = {0, 0, 0, 0};
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < solution::n; ++i) band[b] += sol.electronicsigma[b][i];
  se = band[0] + band[1] + band[2] + band[3];
  for (double d : sol.donorsigma) sd += d;
  const double inj = inputdata::getinjectionlevel2d(sol.layerarray);
  const double dop = layers::calctotnumdopants(sol.layerarray, sol.zarray);
  EXPECT_NEAR(inj, 8e9, 1.0);   // 80 Angstrom x 1e-8 x 1e16
  EXPECT_NEAR(dop, 3e10, 1.0);  // 3 points x 2e17 x 1e-8 x 5

  // Populations of the layers: grid points 1-3, 4-11 and 12-15.
  auto pop = [&](int first, int last) {
    double s = 0.0;
    for (int b = 0; b < 4; ++b)
      for (int i = first; i <= last; ++i) s += sol.electronicsigma[b][i - 1];
    return -s;
  };
  const std::string dashes(56, '-');
  std::vector<std::string> expected = {
      "Efc (meV): " + g18(100.0),
      "Relative error on the reconstructed population: " +
          g18(std::abs((se + sd + inj) / (inj + dop))),
      "Injection level (cm^-2): " + g18(inj),
      "Total numeric density of n dopants (cm^-2): " + g18(dop),
      "Ionized electrons numeric density, resolved for band (cm^-2): ",
      "   L: " + g18(band[0]) + "; Delta2: " + g18(band[1]) + "; Delta4: " + g18(band[2]) +
          "; Gamma: " + g18(band[3]) + "; Total: " + g18(se),
      "Ionized donors numeric density (cm^-2):" + std::string(50, ' ') + g18(sd),
      "",
      "Ge Content    Width(Angstrom)     Population(cm^-2)",
      dashes, g11(0.8) + g18(20.0) + g18(pop(1, 3)),
      dashes, g11(1.0) + g18(40.0) + g18(pop(4, 11)),
      dashes, g11(0.8) + g18(20.0) + g18(pop(12, 15)),
      dashes,
      "",
      "State#   Energy          Population(cm^-2) Band"};
  ASSERT_EQ(info.size(), expected.size() + 4);
  for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(info[r], expected[r]) << r;
  EXPECT_EQ(info[5].size(), 3u + 4 * 22 + (1 + 6 + 6 + 5) + 7 + 18);
  EXPECT_EQ(info[6].size(), 89u + 18);

  // Every grid point lies in one layer: the layers hold all the electrons.
  double layersum = 0.0;
  for (int r : {10, 12, 14}) layersum += std::stod(info[r].substr(29, 18));
  EXPECT_EQ(layersum, -std::stod(info[5].substr(info[5].size() - 18)));

  // Ascending energy, mixing bands; the tie at 12 meV comes out as the sort
  // leaves it (the Delta2 state first). All states lie far below the Fermi
  // level, so each holds m deg (efc - E) / (pi hbar^2/m0) electrons.
  struct row { double energy; int deg; const char* name; };
  const row rows[] = {{-30.0, 4, "L"}, {-5.0, 1, "Gamma"}, {12.0, 2, "Delta2"}, {12.0, 4, "L"}};
  for (int i = 0; i < 4; ++i) {
    const std::string& line = info[expected.size() + i];
    SCOPED_TRACE(line);
    EXPECT_EQ(line.substr(0, 6), files::renderi(i + 1, 6));
    EXPECT_EQ(line.substr(6, 18), g18(rows[i].energy));
    const double n = 0.25 * rows[i].deg / common::pi / 7.61996163e-13 * (100.0 - rows[i].energy);
    EXPECT_NEAR(statepopulationfield(line), n, 1e-9 * n);
    EXPECT_EQ(line.substr(42), std::string(" ") + rows[i].name);
  }
}

TEST_F(selfconsistencereport, StatesFileHoldsProfilesFermiLevelsAndDrawnStates) {
  const solution sol = fixturesolution();
  sol.print();
  const auto st = lines(".xmgr.states.dat");

  auto rec = [](double a, double b) { return files::listrecord({a, b}); };
  std::vector<std::string> expected;
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < solution::n; ++i)
      expected.push_back(rec(sol.zarray[i], sol.potentialprofile[b][i]));
    expected.push_back("");
  }
  const double kt = 0.086173423 * 4.0;
  for (double level : {100.0, 100.0 + 2 * kt}) {
    expected.push_back(rec(5.0, level));
    expected.push_back(rec(75.0, level));
    expected.push_back("");
  }
  // Drawn ranges: the confined L state from point 3 (the last of the empty
  // points from 2 on) to point 12; the sine states over the whole grid, the
  // interior node of the second one included; the Gamma state not at all.
  struct drawn { int band, state, first, last; };
  for (const drawn d : {drawn{1, 0, 3, 12}, drawn{1, 1, 1, 15}, drawn{2, 0, 1, 15},
                        drawn{4, 0, 1, 0}}) {
    const auto& m = sol.states[d.band - 1];
    for (int j = d.first; j <= d.last; ++j) {
      const double psi = m(j - 1, d.state);
      expected.push_back(rec(sol.zarray[j - 1], psi * psi * 1000.0 + sol.energies[d.band - 1][d.state]));
    }
    expected.push_back("");
  }
  ASSERT_EQ(st.size(), expected.size());
  for (std::size_t r = 0; r < expected.size(); ++r) EXPECT_EQ(st[r], expected[r]) << r;
  EXPECT_EQ(expected.size(), 4u * 16 + 6 + 11 + 16 + 16 + 1);
}

TEST_F(selfconsistencereport, BatchFileDrawsEveryBlockOfTheStatesFile) {
  const solution sol = fixturesolution();
  sol.print();
  const auto batch = lines(".xmgr.batchstates.dat");
  std::vector<std::string> expected = {
      "xaxis  ticklabel char size 0.500000", "xaxis  label char size 0.500000",
      "yaxis  ticklabel char size 0.500000", "yaxis  label char size 0.500000",
      "READ XY \"" + base + ".xmgr.states.dat\"", "xaxis label \"Angstrom\"",
      "yaxis label \"Energy (meV)\""};
  const char* names[] = {"L", "Delta2", "Delta4", "Gamma"};
  for (int b = 1; b <= 4; ++b) {
    const std::string s = " s" + std::to_string(b - 1);
    expected.push_back(s + " line color " + std::to_string(b));
    expected.push_back(s + " linewidth 2");
    expected.push_back(s + " legend \"" + names[b - 1] + "\"");
  }
  for (const char* line : {" s4 line color 11", " s4 linewidth 2", " s4 legend \"E\\sf\"",
                           " s5 line color 11", " s5 linewidth 2", " s5 linestyle 4",
                           " s5 legend \"E\\sf\\N+2KT\"", " s6 line color 1",
                           " s7 line color 1", " s8 line color 2", " s9 line color 4"})
    expected.push_back(line);
  EXPECT_EQ(batch, expected);
}

// Set numbers run on across the bands; a band without states adds no set.
TEST_F(selfconsistencereport, StateSetsAreNumberedAcrossBands) {
  struct testcase { std::vector<int> bands; std::vector<std::string> tail; };
  const testcase cases[] = {
      {{1, 1, 2}, {" s5 legend \"E\\sf\\N+2KT\"", " s6 line color 1", " s7 line color 1",
                   " s8 line color 2"}},
      {{1, 3, 4, 4}, {" s6 line color 1", " s7 line color 3", " s8 line color 4",
                      " s9 line color 4"}},
      {{}, {" s5 linestyle 4", " s5 legend \"E\\sf\\N+2KT\""}},
  };
  for (const auto& c : cases) {
    files::resetfiles();
    files::openfiles(base);
    solution sol;
    double e = -20.0;
    for (int b : c.bands) sol.addstate(b, e += 3.0, sinestate(1));
    sol.print();
    const auto batch = lines(".xmgr.batchstates.dat");
    ASSERT_GE(batch.size(), c.tail.size());
    EXPECT_EQ(std::vector<std::string>(batch.end() - c.tail.size(), batch.end()), c.tail);
    // One block per profile, per Fermi level line and per state.
    const auto st = lines(".xmgr.states.dat");
    EXPECT_EQ(std::count(st.begin(), st.end(), std::string()), 6 + static_cast<long>(c.bands.size()));
  }
}

// No donors, no injection and no state: the relative error has nothing to
// refer to and is written as 0; the state list has no lines.
TEST_F(selfconsistencereport, EmptySolutionGivesZeroErrorAndNoStateLines) {
  inputdata::inputblock block;
  block.t = 4.0;
  inputdata::setinput(block);
  solution sol;
  sol.layerarray[0].ndoping = 0.0;
  sol.donorsigma.assign(solution::n, 0.0);
  for (auto& col : sol.electronicsigma) col.assign(solution::n, 0.0);
  sol.print();
  const auto info = lines(".info.dat");
  ASSERT_EQ(info.size(), 18u);
  EXPECT_EQ(info[1], "Relative error on the reconstructed population:    0.000000000    ");
  EXPECT_EQ(info.back(), "State#   Energy          Population(cm^-2) Band");
}

// The summary and the whole states file reach the disk during the report,
// without a flush by the caller.
TEST_F(selfconsistencereport, SummaryAndStatesFileAreFlushed) {
  const solution sol = fixturesolution();
  sol.print();
  const auto info = testsupport::splitlines(testsupport::readfile(base + ".info.dat"));
  ASSERT_GE(info.size(), 8u);
  EXPECT_EQ(info[0], "Efc (meV): " + g18(100.0));
  EXPECT_EQ(info[7], "");
  const auto st = testsupport::splitlines(testsupport::readfile(base + ".xmgr.states.dat"));
  EXPECT_EQ(st.size(), 4u * 16 + 6 + 11 + 16 + 16 + 1);
}

TEST_F(selfconsistencereport, ClosedStatesFileStopsTheRun) {
  files::closefile(files::statesfile());
  const solution sol = fixturesolution();
  testsupport::stderrcapture err;
  EXPECT_THROW(sol.print(), common::fatalexit);
  EXPECT_NE(err.text().find("Trying to write on a closed file: " + base + ".xmgr.states.dat"),
            std::string::npos);
}

// Grace runs the batch file, which reads the states file itself, and prints
// the plot.
TEST_F(selfconsistencereport, GraceRendersTheStatesFileWithTheBatchCommands) {
  const std::string gracebat = testsupport::findprogram("gracebat");
  if (gracebat.empty()) GTEST_SKIP() << "gracebat not found (Debian package grace)";
  const solution sol = fixturesolution();
  sol.print();
  files::flushfile();
  const std::string png = dir.file("states.png");
  const auto r = testsupport::runprogram(
      {gracebat, "-nosafe", "-batch", base + ".xmgr.batchstates.dat", "-hardcopy", "-hdevice",
       "PNG", "-printfile", png},
      dir.path.string(), "", 0, 120);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string* text : {&r.out, &r.err}) {
    EXPECT_EQ(text->find("Error"), std::string::npos) << *text;
    EXPECT_EQ(text->find("error"), std::string::npos) << *text;
    EXPECT_EQ(text->find("Can't"), std::string::npos) << *text;  // e.g. a missing data file
  }
  ASSERT_TRUE(std::filesystem::exists(png));
  const std::string image = testsupport::readfile(png);
  ASSERT_GT(image.size(), 8u);
  EXPECT_EQ(image.substr(1, 3), "PNG");
}

}  // namespace
