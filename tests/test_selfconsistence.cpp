#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <functional>
#include <numeric>
#include <sstream>

#include "chempot.hpp"
#include "electrostatics.hpp"
#include "exchange.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "selfconsistence.hpp"
#include "testsupport.hpp"

using selfconsistence::decidepass;
using selfconsistence::stepcontrol;

// ---- step control -------------------------------------------------------------

namespace {

struct passrow {
  int c;
  double d;
  bool leave;
  double mixing;     // checked when not leaving
  double threshold;  // T after the pass's decision
  int oscillcnt;
};

// Drives the decision with the distance shifts the loop makes after a pass.
void runrows(const std::vector<passrow>& rows, int maxiterations) {
  stepcontrol ctl;
  for (const auto& r : rows) {
    SCOPED_TRACE("pass " + std::to_string(r.c));
    const auto dec = decidepass(ctl, r.c, r.d, maxiterations);
    EXPECT_EQ(dec.leave, r.leave);
    if (!r.leave) {
      EXPECT_DOUBLE_EQ(dec.mixing, r.mixing);
    }
    EXPECT_DOUBLE_EQ(ctl.threshold, r.threshold);
    EXPECT_EQ(ctl.oscillcnt, r.oscillcnt);
    if (dec.leave) return;
    ctl.olderdistance = ctl.olddistance;
    ctl.olddistance = r.d;
  }
}

}  // namespace

TEST(DecidePass, FirstPassesAndMixing) {
  // Pass 1 takes the new potential whole and keeps T; pass 2 with d < 10
  // takes it whole and halves T; with d = 40 it mixes a quarter.
  runrows({{1, 123.0, false, 1.0, 10.0, 0}, {2, 7.0, false, 1.0, 5.0, 0}}, 100);
  runrows({{1, 0.0, false, 1.0, 10.0, 0}, {2, 40.0, false, 0.25, 10.0, 0}}, 100);
}

TEST(DecidePass, OscillationDamping) {
  // d >= T throughout, so only the oscillation control moves T. Passes 4..7
  // change direction four times, but the fourth distance (70) is above the
  // previous one: no damping yet; the fifth change (51 <= 70) damps T to 6.
  runrows({{1, 0.0, false, 1.0, 10.0, 0},
           {2, 50.0, false, 0.2, 10.0, 0},
           {3, 60.0, false, 10.0 / 60.0, 10.0, 0},
           {4, 55.0, false, 10.0 / 55.0, 10.0, 1},
           {5, 65.0, false, 10.0 / 65.0, 10.0, 2},
           {6, 52.0, false, 10.0 / 52.0, 10.0, 3},
           {7, 70.0, false, 10.0 / 70.0, 10.0, 4},
           {8, 51.0, false, 6.0 / 51.0, 6.0, 0},
           {9, 55.0, false, 6.0 / 55.0, 6.0, 1},
           {10, 58.0, false, 6.0 / 58.0, 6.0, 0}},  // same direction: count restarts
          100);
  // A distance that keeps its value is no change of direction (product 0);
  // after it the first change goes up, so the fourth (30 <= 42) goes down and
  // damps at once.
  runrows({{1, 0.0, false, 1.0, 10.0, 0},
           {2, 50.0, false, 0.2, 10.0, 0},
           {3, 50.0, false, 0.2, 10.0, 0},
           {4, 40.0, false, 0.25, 10.0, 0},
           {5, 45.0, false, 10.0 / 45.0, 10.0, 1},
           {6, 35.0, false, 10.0 / 35.0, 10.0, 2},
           {7, 42.0, false, 10.0 / 42.0, 10.0, 3},
           {8, 30.0, false, 6.0 / 30.0, 6.0, 0}},
          100);
  // Halving T resets the count.
  runrows({{1, 0.0, false, 1.0, 10.0, 0},
           {2, 50.0, false, 0.2, 10.0, 0},
           {3, 60.0, false, 10.0 / 60.0, 10.0, 0},
           {4, 5.0, false, 1.0, 5.0, 0}},
          100);
}

