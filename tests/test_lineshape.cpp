#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"
#include "lineshape.hpp"
#include "testsupport.hpp"

namespace {

using cspan = std::span<const double>;

// A Ge well between two Si0.2Ge0.8 barriers on a Si0.2Ge0.8 substrate, on a
// coarse grid.
inputdata::inputblock wellblock() {
  inputdata::inputblock b;
  b.xsub = 0.8;
  b.pre_xm[0] = 0.8;
  b.pre_am[0] = 40.0;
  b.x_m[0] = 1.0;
  b.a_m[0] = 80.0;
  b.post_xm[0] = 0.8;
  b.post_am[0] = 40.0;
  b.numrep = 1;
  b.dz = 10.0;
  b.t = 10.0;
  b.gamma = 1.0;
  b.maxenergy = 1300.0;
  return b;
}

// The stack, grid and L states of a block (bare band edges, no Hartree term).
struct well {
  inputdata::inputblock b;
  layers::layerstack stack;
  std::vector<double> z;
  std::vector<double> donors;
  std::vector<double> energies;
  common::statematrix states;
  int found = 0;
  static constexpr int w = 2;  // the well layer

  explicit well(const inputdata::inputblock& block) : b(block) {
    testsupport::stderrcapture quiet;  // material-model notes
    inputdata::setinput(b);
    stack = inputdata::buildlayerstack(b);
    inputdata::createzarray(z, stack, b.dz);
    donors.assign(z.size(), 0.0);
    common::bandprofiles profile;
    const std::vector<int> idx = layers::gridlayerindex(stack, z);
    for (int band = 1; band <= common::numbands; ++band) {
      profile[band - 1].resize(z.size());
      for (std::size_t i = 0; i < z.size(); ++i)
        profile[band - 1][i] = layers::getenergy(stack[idx[i] - 1], band);
    }
    layers::calcstates(energies, states, found, stack, z, profile, common::band_l,
                       b.maxenergy, false);
  }
  cspan psi(int s) const { return {states.col(s - 1), z.size()}; }
  double e10() const { return energies[1] - energies[0]; }
  double dz() const { return z[1] - z[0]; }
  // Loads the stage's module state with Fermi level efc above the lowest state.
  void load(double efc) const {
    lineshape::setrunstate(z, donors, stack, psi(1), psi(2), e10(), efc, w);
  }
  double mass() const { return layers::getmassdos2d(stack[w - 1], common::band_l); }
};

class Lineshape : public ::testing::Test {
 protected:
  void TearDown() override {
    lineshape::resetlineshape();
    files::resetfiles();
    inputdata::resetinput();
  }
  std::unique_ptr<testsupport::tempdir> dir;
  std::string run;
  void openfiles() {
    dir = std::make_unique<testsupport::tempdir>();
    run = dir->file("run");
    files::openfiles(run);
  }
};

std::string line(std::initializer_list<files::item> items) {
  return files::listrecord(files::items(items)) + "\n";
}

// Message of a failed call: runs f, expects the fatal exit, returns stderr.
template <class F>
std::string fatalmessage(F f) {
  testsupport::stderrcapture cap;
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

// ∫ |u - z| du over [a, b].
double absintegral(double a, double b, double z) {
  auto f = [z](double u) { return (u - z) * std::abs(u - z) / 2.0; };
  return f(b) - f(a);
}

// ---- half width ----------------------------------------------------------------------

TEST(LineshapeHalfwidth, LorentzianGivesItsHalfWidth) {
  for (double gamma : {0.5, 1.0, 3.0}) {
    // The grid is shifted off the half-maximum points x = +-gamma: a sample
    // exactly at half maximum is no crossing (strict comparisons).
    std::vector<double> x, y;
    for (int i = 0; i <= 3000; ++i) {
      x.push_back(-30.0 * gamma + (i + 0.3) * gamma / 50.0);
      y.push_back(gamma / (x.back() * x.back() + gamma * gamma));
    }
    EXPECT_NEAR(lineshape::gethalfwidth(y, x), gamma, gamma / 50.0) << gamma;
  }
}

TEST(LineshapeHalfwidth, EdgesMidpointsLastCrossingAndFirstMaximum) {
  const std::vector<double> x = {0.0, 1.0, 2.0, 3.0, 4.0};
  // Two equal maxima (index 2 and 4): measured from the first; on the right the
  // last crossing (3.5) wins over the first (2.5).
  EXPECT_DOUBLE_EQ(lineshape::gethalfwidth(std::vector<double>{0.0, 1.0, 0.2, 1.0, 0.0}, x),
                   (3.5 - 0.5) / 2.0);
  // Maximum at the first point: no left crossing, the grid start is the edge.
  EXPECT_DOUBLE_EQ(lineshape::gethalfwidth(std::vector<double>{1.0, 0.8, 0.3, 0.1, 0.0}, x),
                   (1.5 - 0.0) / 2.0);
  // Maximum at the last point: the grid end is the right edge.
  EXPECT_DOUBLE_EQ(lineshape::gethalfwidth(std::vector<double>{0.0, 0.1, 0.3, 0.8, 1.0}, x),
                   (4.0 - 2.5) / 2.0);
  // A flat line has no crossing at all: half the grid.
  EXPECT_DOUBLE_EQ(lineshape::gethalfwidth(std::vector<double>(5, 0.0), x), 2.0);
  // Arrays of different lengths: only the points both have count.
  const std::vector<double> two = {0.0, 1.0, 0.2, 1.0, 0.0};
  EXPECT_DOUBLE_EQ(lineshape::gethalfwidth(two, std::vector<double>{0.0, 1.0, 2.0}),
                   (1.5 - 0.5) / 2.0);
  EXPECT_DOUBLE_EQ(lineshape::gethalfwidth(std::vector<double>{0.0, 1.0, 0.2}, x),
                   (1.5 - 0.5) / 2.0);
}

// ---- photon grid ------------------------------------------------------------------------

TEST(LineshapePhotonGrid, StartsAtZeroOrSpansSixtyWidths) {
  // E10 <= 30 gamma: from 0 to E10 + 30 gamma.
  std::vector<double> w = lineshape::photonenergies(20.0, 1.0);
  EXPECT_EQ(w.front(), 0.0);
  EXPECT_NEAR(w.back(), 50.0, 1e-12);
  EXPECT_EQ(w.size(), static_cast<std::size_t>(50.0 / (1.0 / 50.0)));
  w = lineshape::photonenergies(30.0, 1.0);  // exactly 30 gamma
  EXPECT_EQ(w.front(), 0.0);
  // E10 > 30 gamma: 60 gamma around E10 in 3000 points, or one fewer when the
  // quotient falls just below 3000.
  for (double gamma : {0.1, 0.3, 1.0, 2.0}) {
    w = lineshape::photonenergies(65.3, gamma);
    EXPECT_TRUE(w.size() == 3000u || w.size() == 2999u) << gamma;
    EXPECT_DOUBLE_EQ(w.front(), 65.3 - 30.0 * gamma);
    EXPECT_NEAR(w.back(), 65.3 + 30.0 * gamma, 1e-9);
    EXPECT_NEAR(w[1] - w[0], 60.0 * gamma / (static_cast<double>(w.size()) - 1.0), 1e-12);
  }
}

// ---- preconditions of the stage ---------------------------------------------------------

TEST_F(Lineshape, RefusedRunsStopWithTheirMessageAndWriteNothing) {
  well g(wellblock());
  ASSERT_GE(g.found, 2);
  const double kt = common::kboltzmann * 10.0;
  const std::vector<double> shortdonors(g.z.size() - 1, 0.0);
  struct refusal {
    const char* what;
    int numrep;
    double gamma;
    double efc;
    int w;
    bool nostate;
    bool wrongdonors;
    std::string message;
  };
  const std::vector<refusal> cases = {
      {"two periods", 2, 1.0, 5.0, 2, false, false,
       "ISBLineshape works only with one repetition of the period (only one Ge well)."},
      {"efc + 20 kT = 0", 1, 1.0, -(20.0 * kt), 2, false, false,
       "Wrong energy range in the lineshape module"},
      {"efc not a number", 1, 1.0, std::nan(""), 2, false, false,
       "Wrong energy range in the lineshape module"},
      {"gamma = 0", 1, 0.0, 5.0, 2, false, false,
       "ISBLineshape needs a positive Lorentzian broadening (gamma)."},
      {"no well", 1, 1.0, 5.0, 0, false, false,
       "ISBLineshape needs a Ge well with a barrier layer on each side."},
      {"well first", 1, 1.0, 5.0, 1, false, false,
       "ISBLineshape needs a Ge well with a barrier layer on each side."},
      {"well last", 1, 1.0, 5.0, 3, false, false,
       "ISBLineshape needs a Ge well with a barrier layer on each side."},
      {"one state", 1, 1.0, 5.0, 2, true, false,
       "ISBLineshape needs the envelopes of the two lowest L states."},
      {"donor array", 1, 1.0, 5.0, 2, false, true, "Wrong size of arrays in ISBLineshape"},
      {"photon grid below 0", 1, 1.0, 5.0, 2, false, false,
       "Wrong photon energy range in the lineshape module"},
  };
  for (const auto& c : cases) {
    openfiles();
    inputdata::inputblock b = g.b;
    b.numrep = c.numrep;
    b.gamma = c.gamma;
    inputdata::setinput(b);
    const std::string err = fatalmessage([&] {
      // The last case passes an E10 far below zero: the grid would end below 0.
      const double e10 = c.message.starts_with("Wrong photon") ? -100.0 : g.e10();
      lineshape::isblineshape(g.z, c.wrongdonors ? shortdonors : g.donors, g.stack, g.psi(1),
                              c.nostate ? cspan{} : g.psi(2), e10, c.efc, c.w);
    });
    EXPECT_EQ(err, line({c.message})) << c.what;
    files::flushall();
    EXPECT_EQ(testsupport::readfile(run + ".gammaE.linesahpe.dat"), "") << c.what;
    EXPECT_EQ(testsupport::readfile(run + ".absorption.lineshape.dat"), "") << c.what;
    files::resetfiles();
  }
  // An envelope that vanishes on the whole grid has no form factor.
  const std::vector<double> zero(g.z.size(), 0.0);
  lineshape::setrunstate(g.z, g.donors, g.stack, zero, g.psi(2), g.e10(), 5.0, 2);
  EXPECT_EQ(fatalmessage([] { lineshape::calculatesqt(); }),
            line({"Vanishing form factor F0000 in the lineshape screening table"}));
}

// ---- broadening mechanisms ---------------------------------------------------------------

// At E = 0 every in-plane transfer vanishes (S = 1) and every between-subband
// transfer equals kappa, so the roughness and acoustic terms have closed forms.
TEST_F(Lineshape, ZeroEnergyRoughnessAndAcousticClosedForms) {
  well g(wellblock());
  ASSERT_GE(g.found, 2);
  g.load(5.0);
  const double m = g.mass();
  const double h = g.dz();
  const cspan p0 = g.psi(1), p1 = g.psi(2);

  const double v0 = g.stack[2].edgeenergy[0] - g.stack[1].edgeenergy[0];
  const auto j = static_cast<std::size_t>(layers::calcstartlayercoord(g.stack, 2) / h) - 1;
  const double f00 = v0 * p0[j] * p0[j], f01 = v0 * p0[j] * p1[j], f11 = v0 * p1[j] * p1[j];
  const double kappa2 = 2.0 * m * g.e10() / common::hbar2overm;
  double intra = 0.0, inter = 0.0;
  lineshape::gammairs(0.0, intra, inter);
  EXPECT_NEAR(intra, m * 19600.0 / common::hbar2overm * common::pi * (f00 - f11) * (f00 - f11),
              1e-9 * intra);
  EXPECT_NEAR(inter,
              m * f01 * f01 * 19600.0 / common::hbar2overm * common::pi *
                  std::exp(-kappa2 * 4900.0 / 4.0),
              1e-9 * inter);

  // Nearest-node integrands over [z1, zN]: half cells at both ends.
  double sintra = 0.0, sinter = 0.0;
  for (std::size_t k = 0; k < g.z.size(); ++k) {
    const double wgt = (k == 0 || k + 1 == g.z.size()) ? h / 2.0 : h;
    const double d = p0[k] * p0[k] - p1[k] * p1[k];
    sintra += d * d * wgt;
    sinter += p0[k] * p0[k] * p1[k] * p1[k] * wgt;
  }
  const double p = common::kboltzmann * 10.0 * m * 6.25 * common::mevinerg * 1e29 /
                   (common::cl_ge * common::hbar2overm);
  lineshape::gammalas(0.0, intra, inter);
  EXPECT_NEAR(intra, p * 200.0 * common::pi / 199.0 * sintra, 1e-4 * intra);
  EXPECT_NEAR(inter, p * sinter, 1e-4 * inter);
}

// Occupation factors of the optical phonons: n below the phonon energy, 2n + 1
// at and above it, separately for the intra (E) and inter (E + E10) terms.
TEST_F(Lineshape, OpticalPhononFactorsFollowThePhononEnergies) {
  inputdata::inputblock b = wellblock();
  b.t = 300.0;
  well g(b);
  ASSERT_GE(g.found, 2);
  g.load(5.0);
  const double m = g.mass();
  const double l = g.stack[1].width;
  auto term = [&](double g0, double f, double d2, double hw) {
    return m * (g0 * f * d2) * common::m0 * 1e30 / (2.0 * hw * l * common::massdensity_ge);
  };
  const double n1 = inputdata::getboseeinstein(common::hbaromega_ge, 0.0);
  const double n2 = inputdata::getboseeinstein(common::hbaromegall_ge, 0.0);
  const double d2 = common::d0_ge * common::d0_ge, d2ll = common::d0ll_ge * common::d0ll_ge;
  ASSERT_GT(g.e10(), common::hbaromega_ge);
  // Energies: below both phonons, between them, above both.
  for (double e : {0.0, 30.0, 40.0}) {
    const double k2 = 2.0 * m * e / common::hbar2overm;
    const double fi1 = e >= common::hbaromega_ge ? 2 * n1 + 1 : n1;
    const double fi2 = e >= common::hbaromegall_ge ? 2 * n2 + 1 : n2;
    // Between the subbands emission needs e + E10 above the phonon energy.
    const double fe1 = e + g.e10() >= common::hbaromega_ge ? 2 * n1 + 1 : n1;
    const double fe2 = e + g.e10() >= common::hbaromegall_ge ? 2 * n2 + 1 : n2;
    double intra = 0.0, inter = 0.0;
    lineshape::gammaops(k2, intra, inter);
    EXPECT_NEAR(intra,
                term(2.0, fi1, d2, common::hbaromega_ge) +
                    term(6.0, fi2, d2ll, common::hbaromegall_ge),
                1e-12 * intra)
        << e;
    EXPECT_NEAR(inter,
                term(1.0, fe1, d2, common::hbaromega_ge) +
                    term(3.0, fe2, d2ll, common::hbaromegall_ge),
                1e-12 * inter)
        << e;
  }
}

// A stack of pure Ge at 0 K: no band offset, no alloy disorder, no thermal
// phonons and no donors, so these broadenings vanish at every energy.
TEST_F(Lineshape, BroadeningsVanishWithoutTheirStrength) {
  inputdata::inputblock b = wellblock();
  b.xsub = 1.0;
  b.pre_xm[0] = 1.0;
  b.post_xm[0] = 1.0;
  b.t = 0.0;
  well g(b);
  ASSERT_GE(g.found, 2);
  g.load(5.0);
  testsupport::stderrcapture quiet;
  for (double e : {0.0, 2.0, 5.0}) {
    const double k2 = 2.0 * g.mass() * e / common::hbar2overm;
    double intra = -1.0, inter = -1.0;
    lineshape::gammairs(k2, intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
    lineshape::gammaals(k2, intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
    lineshape::gammalas(k2, intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
    lineshape::gammaiis(k2, intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
  }
  std::string expected;  // two material-model notes per alloy call, nothing else
  for (int k = 0; k < 6; ++k) expected += line({"WARNING! GE_DEEu HAS BEEN MODIFIED!!"});
  EXPECT_EQ(quiet.text(), expected);
}

// A table without broadening has no width at the line centre, and at 0 K the
// occupation is the step at the Fermi level: neither gives NaN.
TEST_F(Lineshape, AbsorptionIntegrandWithoutWidthOrTemperature) {
  inputdata::inputblock b = wellblock();
  b.t = 0.0;
  well g(b);
  ASSERT_GE(g.found, 2);
  g.load(5.0);  // gammaarray is still all zero
  EXPECT_EQ(lineshape::mainenergyintegrandfunction(1.0, 0.0), 0.0);
  EXPECT_EQ(lineshape::mainenergyintegrandfunction(5.0, 2.0), 0.0);
  EXPECT_EQ(lineshape::mainenergyintegrandfunction(6.0, 2.0), 0.0);
}

// ---- screening table ----------------------------------------------------------------------

// ∫ of the squared linear interpolant of psi over the grid.
double interpolatednorm(cspan psi, double h) {
  double s = 0.0;
  for (std::size_t k = 0; k + 1 < psi.size(); ++k)
    s += h * (psi[k] * psi[k] + psi[k] * psi[k + 1] + psi[k + 1] * psi[k + 1]) / 3.0;
  return s;
}

// The screening table of a doped well and the impurity broadening built on it.
TEST_F(Lineshape, ScreeningTableAndImpurityBroadening) {
  inputdata::inputblock b = wellblock();
  b.pre_dm[0] = 1e18;
  b.d_m[0] = 1e18;
  well g(b);
  ASSERT_GE(g.found, 2);
  const double efc = 5.0;
  g.load(efc);
  const double m = g.mass();
  const double h = g.dz();
  const double e300 = 20.0 * common::kboltzmann * 10.0 + efc;
  EXPECT_EQ(lineshape::getenergyarraygamma()[0], 0.0);
  EXPECT_DOUBLE_EQ(lineshape::getenergyarraygamma()[299], e300);
  EXPECT_DOUBLE_EQ(lineshape::getkmax(), std::sqrt(m * 2.0 * e300 / common::hbar2overm));

  // At q = 0 the form factors factorise into the norms of the interpolated envelopes.
  const double n0 = interpolatednorm(g.psi(1), h), n1 = interpolatednorm(g.psi(2), h);
  EXPECT_NEAR(lineshape::f0000(0.0), n0 * n0, 5e-3);
  EXPECT_NEAR(lineshape::f0011(0.0), n0 * n1, 5e-3);
  EXPECT_LT(lineshape::f0000(0.1), lineshape::f0000(0.01));

  {
    testsupport::stderrcapture cap;
    lineshape::calculatesqt();
    EXPECT_EQ(cap.text(), "") << "electrons present: no warning";
  }
  const auto& sqt = lineshape::getsqt();
  for (double v : sqt) {
    EXPECT_TRUE(std::isfinite(v));
    EXPECT_GT(v, 1.0);  // the electrons screen
  }
  EXPECT_EQ(lineshape::getsderivative(), (sqt[0] - 1.0) / lineshape::q_cutoff);
  // Table points from q_cutoff to 2 kmax in 99 steps, below 2 kF (polarizability
  // 1) and above it (4 kF^2/q^2).
  {
    const double kf2 = m * 2.0 * efc / common::hbar2overm;
    const double epsi = (g.stack[0].eps + g.stack[1].eps) / 2.0;
    const double kmax = lineshape::getkmax();
    bool below = false, above = false;
    for (int qcnt : {1, 40, 100}) {
      const double q = lineshape::q_cutoff + (2.0 * kmax - lineshape::q_cutoff) * (qcnt - 1) / 99.0;
      const double f00 = lineshape::f0000(q), f11 = lineshape::f0011(q);
      const double piq = q * q >= 4.0 * kf2 ? 4.0 * kf2 / (q * q) : 1.0;
      (q * q >= 4.0 * kf2 ? above : below) = true;
      const double epsiq = 1.0 + 4.0 * 3.7794531264610374 * m * f00 * piq / (epsi * q);
      const double s = 1.0 / (1.0 / epsiq - (1.0 / epsiq - 1.0) * f11 / f00);
      EXPECT_NEAR(sqt[static_cast<std::size_t>(qcnt - 1)], s, 1e-12 * s) << qcnt;
    }
    EXPECT_TRUE(below && above);
  }

  // Look-up: the line from S(0) = 1 to the first entry, the table, the clamp at its end.
  const double kmax = lineshape::getkmax();
  const double dq = (2.0 * kmax - lineshape::q_cutoff) / 99.0;
  EXPECT_EQ(lineshape::sqtfunction(0.0), 1.0);
  EXPECT_EQ(lineshape::sqtfunction(lineshape::q_cutoff), sqt[0]);
  EXPECT_NEAR(lineshape::sqtfunction(lineshape::q_cutoff / 2.0), (1.0 + sqt[0]) / 2.0, 1e-15);
  EXPECT_NEAR(lineshape::sqtfunction(lineshape::q_cutoff + 1.5 * dq), (sqt[1] + sqt[2]) / 2.0,
              1e-12);
  EXPECT_NEAR(lineshape::sqtfunction(2.0 * kmax), sqt[99], 1e-12);
  EXPECT_EQ(lineshape::sqtfunction(3.0 * kmax), sqt[99]);

  // Impurity broadening at E = 0 for several donor distributions.
  int bl = 0, br = 0, wl = 0, wr = 0;
  layers::layerbondarieszindex(g.stack, 1, g.z, bl, br);
  layers::layerbondarieszindex(g.stack, 2, g.z, wl, wr);
  ASSERT_GT(br, bl);
  ASSERT_GT(wr, wl + 2);
  const int middle = static_cast<int>(std::lround((wl + wr) / 2.0));
  const double nslice = 1e18 * h * 1e-8;
  auto impurity = [&](const std::vector<double>& donors, double& intra, double& inter) {
    lineshape::setrunstate(g.z, donors, g.stack, g.psi(1), g.psi(2), g.e10(), efc, 2);
    lineshape::gammaiis(0.0, intra, inter);
  };
  auto donorsat = [&](int from, int to, double fraction) {
    std::vector<double> d(g.z.size(), 0.0);
    for (int k = from; k <= to; ++k) d[static_cast<std::size_t>(k - 1)] = fraction * nslice;
    return d;
  };
  struct vanishing {
    const char* what;
    std::vector<double> donors;
  };
  for (const auto& c : std::vector<vanishing>{
           {"no donor ionised", donorsat(1, 0, 0.0)},
           {"barrier slices 5% ionised", donorsat(bl, br, 0.05)},
           {"right half of the well", donorsat(middle + 1, wr, 1.0)},
       }) {
    double intra = -1.0, inter = -1.0;
    impurity(c.donors, intra, inter);
    EXPECT_EQ(intra, 0.0) << c.what;
    EXPECT_EQ(inter, 0.0) << c.what;
  }
  {
    double intra = 0.0, inter = 0.0;
    impurity(donorsat(middle, middle, 1.0), intra, inter);
    EXPECT_GT(intra, 0.0) << "the middle slice of the well counts";
    EXPECT_GT(inter, 0.0);
  }

  // Ionised barrier at E = 0: every angle takes the q = 0 limit (I0 + S'(0))^2.
  const cspan p0 = g.psi(1), p1 = g.psi(2);
  const std::size_t n = g.z.size();
  double sum = 0.0;
  for (int s = bl; s <= br; ++s) {
    const double zs = g.z[static_cast<std::size_t>(s - 1)];
    double i0 = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = k == 0 ? g.z[0] : (g.z[k - 1] + g.z[k]) / 2.0;
      const double c = k + 1 == n ? g.z[n - 1] : (g.z[k] + g.z[k + 1]) / 2.0;
      i0 += (p0[k] * p0[k] - p1[k] * p1[k]) * absintegral(a, c, zs);
    }
    const double v = i0 + lineshape::getsderivative();
    sum += 2.0 * nslice * 200.0 * (common::pi / 199.0) * v * v;
  }
  const double epsi = (g.stack[0].eps + g.stack[1].eps) / 2.0;
  const double p = m * 3.2743359219392646e-6 / (epsi * epsi * 95755.26190977643);
  double intra = 0.0, inter = 0.0;
  impurity(donorsat(bl, br, 1.0), intra, inter);
  EXPECT_NEAR(intra, p * sum, 1e-4 * intra);
  EXPECT_GT(inter, 0.0);
}

// ∫ exp(-q |u - z|) du over [a, b], q > 0.
double expabsintegral(double a, double b, double z, double q) {
  if (z <= a) return (std::exp(-q * (a - z)) - std::exp(-q * (b - z))) / q;
  if (z >= b) return (std::exp(-q * (z - b)) - std::exp(-q * (z - a))) / q;
  return (2.0 - std::exp(-q * (z - a)) - std::exp(-q * (b - z))) / q;
}

// Impurity broadening at E > 0 without screening (no table yet: S = 1 and
// S'(0) = 0): the intrasubband term is the sum over the 200 angles
// (t - 1) pi/199, the between-subband term the angular integral at the
// transfer from k to sqrt(k^2 + kappa^2).
TEST_F(Lineshape, ImpurityBroadeningAtFiniteEnergyOverTheAngles) {
  inputdata::inputblock b = wellblock();
  b.pre_dm[0] = 1e18;
  well g(b);
  ASSERT_GE(g.found, 2);
  const double m = g.mass(), h = g.dz();
  const double nslice = 1e18 * h * 1e-8;
  int bl = 0, br = 0;
  layers::layerbondarieszindex(g.stack, 1, g.z, bl, br);
  ASSERT_GE(br, bl);
  std::vector<double> donors(g.z.size(), 0.0);
  for (int s = bl; s <= br; ++s) donors[static_cast<std::size_t>(s - 1)] = nslice;
  lineshape::setrunstate(g.z, donors, g.stack, g.psi(1), g.psi(2), g.e10(), 5.0, 2);
  const double e = 20.0;
  const double k2 = 2.0 * m * e / common::hbar2overm;
  const double kappa2 = 2.0 * m * g.e10() / common::hbar2overm;
  double intra = 0.0, inter = 0.0;
  lineshape::gammaiis(k2, intra, inter);

  // z' integrals of a nearest-node envelope product: exact on every cell.
  const cspan p0 = g.psi(1), p1 = g.psi(2);
  const std::size_t n = g.z.size();
  auto cells = [&](double zs, double q, auto product) {
    double s = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
      const double a = k == 0 ? g.z[0] : (g.z[k - 1] + g.z[k]) / 2.0;
      const double c = k + 1 == n ? g.z[n - 1] : (g.z[k] + g.z[k + 1]) / 2.0;
      s += product(k) * (q > 0.0 ? expabsintegral(a, c, zs, q) : absintegral(a, c, zs));
    }
    return s;
  };
  auto diff = [&](std::size_t k) { return p0[k] * p0[k] - p1[k] * p1[k]; };
  auto cross = [&](std::size_t k) { return p0[k] * p1[k]; };
  const double dtheta = common::pi / 199.0;
  const double qc = lineshape::q_cutoff;
  double sumintra = 0.0, suminter = 0.0;
  int interpolated = 0;
  for (int s = bl; s <= br; ++s) {
    const double zs = g.z[static_cast<std::size_t>(s - 1)];
    const double il = std::pow(cells(zs, 0.0, diff), 2);
    const double ir = std::pow(cells(zs, qc, diff) / qc, 2);
    double angles = 0.0;
    for (int t = 1; t <= 200; ++t) {
      const double q = std::sqrt(2.0 * k2 * (1.0 - std::cos((t - 1) * dtheta)));
      if (q > qc) {
        angles += std::pow(cells(zs, q, diff) / q, 2) * dtheta;
      } else {
        ++interpolated;
        angles += (il + (ir - il) * q / qc) * dtheta;
      }
    }
    sumintra += 2.0 * nslice * angles;
    // Simpson over theta of (J / qtilde)^2.
    const int steps = 2000;
    double theta = 0.0;
    for (int t = 0; t <= steps; ++t) {
      theta = common::pi * t / steps;
      const double qt = std::sqrt(2.0 * k2 + kappa2 -
                                  2.0 * std::cos(theta) * std::sqrt(k2) * std::sqrt(k2 + kappa2));
      const double wgt = (t == 0 || t == steps) ? 1.0 : (t % 2 == 1 ? 4.0 : 2.0);
      suminter += 2.0 * nslice * wgt * common::pi / steps / 3.0 *
                  std::pow(cells(zs, qt, cross) / qt, 2);
    }
  }
  EXPECT_EQ(interpolated, br - bl + 1) << "only theta = 0 lies below q_cutoff";
  const double epsi = (g.stack[0].eps + g.stack[1].eps) / 2.0;
  const double p = m * 3.2743359219392646e-6 / (epsi * epsi * 95755.26190977643);
  EXPECT_NEAR(intra, p * sumintra, 1e-4 * intra);
  EXPECT_NEAR(inter, p * suminter, 2e-3 * inter);
}

// ---- the stage --------------------------------------------------------------------------

std::vector<double> fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

// One run on the single well with the Fermi level at the lowest subband: the
// three screening warnings, S = 1, both files complete and free of NaN.
TEST_F(Lineshape, StageOnASingleWellWritesBothFilesComplete) {
  well g(wellblock());
  ASSERT_GE(g.found, 2);
  const double kt = common::kboltzmann * 10.0;
  const double efc = 0.0, gamma = 1.0, e10 = g.e10();
  ASSERT_GT(e10, 30.0 * gamma);
  openfiles();
  std::string err;
  {
    testsupport::stderrcapture cap;
    lineshape::isblineshape(g.z, g.donors, g.stack, g.psi(1), g.psi(2), e10, efc, 2);
    err = cap.text();
  }
  files::flushall();

  // Standard error: progress, the screening warnings, two material notes per
  // table row (roughness quadrature notes may join them), "Done", then only
  // notes of failed energy integrals.
  const std::vector<std::string> lines = testsupport::splitlines(err);
  const std::string warn = " WARNING! GE_DEEu HAS BEEN MODIFIED!!";
  const std::vector<std::string> head = {
      " Calculating the S(q,T) array for the screening function",
      " degeneracy conditions not fulfilled: Ef<0",
      " S(q,T) can not be evalutated correctly inside CalculateSqT(kSquareMax) routine",
      "  for the present time I set Kf=0 in the polarizability equation and do not exit",
      " Calculating the Gamma(E) array"};
  ASSERT_GT(lines.size(), head.size());
  for (std::size_t k = 0; k < head.size(); ++k) EXPECT_EQ(lines[k], head[k]);
  std::size_t k = head.size();
  int warnings = 0;
  for (; k < lines.size() && lines[k] != " Done"; ++k) {
    if (lines[k] == warn) {
      ++warnings;
    } else {
      EXPECT_TRUE(lines[k] == " Error while integrating in theta the IRS channel (intra integrand)" ||
                  lines[k] == " Error while integrating in theta the IRS channel (inter integrand)")
          << lines[k];
    }
  }
  EXPECT_EQ(warnings, 600);
  ASSERT_LT(k, lines.size()) << "Done";
  for (++k; k < lines.size(); ++k)
    EXPECT_EQ(lines[k],
              " Error while integrating in energy the broadening parameter (main energy integrand)");
  for (double v : lineshape::getsqt()) EXPECT_EQ(v, 1.0);

  // Broadening file: the header and one 12-field row per table energy.
  const auto gfile = testsupport::splitlines(testsupport::readfile(run + ".gammaE.linesahpe.dat"));
  ASSERT_EQ(gfile.size(), 301u);
  EXPECT_EQ(gfile[0],
            "#Energy (meV) GammaTot (meV) GammaIRSintra GammaIRSinter GammaIISintra "
            "GammaIISinter  GammaLASintra GammaLASinter GammaOPSintra GammaOPSinter "
            "GammaALSintra GammaALSinter");
  double gmin = 1e300, gmax = 0.0;
  for (int r = 1; r <= 300; ++r) {
    const std::string& row = gfile[static_cast<std::size_t>(r)];
    ASSERT_EQ(row.size(), 12u * 18u) << r;
    EXPECT_EQ(row.find("NaN"), std::string::npos) << row;
    const std::vector<double> v = fields(row);
    ASSERT_EQ(v.size(), 12u) << row;
    EXPECT_NEAR(v[0], (20.0 * kt + efc) * (r - 1) / 299.0, 1e-9 * (20.0 * kt)) << r;
    double sum = 0.0;
    for (int c = 2; c < 12; ++c) {
      EXPECT_GE(v[static_cast<std::size_t>(c)], 0.0) << r;
      sum += v[static_cast<std::size_t>(c)];
    }
    EXPECT_NEAR(v[1], 0.5 * sum, 1e-8 * v[1]) << r;
    EXPECT_EQ(v[4], 0.0) << "undoped stack: no impurity broadening";
    EXPECT_EQ(v[5], 0.0);
    const auto& mech = lineshape::getgammaarray;
    EXPECT_NEAR(v[8], mech(r, lineshape::ops, lineshape::intra), 1e-9 * v[1]);
    // Energy, then per mechanism (IRS, IIS, LAS, OPS, ALS) intra and inter, as G18.10.
    EXPECT_EQ(row.substr(0, 18),
              files::renderg(lineshape::getenergyarraygamma()[static_cast<std::size_t>(r - 1)],
                             18, 10));
    for (int c = 0; c < 10; ++c)
      EXPECT_EQ(row.substr(static_cast<std::size_t>(36 + 18 * c), 18),
                files::renderg(mech(r, c / 2 + 1, c % 2 + 1), 18, 10))
          << r << " column " << c + 3;
    gmin = std::min(gmin, v[1]);
    gmax = std::max(gmax, v[1]);
  }

  // Absorption file: half width, column header, one row per photon energy.
  const auto afile =
      testsupport::splitlines(testsupport::readfile(run + ".absorption.lineshape.dat"));
  ASSERT_GE(afile.size(), 2u + 2999u);
  const std::size_t points = afile.size() - 2;
  EXPECT_TRUE(points == 2999u || points == 3000u) << points;
  EXPECT_EQ(afile[1], files::listrecord({"#Photon Energy (meV)", " absorption (a.u.)"}));
  std::vector<double> omega, absorption;
  for (std::size_t r = 2; r < afile.size(); ++r) {
    EXPECT_EQ(afile[r].find("NaN"), std::string::npos) << afile[r];
    const std::vector<double> v = fields(afile[r]);
    ASSERT_EQ(v.size(), 2u) << afile[r];
    ASSERT_TRUE(std::isfinite(v[1]));
    EXPECT_GE(v[1], 0.0);
    omega.push_back(v[0]);
    absorption.push_back(v[1]);
  }
  EXPECT_DOUBLE_EQ(omega.front(), e10 - 30.0 * gamma);
  EXPECT_NEAR(omega.back(), e10 + 30.0 * gamma, 1e-9);
  const double halfwidth = lineshape::gethalfwidth(absorption, omega);
  EXPECT_EQ(afile[0], files::listrecord({"#Total_halfWidth_of_the_absorption_peak=", halfwidth,
                                         " (meV)"}));
  // Lorentzians of one centre: the half width lies between the extreme widths.
  EXPECT_GE(halfwidth, gmin - gamma / 50.0);
  EXPECT_LE(halfwidth, gmax + gamma / 50.0);

  // The integrand at the top of the table uses row 300 on both sides.
  double g300 = 0.0;
  for (int kind = 1; kind <= 2; ++kind)
    for (int mech = 1; mech <= 5; ++mech) g300 += lineshape::getgammaarray(300, mech, kind);
  g300 *= 0.5;
  const double etop = lineshape::getenergyarraygamma()[299];
  EXPECT_NEAR(lineshape::mainenergyintegrandfunction(etop, 0.0),
              1.0 / g300 / (std::exp((etop - efc) / kt) + 1.0),
              1e-12 / g300 / (std::exp((etop - efc) / kt) + 1.0));
}


// ---- threads ------------------------------------------------------------------------------

// Runs the stage with `threads` threads into fresh files and returns the two
// files and standard error.
struct stageoutput {
  std::string gammae, absorption, err;
  bool failed = false;
};

class LineshapeThreads : public Lineshape {
 protected:
  void TearDown() override {
    common::setthreadcount(0);
    Lineshape::TearDown();
  }
  stageoutput stage(int threads, const well& g, cspan psi0, const std::vector<double>& donors,
                    double efc) {
    common::setthreadcount(threads);
    lineshape::resetlineshape();
    files::resetfiles();
    openfiles();
    stageoutput o;
    {
      testsupport::stderrcapture cap;
      try {
        lineshape::isblineshape(g.z, donors, g.stack, psi0, g.psi(2), g.e10(), efc, g.w);
      } catch (const common::fatalexit&) {
        o.failed = true;
      }
      o.err = cap.text();
    }
    files::flushall();
    o.gammae = testsupport::readfile(run + ".gammaE.linesahpe.dat");
    o.absorption = testsupport::readfile(run + ".absorption.lineshape.dat");
    return o;
  }
};

// A doped barrier before the well with one ionised slice, and electrons
// above the lowest subband: every mechanism and the screening table take part.
// The files and standard error of a run on several threads are those of a run
// on one.
TEST_F(LineshapeThreads, StageGivesTheSameBytesOnOneThreadAndOnSeveral) {
  inputdata::inputblock b = wellblock();
  b.pre_dm[0] = 1e18;
  b.pre_am[0] = b.post_am[0] = 20.0;
  b.dz = 20.0;
  well g(b);
  ASSERT_GE(g.found, 2);
  int bl = 0, br = 0;
  layers::layerbondarieszindex(g.stack, 1, g.z, bl, br);
  ASSERT_GE(br, bl);
  std::vector<double> donors(g.z.size(), 0.0);
  donors[static_cast<std::size_t>(br - 1)] = 1e18 * g.dz() * 1e-8;
  const stageoutput one = stage(1, g, g.psi(1), donors, 3.0);
  ASSERT_FALSE(one.failed) << one.err;
  ASSERT_EQ(testsupport::splitlines(one.gammae).size(), 301u);
  EXPECT_GT(lineshape::getsqt()[0], 1.0) << "the electrons screen";
  EXPECT_GT(lineshape::getgammaarray(2, lineshape::iis, lineshape::intra), 0.0);
  for (int threads : {3, 8}) {
    const stageoutput several = stage(threads, g, g.psi(1), donors, 3.0);
    ASSERT_FALSE(several.failed) << several.err;
    EXPECT_TRUE(several.gammae == one.gammae) << threads << " threads: Gamma(E) file differs";
    EXPECT_TRUE(several.absorption == one.absorption) << threads << " threads: absorption file";
    EXPECT_TRUE(several.err == one.err) << threads << " threads: standard error differs";
  }
}

// The screening table fails on every wave vector when the lowest envelope
// vanishes. On several threads the run stops as on one: the progress line,
// the message once (that of the first wave vector), no broadening row.
TEST_F(LineshapeThreads, FatalErrorInsideTheTableTasksStopsAsOnOneThread) {
  well g(wellblock());
  ASSERT_GE(g.found, 2);
  const std::vector<double> zero(g.z.size(), 0.0);
  const stageoutput one = stage(1, g, zero, g.donors, 3.0);
  ASSERT_TRUE(one.failed);
  EXPECT_EQ(one.err, line({"Calculating the S(q,T) array for the screening function"}) +
                         line({"Vanishing form factor F0000 in the lineshape screening table"}));
  EXPECT_EQ(one.gammae, "");
  EXPECT_EQ(one.absorption, "");
  const stageoutput several = stage(6, g, zero, g.donors, 3.0);
  EXPECT_TRUE(several.failed);
  EXPECT_EQ(several.err, one.err);
  EXPECT_EQ(several.gammae, "");
  EXPECT_EQ(several.absorption, "");
}

}  // namespace
