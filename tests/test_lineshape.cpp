#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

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
  };
  for (const auto& c : cases) {
    openfiles();
    inputdata::inputblock b = g.b;
    b.numrep = c.numrep;
    b.gamma = c.gamma;
    inputdata::setinput(b);
    const std::string err = fatalmessage([&] {
      lineshape::isblineshape(g.z, c.wrongdonors ? shortdonors : g.donors, g.stack, g.psi(1),
                              c.nostate ? cspan{} : g.psi(2), g.e10(), c.efc, c.w);
    });
    EXPECT_EQ(err, line({c.message})) << c.what;
    files::flushall();
    EXPECT_EQ(testsupport::readfile(run + ".gammaE.linesahpe.dat"), "") << c.what;
    EXPECT_EQ(testsupport::readfile(run + ".absorption.lineshape.dat"), "") << c.what;
    files::resetfiles();
  }
}

// ---- broadening mechanisms ---------------------------------------------------------------

// At E = 0 every in-plane transfer vanishes (S = 1) and every between-subband
// transfer equals kappa, so the roughness and acoustic terms have closed forms.
TEST_F(Lineshape, ZeroEnergyRoughnessAndAcousticClosedForms) {
  well g(wellblock());
  ASSERT_GE(g.found, 2);
  g.load(5.0);
  lineshape::setksquare(0.0);
  const double m = g.mass();
  const double h = g.dz();
  const cspan p0 = g.psi(1), p1 = g.psi(2);

  const double v0 = g.stack[2].edgeenergy[0] - g.stack[1].edgeenergy[0];
  const auto j = static_cast<std::size_t>(layers::calcstartlayercoord(g.stack, 2) / h) - 1;
  const double f00 = v0 * p0[j] * p0[j], f01 = v0 * p0[j] * p1[j], f11 = v0 * p1[j] * p1[j];
  const double kappa2 = 2.0 * m * g.e10() / common::hbar2overm;
  double intra = 0.0, inter = 0.0;
  lineshape::gammairs(intra, inter);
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
  lineshape::gammalas(intra, inter);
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
    lineshape::setksquare(2.0 * m * e / common::hbar2overm);
    const double fi1 = e >= common::hbaromega_ge ? 2 * n1 + 1 : n1;
    const double fi2 = e >= common::hbaromegall_ge ? 2 * n2 + 1 : n2;
    double intra = 0.0, inter = 0.0;
    lineshape::gammaops(intra, inter);
    EXPECT_NEAR(intra,
                term(2.0, fi1, d2, common::hbaromega_ge) +
                    term(6.0, fi2, d2ll, common::hbaromegall_ge),
                1e-12 * intra)
        << e;
    EXPECT_NEAR(inter,
                term(1.0, 2 * n1 + 1, d2, common::hbaromega_ge) +
                    term(3.0, 2 * n2 + 1, d2ll, common::hbaromegall_ge),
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
    lineshape::setksquare(2.0 * g.mass() * e / common::hbar2overm);
    double intra = -1.0, inter = -1.0;
    lineshape::gammairs(intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
    lineshape::gammaals(intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
    lineshape::gammalas(intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
    lineshape::gammaiis(intra, inter);
    EXPECT_EQ(intra, 0.0);
    EXPECT_EQ(inter, 0.0);
  }
  std::string expected;  // two material-model notes per alloy call, nothing else
  for (int k = 0; k < 6; ++k) expected += line({"WARNING! GE_DEEu HAS BEEN MODIFIED!!"});
  EXPECT_EQ(quiet.text(), expected);
}

}  // namespace