TEST(DecidePass, ExitTestsFromPassSix) {
  // Converged distances before pass 6 do not end the loop.
  runrows({{1, 0.0, false, 1.0, 10.0, 0},
           {2, 0.0, false, 1.0, 5.0, 0},
           {3, 0.0, false, 1.0, 2.5, 0},
           {4, 0.05, false, 1.0, 1.25, 0},
           {5, 0.0, false, 1.0, 0.625, 0},
           {6, 0.0, true, 0.0, 0.625, 0}},
          0);
  // Not converged: pass maxiterations + 1 leaves, never a pass before 6.
  for (int maxit : {0, 3, 5, 6}) {
    SCOPED_TRACE(maxit);
    stepcontrol ctl;
    ctl.threshold = 1.0;
    int left = 0;
    for (int c = 1; c <= 20 && left == 0; ++c)
      if (decidepass(ctl, c, 50.0, maxit).leave) left = c;
    EXPECT_EQ(left, std::max(6, maxit + 1));
  }
  stepcontrol ctl;
  EXPECT_TRUE(decidepass(ctl, 6, 0.0999, 100).leave);
  EXPECT_FALSE(decidepass(ctl, 7, 0.1, 100).leave);
}

// ---- the loop on a Ge well ------------------------------------------------------

namespace {

// A Ge well between Si0.2Ge0.8 barriers on a Si0.2Ge0.8 substrate.
inputdata::inputblock wellblock(double welldoping, double pre = 100.0, double post = 100.0) {
  inputdata::inputblock b;
  b.xsub = 0.8;
  b.pre_xm[0] = 0.8;
  b.pre_am[0] = pre;
  b.x_m[0] = 1.0;
  b.a_m[0] = 100.0;
  b.d_m[0] = welldoping;
  b.post_xm[0] = 0.8;
  b.post_am[0] = post;
  b.numrep = 1;
  b.dz = 2.0;
  b.doselfconsistence = true;
  b.maxiterations = 100;
  b.completeionization = true;
  b.maxenergy = 1300.0;
  b.t = 10.0;
  return b;
}

struct loopfixture {
  testsupport::tempdir dir;
  layers::layerstack stack;
  std::vector<double> z;
  std::vector<double> hartree, donors;
  common::bandprofiles profile, sigma;
  common::bandenergies energies;
  common::bandstates states;
  common::bandcounts counts{};
  double efc = 0.0;

  explicit loopfixture(const inputdata::inputblock& b) {
    exchange::resetwarning();
    inputdata::setinput(b);
    files::openfiles(dir.file("run"));
    testsupport::stderrcapture quiet;  // material-model notes
    stack = inputdata::buildlayerstack(b);
    inputdata::createzarray(z, stack, b.dz);
    const std::size_t n = z.size();
    hartree.assign(n, 0.0);
    donors.assign(n, 0.0);
    for (int k = 0; k < 4; ++k) {
      profile[k].assign(n, 0.0);
      sigma[k].assign(n, 0.0);
    }
  }
  ~loopfixture() {
    files::resetfiles();
    inputdata::resetinput();
    exchange::resetwarning();
  }
  std::string run(bool verbose = false) {
    testsupport::stderrcapture cap;
    selfconsistence::doselfconsistence(hartree, profile, sigma, donors, stack, z, energies,
                                       states, counts, efc, verbose);
    return cap.text();
  }
  // The iteration-profile file as blocks of (z, L profile) text pairs.
  std::vector<std::vector<std::pair<std::string, std::string>>> blocks() const {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    std::vector<std::pair<std::string, std::string>> cur;
    for (const auto& l : testsupport::splitlines(
             testsupport::readfile(dir.file("run.xmgr.iterprofiles.dat")))) {
      std::istringstream in(l);
      std::string a, b;
      if (in >> a >> b) {
        cur.emplace_back(a, b);
      } else {
        out.push_back(cur);
        cur.clear();
      }
    }
    EXPECT_TRUE(cur.empty()) << "every block ends with an empty record";
    return out;
  }
};

std::string warningblock(double d, double t) {
  std::string s;
  const std::string rule(45, '=');
  auto add = [&](std::string_view f, const files::items& it) {
    for (const auto& r : files::formatrecords(f, it)) s += r + "\n";
  };
  add("(A)", {rule});
  add("(A)", {"WARNING!! MAX CONVERGENCE ITERATIONS REACHED."});
  add("(A,G18.10)", {"  Current Distance:               ", d});
  add("(A,G18.10)", {"  Convergence Threshold Distance: ", 0.1});
  add("(A,G18.10)", {"  Current max step Distance:      ", t});
  add("(A)", {rule});
  return s;
}

const std::string notice = files::listrecord({"Note that GEQCLBENDING is DEactivated."}) + "\n";

double sum(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0); }

}  // namespace

