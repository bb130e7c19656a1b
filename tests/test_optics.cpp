/*
 * Tests the optics module: oscillator strengths, cross sections, Allen lengths, depolarisation
 * shifts, absorption spectra, the dielectric function and the plasmon iteration. Most tests build
 * a box of Ge with known states, call one routine and compare with a closed formula, a sum over
 * simpler routines or the exact text written. Input, output files and the stop flag are global, so
 * the order matters: install the input, open the files, call, flush, then read the file back. The
 * fixture resets files and input after each test, and helpers further down parse the
 * oscillator-strength file and rebuild the plasmon equations independently.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <complex>
#include <limits>
#include <sstream>

#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "layers.hpp"
#include "optics.hpp"
#include "fixtures.hpp"
#include "testsupport.hpp"
#include "wellpick.hpp"

namespace {

using cspan = std::span<const double>;
using fixtures::gebox;
using fixtures::geblock;
using fixtures::makegebox;

// Installs `b` as the run's input, with the period indices of its stack.
void install(const inputdata::inputblock& b) {
  testsupport::stderrcapture quiet;
  inputdata::setinput(b);
  inputdata::buildlayerstack(b);
}

// Output files are reset in TearDown, which googletest runs before it destroys the fixture, so
// `dir` still exists while the files are being let go.
class Optics : public ::testing::Test {
 protected:
  void TearDown() override {
    files::resetfiles();
    inputdata::resetinput();
  }
  std::string run;  // base name of the output files
  std::unique_ptr<testsupport::tempdir> dir;
  // Creates a new temporary directory and drops the previous one. A test that calls this in a loop
  // must reset the files at the end of each round, before the old directory goes away.
  void openfiles() {
    dir = std::make_unique<testsupport::tempdir>();
    run = dir->file("run");
    files::openfiles(run);
  }
  // Reads from disk, so text still in the stream's buffer is missing unless the code under test or
  // the caller has flushed it.
  std::string info() { return testsupport::readfile(run + ".info.dat"); }
};

// Message of a failed call: runs f, expects the fatal exit, returns stderr.
template <class F>
std::string fatalmessage(F f) {
  testsupport::stderrcapture cap;
  // The expectation is non-fatal: if nothing is thrown the test is marked failed, but the captured
  // text is still returned for the caller's own checks.
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

struct spectra {
  std::vector<double> te, tm, omega;
};

// Leaving out d12 and d23 gives lines at the bare transition energies. The outputs start empty, as
// the spectrum routine requires.
spectra spectrum(const gebox& g, double efc, std::optional<double> d12 = std::nullopt,
                 std::optional<double> d23 = std::nullopt) {
  testsupport::stderrcapture quiet;
  spectra s;
  optics::calcopticalspectrum(s.te, s.tm, s.omega, g.zarray, g.layerarray, g.states, g.energies,
                              g.counts, efc, g.profile, d12, d23);
  return s;
}

// Photon energy of the largest value of `y` with omega in [lo, hi].
double peakat(const std::vector<double>& omega, const std::vector<double>& y, double lo, double hi) {
  // Starting from minus infinity lets a window of negative values still yield a peak. Among equal
  // values the first wins, and a window that holds no grid point returns 0.
  double best = -std::numeric_limits<double>::infinity(), at = 0.0;
  for (std::size_t k = 0; k < omega.size(); ++k)
    if (omega[k] >= lo && omega[k] <= hi && y[k] > best) best = y[k], at = omega[k];
  return at;
}

double valueat(const std::vector<double>& omega, const std::vector<double>& y, double w) {
  // Takes the first grid point at or above w, without interpolation, and the last point if w lies
  // beyond the grid. The grid must be ascending and not empty.
  std::size_t k = 0;
  while (k + 1 < omega.size() && omega[k] < w) ++k;
  return y[k];
}

}  // namespace

// ---- oscillator strengths and cross sections ------------------------------------

TEST_F(Optics, ValleyOscStrengthClosedFormFlagAndSigns) {
  const gebox g = makegebox(geblock(), 2);
  const double etr = g.e(2) - g.e(1);
  for (int v = 1; v <= 4; ++v) {
    const layers::tensor3 w = layers::getinversemasstensor(g.layerarray[0], 1, v);
    double te0, tm0, te, tm, fx, fz, ten, tmn, tez, tmz;
    optics::calcvalleyoscstrength(te0, tm0, 1, v, g.psi(1), g.psi(2), etr, g.zarray, g.layerarray);
    optics::calcvalleyoscstrength(te, tm, 1, v, g.psi(1), g.psi(2), etr, g.zarray, g.layerarray,
                                  false);
    // The call without the last argument and the one with false must agree bit for bit, which
    // fixes the default of the flag.
    EXPECT_EQ(te, te0);
    EXPECT_EQ(tm, tm0);
    // Infinite well: f_12 = 768 / (81 pi^2) w33 along z, and (w13/w33)^2 of it along x.
    optics::calcvalleyoscstrength(fx, fz, 1, v, g.psi(1), g.psi(2), etr, g.zarray, g.layerarray,
                                  true);
    // The factor 768 / (81 pi^2) is about 0.961, the textbook strength of the 1 to 2 transition in
    // an infinite well, scaled by the inverse mass along z. The tolerance of 1e-3 leaves room for
    // the finite grid.
    const double f12 = 768.0 / (81.0 * common::pi * common::pi) * w[2][2];
    EXPECT_NEAR(fz, f12, 1e-3 * f12);
    // Both components come from the same dipole integral, so their ratio is far more exact than
    // either value, hence 1e-12 here against 1e-3 above.
    EXPECT_NEAR(fx, fz * (w[0][2] / w[2][2]) * (w[0][2] / w[2][2]), 1e-12 * fz);
    EXPECT_GT(std::abs(tm - fz), 0.01 * fz);  // TM of light along (1,0,1) is not z
    // The strength is proportional to the transition energy: its sign flips exactly with that of
    // etr, and it is exactly 0 at etr = 0.
    optics::calcvalleyoscstrength(ten, tmn, 1, v, g.psi(1), g.psi(2), -etr, g.zarray,
                                  g.layerarray);
    EXPECT_EQ(ten, -te);
    EXPECT_EQ(tmn, -tm);
    optics::calcvalleyoscstrength(tez, tmz, 1, v, g.psi(1), g.psi(2), 0.0, g.zarray,
                                  g.layerarray);
    EXPECT_EQ(tez, 0.0);
    EXPECT_EQ(tmz, 0.0);
  }
  inputdata::inputblock b = geblock();
  // The states do not depend on the direction of light, so the box is kept and just the input is
  // installed again. For light along z the TM part must vanish in each of the four valleys while
  // TE stays positive.
  b.lightpropagationdirection = {0.0, 0.0, 1.0};
  install(b);
  for (int v = 1; v <= 4; ++v) {
    double te, tm;
    optics::calcvalleyoscstrength(te, tm, 1, v, g.psi(1), g.psi(2), etr, g.zarray, g.layerarray);
    EXPECT_EQ(tm, 0.0);
    EXPECT_GT(te, 0.0);
  }
}

TEST_F(Optics, CrossSectionPeakPumpEnergyAndSymmetry) {
  inputdata::inputblock b = geblock();
  b.lightpropagationdirection = {0.0, 0.0, 1.0};
  const gebox g0 = makegebox(b, 2);
  const double etr = g0.e(2) - g0.e(1);
  // The pump energy is set to a level spacing, which is known only after the box has been solved,
  // so the input is installed a second time.
  b.enpump = etr;
  install(b);
  const gebox& g = g0;
  double te, tm, tep, tmp, te0, tm0, tene, tmne, teme, tmme;
  optics::crosssection(te, tm, etr, g.psi(1), g.psi(2), g.zarray, g.layerarray, 1, 1, etr);
  // Without the last argument the photon energy is taken from the input's enpump. That was set to
  // etr, so the result must equal the explicit call exactly.
  optics::crosssection(tep, tmp, etr, g.psi(1), g.psi(2), g.zarray, g.layerarray, 1, 1);
  EXPECT_EQ(te, tep);
  EXPECT_EQ(tm, tmp);
  EXPECT_EQ(tm, 0.0);  // light along z
  // At E = etr the Lorentz line is close to 1/gamma: sigma = F C / gamma, with
  // C = e^2/eps0 hbar^2/m0 / (2 n hbar c).
  double fte = 0.0;
  // The cross section adds the strengths of the four valleys, so the reference needs their sum and
  // not the mean.
  for (int v = 1; v <= 4; ++v) {
    double t, m;
    optics::calcvalleyoscstrength(t, m, 1, v, g.psi(1), g.psi(2), etr, g.zarray, g.layerarray);
    fte += t;
  }
  // hbar2overm is in meV Angstrom^2; the factor 1e-16 turns it into meV cm^2, which gives the
  // cross section in cm^2. The square root of eps is the refractive index.
  const double c = common::e2overeps0 * common::hbar2overm * 1e-16 /
                   (std::sqrt(g.layerarray[0].eps) * 2.0 * common::hbarc);
  EXPECT_NEAR(te, fte * c / b.gamma, 1e-3 * te);
  optics::crosssection(te0, tm0, etr, g.psi(1), g.psi(2), g.zarray, g.layerarray, 1, 1, 0.0);
  EXPECT_EQ(te0, 0.0);
  // Odd in the photon energy; the oscillator strength and the line both carry
  // etr, so the cross section is even in etr.
  optics::crosssection(tene, tmne, etr, g.psi(1), g.psi(2), g.zarray, g.layerarray, 1, 1, -etr);
  EXPECT_EQ(tene, -te);
  optics::crosssection(teme, tmme, -etr, g.psi(1), g.psi(2), g.zarray, g.layerarray, 1, 1, etr);
  EXPECT_EQ(teme, te);
}

// ---- Allen average and depolarisation shift ----------------------------------------

TEST_F(Optics, AllenAverageOneWellClosedFormAndLog) {
  const gebox g = makegebox(geblock(), 3);
  openfiles();
  const double quiet = optics::calcallenaveragevalue_l(1, 2, g.zarray, g.states);
  const double quiet2 = optics::calcallenaveragevalue_l(1, 2, g.zarray, g.states, false);
  // The flush comes before the emptiness check; without it, text waiting in the buffer could make
  // a wrongly written log look empty.
  files::flushfile(files::infofile());
  EXPECT_EQ(info(), "");
  const double s = optics::calcallenaveragevalue_l(1, 2, g.zarray, g.states, true);
  EXPECT_EQ(s, quiet);
  EXPECT_EQ(s, quiet2);
  // Infinite well of width L: S_12 = 5 L / (9 pi^2).
  const double closed = 5.0 * g.width / (9.0 * common::pi * common::pi);
  EXPECT_NEAR(s, closed, 1e-3 * closed);
  // Flushed by the call itself.
  const std::vector<std::string> expected = {
      "Allen's S_{nm} tensor for the L bands with states  1 and   2",
      " Considering   1 as first state:",
      "  S_{  2,  2} = " + files::renderg(s, 18, 10),
      "Sum_j S_{j,j} using          1 as first state = " + files::renderg(s, 18, 10),
      files::listrecord({})};
  EXPECT_EQ(testsupport::splitlines(info()), expected);
}

TEST_F(Optics, AllenAverageTwoWellsAveragesTheBlockPairs) {
  // The box is solved as one well with four states, and numrep = 2 is installed afterwards. The
  // states are then grouped as blocks {1, 2} and {3, 4}, and "transition 1 to 2" means the four
  // pairs between those blocks.
  gebox g = makegebox(geblock(), 4);
  inputdata::inputblock b = geblock();
  b.numrep = 2;
  install(b);
  openfiles();
  const double s = optics::calcallenaveragevalue_l(1, 2, g.zarray, g.states, true);
  double sum = 0.0;
  for (int i = 1; i <= 2; ++i)
    for (int j = 3; j <= 4; ++j)
      sum += integration::calclengthtensorallen(g.zarray, g.psi(i), g.psi(j), g.psi(j));
  // The lengths are summed over the final states of block 2 and averaged over the two initial
  // states, hence the division by 2 and not by 4.
  EXPECT_NEAR(s, sum / 2.0, 1e-14 * std::abs(sum));
  const std::vector<std::string> lines = testsupport::splitlines(info());
  // One header, then for each of the two first states an introduction, two S values and a sum,
  // then a closing record: 1 + 2 * 4 + 1 = 10.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], " Considering   1 as first state:");
  EXPECT_EQ(lines[2].substr(0, 16), "  S_{  3,  3} = ");
  EXPECT_EQ(lines[3].substr(0, 16), "  S_{  4,  4} = ");
  EXPECT_EQ(lines[5], " Considering   2 as first state:");
  // Fewer L states than the blocks need: a message, not a read past the states.
  const std::string msg =
      fatalmessage([&] { optics::calcallenaveragevalue_l(2, 3, g.zarray, g.states); });
  EXPECT_NE(msg.find(" L states found, but the Allen average needs at least "),
            std::string::npos)
      << msg;
}

TEST(DepolarizationShift, GrowsWithDensityAsTheClosedFormula) {
  // E~^2 = E^2 + 2 e^2/(eps0 eps) (N1 - N2) S E, with e and eps0 from CODATA.
  const double e = 1.602176634e-19, eps0 = 8.8541878128e-12;
  // e / eps0 is in V m, about 1.81e-8; 1e3 turns volts into millivolts and 1e2 turns metres into
  // centimetres, which gives about 1.81e-3 meV cm.
  const double e2overeps0 = e / eps0 * 1e3 * 1e2;  // meV cm
  const double lwell = 200.0, eps = 16.2, etr = 24.0;
  const double s = 5.0 * lwell / (9.0 * common::pi * common::pi);
  double previous = etr;
  for (double n1 : {1e10, 1e11, 5e11, 2e12}) {
    const double shifted = optics::calcdepolarizationshiftedenergy_l(s, etr, n1, 0.0, eps);
    // At n1 = 5e11 the length is 11.26e-8 cm and the added term about 302 meV^2, so the energy
    // rises from 24 to sqrt(576 + 302), about 29.6 meV. The tolerance of 2e-6 leaves room for
    // constants rounded differently from those above.
    const double expected2 = etr * etr + 2.0 * e2overeps0 / eps * n1 * (s * 1e-8) * etr;
    EXPECT_NEAR(shifted * shifted, expected2, 2e-6 * expected2);
    EXPECT_GT(shifted, previous);
    previous = shifted;
  }
  // Equal populations: no shift; a fuller upper subband lowers the energy.
  EXPECT_EQ(optics::calcdepolarizationshiftedenergy_l(s, etr, 3e11, 3e11, eps), etr);
  EXPECT_LT(optics::calcdepolarizationshiftedenergy_l(s, etr, 1e11, 3e11, eps), etr);
}

TEST(DepolarizationShift, NoRealShiftStopsTheRun) {
  constexpr double depolfactor = 0.00361902524;  // 2 e^2/eps0, meV cm
  const double s = 20.0, eps = 16.2, etr = 24.0;
  // Twice the upper population at which 1 + alpha reaches 0: the square root
  // would take a negative argument.
  const double nupper = 2.0 * etr * eps / (depolfactor * 1e-8 * s);
  // The message prints this number and is compared as text, so the order of the operations must
  // give the same rounding as the code under test.
  const double oneplusalpha = 1.0 + (0.0 - nupper) * depolfactor * (1e-8 * s) / eps / etr;
  ASSERT_LT(oneplusalpha, 0.0);
  EXPECT_EQ(fatalmessage([&] {
              optics::calcdepolarizationshiftedenergy_l(s, etr, 0.0, nupper, eps);
            }),
            files::listrecord({"CalcDepolarizationShiftedEnergy_L has no real shifted energy: "
                               "1 + alpha =",
                               oneplusalpha}) +
                "\n");
  // A transition of zero energy, with or without a population difference.
  for (const double n2 : {0.0, 1e11})
    EXPECT_EQ(fatalmessage([&] {
                // With n2 = 1e11 the populations are equal and no shift would be needed, yet a
                // zero energy must still be refused, because alpha divides by it.
                optics::calcdepolarizationshiftedenergy_l(s, 0.0, 1e11, n2, eps);
              }),
              files::listrecord(
                  {"CalcDepolarizationShiftedEnergy_L needs a nonzero transition energy; Etr=",
                   0.0}) +
                  "\n");
}

TEST(OccupationTerm, FormulaWhereFiniteFiniteBeyond) {
  // The textbook expression, valid as long as both exponentials stay finite. For ef = 10, ei = 5,
  // efn = 20, kT = 2 it gives 2 ln(13.18 / 1.0067), about 5.14.
  const auto formula = [](double ef, double ei, double efn, double kt) {
    return kt * std::log((1.0 + std::exp((ef - ei) / kt)) / (1.0 + std::exp((ef - efn) / kt)));
  };
  struct row {
    double ef, ei, efn, kt;
  };
  for (const row r : {row{10, 5, 20, 2}, row{0, 100, 200, 1}, row{300, 0, 5, 0.5},
                      row{-40, 3, 7, 25.85}, row{5, 5, 5, 0.1}}) {
    // Exact equality: in the ordinary range the guarded functions must reproduce the plain formula
    // bit for bit, so that the overflow handling changes no normal result.
    EXPECT_EQ(optics::occupationdifference(r.ef, r.ei, r.efn, r.kt),
              formula(r.ef, r.ei, r.efn, r.kt));
    EXPECT_EQ(optics::ktlog1pexp(r.ef, r.ei, r.kt),
              r.kt * std::log(1.0 + std::exp((r.ef - r.ei) / r.kt)));
  }
  // Beyond the range of exp: both subbands far below the Fermi level hold
  // ef - E each, so the difference is the level spacing.
  EXPECT_FALSE(std::isfinite(formula(1000, 0, 10, 1)));
  // The two subbands hold 1000 and 990, a difference of 10. In the next line the upper subband
  // lies 1000 above the Fermi level and is empty, so the full 1000 of the lower one remains.
  EXPECT_NEAR(optics::occupationdifference(1000, 0, 10, 1), 10.0, 1e-12);
  EXPECT_NEAR(optics::occupationdifference(1000, 0, 2000, 1), 1000.0, 1e-12);
  EXPECT_NEAR(optics::occupationdifference(800, 0, 0.5, 0.001), 0.5, 1e-9);
  EXPECT_NEAR(optics::ktlog1pexp(1000, 0, 1), 1000.0, 1e-12);
  // Zero temperature: the limit max(ef - E, 0).
  EXPECT_EQ(optics::occupationdifference(10, 5, 20, 0.0), 5.0);
  EXPECT_EQ(optics::occupationdifference(10, 5, 8, 0.0), 3.0);
  EXPECT_EQ(optics::ktlog1pexp(10, 15, 0.0), 0.0);
}

// ---- oscillator-strength file --------------------------------------------------------

namespace {

// Parsed form of the oscillator-strength file. Entry k of `sx`, `sz`, `tx`, `tz` and `upto`
// belongs to the initial state in `blocks[k]`; `lines` keeps the raw text for checks of the
// header.
struct oscfile {
  struct rowdata {
    int i, f;
    double z, etr, fx, fz;
  };
  std::vector<rowdata> rows;
  std::vector<int> blocks;            // initial state of each block
  std::vector<double> sx, sz, tx, tz;  // per block
  std::vector<std::string> upto;       // the "j up to" field of the X line
  std::vector<std::string> lines;
};

oscfile readosc(const std::string& path) {
  oscfile o;
  o.lines = testsupport::splitlines(testsupport::readfile(path));
  // The first four lines are the band banner and the column titles. What follows is, for each
  // initial state, its data rows, the X and Z sums and the theoretical value.
  for (std::size_t k = 4; k < o.lines.size(); ++k) {
    const std::string& l = o.lines[k];
    if (l.rfind("# Sum rule (j up to", 0) == 0) {
      // The value fills the last 18 characters of the line, so it is cut by position and does not
      // depend on how many digits it has.
      const double v = std::stod(l.substr(l.size() - 18));
      if (l.find(", X): ") != std::string::npos) {
        o.sx.push_back(v);
        // The text "# Sum rule (j up to" is 19 characters long, and the state count follows in a
        // field of four.
        o.upto.push_back(l.substr(19, 4));
      } else {
        o.sz.push_back(v);
      }
    } else if (l.rfind("# -- Theor. sum rule \\sum_j f_{ij} =", 0) == 0) {
      // The label takes 36 characters, the X value 18 and "(X); " another 5, so the Z value starts
      // at column 36 + 18 + 5 = 59.
      o.tx.push_back(std::stod(l.substr(36, 18)));
      o.tz.push_back(std::stod(l.substr(59, 18)));
    } else {
      std::istringstream in(l);
      oscfile::rowdata r{};
      in >> r.i >> r.f >> r.z >> r.etr >> r.fx >> r.fz;
      // A change of the initial state opens a new block; rows of one state must therefore stand
      // together in the file.
      if (o.blocks.empty() || o.blocks.back() != r.i) o.blocks.push_back(r.i);
      o.rows.push_back(r);
    }
  }
  return o;
}

}  // namespace

TEST_F(Optics, OscStrengthFileSumRulesAndTheStateLimit) {
  inputdata::inputblock b = geblock();
  b.dz = 0.9;  // more than 200 grid points, all of them states
  // With -1 the box keeps as many states as its grid supports. Such a complete set is needed for
  // the lattice sum rule below to hold exactly.
  gebox g = makegebox(b, -1);
  const int nl = g.counts[0];
  ASSERT_GT(nl, 200);
  openfiles();
  std::vector<std::complex<double>> exx, ezz;
  std::vector<double> om;
  {
    testsupport::stderrcapture quiet;
    optics::calcdielectricconstant(exx, ezz, om, g.zarray, g.layerarray, g.layerarray[0].eps,
                                   g.states, g.energies, g.counts, g.sigma, g.profile);
  }
  files::flushfile(files::oscstrengthfile());
  const oscfile o = readosc(run + ".oscstrength.dat");
  EXPECT_EQ(o.lines[0], std::string(48, '#'));
  EXPECT_EQ(o.lines[1], "### Band: L                   ");
  EXPECT_EQ(o.lines[2], std::string(48, '#'));
  EXPECT_EQ(o.lines[3],
            "# InitState FinState <psi_i|z|psi_f>(Ang)  Etr(meV)      OscStrength_X     "
            "OscStrength_Z");
  // The table stops at 200 initial and 200 final states, but the sums must still run over all nl
  // final states. The "j up to" field, checked below, shows the larger number.
  ASSERT_EQ(o.blocks.size(), 200u);
  EXPECT_EQ(o.rows.size(), 200u * 200u);
  ASSERT_EQ(o.sx.size(), 200u);
  EXPECT_EQ(o.upto[0], files::renderi(nl, 4));
  // Over the complete set of lattice states the sums are exactly the lattice
  // f-sum rule, theor. x cos(i pi / (N+1)); the low states obey the continuum
  // rule itself.
  for (int i : {1, 10, 100, 200}) {
    const std::size_t k = static_cast<std::size_t>(i - 1);
    // The factor falls from nearly 1 for low states to negative values near the top. With N = 220,
    // state 1 gives 0.9999 and state 200 about -0.96, so only low states can be compared with the
    // continuum rule.
    const double lattice = std::cos(i * common::pi / (nl + 1));
    EXPECT_NEAR(o.sz[k], o.tz[k] * lattice, 1e-8 * o.tz[k]) << i;
    EXPECT_NEAR(o.sx[k], o.tx[k] * lattice, 1e-8 * o.tx[k]) << i;
  }
  EXPECT_NEAR(o.sz[0], o.tz[0], 1e-3 * o.tz[0]);
  EXPECT_NEAR(o.sx[0], o.tx[0], 1e-3 * o.tx[0]);
  const double w33 = layers::getinversemasstensor(g.layerarray[0], 1, 1)[2][2];
  // The file holds the mean over four valleys. It is compared with valley 1 alone, since the
  // valleys share the same inverse mass along z.
  EXPECT_NEAR(o.tz[0], w33, 1e-9 * w33);
  // Rows below the initial state: negative energy and strengths; the diagonal is 0.
  for (const auto& r : o.rows) {
    if (r.i != 3 || r.f > 4) continue;
    // For initial state 3, final state 1 has the same parity and its dipole integral vanishes
    // apart from rounding, so no sign is demanded there; state 2 must give negative strengths.
    if (r.f < 3) {
      EXPECT_LT(r.etr, 0.0);
      if (r.f == 2) {
        EXPECT_LT(r.fx, 0.0);
        EXPECT_LT(r.fz, 0.0);
      }
    } else if (r.f == 3) {
      EXPECT_EQ(r.etr, 0.0);
      EXPECT_EQ(r.fz, 0.0);
    } else {
      EXPECT_GT(r.fz, 0.0);
    }
  }
}

TEST_F(Optics, OscStrengthSumApproachesTheRuleWithMoreStates) {
  double previous = 1.0;
  for (int n : {3, 10, 40}) {
    gebox g = makegebox(geblock(), n);
    openfiles();
    std::vector<std::complex<double>> exx, ezz;
    std::vector<double> om;
    {
      testsupport::stderrcapture quiet;
      optics::calcdielectricconstant(exx, ezz, om, g.zarray, g.layerarray, g.layerarray[0].eps,
                                     g.states, g.energies, g.counts, g.sigma, g.profile);
    }
    files::flushfile(files::oscstrengthfile());
    const oscfile o = readosc(run + ".oscstrength.dat");
    // Relative gap between the summed strengths and the theoretical value for the lowest state.
    // From there every transition goes upward and adds a non-negative term, so more final states
    // should close the gap.
    const double err = std::abs(o.sz[0] - o.tz[0]) / o.tz[0];
    EXPECT_LT(err, previous) << n;
    previous = err;
    // Lets go of this round's files before the next openfiles call replaces the directory that
    // holds them.
    files::resetfiles();
  }
  EXPECT_LT(previous, 1e-2);
}

// ---- absorption spectra ----------------------------------------------------------------

TEST_F(Optics, SpectrumDepolarisedTmLinesOneWell) {
  const gebox g = makegebox(geblock(), 3);
  const double e12 = g.e(2) - g.e(1), e23 = g.e(3) - g.e(2);
  // The shifted lines sit 6 meV above the bare ones. The search windows reach 3 meV to either
  // side, so a window around one position does not take in the other.
  const double d12 = e12 + 6.0, d23 = e23 + 6.0;
  // A level 3 meV above the second subband populates subbands 1 and 2, so both the 1 to 2 and the
  // 2 to 3 lines carry weight.
  const spectra s = spectrum(g, g.e(2) + 3.0, d12, d23);
  ASSERT_FALSE(s.omega.empty());
  const double tol = 0.05;
  EXPECT_NEAR(peakat(s.omega, s.tm, d12 - 3, d12 + 3), d12, tol);
  EXPECT_NEAR(peakat(s.omega, s.te, e12 - 3, e12 + 3), e12, tol);
  EXPECT_NEAR(peakat(s.omega, s.tm, d23 - 3, d23 + 3), d23, tol);
  EXPECT_NEAR(peakat(s.omega, s.te, e23 - 3, e23 + 3), e23, tol);
  EXPECT_LT(valueat(s.omega, s.tm, e12), 0.05 * valueat(s.omega, s.tm, d12));
  // Without the depolarised energies both spectra sit at the bare energies.
  const spectra bare = spectrum(g, g.e(2) + 3.0);
  EXPECT_NEAR(peakat(bare.omega, bare.tm, e12 - 3, e12 + 3), e12, tol);
  // The depolarised energies must leave TE untouched to the last bit, since they shift the TM
  // lines alone.
  EXPECT_EQ(bare.te, s.te);
  // The line strength contains a factor etr / omega, so the first grid point is where a photon
  // energy of 0 would show as an infinite value.
  EXPECT_TRUE(std::isfinite(s.te[0]) && std::isfinite(s.tm[0]));
}

TEST_F(Optics, SpectrumIsTheSumOfItsLorentzLines) {
  // Two states: one line. Checks the grid and each factor against the
  // per-valley strengths and the absorption constant e^2/eps0 / (2 hbar c n).
  const gebox g = makegebox(geblock(), 2);
  const double efc = g.e(1) + 2.0, kt = inputdata::getkt(), gamma = 0.5;
  const spectra s = spectrum(g, efc);
  // The range of 165 meV is cut into steps of gamma / 50 = 0.01 meV, which makes 16500 points. The
  // first one lies at 165 / 16499, just above one step, and not at 0.
  const int n = static_cast<int>((150.0 + 30.0 * gamma) / (gamma / 50.0));
  ASSERT_EQ(static_cast<int>(s.omega.size()), n);
  EXPECT_EQ(s.omega[0], (150.0 + 30.0 * gamma) / (n - 1));
  const double etr = g.e(2) - g.e(1);
  double fte = 0.0, ftm = 0.0;
  for (int v = 1; v <= 4; ++v) {
    double te, tm;
    optics::calcvalleyoscstrength(te, tm, 1, v, g.psi(1), g.psi(2), etr, g.zarray, g.layerarray);
    fte += te;
    ftm += tm;
  }
  const double c = common::e2overeps0 / (2.0 * common::hbarc) / std::sqrt(g.layerarray[0].eps);
  // Population difference of the two subbands in meV times the absorption constant; the
  // density-of-states mass enters as a separate factor below.
  const double p = optics::occupationdifference(efc, g.e(1), g.e(2), kt) * c;
  const double m = layers::getmassdos2d(g.layerarray[0], 1);
  // The two ends test the far tails of the line and the factor etr / omega at its largest and
  // smallest; index 1000 lies near 10 meV.
  for (std::size_t k : {std::size_t{0}, std::size_t{1000}, static_cast<std::size_t>(n - 1)}) {
    const double w = s.omega[k];
    // A Lorentz line of area 1 and half width gamma, times the weight p. At its centre the line
    // alone is 1 / (pi gamma), about 0.64 per meV for gamma = 0.5.
    const double line = gamma / common::pi / ((etr - w) * (etr - w) + gamma * gamma) * p;
    EXPECT_NEAR(s.te[k], m * fte * line * etr / w, 1e-12 * std::abs(s.te[k])) << k;
    EXPECT_NEAR(s.tm[k], m * ftm * line * etr / w, 1e-12 * std::abs(s.tm[k])) << k;
  }
}

TEST_F(Optics, SpectrumBlocksOfTwoWellsShiftEveryInterBlockPair) {
  inputdata::inputblock b = geblock();
  // Raises the end of the photon grid to 615 meV, so that the lines moved to 400 and 480 lie well
  // inside it.
  b.maxenergy = 600.0;
  gebox g = makegebox(b, 6);
  // numrep changes after the six states have been solved, so they are read as the blocks {1, 2},
  // {3, 4} and {5, 6} of two wells.
  b.numrep = 2;
  install(b);
  const double d12 = 400.0, d23 = 480.0;
  const double efc = g.e(6) + 10.0, kt = inputdata::getkt();
  const spectra s = spectrum(g, efc, d12, d23);
  const double c = common::e2overeps0 / (2.0 * common::hbarc) / std::sqrt(g.layerarray[0].eps);
  const double m = layers::getmassdos2d(g.layerarray[0], 1);
  // Expected area under one line: mass, strength summed over the valleys, population difference
  // and absorption constant. The strength is taken at the bare energy, because the shift moves a
  // line and is not meant to rescale it.
  const auto lineweight = [&](int i, int f) {
    double ftm = 0.0;
    for (int v = 1; v <= 4; ++v) {
      double te, tm;
      optics::calcvalleyoscstrength(te, tm, 1, v, g.psi(i), g.psi(f), g.e(f) - g.e(i), g.zarray,
                                    g.layerarray);
      ftm += tm;
    }
    return m * ftm * optics::occupationdifference(efc, g.e(i), g.e(f), kt) * c;
  };
  // Sums the spectrum within 30 meV of the centre. For gamma = 0.5 a Lorentz line keeps (2 / pi)
  // atan(60), about 98.9 percent of its area there, so the 2 percent tolerance below covers the
  // lost tails. The windows around 400 and 480 do not overlap.
  const auto area = [&](double centre, const std::vector<double>& y) {
    double a = 0.0;
    const double step = s.omega[1] - s.omega[0];
    for (std::size_t k = 0; k < s.omega.size(); ++k)
      if (std::abs(s.omega[k] - centre) < 30.0) a += y[k] * step;
    return a;
  };
  // All four pairs between neighbouring blocks must end up at the one shifted energy. Pairs of
  // equal parity, such as 1 and 3, add practically nothing in this symmetric box.
  const double w12 = lineweight(1, 3) + lineweight(1, 4) + lineweight(2, 3) + lineweight(2, 4);
  const double w23 = lineweight(3, 5) + lineweight(3, 6) + lineweight(4, 5) + lineweight(4, 6);
  ASSERT_GT(w12, 0.0);
  ASSERT_GT(w23, 0.0);
  EXPECT_NEAR(area(d12, s.tm), w12, 0.02 * w12);
  EXPECT_NEAR(area(d23, s.tm), w23, 0.02 * w23);
  // TE keeps its bare energies, so the window around the shifted line must hold almost no TE area.
  EXPECT_LT(std::abs(area(d12, s.te)), 1e-2 * w12);
}

TEST_F(Optics, SpectrumLightAlongZHasNoTmAndAnEmptyGridIsAllowed) {
  inputdata::inputblock b = geblock();
  b.lightpropagationdirection = {0.0, 0.0, 1.0};
  const gebox g = makegebox(b, 3);
  const spectra s = spectrum(g, g.e(2) + 3.0);
  EXPECT_TRUE(std::all_of(s.tm.begin(), s.tm.end(), [](double v) { return v == 0.0; }));
  EXPECT_GT(*std::max_element(s.te.begin(), s.te.end()), 0.0);
  b.maxenergy = -100.0;  // omegamax = max(0, -100 + 15) = 0: no photon energy
  install(b);
  const spectra e = spectrum(g, g.e(2) + 3.0);
  EXPECT_TRUE(e.omega.empty() && e.te.empty() && e.tm.empty());
}

// ---- dielectric function -------------------------------------------------------------

TEST_F(Optics, DielectricFunctionMovesOnlyTheZzResonance) {
  gebox g = makegebox(geblock(), 4);
  // Charge of electrons is negative, so this places 2e11 electrons per cm^2 at a single grid
  // point. The dielectric function is given sheet charges here and no Fermi level.
  g.sigma[0][50] = -2e11;
  const double eps = g.layerarray[0].eps;
  const double e12 = g.e(2) - g.e(1), e14 = g.e(4) - g.e(1), dep = e12 + 5.0;
  openfiles();
  // Returns the grid, the imaginary part of the xx component and the loss Im(-1 / zz). The zz
  // component is built from averaged inverses of eps, so its resonance stands out in the inverse
  // and not in the component itself.
  const auto compute = [&](std::optional<double> d, std::string* err) {
    std::vector<std::complex<double>> exx, ezz;
    std::vector<double> om;
    testsupport::stderrcapture cap;
    optics::calcdielectricconstant(exx, ezz, om, g.zarray, g.layerarray, eps, g.states,
                                   g.energies, g.counts, g.sigma, g.profile, d);
    if (err) *err = cap.text();
    std::vector<double> imxx(om.size()), losszz(om.size());
    for (std::size_t k = 0; k < om.size(); ++k) {
      imxx[k] = exx[k].imag();
      losszz[k] = (-1.0 / ezz[k]).imag();
    }
    return std::array<std::vector<double>, 3>{om, imxx, losszz};
  };
  std::string err;
  const auto [om, imxx, losszz] = compute(dep, &err);
  // The window from e12 - 3 to e12 + 8 contains both the bare and the shifted energy, so each peak
  // could appear at either one: xx must choose e12 and zz the shifted value.
  EXPECT_NEAR(peakat(om, imxx, e12 - 3, e12 + 8), e12, 0.05);
  EXPECT_NEAR(peakat(om, losszz, e12 - 3, e12 + 8), dep, 0.05);
  EXPECT_NE(err.find(" Eps0XX="), std::string::npos) << err;
  EXPECT_NE(err.find(" Eps0ZZ="), std::string::npos) << err;
  // With the shift only the pair (1, 2) enters; without it 1 -> 4 shows up too.
  EXPECT_LT(valueat(om, imxx, e14), 1e-3 * valueat(om, imxx, e12));
  const auto [om2, imxx2, losszz2] = compute(std::nullopt, nullptr);
  EXPECT_GT(valueat(om2, imxx2, e14), 1e-3 * valueat(om2, imxx2, e12));
  EXPECT_NEAR(peakat(om2, losszz2, e12 - 3, e12 + 8), e12, 0.05);
}

// ---- populations and depolarised energies of the wells ---------------------------------

TEST_F(Optics, WellDepolarizationPopulationsFollowTheTwoDimensionalDensityOfStates) {
  const gebox g = makegebox(geblock(), 3);
  const double efc = g.e(1) + 5.0, kt = inputdata::getkt();
  openfiles();
  optics::welldepolarization d;
  {
    testsupport::stderrcapture quiet;
    d = optics::calcwelldepolarization(g.zarray, g.layerarray, g.states, g.energies, efc,
                                       g.layerarray[0].eps);
  }
  // Four valleys, each with m / (pi hbar^2) states per area and energy, both spins included. The
  // factor 1e-16 turns Angstrom^2 into cm^2, so the densities come out per cm^2.
  const double dos = layers::getmassdos2d(g.layerarray[0], 1) * 4.0 / common::pi /
                     (common::hbar2overm * 1e-16);
  EXPECT_NEAR(d.n1singlewell, dos * optics::ktlog1pexp(efc, g.e(1), kt), 1e-9 * d.n1singlewell);
  EXPECT_NEAR(d.n2singlewell, dos * optics::ktlog1pexp(efc, g.e(2), kt), 1e-9 * d.n2singlewell);
  EXPECT_GT(d.n2singlewell, d.n3singlewell);
  EXPECT_EQ(d.etr12, g.e(2) - g.e(1));
  EXPECT_EQ(d.etr23, g.e(3) - g.e(2));
  // Recomputed from the returned Allen length and densities, which proves that the fields of the
  // result belong together.
  EXPECT_EQ(d.depolenergy12,
            optics::calcdepolarizationshiftedenergy_l(d.allentensor12, d.etr12, d.n1singlewell,
                                                      d.n2singlewell, g.layerarray[0].eps));
  EXPECT_GT(d.depolenergy12, d.etr12);
  const std::vector<std::string> lines = testsupport::splitlines(info());
  // One report of five lines for the pair 1-2 and another for the pair 2-3, so the second header
  // has index 5.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[5], "Allen's S_{nm} tensor for the L bands with states  2 and   3");
}

// ---- checks before the optics reads anything ----------------------------------------------

TEST_F(Optics, OpticsInputChecksStopWithAMessage) {
  const gebox g = makegebox(geblock(), 3);
  common::bandcounts three = g.counts;
  {
    testsupport::stderrcapture quiet;
    // The unspoiled case must pass first; otherwise a check that refused everything would satisfy
    // the table below.
    EXPECT_NO_THROW(optics::checkopticsinputs(1, three, g.profile));
  }
  // One row per failing condition. The L state count replaces that of the box, so no box has to be
  // solved for each case.
  struct row {
    const char* what;
    int well;
    int numrep;
    int lstates;
    double gamma;
    double maxenergy;
    const char* expect;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Two wells need 3 * 2 = 6 L states, so five fail. NaN compares false with any number and would
  // slip through a test of the form gamma <= 0. The last row leaves a range of -14.985 + 15 =
  // 0.015 meV, which at steps of 0.01 holds a single point.
  for (const row r : {row{"no well", 0, 1, 3, 0.5, 150, "No Ge quantum well found"},
                      row{"no period", 1, 0, 3, 0.5, 150, "numrep of at least 1"},
                      row{"too few states", 1, 1, 2, 0.5, 150, "maxenergy may be too low"},
                      row{"two wells, five states", 1, 2, 5, 0.5, 150, "maxenergy may be too low"},
                      row{"gamma zero", 1, 1, 3, 0.0, 150, "gamma must be above 0"},
                      row{"gamma negative", 1, 1, 3, -1.0, 150, "gamma must be above 0"},
                      row{"gamma nan", 1, 1, 3, nan, 150, "gamma must be above 0"},
                      row{"one photon energy", 1, 1, 3, 0.5, -14.985, "single point"}}) {
    inputdata::inputblock b = geblock();
    b.numrep = r.numrep;
    b.gamma = r.gamma;
    b.maxenergy = r.maxenergy;
    inputdata::setinput(b);
    common::bandcounts c = three;
    c[0] = r.lstates;
    const std::string msg = fatalmessage([&] { optics::checkopticsinputs(r.well, c, g.profile); });
    EXPECT_NE(msg.find(r.expect), std::string::npos) << r.what << ": " << msg;
    // Exactly one newline means one record: the first failed check ends the run and nothing else
    // is printed.
    EXPECT_EQ(std::count(msg.begin(), msg.end(), '\n'), 1) << r.what;
    if (r.lstates == 2) {
      // Each count in its 11-character field after a blank; the texts keep a
      // blank on both sides of what needs the states.
      EXPECT_EQ(msg, " Only           2 L states found, but the optics (3*numrep) needs at least"
                     "           3 (maxenergy may be too low).\n");
    }
  }
  // The dielectric function with the shifted energy needs the 2 R states of
  // blocks 1 and 2; the oscillator strengths need states on the grid.
  install(geblock());
  // The loop above left a failing input installed, so a valid one is put back before this box with
  // a single L state is built.
  gebox lone = makegebox(geblock(), 1);
  openfiles();
  std::vector<std::complex<double>> exx, ezz;
  std::vector<double> om;
  std::string msg = fatalmessage([&] {
    optics::calcdielectricconstant(exx, ezz, om, lone.zarray, lone.layerarray, 16.0, lone.states,
                                   lone.energies, lone.counts, lone.sigma, lone.profile, 30.0);
  });
  EXPECT_NE(msg.find(" L states found, but the dielectric function needs at least "),
            std::string::npos)
      << msg;
  // One value shorter than the grid, so the size check has to fire before anything is integrated.
  const std::vector<double> shortstate(g.zarray.size() - 1, 0.0);
  msg = fatalmessage([&] {
    double te, tm;
    optics::calcvalleyoscstrength(te, tm, 1, 1, g.psi(1), shortstate, 1.0, g.zarray,
                                  g.layerarray);
  });
  EXPECT_EQ(msg, files::listrecord({"Arrays size mismatch in weightFunction function."}) + "\n");
}

TEST_F(Optics, SpectrumStopsWithoutAWellOrASecondLayerOrWithFilledOutputs) {
  inputdata::inputblock b = geblock();
  // Layers of pure Ge have x = 1; at 0.8 neither layer qualifies as the well.
  b.x_m[0] = b.x_m[1] = 0.8;  // no Ge layer
  gebox nowell = makegebox(b, 2);
  std::vector<double> te, tm, om;
  std::string msg = fatalmessage([&] {
    optics::calcopticalspectrum(te, tm, om, nowell.zarray, nowell.layerarray, nowell.states,
                                nowell.energies, nowell.counts, 0.0, nowell.profile);
  });
  EXPECT_NE(msg.find("No Ge quantum well found"), std::string::npos) << msg;

  b = geblock();
  b.a_m[1] = 0.0;  // a single Ge layer
  gebox one = makegebox(b, 2);
  // The outputs must be empty on entry. They are cleared so that this case tests the layer count
  // and not the check on filled outputs.
  te.clear(), tm.clear(), om.clear();
  msg = fatalmessage([&] {
    optics::calcopticalspectrum(te, tm, om, one.zarray, one.layerarray, one.states, one.energies,
                                one.counts, 0.0, one.profile);
  });
  EXPECT_NE(msg.find(files::listrecord(
                {"For the moment, the optics module requires at least two layers (eps and dos "
                 "mass are taken from the guessed Ge well layer index)"}) +
                     "\n" +
                     files::listrecord({"However other than L band contribute to the optical "
                                        "spectrum and the Delta profile may be inverted!"})),
            std::string::npos)
      << msg;

  const gebox g = makegebox(geblock(), 2);
  // TM alone is filled while the other two outputs are empty, which shows that a single non-empty
  // output is enough to stop.
  std::vector<double> filled(3, 1.0), t2, o2;
  msg = fatalmessage([&] {
    optics::calcopticalspectrum(t2, filled, o2, g.zarray, g.layerarray, g.states, g.energies,
                                g.counts, 0.0, g.profile);
  });
  EXPECT_NE(msg.find("Error while allocating the memory."), std::string::npos) << msg;
}

// ---- sum rule with the solver's states of a real well --------------------------------

namespace {

// Sum-rule errors |sum - theor| / theor (x and z) of the lowest L state of a Ge
// well between Si0.2Ge0.8 barriers, with the states the solver finds below
// maxenergy (meV above the lowest L edge) on a grid of step dz.
std::array<double, 2> wellsumruleerror(double maxenergy, double dz, const std::string& base) {
  inputdata::inputblock b;
  b.xsub = 0.9;
  b.x_m[0] = 0.8, b.x_m[1] = 1.0, b.x_m[2] = 0.8;
  b.a_m[0] = 100.0, b.a_m[1] = 100.0, b.a_m[2] = 100.0;
  b.numrep = 1;
  b.dz = dz;
  b.t = 10.0;
  b.gamma = 2.0;
  b.lightpropagationdirection = {1.0, 0.0, 1.0};
  testsupport::stderrcapture quiet;
  // The input is installed twice. The first time provides the stack and the band edges; maxenergy
  // is measured from the lowest L edge and can be set only once the profile is known.
  inputdata::setinput(b);
  const layers::layerstack stack = inputdata::buildlayerstack(b);
  std::vector<double> z;
  inputdata::createzarray(z, stack, dz);
  common::bandprofiles profile, sigma;
  const std::vector<int> idx = layers::gridlayerindex(stack, z);
  for (int band = 1; band <= 4; ++band) {
    auto& p = profile[static_cast<std::size_t>(band - 1)];
    for (std::size_t j = 0; j < z.size(); ++j)
      p.push_back(layers::getenergy(stack[static_cast<std::size_t>(idx[j] - 1)], band));
    sigma[static_cast<std::size_t>(band - 1)].assign(z.size(), 0.0);
  }
  const double lowest = *std::min_element(profile[0].begin(), profile[0].end());
  b.maxenergy = lowest + maxenergy;
  inputdata::setinput(b);
  inputdata::buildlayerstack(b);
  common::bandstates states;
  common::bandenergies energies;
  common::bandcounts counts{};
  layers::calcstates(energies[0], states[0], counts[0], stack, z, profile, 1, b.maxenergy, false);
  // The other bands get matrices with the right number of rows and no columns, so their sizes
  // match the grid although they contribute no states.
  for (int band = 2; band <= 4; ++band) states[static_cast<std::size_t>(band - 1)].resize(
      static_cast<int>(z.size()), 0);
  files::openfiles(base);
  std::vector<std::complex<double>> exx, ezz;
  std::vector<double> om;
  optics::calcdielectricconstant(exx, ezz, om, z, stack, stack[1].eps, states, energies, counts,
                                 sigma, profile);
  files::flushfile(files::oscstrengthfile());
  const oscfile o = readosc(base + ".oscstrength.dat");
  // Releases the files, so that the caller can use the same base name for the next run.
  files::resetfiles();
  return {std::abs(o.sx[0] - o.tx[0]) / o.tx[0], std::abs(o.sz[0] - o.tz[0]) / o.tz[0]};
}

}  // namespace

TEST_F(Optics, SolverStatesOfARealWellApproachTheSumRule) {
  testsupport::tempdir d;
  // More states (a higher maxenergy) and a finer grid both close the gap.
  double previous = 1.0;
  // A higher cut-off admits more final states at a fixed grid, which isolates the error of a
  // truncated sum.
  for (double e : {100.0, 300.0, 1000.0}) {
    const auto err = wellsumruleerror(e, 1.0, d.file("w"));
    EXPECT_LT(err[1], previous) << e;
    EXPECT_LT(err[1], 0.03) << e;
    // The x and z sums are the same dipole sum scaled by elements of the mass tensor, so their
    // relative errors must agree.
    EXPECT_NEAR(err[0], err[1], 1e-6) << e;
    previous = err[1];
  }
  // With a cut-off of 5000 meV the truncation no longer dominates and what remains depends on the
  // grid step. A step four times finer must at least halve the error.
  const auto coarse = wellsumruleerror(5000.0, 2.0, d.file("w"));
  const auto fine = wellsumruleerror(5000.0, 0.5, d.file("w"));
  EXPECT_LT(fine[1], 0.5 * coarse[1]);
  EXPECT_LT(fine[0], 1e-4);
  EXPECT_LT(fine[1], 1e-4);
}

// ---- exact records of the oscillator-strength file and the lines on stderr -----------

namespace {

std::string record(std::string_view format, const files::items& list) {
  const std::vector<std::string> r = files::formatrecords(format, list);
  // A format that wraps onto a second record would shift the expected lines, so exactly one record
  // is demanded. On failure an empty list yields an empty string and not a read past its end.
  EXPECT_EQ(r.size(), 1u) << format;
  return r.empty() ? std::string() : r[0];
}

std::string stderrline(const files::items& list) { return files::listrecord(list) + "\n"; }

// The three lines the Ge-well lookup writes for this stack.
std::string welllookuplines(const layers::layerstack& layerarray) {
  testsupport::stderrcapture cap;
  wellpick::getgewellidx(layerarray);
  return cap.text();
}

}  // namespace

TEST_F(Optics, OscStrengthFileAndEpsLinesRecordByRecord) {
  for (int nl : {1, 2, 3}) {
    const gebox g = makegebox(geblock(), nl);
    openfiles();
    std::vector<std::complex<double>> exx, ezz;
    std::vector<double> om;
    std::string err;
    {
      testsupport::stderrcapture cap;
      optics::calcdielectricconstant(exx, ezz, om, g.zarray, g.layerarray, g.layerarray[0].eps,
                                     g.states, g.energies, g.counts, g.sigma, g.profile);
      err = cap.text();
    }
    files::flushfile(files::oscstrengthfile());

    // The whole file is rebuilt from lower-level routines and compared as text, so column widths,
    // digits and the order of the records are all pinned.
    std::vector<std::string> expected = {
        std::string(48, '#'), "### Band: L" + std::string(19, ' '), std::string(48, '#'),
        "# InitState FinState <psi_i|z|psi_f>(Ang)  Etr(meV)      OscStrength_X     "
        "OscStrength_Z"};
    for (int i = 1; i <= nl; ++i) {
      double sx[4] = {}, sz[4] = {}, tx[4], tz[4];
      for (int v = 1; v <= 4; ++v) {
        const layers::tensor3 w = layers::getinversemasstensor(g.layerarray[0], 1, v);
        std::vector<double> a(g.zarray.size()), b(g.zarray.size());
        // Integrands of the theoretical sums: the normalised density weighted with w13^2 / w33 for
        // light along x and with w33 for light along z.
        for (std::size_t p = 0; p < a.size(); ++p) {
          const double psi = g.psi(i)[p];
          a[p] = psi * psi * (w[0][2] * w[0][2]) / w[2][2];
          b[p] = psi * psi * w[2][2];
        }
        tx[v - 1] = integration::integratefunction(g.zarray, a);
        tz[v - 1] = integration::integratefunction(g.zarray, b);
      }
      for (int f = 1; f <= nl; ++f) {
        const double etr = g.e(f) - g.e(i);
        std::vector<double> d(g.zarray.size());
        for (std::size_t p = 0; p < d.size(); ++p)
          d[p] = g.psi(i)[p] * g.zarray[p] * g.psi(f)[p];
        double fxs = 0.0, fzs = 0.0;
        for (int v = 1; v <= 4; ++v) {
          double fx, fz;
          optics::calcvalleyoscstrength(fx, fz, 1, v, g.psi(i), g.psi(f), etr, g.zarray,
                                        g.layerarray, true);
          // Two kinds of totals are kept apart: sx and sz collect over final states for each
          // valley and feed the sum rule, while fxs and fzs collect over valleys for this one row.
          // Both are divided by 4 to give the valley mean.
          sx[v - 1] += fx, sz[v - 1] += fz, fxs += fx, fzs += fz;
        }
        expected.push_back(record("(2I10,4G18.10)", {i, f, integration::integratefunction(
                                                                g.zarray, d),
                                                     etr, fxs / 4, fzs / 4}));
      }
      const double sxt = sx[0] + sx[1] + sx[2] + sx[3], szt = sz[0] + sz[1] + sz[2] + sz[3];
      const double txt = tx[0] + tx[1] + tx[2] + tx[3], tzt = tz[0] + tz[1] + tz[2] + tz[3];
      expected.push_back(record("(A,I4,A,G18.10)", {"# Sum rule (j up to", nl, ", X): ", sxt / 4}));
      expected.push_back(record("(A,I4,A,G18.10)", {"# Sum rule (j up to", nl, ", Z): ", szt / 4}));
      expected.push_back(record("(A,G18.10,A,G18.10,A)",
                                {"# -- Theor. sum rule \\sum_j f_{ij} =", txt / 4, "(X); ",
                                 tzt / 4, "(Z)"}));
    }
    EXPECT_EQ(testsupport::splitlines(testsupport::readfile(run + ".oscstrength.dat")), expected)
        << nl;
    if (nl == 1) {
      // The single row 1, 1: no energy, no strength, zero sums.
      const std::string zero = files::renderg(0.0, 18, 10);
      // The two state numbers take 10 characters each and the dipole integral 18, so position 38
      // is where the energy and the two strengths begin.
      EXPECT_EQ(expected[4].substr(38), zero + zero + zero);
      EXPECT_EQ(expected[5].substr(expected[5].size() - 18), zero);
      EXPECT_EQ(expected[6].substr(expected[6].size() - 18), zero);
    }

    // Standard error: the warning, then the two background constants of the
    // first period (two Ge layers of 100 Angstrom).
    const double eps = g.layerarray[0].eps;
    // The xx background is the thickness-weighted mean of eps, the zz background the inverse of
    // the mean of 1 / eps, as for capacitors in series. For equal layers both come back to eps,
    // but the order of operations is kept because the printed digits are compared.
    const double eps0xx = (100.0 * eps + 100.0 * eps) / 200.0;
    const double eps0zz = 1.0 / ((100.0 / eps + 100.0 / eps) / 200.0);
    EXPECT_EQ(err, stderrline({"Warning! Eps is calculated in the low temperature limit, with "
                               "only the first subband filled."}) +
                       stderrline({"Eps0XX=", eps0xx}) + stderrline({"Eps0ZZ=", eps0zz}))
        << nl;
    files::resetfiles();
  }
}

TEST_F(Optics, SpectrumStderrLinesInOrder) {
  const gebox g = makegebox(geblock(), 2);
  testsupport::stderrcapture cap;
  spectra s;
  optics::calcopticalspectrum(s.te, s.tm, s.omega, g.zarray, g.layerarray, g.states, g.energies,
                              g.counts, g.e(1), g.profile);
  // The text is taken before the expected string is built, because welllookuplines opens a capture
  // of its own.
  const std::string err = cap.text();
  EXPECT_EQ(err, stderrline({"WARNING: CalcOpticalSpectrum very beta version!!"}) +
                     welllookuplines(g.layerarray) +
                     stderrline({"Dielectric constant for the evaluation of the optical spectrum",
                                 std::sqrt(g.layerarray[0].eps)}));
}

TEST_F(Optics, DielectricFunctionWithFewerStatesThanWellsAndNoShift) {
  // Without the shifted energy the final states end at the last one found, so
  // a single L state with two wells adds no resonance: only the background.
  inputdata::inputblock b = geblock();
  b.numrep = 2;
  const gebox g = makegebox(b, 1);
  openfiles();
  std::vector<std::complex<double>> exx, ezz;
  std::vector<double> om;
  {
    testsupport::stderrcapture quiet;
    optics::calcdielectricconstant(exx, ezz, om, g.zarray, g.layerarray, g.layerarray[0].eps,
                                   g.states, g.energies, g.counts, g.sigma, g.profile);
  }
  // An empty grid would let the loop below pass without checking a single point.
  ASSERT_FALSE(om.empty());
  const double eps = g.layerarray[0].eps;
  // Exact equality with a real number also demands an imaginary part of 0, which a line of any
  // strength would spoil.
  for (std::size_t k = 0; k < om.size(); ++k) {
    EXPECT_EQ(exx[k], std::complex<double>((100.0 * eps + 100.0 * eps) / 200.0)) << k;
    EXPECT_EQ(ezz[k], 1.0 / std::complex<double>((100.0 / eps + 100.0 / eps) / 200.0)) << k;
  }
}

TEST_F(Optics, SpectrumOnAOnePointGridStopsWithTheGridMessage) {
  // One grid point has no grid step: the strengths cannot be integrated.
  gebox g = makegebox(geblock(), 2);
  // Grid, states and profiles are all cut to one point together; otherwise a size mismatch could
  // be what stops the run.
  g.zarray.resize(1);
  g.states[0].resize(1, 2);
  g.states[0](0, 0) = g.states[0](0, 1) = 1.0;
  for (auto& p : g.profile) p.resize(1);
  spectra s;
  const std::string msg = fatalmessage([&] {
    optics::calcopticalspectrum(s.te, s.tm, s.omega, g.zarray, g.layerarray, g.states,
                                g.energies, g.counts, g.e(1), g.profile);
  });
  const std::string expect = stderrline({"Grid with fewer than two points in integration."});
  // Earlier progress lines precede the error, so only the tail is compared. The minimum guards the
  // subtraction when the message is shorter than the expected text.
  EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), expect.size())), expect) << msg;
}

TEST_F(Optics, GridPointBeyondTheStackStopsWithAMessage) {
  const gebox g = makegebox(geblock(), 2);
  std::vector<double> z = g.zarray;
  // Moves only the last point, 1 Angstrom past the end of the box; the sizes stay consistent and
  // the layer lookup is what has to fail.
  z.back() = g.width + 1.0;  // no layer holds it
  const std::string expect = stderrline({"Error: z coordinate outside the layer stack."});
  EXPECT_EQ(fatalmessage([&] {
              double te, tm;
              optics::calcvalleyoscstrength(te, tm, 1, 1, g.psi(1), g.psi(2), 1.0, z,
                                            g.layerarray);
            }),
            expect);
  spectra s;
  const std::string msg = fatalmessage([&] {
    optics::calcopticalspectrum(s.te, s.tm, s.omega, z, g.layerarray, g.states, g.energies,
                                g.counts, g.e(1), g.profile);
  });
  EXPECT_EQ(msg.substr(msg.size() - expect.size()), expect) << msg;
  // The sheet densities of the well populations and of the plasmon equations
  // read the layer of every point too.
  const gebox three = makegebox(geblock(), 3);
  // The well populations log their Allen sums to the info file, so the output files have to be
  // open for this call.
  openfiles();
  EXPECT_EQ(fatalmessage([&] {
              optics::calcwelldepolarization(z, three.layerarray, three.states, three.energies,
                                             three.e(1), three.layerarray[0].eps);
            }),
            expect);
  std::vector<std::vector<std::complex<double>>> sq(2, std::vector<std::complex<double>>(2));
  EXPECT_EQ(fatalmessage([&] {
              optics::calcplasmonfrequencies(sq, 10.0, z, g.layerarray, g.states, g.energies,
                                             g.counts, g.e(1));
            }),
            expect);
}

// ---- stop signals and memory ------------------------------------------------------------

TEST(Pieces, CoverTheRangeInOrderAndStopBetweenPieces) {
  // No points, one point, exactly one full piece, and three full pieces with a remainder of 7,
  // which makes four calls.
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, optics::stopcheckpoints,
                              3 * optics::stopcheckpoints + 7}) {
    std::size_t next = 0;
    optics::forpieces(n, [&](std::size_t begin, std::size_t end) {
      // Each piece must start where the last one ended and must not be empty. Together with the
      // final check on `next`, this proves that the range is covered once, without gaps; for n = 0
      // the callback is not called.
      EXPECT_EQ(begin, next);
      EXPECT_GT(end, begin);
      EXPECT_LE(end - begin, optics::stopcheckpoints);
      next = end;
    });
    EXPECT_EQ(next, n);
  }
  // A stop that arrives during the second piece ends the loop before the third.
  int pieces = 0;
  try {
    optics::forpieces(5 * optics::stopcheckpoints, [&](std::size_t, std::size_t) {
      // The request only sets a flag: the second piece still completes, and the loop looks at the
      // flag before it begins the third.
      if (++pieces == 2) common::requeststop(SIGTERM);
    });
    ADD_FAILURE() << "no stop";
  } catch (const common::fatalexit& x) {
    EXPECT_EQ(x.signal, SIGTERM);
  }
  // The stop flag is shared by the whole process and would end later tests if it stayed set.
  common::clearstop();
  EXPECT_EQ(pieces, 2);
}

TEST_F(Optics, SpectrumHonoursAStopWhileItSumsItsLines) {
  // 40 L states, 780 lines over 1.65 million photon energies: seconds of work
  // after the last line on standard error, which a stop must cut short.
  inputdata::inputblock b = geblock();
  b.gamma = 0.005;
  const gebox g = makegebox(b, 40);
  spectra s;
  EXPECT_EQ(fixtures::stopwhenwritten("Dielectric constant for the evaluation", [&] {
              optics::calcopticalspectrum(s.te, s.tm, s.omega, g.zarray, g.layerarray, g.states,
                                          g.energies, g.counts, g.e(1), g.profile);
            }),
            SIGTERM);
}

TEST_F(Optics, PhotonGridsAndPlasmonTablesBeyondTheMemoryStopWithTheirSize) {
  // gamma = 1e-7 meV over 165 meV: 8.25e10 photon energies, far beyond any
  // machine; 4.2e-6 meV: 1.96e9 of them, a 32-bit count, whose dielectric
  // arrays need 141 GB and spectra 47 GB. Every grid is checked before it is
  // allocated, with the bytes its arrays hold per photon energy (the grid, then
  // TE and TM, or two complex functions and their two resonant parts); a
  // machine that holds them skips the case.
  const gebox g = makegebox(geblock(), 3);
  openfiles();
  // Taken once, after the box exists, so the decision whether a case can run reflects memory
  // already in use.
  const double available = static_cast<double>(common::memoryleft().left);
  const auto memorymessage = [&](const std::string& what, double bytes) {
    return testsupport::memorystopstart(what, static_cast<long long>(bytes));
  };
  const std::string spectra = "photon-energy grid of the absorption spectra (gamma, maxenergy)";
  const std::string dielectric =
      "photon-energy grid of the dielectric function (gamma, maxenergy)";
  for (const double gamma : {1e-7, 4.2e-6}) {
    inputdata::inputblock b = geblock();
    b.gamma = gamma;
    install(b);
    const double points = std::floor((150.0 + 30.0 * gamma) / (gamma / 50.0));
    // The spectra need three doubles, 24 bytes, for each photon energy. The dielectric function
    // needs one double and four complex numbers, 72 bytes, so its limit is reached first.
    const double spectrumbytes = points * 3 * 8, dielectricbytes = points * (8 + 4 * 16);
    if (dielectricbytes > available) {
      const std::string checked =
          fatalmessage([&] { optics::checkopticsinputs(1, g.counts, g.profile); });
      // The input check must open with this message, which is why position 0 is required. The
      // routines called below write other lines first, so there the text is merely searched for.
      EXPECT_EQ(checked.rfind(memorymessage(dielectric, dielectricbytes), 0), 0u)
          << gamma << checked;
      std::vector<std::complex<double>> exx, ezz;
      std::vector<double> om;
      const std::string msg = fatalmessage([&] {
        optics::calcdielectricconstant(exx, ezz, om, g.zarray, g.layerarray,
                                       g.layerarray[0].eps, g.states, g.energies, g.counts,
                                       g.sigma, g.profile);
      });
      EXPECT_NE(msg.find(memorymessage(dielectric, dielectricbytes)), std::string::npos) << msg;
      // The outputs must still be empty: the size is refused before any of them is allocated.
      EXPECT_TRUE(om.empty() && exx.empty());
    }
    if (spectrumbytes > available) {
      std::vector<double> te, tm, om;
      const std::string msg = fatalmessage([&] {
        optics::calcopticalspectrum(te, tm, om, g.zarray, g.layerarray, g.states, g.energies,
                                    g.counts, g.e(1), g.profile);
      });
      EXPECT_NE(msg.find(memorymessage(spectra, spectrumbytes)), std::string::npos) << msg;
      EXPECT_TRUE(om.empty() && te.empty());
    }
  }

  // K = 2000 subbands: a table of K^3 = 8e9 Allen lengths (64 GB), a size
  // beyond a 32-bit product. The states are never read.
  constexpr int k = 2000;
  gebox big = makegebox(geblock(), 1);
  // Only the column count and the energy list grow to 2000; the routine is expected to refuse the
  // size before it reads a state.
  big.states[0].resize(big.states[0].rows, k);
  big.energies[0].assign(k, 0.0);
  big.counts[0] = k;
  // The sizes are computed in double, because 2000^3 = 8e9 does not fit a 32-bit integer.
  const double kd = k;
  const double tablebytes =
      (kd * kd * kd + kd * kd + kd + static_cast<double>(big.zarray.size())) * 8 +
      kd * kd * 16;
  if (tablebytes > available) {
    std::vector<std::vector<std::complex<double>>> sq(
        k, std::vector<std::complex<double>>(k));
    const std::string msg = fatalmessage([&] {
      optics::calcplasmonfrequencies(sq, 10.0, big.zarray, big.layerarray, big.states,
                                     big.energies, big.counts, 0.0);
    });
    EXPECT_EQ(msg.rfind(memorymessage("tables of the plasmon frequencies (K^3 Allen lengths for "
                                      "a K x K matrix)",
                                      tablebytes),
                        0),
              0u)
        << msg;
  }
}

// ---------------------------------------------------------------------------
// Squared plasmon frequencies.

#include "electrostatics.hpp"

namespace {

using cmatrix = std::vector<std::vector<std::complex<double>>>;

cmatrix zeromatrix(int k) {
  return cmatrix(static_cast<std::size_t>(k),
                 std::vector<std::complex<double>>(static_cast<std::size_t>(k)));
}

// Sheet density (cm^-2, positive) of L state s alone at the Fermi level efc.
double statesheet(const gebox& g, int s, double efc) {
  // State numbers count from 1, so s - 1 selects one energy and a view of one column; the other
  // subbands cannot contribute.
  std::vector<double> sigma(g.zarray.size());
  electrostatics::calcelectronicsigma(
      sigma, std::span<const double>(&g.energies[0][static_cast<std::size_t>(s - 1)], 1),
      electrostatics::stateview(g.states[0], s - 1, 1), efc, g.zarray, g.layerarray, 1);
  // A plain sum without the grid step, because each element already is a sheet density. Electrons
  // count as negative, so the sign is turned at the end.
  double sum = 0.0;
  for (double v : sigma) sum += v;
  return -sum;
}

double dipolelength(const gebox& g, int a, int b) {
  std::vector<double> y(g.zarray.size());
  for (std::size_t j = 0; j < y.size(); ++j) y[j] = g.psi(a)[j] * g.zarray[j] * g.psi(b)[j];
  return integration::integratefunction(g.zarray, y);
}

// One pass of the plasmon equations from the iterate q.
cmatrix plasmonpass(const gebox& g, const cmatrix& q, double w, double efc) {
  // Independent form of one iteration: element (m, n) is a sum over the states p other than n. The
  // old iterate enters through the denominators, and the diagonal stays 0.
  const int k = static_cast<int>(q.size());
  cmatrix r = zeromatrix(k);
  const double gamma = inputdata::getlorentzianbroadening();
  for (int n = 1; n <= k; ++n)
    for (int m = 1; m <= k; ++m)
      for (int p = 1; p <= k; ++p) {
        if (m == n || p == n) continue;
        // Resonance denominator of the transition from n to s: the squared energy plus the current
        // plasmon term, minus the squared photon energy, with gamma * w as damping in the
        // imaginary part.
        const auto d = [&](int s) {
          const double de = g.e(s) - g.e(n);
          return std::complex<double>(de * de + q[s - 1][n - 1].real() - w * w,
                                      q[s - 1][n - 1].imag() + gamma * w);
        };
        // 0.00180951262 is e^2 / eps0 in meV cm, and 1e-8 turns the Allen length from Angstrom
        // into cm. The division by the dipole length of m and n is why states with a vanishing
        // dipole cannot be treated.
        r[m - 1][n - 1] += 2.0 * 0.00180951262 / g.layerarray[0].eps *
                           integration::calclengthtensorallenfaster(g.zarray, g.psi(n), g.psi(m),
                                                                    g.psi(p)) *
                           statesheet(g, n, efc) * (g.e(p) - g.e(n)) * 1e-8 *
                           dipolelength(g, p, n) / dipolelength(g, m, n) * d(m) / d(p);
      }
  return r;
}

// Runs the iteration; returns the lines it writes on standard error.
std::vector<std::string> plasmonlines(const gebox& g, cmatrix& sq, double w, double efc) {
  // `sq` is both input and result: its size sets the number of subbands, and it holds the final
  // iterate afterwards.
  testsupport::stderrcapture cap;
  optics::calcplasmonfrequencies(sq, w, g.zarray, g.layerarray, g.states, g.energies, g.counts,
                                 efc);
  return testsupport::splitlines(cap.text());
}

// The box with its first three states rotated among themselves, so that no
// dipole length between them vanishes by parity.
gebox mixedbox() {
  gebox g = makegebox(geblock(), 3);
  const double c = std::cos(0.3), s = std::sin(0.3);
  for (int j = 0; j < g.states[0].rows; ++j) {
    // The three old values are read before any is overwritten, since the new columns mix them. The
    // energies in g stay as they were.
    const double a = g.states[0](j, 0), b = g.states[0](j, 1), d = g.states[0](j, 2);
    g.states[0](j, 0) = c * a + s * b;
    g.states[0](j, 1) = -s * a + c * (c * b + s * d);
    g.states[0](j, 2) = -s * b + c * d;
  }
  return g;
}

TEST_F(Optics, PlasmonSingleSubbandWritesTheMatrixTwice) {
  const gebox g = makegebox(geblock(), 2);
  cmatrix sq = zeromatrix(1);
  // A non-zero start shows that the routine sets the element to 0 itself and does not just leave
  // it alone.
  sq[0][0] = {5.0, 5.0};
  const std::vector<std::string> lines = plasmonlines(g, sq, 20.0, g.e(1) + 3.0);
  const std::string m = " " + std::string(14, ' ') + "(0.0000000000000000,0.0000000000000000)";
  // One pass writes the matrix and its convergence value, and the final matrix follows, which
  // makes three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], m);
  EXPECT_EQ(lines[1], files::listrecord({"Converg. of SqPlasmonFrequencies:", 0.0}));
  EXPECT_EQ(lines[2], m);
  EXPECT_EQ(sq[0][0], std::complex<double>(0.0, 0.0));
}

TEST_F(Optics, PlasmonTwoSubbandsIsTheDepolarisationTerm) {
  // With two subbands each column has one element, whose D_m / D_p is 1: the
  // element is 2 e^2/(eps0 eps) S N (E_m - E_n) 1e-8, and the second pass
  // repeats the first.
  const gebox g = makegebox(geblock(), 2);
  const double efc = g.e(1) + 4.0;
  cmatrix sq = zeromatrix(2);
  const std::vector<std::string> lines = plasmonlines(g, sq, g.e(2) - g.e(1), efc);
  // Two passes of two lines each and the final matrix. The second pass is needed to see that
  // nothing changes any more.
  ASSERT_EQ(lines.size(), 5u);
  const double f = 2.0 * 0.00180951262 / g.layerarray[0].eps;
  // The element (1, 2) uses the population of subband 2 and a negative energy difference, so its
  // sign is opposite to that of (2, 1).
  for (auto [m, n] : {std::pair{2, 1}, std::pair{1, 2}}) {
    const double s =
        integration::calclengthtensorallenfaster(g.zarray, g.psi(n), g.psi(m), g.psi(m));
    const double expect = f * s * statesheet(g, n, efc) * (g.e(m) - g.e(n)) * 1e-8;
    EXPECT_NEAR(sq[m - 1][n - 1].real() / expect, 1.0, 1e-13) << m << n;
    EXPECT_NEAR(sq[m - 1][n - 1].imag(), 0.0, 1e-13 * std::abs(expect));
  }
  // Guards against an agreement between two vanishing numbers.
  EXPECT_GT(sq[1][0].real(), 1.0);  // meV^2
  EXPECT_EQ(sq[0][0], std::complex<double>(0.0, 0.0));
  EXPECT_EQ(sq[1][1], std::complex<double>(0.0, 0.0));
  EXPECT_EQ(lines[1].rfind(" Converg. of SqPlasmonFrequencies:", 0), 0u);
  // The label with its leading blank fills 34 characters, so the number is read from position 35
  // onward.
  EXPECT_LT(std::stod(lines[3].substr(35)), 1e-6);
  EXPECT_EQ(lines[2], lines[4]);
}

TEST_F(Optics, PlasmonIterationConvergesToAFixedPoint) {
  const gebox g = mixedbox();
  // A level 5 meV below the first subband gives a thin gas with weak coupling between the
  // transitions, for which the iteration settles.
  const double efc = g.e(1) - 5.0;
  const double w = 10.0;
  cmatrix sq = zeromatrix(3);
  const std::vector<std::string> lines = plasmonlines(g, sq, w, efc);
  // Passes of two records each, then the matrix once more.
  ASSERT_GE(lines.size(), 5u);
  ASSERT_EQ(lines.size() % 2, 1u);
  // With P passes there are 2 P + 1 lines, and integer division returns P.
  const std::size_t passes = lines.size() / 2;
  EXPECT_GT(passes, 2u);
  // The convergence value of the last pass is the second line from the end, that of the pass
  // before it the fourth. The pair shows that the iteration stops at the first pass below 1e-6.
  EXPECT_LT(std::stod(lines[lines.size() - 2].substr(35)), 1e-6);
  EXPECT_GE(std::stod(lines[lines.size() - 4].substr(35)), 1e-6);
  EXPECT_EQ(lines[lines.size() - 1], lines[lines.size() - 3]);

  // One more pass from the returned matrix, by the independent form, must leave it nearly
  // unchanged; this tests the equations themselves and not just the routine's own stopping rule.
  const cmatrix next = plasmonpass(g, sq, w, efc);
  double scale = 0.0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(sq[i][i], std::complex<double>(0.0, 0.0));
    for (int j = 0; j < 3; ++j) scale = std::max(scale, std::abs(sq[i][j]));
  }
  EXPECT_GT(scale, 1.0);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(std::abs(next[i][j] - sq[i][j]), 0.0, 1e-5) << i << j;

  // The matrix record is the one gfortran writes for the same complex array.
  if (!testsupport::havegfortran()) GTEST_SKIP() << "gfortran not installed";
  testsupport::tempdir oracledir;
  std::string src = "program oracle\n  complex(8) :: a(3,3)\n";
  char buf[200];
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) {
      // Eighteen significant digits are enough for the compiled program to read back the identical
      // doubles. Fortran writes arrays with the first index running fastest, so the comparison
      // also fixes the element order of the record.
      std::snprintf(buf, sizeof buf, "  a(%d,%d) = cmplx(%.17e_8, %.17e_8, kind=8)\n", i, j,
                    sq[i - 1][j - 1].real(), sq[i - 1][j - 1].imag());
      src += buf;
    }
  src += "  write(*,*) a\nend program oracle\n";
  const std::string exe = testsupport::compilefortran(oracledir.path.string(), src);
  ASSERT_FALSE(exe.empty());
  const testsupport::runresult oracle =
      testsupport::runprogram({exe}, oracledir.path.string(), "");
  ASSERT_EQ(oracle.status, 0) << oracle.err;
  const std::vector<std::string> out = testsupport::splitlines(oracle.out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(lines.back(), out[0]);
}

TEST_F(Optics, PlasmonSizeAndDipoleFailures) {
  const gebox g = makegebox(geblock(), 2);
  const std::string size = files::listrecord({"Wrong size for the SqPlasmonFrequencies matrix."}) + "\n";
  cmatrix notsquare = zeromatrix(2);
  notsquare[1].resize(3);
  cmatrix toolarge = zeromatrix(3);
  cmatrix empty;
  // The three shapes are a second row that is too long, a 3 x 3 matrix for only two states, and no
  // rows at all. The exact comparison shows that nothing is printed before the size is refused.
  for (cmatrix* sq : {&notsquare, &toolarge, &empty}) {
    const std::string err = fatalmessage([&] {
      optics::calcplasmonfrequencies(*sq, 10.0, g.zarray, g.layerarray, g.states, g.energies,
                                     g.counts, g.e(1));
    });
    EXPECT_EQ(err, size);
  }
  // Two states on disjoint halves of the box have z_12 = 0 exactly.
  gebox h = makegebox(geblock(), 2);
  const int n = h.states[0].rows;
  for (int j = 0; j < n; ++j) {
    // At every grid point one of the two factors is 0, so the integral is exactly 0 and not a
    // small rounding residue that would escape an equality test.
    h.states[0](j, 0) = j < n / 2 ? 0.1 : 0.0;
    h.states[0](j, 1) = j < n / 2 ? 0.0 : 0.1;
  }
  cmatrix sq = zeromatrix(2);
  const std::string err = fatalmessage([&] {
    optics::calcplasmonfrequencies(sq, 10.0, h.zarray, h.layerarray, h.states, h.energies,
                                   h.counts, h.e(1));
  });
  EXPECT_EQ(err,
            files::listrecord({"Dipole length z_mn is 0 in CalcPlasmonFrequencies, m, n =", 2, 1}) +
                "\n");
}

TEST_F(Optics, PlasmonDivergingIterationStops) {
  // A dense gas driven at the 1 -> 2 resonance: the iterates grow without
  // bound and overflow long before the pass limit.
  const gebox g = mixedbox();
  // The matrix starts at zero and the photon energy equals the 1 to 2 spacing, so the real part of
  // that denominator vanishes in the first pass and only the damping is left.
  cmatrix sq = zeromatrix(3);
  testsupport::stderrcapture cap;
  EXPECT_THROW(optics::calcplasmonfrequencies(sq, g.e(2) - g.e(1), g.zarray, g.layerarray,
                                              g.states, g.energies, g.counts, g.e(1) + 4.0),
               common::fatalexit);
  const std::vector<std::string> lines = testsupport::splitlines(cap.text());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(" SqPlasmonFrequencies did not converge, pass", 0), 0u)
      << lines.back();
  // Each pass writes two lines, so fewer than twice the pass limit proves that the run ended
  // early.
  EXPECT_LT(lines.size(), 2u * optics::maxplasmonpasses);
}

}  // namespace