// After convergence the electrons in all bands plus the electrons bound on
// donors equal the donors, and the returned potential is the Hartree potential
// of the last pass's densities.
TEST(DoSelfConsistence, ChargeNeutralityAfterConvergence) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    auto b = wellblock(1e18);
    b.completeionization = complete;
    loopfixture f(b);
    const std::string err = f.run();
    EXPECT_EQ(err.find("WARNING!!"), std::string::npos) << err;
    const double dopants = layers::calctotnumdopants(f.stack, f.z);
    double electrons = 0.0;
    for (int k = 0; k < 4; ++k) {
      electrons -= sum(f.sigma[k]);
      EXPECT_EQ(f.energies[k].size(), static_cast<std::size_t>(f.counts[k]));
      EXPECT_EQ(f.states[k].cols, f.counts[k]);
    }
    EXPECT_GT(f.counts[0], 0);
    const double bound = dopants - sum(f.donors);
    if (complete) {
      EXPECT_EQ(bound, 0.0);
    }
    EXPECT_NEAR(electrons + bound, dopants, 1e-6 * dopants);

    std::vector<double> fromdensities(f.z.size());
    electrostatics::calchartreepotential(fromdensities, f.sigma, f.donors, f.z, f.stack);
    EXPECT_EQ(f.hartree, fromdensities);
    // The last block of the file is the returned L profile.
    const auto blk = f.blocks();
    ASSERT_GE(blk.size(), 5u);
    ASSERT_EQ(blk.back().size(), f.z.size());
    for (std::size_t i = 0; i < f.z.size(); ++i)
      EXPECT_EQ(std::stod(blk.back()[i].second), f.profile[0][i]) << i;
  }
}

// One pass from the starting potential: one block, the potential comes back
// unchanged, the profile is band edge + start - field term; the warning block
// only when maxiterations is below 1.
TEST(DoSelfConsistence, SinglePassMode) {
  for (int maxit : {0, 1}) {
    SCOPED_TRACE(maxit);
    auto b = wellblock(1e18);
    b.doselfconsistence = false;
    b.maxiterations = maxit;
    b.elfield = 5.0;
    loopfixture f(b);
    for (std::size_t i = 0; i < f.z.size(); ++i) f.hartree[i] = 3.0 * std::sin(f.z[i] / 40.0);
    const std::vector<double> start = f.hartree;
    const std::string err = f.run();
    EXPECT_EQ(f.hartree, start);
    EXPECT_EQ(err, notice + (maxit < 1 ? warningblock(0.0, 10.0) : ""));
    EXPECT_EQ(f.blocks().size(), 1u);
    for (std::size_t i = 0; i < f.z.size(); ++i)
      for (int band = 1; band <= 4; ++band)
        EXPECT_EQ(f.profile[band - 1][i],
                  (layers::getenergy(layers::getlayer(f.stack, f.z[i]), band) + start[i]) -
                      (1e6 * 5.0) * (1e-8 * f.z[i]));
  }
}

// The iteration-profile file of one pass, record by record: one list-directed
// (z, L profile) record per grid point, then one empty record.
TEST(DoSelfConsistence, IterationProfileRecords) {
  auto b = wellblock(1e18);
  b.doselfconsistence = false;
  b.maxiterations = 1;
  loopfixture f(b);
  f.run();
  std::string expected;
  for (std::size_t i = 0; i < f.z.size(); ++i)
    expected += files::listrecord({f.z[i], f.profile[0][i]}) + "\n";
  expected += "\n";
  EXPECT_EQ(testsupport::readfile(f.dir.file("run.xmgr.iterprofiles.dat")), expected);
}

// No state below maxenergy: the search cannot bracket the donors, writes its
// three lines and the loop ends the run after the first block.
TEST(DoSelfConsistence, FermiSearchFailureEndsTheRun) {
  auto b = wellblock(1e18);
  loopfixture f(b);
  double lowest = 1e300;
  for (const auto& layer : f.stack)
    for (int band = 1; band <= 4; ++band) lowest = std::min(lowest, layers::getenergy(layer, band));
  b.maxenergy = lowest + 1e-3;
  inputdata::setinput(b);
  testsupport::stderrcapture cap;
  EXPECT_THROW(selfconsistence::doselfconsistence(f.hartree, f.profile, f.sigma, f.donors, f.stack,
                                                  f.z, f.energies, f.states, f.counts, f.efc),
               common::fatalexit);
  EXPECT_EQ(f.counts, (common::bandcounts{0, 0, 0, 0}));
  const double total = layers::calctotnumdopants(f.stack, f.z);
  EXPECT_EQ(cap.text(), notice + files::listrecord({"Left: ", 0.0}) + "\n" +
                            files::listrecord({"Right: ", 0.0}) + "\n" +
                            files::listrecord({"Total Number of electrons:", total}) + "\n" +
                            files::listrecord({"Error while searching for Efc."}) + "\n");
  EXPECT_EQ(f.blocks().size(), 1u);
}

// Without donors the potential stays 0 and converges at the first exit test:
// five blocks whatever maxiterations says; maxiterations below 6 warns.
TEST(DoSelfConsistence, AtLeastFivePasses) {
  for (int maxit : {0, 3, 6}) {
    SCOPED_TRACE(maxit);
    auto b = wellblock(0.0);
    b.maxiterations = maxit;
    loopfixture f(b);
    const std::string err = f.run();
    EXPECT_EQ(f.blocks().size(), 5u);
    EXPECT_EQ(err, notice + (maxit < 6 ? warningblock(0.0, 10.0 / 16.0) : ""));
    for (double v : f.hartree) EXPECT_EQ(v, 0.0);
  }
}

// A heavily doped well does not converge in ten passes: ten blocks, results
// of pass 10, the warning shows the distance of pass 11, and the progress line
// appears once, at pass 9.
TEST(DoSelfConsistence, MaxIterationsWithoutConvergence) {
  auto b = wellblock(1e19);
  b.maxiterations = 10;
  loopfixture f(b);
  const std::string err = f.run(true);
  const auto blk = f.blocks();
  ASSERT_EQ(blk.size(), 10u);
  const auto lines = testsupport::splitlines(err);
  ASSERT_EQ(lines.size(), 8u) << err;
  EXPECT_EQ(lines[0] + "\n", notice);
  EXPECT_EQ(lines[1].rfind("Schroedinger-Poisson step:         9; Threshold:", 0), 0u) << lines[1];
  const std::size_t head = std::string("Schroedinger-Poisson step:         9; Threshold:").size();
  const double t9 = std::stod(lines[1].substr(std::min(head, lines[1].size())));
  EXPECT_EQ(files::formatrecords("(A,I10,A,G18.10)",
                                 {"Schroedinger-Poisson step:", 9, "; Threshold:", t9}),
            std::vector<std::string>{lines[1]});
  EXPECT_GT(t9, 0.0);
  EXPECT_LE(t9, 10.0);
  const std::size_t label = std::string("  Current Distance:               ").size();
  const double d = std::stod(lines[4].substr(label));
  const double t = std::stod(lines[6].substr(label));
  EXPECT_GE(d, 0.1);
  EXPECT_EQ(err.substr(notice.size() + lines[1].size() + 1), warningblock(d, t));
  for (std::size_t i = 0; i < f.z.size(); ++i)
    EXPECT_EQ(std::stod(blk.back()[i].second), f.profile[0][i]) << i;
}

// With symmetrize every profile block and the returned potential are mirror
// symmetric, even for an asymmetric stack in a field; with exchange on its
// warning is written once for the whole loop.
TEST(DoSelfConsistence, SymmetrizeAndExchange) {
  auto b = wellblock(1e18, 100.0, 60.0);
  b.symmetrize = true;
  b.exchange = true;
  b.elfield = 10.0;
  b.maxiterations = 8;
  loopfixture f(b);
  const std::string err = f.run();
  const std::string warn =
      files::listrecord({"WARNING! Exchange potential only among L electrons with fixed m*=0.34"});
  EXPECT_EQ(err.find(warn), err.rfind(warn));
  EXPECT_NE(err.find(warn), std::string::npos);
  const auto blk = f.blocks();
  ASSERT_GE(blk.size(), 5u);
  for (const auto& bl : blk) {
    const std::size_t n = bl.size();
    ASSERT_EQ(n, f.z.size());
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(bl[i].second, bl[n - 1 - i].second);
  }
  const std::size_t n = f.z.size();
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(f.hartree[i], f.hartree[n - 1 - i]);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f.profile[k][i], f.profile[k][n - 1 - i]);
  }
}

TEST(DoSelfConsistence, SizeCheck) {
  loopfixture f(wellblock(1e18));
  f.donors.pop_back();
  testsupport::stderrcapture cap;
  EXPECT_THROW(selfconsistence::doselfconsistence(f.hartree, f.profile, f.sigma, f.donors, f.stack,
                                                  f.z, f.energies, f.states, f.counts, f.efc),
               common::fatalexit);
  EXPECT_EQ(cap.text(), files::listrecord({"Wrong size of arrays in doSelfConsistence"}) + "\n");
}

// The notice comes before the iteration-profile file is checked.
TEST(DoSelfConsistence, ClosedIterationProfileFile) {
  loopfixture f(wellblock(1e18));
  files::resetfiles();
  testsupport::stderrcapture cap;
  EXPECT_THROW(selfconsistence::doselfconsistence(f.hartree, f.profile, f.sigma, f.donors, f.stack,
                                                  f.z, f.energies, f.states, f.counts, f.efc),
               common::fatalexit);
  EXPECT_EQ(cap.text(),
            notice + files::listrecord({"Trying to write on a closed file: " +
                                        files::iterprofilesfile().name}) +
                "\n");
}

// ---- stop signals ---------------------------------------------------------------

namespace {

// The signal of the fatal stop that `code` ends with (0 when it returns),
// with a SIGTERM pending when it starts.
int signalofstop(const std::function<void()>& code) {
  common::requeststop(SIGTERM);
  int signo = 0;
  try {
    code();
  } catch (const common::fatalexit& e) {
    signo = e.signal;
  }
  common::clearstop();
  return signo;
}

}  // namespace

// Each step of a pass that loops over states ends the run on a pending stop,
// whether or not it writes a record (records check for the stop themselves):
// the Fermi-level search, the densities, the eigen-solve between its two LAPACK
// calls and the loop.
TEST(DoSelfConsistence, PendingStopEndsEveryStep) {
  auto b = wellblock(1e18);
  b.doselfconsistence = false;
  loopfixture f(b);
  f.run();
  ASSERT_GT(f.counts[0], 0);
  struct stepcase {
    const char* name;
    std::function<void()> code;
  };
  const std::vector<stepcase> steps = {
      {"Fermi level",
       [&] {
         bool err = false;
         chempot::calcefc(common::efc_minstart, common::efc_maxstart, f.energies, f.states,
                          f.counts, f.z, f.profile, f.stack, err);
       }},
      {"densities",
       [&] {
         electrostatics::calcelectronicsigma(f.sigma[0], f.energies[0], f.states[0], f.efc, f.z,
                                             f.stack, common::band_l);
       }},
      {"eigen-solve",
       [&] {
         layers::bandhamiltonian h =
             layers::hamiltonian(f.stack, f.z, f.profile, common::band_l, b.maxenergy);
         layers::findwindow(h);
         std::vector<double> e;
         common::statematrix psi;
         int m = 0;
         layers::solvestates(h, e, psi, m, f.z);
       }},
      {"loop", [&] { f.run(); }},
  };
  for (const stepcase& s : steps) EXPECT_EQ(signalofstop(s.code), SIGTERM) << s.name;
}
