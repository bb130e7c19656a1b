/*
 * Checks the energy relaxation of an electron gas in two subbands, from single formulas up to
 * complete runs that write a table. The code under test reads the lattice temperature and the pump
 * settings from a global input, so a test sets that input before it calls, and the fixtures reset
 * it afterwards. Expected values come from limits, closed forms and a separate numerical
 * integration. The run tests solve the states of one well, start the run, parse its fixed-width
 * table and recompute rows from their own state and the row before. Refused input is observed as a
 * fatal exit together with the text left on standard error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Thermdecay.hpp"
#include "files.hpp"
#include "fixtures.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "layers.hpp"
#include "optics.hpp"
#include "testsupport.hpp"

namespace {

namespace rd = relaxationdynamics;
using cspan = std::span<const double>;

// The record a message leaves on standard error.
std::string msg(std::initializer_list<files::item> record) {
  // The newline belongs to the comparison: captured text includes the line end that follows the
  // record.
  return files::listrecord(files::items(record)) + "\n";
}

// Message of a failed call: runs f, expects the fatal exit, returns stderr.
template <class F>
std::string fatalmessage(F f) {
  // The capture must exist before f runs, otherwise the message would go to the real standard
  // error and text() would come back without it.
  testsupport::stderrcapture cap;
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

// Fixture for tests that touch the global input or the output files. Both are process-wide, so
// without the reset in TearDown a lattice temperature set by one test would still hold in the
// next.
class Relax : public ::testing::Test {
 protected:
  void TearDown() override {
    files::resetfiles();
    inputdata::resetinput();
  }
  // Starts from a default input block and replaces the whole input, so settings made earlier in
  // the same test do not survive a call.
  void lattice(double t) {
    inputdata::inputblock b;
    b.t = t;
    inputdata::setinput(b);
  }
};

// Independent oracle of the gas energy: composite Simpson rule over the
// Fermi-Dirac gas of both subbands, far beyond the 20 kT cut-off.
double gasenergyoracle(double ef, double te, double dos, double e0, double e1) {
  const double kte = common::kboltzmann * te;
  auto band = [&](double edge) {
    // Starting from the larger of edge and ef covers both a degenerate and a dilute gas. At the
    // upper limit the occupation is at most exp(-60), about 1e-26, so the part cut off does not
    // matter.
    const double top = std::max(edge, ef) + 60.0 * kte;
    // Simpson's rule needs an even number of intervals.
    const int n = 200000;
    const double h = (top - edge) / n;
    double s = 0.0;
    for (int i = 0; i <= n; ++i) {
      const double e = edge + i * h;
      // The energy is counted from e0 in both subbands, so an electron at the bottom of the upper
      // one already carries e1 - e0. The function under test uses the same zero; counting from
      // each edge would shift the result by N2 (e1 - e0).
      const double f = (e - e0) * dos / (std::exp((e - ef) / kte) + 1.0);
      // Weights 1, 4, 2, 4, ..., 4, 1; the common factor h/3 follows after the loop.
      s += f * ((i == 0 || i == n) ? 1.0 : (i % 2 ? 4.0 : 2.0));
    }
    return s * h / 3.0;
  };
  return band(e0) + band(e1);
}

// Closed form of the electron density: for a constant density of states the Fermi integral of one
// subband is dos kTe ln(1 + exp((ef - edge)/kTe)). log1p keeps the digits of a nearly empty
// subband, where the exponential is far below 1.
double density(double ef, double te, double dos, double e0, double e1) {
  const double kte = common::kboltzmann * te;
  return dos * kte * (std::log1p(std::exp((ef - e0) / kte)) +
                      std::log1p(std::exp((ef - e1) / kte)));
}

constexpr double dosl = 3.0e11;  // a typical L density of states, 1/(meV cm^2)

// ---------------------------------------------------------------------------
// Electron temperature of the two-subband gas.

TEST_F(Relax, QuasiFermiLevelHoldsTheDensityAndReducesToOneSubband) {
  // With dosl = 3e11 this density fills 2/3 meV of one subband at T = 0, which sets the scale of
  // the levels below.
  const double e0 = 10.0, ntot = 2e11;
  // Close subbands: both enter the density condition.
  for (double te : {5.0, 77.0, 300.0, 3000.0}) {
    // Even at 5 K, where kTe is about 0.43 meV, exp(-5/kTe) is about 9e-6 and stays above the 1e-7
    // threshold, so the two-subband solution is exercised at all four temperatures.
    const double ef = rd::quasifermilevel(ntot, dosl, e0, e0 + 5.0, te);
    EXPECT_NEAR(density(ef, te, dosl, e0, e0 + 5.0), ntot, 1e-9 * ntot) << te;
  }
  // a = exp((e0 - e1)/kTe) below 1e-7: the single-subband result.
  const double te = 20.0, kte = common::kboltzmann * te;
  // At 20 K kTe is about 1.72 meV and exp(-40/1.72) about 8e-11. The assertion guards the premise:
  // should the threshold change, the test stops here and does not compare with the wrong branch.
  ASSERT_LT(std::exp(-40.0 / kte), common::expzero_threshold);
  EXPECT_DOUBLE_EQ(rd::quasifermilevel(ntot, dosl, e0, e0 + 40.0, te),
                   e0 + kte * std::log(std::exp(ntot / (dosl * kte)) - 1.0));
  // A degenerate gas far below its Fermi temperature (exp(Ntot/(dos kTe))
  // beyond the double range) still gets its T = 0 level: Ntot/dos above e0
  // with one subband occupied, halfway with both.
  const double cold = 0.005;
  // (2/3 meV)/kTe is about 1550 here, while exp overflows a double just above 709, so the direct
  // formula would give infinity.
  ASSERT_GT(ntot / (dosl * common::kboltzmann * cold), 710.0);
  EXPECT_NEAR(rd::quasifermilevel(ntot, dosl, e0, e0 + 40.0, cold), e0 + ntot / dosl, 1e-9);
  // A spacing of 0.005 meV is about 11.6 kTe, which gives 9e-6 and keeps the upper subband in the
  // calculation even at this temperature.
  ASSERT_GT(std::exp(-0.005 / (common::kboltzmann * cold)), common::expzero_threshold);
  // With both subbands filled at T = 0, (ef - e0) + (ef - e1) = ntot/dos. This gives ef = (0.6667
  // + 10 + 10.005)/2, about 10.336.
  const double ef2 = rd::quasifermilevel(ntot, dosl, e0, e0 + 0.005, cold);
  EXPECT_NEAR(ef2, (ntot / dosl + e0 + e0 + 0.005) / 2.0, 1e-9);
}

TEST_F(Relax, EnergyIntegrandReadsItsRecord) {
  // The record holds, in order, the Fermi level, the temperature, the density of states and the
  // energy zero. An energy of 7 therefore has weight 7 - 2 = 5 and lies 2 meV above the level; at
  // 2, the zero itself, the weight vanishes.
  const rd::energyintegrandparams p{5.0, 100.0, dosl, 2.0};
  const double kte = common::kboltzmann * 100.0;
  EXPECT_DOUBLE_EQ(rd::energyintegrand(7.0, p), 5.0 * dosl / (std::exp(2.0 / kte) + 1.0));
  EXPECT_EQ(rd::energyintegrand(2.0, p), 0.0);
}

TEST_F(Relax, FindTeEfMatchesTheTargetEnergy) {
  lattice(30.0);
  const double e0 = 8.0, e1 = 30.0, ntot = 3e11;
  for (double thot : {35.0, 150.0, 900.0}) {
    // Round trip: a known temperature fixes the level and the energy, and the search gets only the
    // density and that energy. It has to find the temperature again. All three values lie between
    // 0.7 T = 21 K and 200 T = 6000 K, the range searched for a 30 K lattice.
    const double efhot = rd::quasifermilevel(ntot, dosl, e0, e1, thot);
    const double target = gasenergyoracle(efhot, thot, dosl, e0, e1);
    double ef = 0.0, tel = 0.0;
    rd::findteef(ntot, dosl, e0, e1, target, common::e_lgas_relerror, ef, tel);
    // Energy balance of the search, measured with the independent oracle.
    EXPECT_NEAR(gasenergyoracle(ef, tel, dosl, e0, e1), target,
                1.5 * common::e_lgas_relerror * target)
        << thot;
    // The density has a much tighter tolerance than the energy, because the level follows from it
    // in closed form at whatever temperature the search stops.
    EXPECT_NEAR(density(ef, tel, dosl, e0, e1), ntot, 1e-9 * ntot);
    EXPECT_NEAR(tel, thot, 1e-3 * thot);
    // The level and temperature returned belong to one evaluation: the level
    // is the closed form at that temperature, bit for bit.
    EXPECT_EQ(ef, rd::quasifermilevel(ntot, dosl, e0, e1, tel));
  }
}

TEST_F(Relax, FindTeEfBracketEnds) {
  lattice(30.0);
  const double e0 = 8.0, e1 = 30.0, ntot = 3e11;
  // The gas energy at 200 T exactly as the search evaluates it.
  const double tr = 200.0 * 30.0;
  // The level has to be recomputed at the bracket temperature: the density is fixed, so heating
  // the gas to 6000 K moves the level.
  const double efr = rd::quasifermilevel(ntot, dosl, e0, e1, tr);
  const rd::energyintegrandparams p{efr, tr, dosl, e0};
  const auto integrand = [&p](double e) { return rd::energyintegrand(e, p); };
  // Both subbands share one upper limit, measured from the Fermi level. Limits and tolerances must
  // match those of the search, since the test below offers this energy as a target exactly on the
  // bracket end.
  const double u = efr + common::kt_cutoff * common::kboltzmann * tr;
  double lo = 0.0, up = 0.0;
  int ier = 0;
  integration::dqags_wrapper(integrand, e0, u, 0.0, 1e-6, lo, ier);
  integration::dqags_wrapper(integrand, e1, u, 0.0, 1e-6, up, ier);
  const double eright = lo + up;

  // The first target, half the upper energy, lies inside the bracket, so the call gets past the
  // bracket check and the zero tolerance alone decides the outcome.
  double ef = 0.0, tel = 0.0;
  // A tolerance of 0 or below takes no step: the upper bracket end comes back.
  rd::findteef(ntot, dosl, e0, e1, 0.5 * eright, 0.0, ef, tel);
  // Exact equality is intended: the bracket end is returned as computed, with no step applied to
  // it.
  EXPECT_EQ(tel, tr);
  EXPECT_EQ(ef, efr);
  // A target equal to a bracket energy is accepted.
  EXPECT_NO_THROW(rd::findteef(ntot, dosl, e0, e1, eright, 1e-5, ef, tel));
  EXPECT_NEAR(tel, tr, 1e-3 * tr);
  // Targets outside [E(0.7 T), E(200 T)].
  const std::string nozero =
      msg({"Error no zero found in the initial search for the bisection interval of findTeEf"});
  // One target above the bracket and two below. Even at T = 0 this gas holds about ntot^2/(2 dos)
  // = 1.5e11 meV/cm^2, so 1.0 is far below what the lower bracket end can reach.
  for (double target : {2.0 * eright, 1.0, -5.0})
    EXPECT_EQ(fatalmessage([&] { rd::findteef(ntot, dosl, e0, e1, target, 1e-5, ef, tel); }),
              nozero)
        << target;
}

TEST_F(Relax, FindTeEfStopsAfterAThousandSteps) {
  lattice(30.0);
  const double e0 = 8.0, e1 = 30.0, ntot = 3e11;
  // The target is an ordinary reachable energy at 100 K; only the tolerance makes the search fail.
  // A relative difference of two doubles is either exactly 0 or around 1e-16 and larger, so 1e-300
  // could be met by an exact hit only.
  const double target = gasenergyoracle(rd::quasifermilevel(ntot, dosl, e0, e1, 100.0), 100.0,
                                        dosl, e0, e1);
  double ef = 0.0, tel = 0.0;
  const std::string err =
      fatalmessage([&] { rd::findteef(ntot, dosl, e0, e1, target, 1e-300, ef, tel); });
  // Only the fixed beginning of the message is built here, because the error value that follows
  // depends on the last step of the search.
  const std::string head = files::listrecord(
      files::items{"Convergence not reached in findTeEf;final RelError="});
  // rfind with start position 0 tests for a prefix. Trailing blanks of the expected record are cut
  // first, so the comparison does not depend on how the next value is padded.
  EXPECT_EQ(err.rfind(head.substr(0, head.find_last_not_of(' ') + 1), 0), 0u) << err;
  EXPECT_NE(err.find(" target RelError"), std::string::npos);
  EXPECT_NE(err.find("1.0000000000000000E-300"), std::string::npos) << err;
}

TEST_F(Relax, FindTeEfRejectsAZeroLatticeTemperature) {
  // The search range is a multiple of the lattice temperature at both ends, so at 0 K it would
  // shrink to the single point 0.
  lattice(0.0);
  double ef = 0.0, tel = 0.0;
  const std::string err =
      fatalmessage([&] { rd::findteef(3e11, dosl, 8.0, 30.0, 1e12, 1e-5, ef, tel); });
  EXPECT_NE(err.find("Error in findTeEf: the lattice temperature must be above 0 K"),
            std::string::npos)
      << err;
}

// ---------------------------------------------------------------------------
// Phonon energy-loss models.

// Normalised hard-wall envelope sin(k pi z / L) on n interior points.
struct box {
  // Interior points only: the walls at 0 and width are left out, where the envelopes vanish.
  // box(100, 199, 2) has spacing 0.5 and runs from 0.5 to 99.5. psi[k - 1] holds state k.
  std::vector<double> z;
  std::vector<std::vector<double>> psi;
  box(double width, int n, int nstates) {
    const double dz = width / (n + 1);
    for (int j = 1; j <= n; ++j) z.push_back(j * dz);
    for (int k = 1; k <= nstates; ++k) {
      std::vector<double> p;
      for (double zz : z) p.push_back(std::sqrt(2.0 / width) * std::sin(k * common::pi * zz / width));
      psi.push_back(p);
    }
  }
};

TEST_F(Relax, PhononGCoeff) {
  // Without at least two points there is no segment to integrate, and the result is 0, not an
  // error.
  EXPECT_EQ(rd::phonongcoeff(cspan{}, cspan{}, cspan{}), 0.0);
  const std::vector<double> one = {1.0};
  EXPECT_EQ(rd::phonongcoeff(one, one, one), 0.0);
  // f = g: 2 pi times the trapezoid of f^4, close to 2 pi x 3/(2 L).
  const box b(100.0, 199, 2);
  // The expected sum is formed over the same segments as in the function, so the first comparison
  // can be tight. The second, against the analytic value 3 pi/L, about 0.0942, also contains the
  // grid error and is looser.
  double trap = 0.0;
  for (std::size_t j = 0; j + 1 < b.z.size(); ++j)
    trap += (std::pow(b.psi[0][j], 4) + std::pow(b.psi[0][j + 1], 4)) / 2.0 *
            (b.z[j + 1] - b.z[j]);
  const double g11 = rd::phonongcoeff(b.z, b.psi[0], b.psi[0]);
  EXPECT_NEAR(g11, 2.0 * common::pi * trap, 1e-14);
  EXPECT_NEAR(g11, 3.0 * common::pi / 100.0, 1e-6);
  // Two different subbands: 2 pi Int sin^2 sin^2 (4/L^2) = 2 pi / L.
  rd::phononscatteringparams product;
  // The optional last argument receives the grid and the pointwise product of the two envelopes.
  // The next check shows that asking for it leaves the returned number unchanged to the last bit.
  const double g12 = rd::phonongcoeff(b.z, b.psi[0], b.psi[1], &product);
  EXPECT_NEAR(g12, 2.0 * common::pi / 100.0, 1e-6);
  EXPECT_EQ(rd::phonongcoeff(b.z, b.psi[0], b.psi[1]), g12);
  EXPECT_EQ(product.zarray, b.z);
  ASSERT_EQ(product.integrand.size(), b.z.size());
  // The stored product is not squared. The phonon integrand needs its Fourier transform, so the
  // sign has to be kept.
  EXPECT_EQ(product.integrand[7], b.psi[0][7] * b.psi[1][7]);
  // One value fewer than grid points is enough to trigger the size check.
  const std::vector<double> shorter(b.z.begin(), b.z.end() - 1);
  EXPECT_EQ(fatalmessage([&] { rd::phonongcoeff(b.z, shorter, b.psi[0]); }),
            msg({"Size mismatch in function GCoeff."}));
}

TEST_F(Relax, PhononGIntegrandObeysParseval) {
  // A coarse grid, so the piecewise-linear product differs visibly from the
  // trapezoid: Parseval holds for the straight segments.
  // The grid includes both walls, where the product vanishes: no jumps at the ends.
  box b(60.0, 9, 2);
  // The values with one more in front and one more at the end.
  const auto framed = [](double first, const std::vector<double>& v, double last) {
    // The vector is filled with the first value, the middle is overwritten by the copy and the
    // last element is set separately.
    std::vector<double> r(v.size() + 2, first);
    std::copy(v.begin(), v.end(), r.begin() + 1);
    r.back() = last;
    return r;
  };
  // The nine interior points 6, 12, ..., 54 become eleven points from 0 to 60. Grid and envelopes
  // have to be framed together, or their sizes would no longer match.
  b.z = framed(0.0, b.z, 60.0);
  for (auto& p : b.psi) p = framed(0.0, p, 0.0);
  rd::phononscatteringparams product;
  rd::phonongcoeff(b.z, b.psi[0], b.psi[1], &product);
  // The square of a straight segment from a to b integrates exactly to h/3 (a^2 + ab + b^2). The
  // trapezoid h/2 (a^2 + b^2) would overestimate it on this coarse grid.
  double exact = 0.0;
  const auto& in = product.integrand;
  for (std::size_t j = 0; j + 1 < b.z.size(); ++j)
    exact += (b.z[j + 1] - b.z[j]) / 3.0 * (in[j] * in[j] + in[j] * in[j + 1] + in[j + 1] * in[j + 1]);
  // Only positive qz is integrated. The squared transform of a real function is even, so the value
  // is doubled below to compare with 2 pi times the integral of the squared product. For a
  // continuous piecewise-linear product it falls off as qz^-4, so the part beyond 200 is
  // negligible.
  double half = 0.0;
  int ier = 0;
  integration::dqags_wrapper([&product](double qz) { return rd::phonongintegrand(qz, product); },
                             0.0, 200.0, 0.0, 1e-9, half, ier);
  EXPECT_EQ(ier, 0);
  EXPECT_NEAR(2.0 * half, 2.0 * common::pi * exact, 1e-5 * exact);
  EXPECT_EQ(rd::phonongintegrand(0.3, rd::phononscatteringparams{}), 0.0);
}

// Prefactor of one optical process, composed from its definition.
double prefactor(double dos, int ndest, double defpot, double gif, double homega) {
  // The overlap gif enters as a plain factor. The channel tests take it from phonongcoeff, which
  // has its own tests, and so check only the energy integral and the phonon occupation here.
  return dos * dos * ndest * 0.25 * common::hbar * common::mevinerg * 1e18 * defpot * defpot *
         gif / (4.0 * homega * common::massdensity_ge);
}

TEST_F(Relax, OpticalChannelAtZeroLatticeTemperature) {
  lattice(0.0);
  const box b(100.0, 99, 2);
  const double gif = rd::phonongcoeff(b.z, b.psi[1], b.psi[0]);
  // The gas is at 150 K while the lattice is at 0 K: the phonon occupation follows the lattice,
  // the electron distribution follows te.
  const double ef = 12.0, te = 150.0, kte = common::kboltzmann * te, hw = 37.07;
  // Absorption: no phonons at T = 0.
  EXPECT_EQ(rd::calcw_optical_thischannel(ef, te, 30.0, 8.0, b.psi[1], b.psi[0], b.z, false,
                                          5.5, hw, 1, dosl),
            0.0);
  // Emission: occupation factor 1, the closed-form integral from
  // Elow = max(einitial, efinal + hw).
  const double a = std::exp(-hw / kte);
  // An electron must start at least hw above the final edge to have a state to land in. Here that
  // is 8 + 37.07 = 45.07, above the initial edge at 30, so the final subband sets the limit.
  const double elow = std::max(30.0, 8.0 + hw);
  // This is the integral of f(E) (1 - f(E - hw)) from elow to infinity, an occupied start and an
  // empty end. With y = exp((E - ef)/kTe) it becomes kTe a times the integral of dy/((1 + y)(1 + a
  // y)), which splits into two logarithms.
  const double i =
      kte * a / (a - 1.0) * std::log(1.0 + (a - 1.0) / (1.0 + a * std::exp((elow - ef) / kte)));
  EXPECT_NEAR(rd::calcw_optical_thischannel(ef, te, 30.0, 8.0, b.psi[1], b.psi[0], b.z, true,
                                            5.5, hw, 1, dosl),
              prefactor(dosl, 1, 5.5, gif, hw) * i, 1e-12 * prefactor(dosl, 1, 5.5, gif, hw) * i);
  // The initial envelope is the short one; the channel reports the mismatch under its own name and
  // not that of the overlap function.
  const std::vector<double> shorter(b.z.begin(), b.z.end() - 1);
  EXPECT_EQ(fatalmessage([&] {
              rd::calcw_optical_thischannel(ef, te, 30.0, 8.0, shorter, b.psi[0], b.z, true,
                                            5.5, hw, 1, dosl);
            }),
            msg({"Size mismatch in function CalcP_Optical_ThisChannel"}));
}

TEST_F(Relax, OpticalChannelBoltzmannTail) {
  lattice(300.0);
  const box b(100.0, 99, 2);
  const double gif = rd::phonongcoeff(b.z, b.psi[0], b.psi[0]);
  // The level lies 400 meV below the zero of energy, more than 15 kTe from either edge, so both
  // occupations are tiny and the blocking of final states drops out.
  const double ef = -400.0, te = 300.0, kte = common::kboltzmann * te, hw = 27.56;
  const double nbose = 1.0 / (std::exp(hw / (common::kboltzmann * 300.0)) - 1.0);
  for (bool emission : {true, false}) {
    // The sign turns the emission formulas into those for absorption: the electron loses hw for +1
    // and gains it for -1, which makes a larger than 1.
    const double s = emission ? 1.0 : -1.0;
    const double a = std::exp(-s * hw / kte);
    // For emission the start is at 5 + 27.56 = 32.56; for absorption 5 - 27.56 is below the band,
    // so the edge at 5 counts.
    const double elow = std::max(5.0, 5.0 + s * hw);
    // First order of the closed form: ln(1 + u) is about u for u = (a - 1)/(1 + a exp((elow -
    // ef)/kTe)), and the factor a - 1 cancels. With u around 1e-7 for emission, the neglected
    // terms lie far inside the tolerance of 1e-5.
    const double tail = kte * a / (1.0 + a * std::exp((elow - ef) / kte));
    const double w = rd::calcw_optical_thischannel(ef, te, 5.0, 5.0, b.psi[0], b.psi[0], b.z,
                                                   emission, 3.0, hw, 3, dosl);
    // Emission includes the spontaneous part, hence the occupation plus 1. At 300 K and 27.56 meV
    // the occupation is about 0.53.
    const double occupation = emission ? nbose + 1.0 : nbose;
    EXPECT_NEAR(w / (occupation * prefactor(dosl, 3, 3.0, gif, hw)), tail, 1e-5 * tail)
        << emission;
  }
}

TEST_F(Relax, OpticalEmissionOfAColdGasNearItsEdge) {
  // A 10 K gas with Ef at the initial edge: exp(-hw/kTe) lies below the
  // rounding of 1, so the closed form cancels to ln(0). The emission integral
  // is still kTe a/(a - 1) ln(a (1 + e^x)/(1 + a e^x)), a tiny positive value.
  lattice(300.0);
  const box b(100.0, 99, 2);
  const double gif = rd::phonongcoeff(b.z, b.psi[1], b.psi[0]);
  const double te = 10.0, kte = common::kboltzmann * te, hw = 37.07;
  const double einitial = 40.0, efinal = 0.0, ef = 40.0;
  // hw/kTe is about 43, so a is about 2e-19, well under the 1.1e-16 that can still change a 1.
  const double a = std::exp(-hw / kte);
  const double x = (std::max(einitial, efinal + hw) - ef) / kte;
  // Proves that the case is the difficult one: with x = 0 the argument of the logarithm rounds to
  // 1 - 1 = 0 and the direct form is infinite.
  ASSERT_FALSE(std::isfinite(kte * a / (a - 1.0) *
                             std::log(1.0 + (a - 1.0) / (1.0 + a * std::exp(x)))));
  // Taking the logarithm factor by factor avoids the cancellation: ln(a) + ln 2 is about -42.3,
  // and multiplied by kTe a/(a - 1) it gives roughly 7.6e-18.
  const double i =
      kte * a / (a - 1.0) * (std::log(a) + std::log1p(std::exp(x)) - std::log1p(a * std::exp(x)));
  ASSERT_GT(i, 0.0);
  const double nbose = 1.0 / (std::exp(hw / (common::kboltzmann * 300.0)) - 1.0);
  const double w = rd::calcw_optical_thischannel(ef, te, einitial, efinal, b.psi[1], b.psi[0], b.z,
                                                 true, 5.5, hw, 1, dosl);
  EXPECT_NEAR(w, (nbose + 1.0) * prefactor(dosl, 1, 5.5, gif, hw) * i,
              1e-10 * (nbose + 1.0) * prefactor(dosl, 1, 5.5, gif, hw) * i);
}

TEST_F(Relax, OpticalPowerVanishesInEquilibrium) {
  // Detailed balance: at Te = T every emission is matched by the reverse
  // absorption, so the net power is 0; a hotter gas loses energy, a colder
  // one gains.
  const box b(150.0, 149, 2);
  const double e0 = 6.0, e1 = 24.0, ef = 10.0;
  // Positive power means energy leaving the gas. The equilibrium value is a sum of cancelling
  // terms and not exactly 0, so it is judged against the size of the power of the hotter gas.
  for (double t : {77.0, 300.0}) {
    lattice(t);
    const double eq = rd::calcp_optical(ef, t, dosl, e0, e1, b.psi[0], b.psi[1], b.z);
    const double hot = rd::calcp_optical(ef, 1.5 * t, dosl, e0, e1, b.psi[0], b.psi[1], b.z);
    const double cold = rd::calcp_optical(ef, 0.8 * t, dosl, e0, e1, b.psi[0], b.psi[1], b.z);
    EXPECT_GT(hot, 0.0) << t;
    EXPECT_LT(cold, 0.0) << t;
    EXPECT_LT(std::fabs(eq), 1e-10 * hot) << t;
  }
  const std::vector<double> shorter(b.z.begin(), b.z.end() - 1);
  EXPECT_EQ(fatalmessage([&] {
              rd::calcp_optical(ef, 300.0, dosl, e0, e1, b.psi[0], shorter, b.z);
            }),
            msg({"Size mismatch in function CalcP_Optical"}));
}

TEST_F(Relax, OpticalPowerSumsTheSixteenTerms) {
  lattice(120.0);
  const box b(150.0, 149, 2);
  const double e[2] = {6.0, 24.0}, ef = 10.0, te = 400.0;
  double p = 0.0;
  // The nesting order matters. The final comparison is exact, and floating-point sums depend on
  // the order of their terms, so the loops must add in the same order as the function.
  for (int em = 0; em <= 1; ++em)
    for (int intra = 0; intra <= 1; ++intra)
      for (int i = 0; i <= 1; ++i)
        for (int f = 0; f <= 1; ++f) {
          // intra selects a complete set of values: phonon energy, coupling constant and number of
          // destinations, 1 or 3. The factor 2 em - 1 makes absorption count as negative loss.
          const double hw = intra ? common::hbaromega_ge : common::hbaromegall_ge;
          p += (2 * em - 1) * hw *
               rd::calcw_optical_thischannel(ef, te, e[i], e[f], b.psi[i], b.psi[f], b.z, em == 1,
                                             intra ? common::d0_ge : common::d0ll_ge, hw,
                                             intra ? 1 : 3, dosl);
        }
  EXPECT_EQ(rd::calcp_optical(ef, te, dosl, e[0], e[1], b.psi[0], b.psi[1], b.z), p);
}

TEST_F(Relax, AcousticDaniels) {
  lattice(40.0);
  // Exactly 0 at the lattice temperature.
  EXPECT_EQ(rd::calcp_acoustic_daniels(40.0, dosl, 2e11), 0.0);
  EXPECT_GT(rd::calcp_acoustic_daniels(80.0, dosl, 2e11), 0.0);
  EXPECT_LT(rd::calcp_acoustic_daniels(30.0, dosl, 2e11), 0.0);
  // Close to the lattice temperature f2 = 1 and f1 -> (x/sinh x)^2: the power
  // is linear in Te - T.
  const double kf = std::sqrt(2.0 * common::pi * 2e11 / 4.0);
  // x is about 0.03 for these numbers, so the factor (x/sinh x)^2 lies only about 3e-4 below 1.
  const double x = 3.630323089664689e-07 * kf / (2.0 * common::kboltzmann * 40.0);
  const double slope = (dosl / 4.0) * (dosl / 4.0) * 5.890486225480862e-05 * 2e11 *
                       common::mevinerg * common::hbar * common::kboltzmann /
                       common::massdensity_ge * kf * std::pow(x / std::sinh(x), 2);
  // 0.001 K above the lattice is close enough for the linear law, and the expected power is simply
  // the slope times that difference.
  EXPECT_NEAR(rd::calcp_acoustic_daniels(40.001, dosl, 2e11), slope * 0.001, 1e-3 * slope * 0.001);
  // No electrons: no power (instead of 0/0).
  EXPECT_EQ(rd::calcp_acoustic_daniels(80.0, dosl, 0.0), 0.0);
}

TEST_F(Relax, ZetaDifference3) {
  EXPECT_EQ(rd::zetadifference3(0.0), 0.0);
  // For a large argument the function approaches zeta(3) = 1.2020569..., and at 0 it vanishes.
  EXPECT_NEAR(rd::zetadifference3(1e3), 1.2020569031, 1e-9);
}

TEST_F(Relax, InverseLifetimes) {
  lattice(1.0);  // no thermal phonons: the occupations are 0
  const box b(100.0, 99, 2);
  const double g = rd::phonongcoeff(b.z, b.psi[1], b.psi[0]);
  double em, ab, emll, abll;
  // A drop of 40 meV exceeds both phonon energies, so both emission rates are open. The call fills
  // emission and absorption for one process, then the same pair for the other.
  rd::opticalphononinverselifetime(b.z, b.psi[1], b.psi[0], 40.0, 0.0, em, ab, emll, abll);
  // The reference numbers contain material constants and hold for this material set only; with
  // another set the remaining checks still run.
  if (common::materialset == "standard") {
    EXPECT_NEAR(em, 5.8223339443196175e-16 * g, 1e-14 * em);
    EXPECT_NEAR(emll, 2.3300090847237635e-16 * g, 1e-14 * emll);
  }
  EXPECT_EQ(ab, 0.0);
  EXPECT_EQ(abll, 0.0);
  // Below both phonon energies nothing is emitted.
  rd::opticalphononinverselifetime(b.z, b.psi[1], b.psi[0], 20.0, 0.0, em, ab, emll, abll);
  EXPECT_EQ(em, 0.0);
  EXPECT_EQ(emll, 0.0);
  // The value -1 shows that the function writes its result: had it left the output alone, the
  // check for 0 would fail.
  double tau = -1.0;
  rd::acousticphononinverselifetime(b.z, b.psi[0], b.psi[1], 0.0, 5.0, tau);
  EXPECT_EQ(tau, 0.0);
  // Downward from 5 to 0 the process is open, upward it gave 0 above. Despite its name, tau
  // receives a rate: it grows in proportion to the overlap and the lattice temperature.
  rd::acousticphononinverselifetime(b.z, b.psi[1], b.psi[0], 5.0, 0.0, tau);
  EXPECT_NEAR(tau,
              g * (common::kboltzmann * 6.25e18 * 0.3446613457 * common::mevinerg /
                   50999.88160119672),
              1e-14 * tau);
}

TEST_F(Relax, AcousticKarpus) {
  const double n0 = 1e12, qw = 100.0, mz = 0.1, e0 = 5.0;
  // Degenerate cold gas: the low-temperature law, 0 at the lattice temperature.
  lattice(4.0);
  EXPECT_EQ(rd::calcp_acoustic_karpus_lowt(4.0, dosl, n0, qw, mz), 0.0);
  const double plow = rd::calcp_acoustic_karpus_lowt(6.0, dosl, n0, qw, mz);
  EXPECT_GT(plow, 0.0);
  // With the level 10 meV above e0 and kTe about 0.52 meV the gas is degenerate. The general
  // function must then return the low-temperature value unchanged, whatever optical power is
  // passed.
  EXPECT_EQ(rd::calcp_acoustic_karpus(6.0, e0 + 10.0, dosl, n0, e0, qw, mz, 1.0), plow);
  // Intermediate gas (|Ef - e0| within kTe) with a negligible optical power:
  // the two warnings.
  {
    lattice(15.0);
    testsupport::stderrcapture cap;
    // The last argument is the optical power the acoustic one is compared with; 1e-300 makes the
    // ratio huge and so provokes the warning.
    const double p = rd::calcp_acoustic_karpus(30.0, e0, dosl, n0, e0, qw, mz, 1e-300);
    const std::string err = cap.text();
    // The ratio printed after this text depends on the computed powers, so only the fixed part is
    // searched for.
    const std::string head = "Warning for the interpolation in the intermediate case: "
                             "acoustic_relax_rate/optical_relax_rate=";
    EXPECT_NE(err.find(head), std::string::npos) << err;
    EXPECT_GT(p, 0.0);
  }
  {
    lattice(100.0);
    testsupport::stderrcapture cap;
    rd::calcp_acoustic_karpus(130.0, e0, dosl, n0, e0, qw, mz, 1e-300);
    EXPECT_EQ(cap.text(), msg({"Warning for the interpolation in the intermediate case: "
                               "acoustic energy relaxation rate comparable with the optical "
                               "energy rate"}));
  }
  // Fermi and Boltzmann gases of the high-temperature law, no warning.
  {
    lattice(100.0);
    testsupport::stderrcapture cap;
    // kTe is about 11.2 meV at 130 K, so a level 50 meV above or below e0 is well outside the
    // intermediate range. Even the tiny optical power then causes no message.
    EXPECT_GT(rd::calcp_acoustic_karpus(130.0, e0 + 50.0, dosl, n0, e0, qw, mz, 1e-300), 0.0);
    EXPECT_GT(rd::calcp_acoustic_karpus(130.0, e0 - 50.0, dosl, n0, e0, qw, mz, 1e-300), 0.0);
    EXPECT_EQ(cap.text(), "");
  }
}

// ---------------------------------------------------------------------------
// Two-subband relaxation run.

struct runfile {
  // lines includes the header and rows does not, so rows[m] was parsed from lines[m + 1].
  std::vector<std::string> lines;
  std::vector<std::vector<double>> rows;
};

// Fixture for complete runs. TearDown of the base class runs before the members are destroyed, so
// the output files are reset while the directory object that holds them still exists.
class Thermdecay : public Relax {
 protected:
  std::unique_ptr<testsupport::tempdir> dir;
  std::string base;
  std::vector<double> zarray;
  layers::layerstack layerarray;
  common::bandstates states;
  common::bandenergies energies;
  double efc = 0.0;

  // One Ge well of `width` Angstrom (the whole stack), its L states from the
  // Schroedinger solver, and the run input.
  void setup(double width, double timemax, double ipump, double efcabove = 3.0) {
    inputdata::inputblock b = fixtures::geblock();
    // The thickness is given as two halves of the same well, which together make the requested
    // width.
    b.a_m[0] = width / 2.0;
    b.a_m[1] = width / 2.0;
    b.t = 40.0;
    b.timestep = 0.05;
    b.timemax = timemax;
    b.ipump = ipump;
    b.tppump = 0.3;
    b.pumptimeoffset = 0.1;
    b.transmcoefftm = 0.8;
    b.nummqw = 10;
    b.thermdecay = true;
    testsupport::stderrcapture quiet;
    // The input is set twice: here for building the stack and solving the states, and again below,
    // once the pump energy is known from the solution.
    inputdata::setinput(b);
    layerarray = inputdata::buildlayerstack(b);
    inputdata::createzarray(zarray, layerarray, b.dz);
    common::bandprofiles profile;
    for (auto& p : profile) p.assign(zarray.size(), 0.0);
    int found = 0;
    // The solver gets an energy array with one slot per grid point and reports how many states it
    // found. The array is cut to that number afterwards, so energies[0].size() tells how many
    // subbands exist.
    energies[0].assign(zarray.size(), 0.0);
    layers::calcstates(energies[0], states[0], found, layerarray, zarray, profile,
                       common::band_l, b.maxenergy, false);
    energies[0].resize(static_cast<std::size_t>(found));
    // The other bands get matrices with the full number of rows but no states, so their row count
    // still agrees with the grid.
    for (int k = 1; k < common::numbands; ++k) states[static_cast<std::size_t>(k)].resize(static_cast<int>(zarray.size()), 0);
    // The pump is tuned to the bare distance of the two subbands, available only after the states
    // are solved.
    b.enpump = energies[0][1] - energies[0][0];
    inputdata::setinput(b);
    efc = energies[0][0] + efcabove;
    dir = std::make_unique<testsupport::tempdir>();
    base = dir->file("run");
    files::openfiles(base);
  }
  void run(bool dynamical) {
    testsupport::stderrcapture quiet;
    rd::thermdecay(zarray, layerarray, states, energies, efc, dynamical, 1);
  }
  runfile read() {
    // The file stays open after a run, so buffered rows have to be written out before it is read
    // back by name.
    files::flushfile(files::relaxationfile());
    runfile r;
    r.lines = testsupport::splitlines(testsupport::readfile(base + ".Thermdecay.dat"));
    for (std::size_t i = 1; i < r.lines.size(); ++i) {
      std::vector<double> row;
      // Fifteen columns of 18 characters. Values are cut out by position and not at blanks, so
      // neighbouring numbers that touch are still separated correctly.
      EXPECT_EQ(r.lines[i].size(), 15u * 18u) << r.lines[i];
      for (std::size_t c = 0; c + 18 <= r.lines[i].size(); c += 18)
        row.push_back(std::stod(r.lines[i].substr(c, 18)));
      r.rows.push_back(row);
    }
    return r;
  }
};

TEST_F(Thermdecay, PumpedRunWritesTheCompleteHistory) {
  setup(200.0, 0.5, 3e7);
  const double e0 = energies[0][0], e1 = energies[0][1];
  // The wide well puts the second subband less than one phonon energy above the first. The checks
  // of column 7 below depend on that.
  ASSERT_LT(e1 - e0, std::min(common::hbaromega_ge, common::hbaromegall_ge));
  run(true);
  const runfile f = read();
  ASSERT_EQ(f.lines.size(), 11u);  // header and numtimesteps = 10 rows
  EXPECT_EQ(f.lines[0],
            "# Time(ps) QuasiEf-E0(meV) QuasiEf-E0+3KT_e (meV)ElectronTemp(K)  "
            "EnergyGasL(meV/cm^2) N1/NTot N2/Ntot N2carrieraboveLO/Ntot Ntot(cm^-2) "
            "(N1+N2)/Ntot-1 DepolEAbsorption(meV) RelTransmChange PumpRate(meV/ps/cm^2) "
            "OptPhononRate(meV/ps/cm^2) AcPhononRate(meV/ps/cm^2) ");
  for (const std::string& l : f.lines) {
    EXPECT_EQ(l.find("NaN"), std::string::npos) << l;
    EXPECT_EQ(l.find("Infinity"), std::string::npos) << l;
  }
  const auto& r0 = f.rows[0];
  // Row 0 is the state before any step: the level 3 meV above e0 as given to setup, the lattice
  // temperature, and zeros for time, density error, transmission change and the three powers.
  EXPECT_NEAR(r0[1], 3.0, 1e-9);
  EXPECT_NEAR(r0[2], 3.0 + 3.0 * common::kboltzmann * 40.0, 1e-9);
  EXPECT_EQ(r0[3], 40.0);
  for (int c : {0, 9, 11, 12, 13, 14}) EXPECT_EQ(r0[c], 0.0) << c;
  EXPECT_NEAR(r0[5] + r0[6], 1.0, 1e-9);
  // Equilibrium energy of the gas at (efc, T).
  const double dos = layers::getmassdos2d(layerarray[0], common::band_l) * 4.0 / common::pi /
                     common::hbar2overm * 1e16;
  EXPECT_NEAR(r0[4], gasenergyoracle(efc, 40.0, dos, e0, e1), 1e-6 * r0[4]);
  EXPECT_NEAR(r0[8], density(efc, 40.0, dos, e0, e1), 1e-9 * r0[8]);
  // Rows 1 and 2 both at time 0; the gas starts at the lattice temperature.
  EXPECT_EQ(f.rows[1][0], 0.0);
  // The step to row 1 starts from row 0 at the lattice temperature, where the acoustic power is
  // exactly 0.
  EXPECT_EQ(f.rows[1][14], 0.0);
  for (std::size_t m = 1; m < f.rows.size(); ++m) {
    const auto& r = f.rows[m];
    const auto& prev = f.rows[m - 1];
    // Row m has time (m - 1) 0.05 because row 0 holds the initial state and the first step is
    // taken at time 0; the last row, 9, is at 0.4.
    EXPECT_NEAR(r[0], static_cast<double>(m - 1) * 0.05, 1e-12) << m;
    EXPECT_EQ(r[8], r0[8]);
    // Explicit Euler step of the gas energy under the three powers.
    EXPECT_NEAR(r[4], prev[4] + 0.05 * (r[12] - r[13] - r[14]), 1e-8 * r[4]) << m;
    EXPECT_LT(std::fabs(r[9]), common::numel_relaxation_relerror);
    EXPECT_NEAR(r[5] + r[6] - 1.0, r[9], 1e-9);
    EXPECT_GT(r[12], 0.0);  // pump on, n1 > n2
    EXPECT_NE(r[10], r0[10]);  // the depolarisation shift follows the populations
    EXPECT_GT(r[3], 40.0);  // heated
    EXPECT_GT(r[7], 0.0);
    EXPECT_LT(r[7], r[6]);  // only the electrons hw above e0 count
  }
  EXPECT_GT(f.rows.back()[3], f.rows[1][3]);
}

TEST_F(Thermdecay, FixedLineShowsOnlyThePopulationChange) {
  setup(200.0, 0.5, 3e7);
  // With the dynamical flag off, the absorption line keeps its initial energy. A change in
  // transmission can then come from the populations alone, which is why column 10 is compared
  // exactly.
  run(false);
  const runfile f = read();
  ASSERT_EQ(f.rows.size(), 10u);
  for (std::size_t m = 1; m < f.rows.size(); ++m) {
    EXPECT_EQ(f.rows[m][10], f.rows[0][10]);
    // Fewer electrons in the lower subband absorb less: the transmission rises.
    EXPECT_GT(f.rows[m][11], 0.0) << m;
  }
  EXPECT_GT(f.rows.back()[11], f.rows[2][11]);
}

TEST_F(Thermdecay, RowsFollowFromTheirStateAndThePreviousRow) {
  setup(200.0, 0.5, 3e7);
  run(false);
  const runfile f = read();
  ASSERT_EQ(f.rows.size(), 10u);
  const double e0 = energies[0][0], e1 = energies[0][1];
  const double hwmin = std::min(common::hbaromega_ge, common::hbaromegall_ge);
  ASSERT_LT(e1 - e0, hwmin);
  const double dos = layers::getmassdos2d(layerarray[0], common::band_l) * 4.0 / common::pi /
                     common::hbar2overm * 1e16;
  const double ntot = f.rows[0][8];
  const double nz = inputdata::getnormalizedlightpropagationdirection()[2];
  // The envelopes are viewed in place, one matrix column each, so the spans are valid only while
  // states is neither resized nor replaced.
  const common::statematrix& l = states[0];
  const cspan psi0(l.col(0), static_cast<std::size_t>(l.rows));
  const cspan psi1(l.col(1), static_cast<std::size_t>(l.rows));
  // Line and cross section of the initial populations, kept for the whole run.
  const double kt = common::kboltzmann * 40.0;
  // Both densities follow from the one level efc; they fix the line position and the reference
  // population difference used in the transmission check.
  const double n10 = dos * kt * std::log(1.0 + std::exp((efc - e0) / kt));
  const double n20 = dos * kt * std::log(1.0 + std::exp((efc - e1) / kt));
  const double eabs = optics::calcdepolarizationshiftedenergy_l(
      optics::calcallenaveragevalue_l(1, 2, zarray, states, false), e1 - e0, n10, n20,
      layerarray[0].eps);
  double tecross = 0.0, tmcross = 0.0;
  optics::crosssection(tecross, tmcross, eabs, psi0, psi1, zarray, layerarray, common::band_l, 1);
  EXPECT_NEAR(f.rows[0][10], eabs, 1e-9 * eabs);
  // Near equilibrium the optical power is a small difference of large terms, and a tolerance
  // relative to itself would be meaningless. The largest power of the run serves as scale.
  double opmax = 0.0;
  for (const auto& r : f.rows) opmax = std::max(opmax, std::fabs(r[13]));
  ASSERT_GT(opmax, 0.0);
  auto near = [](double got, double want, double rel, const char* what, std::size_t m) {
    // The added 1e-300 leaves a nonzero tolerance when the expected value is 0, as for the
    // acoustic power of row 1.
    EXPECT_NEAR(got, want, rel * std::fabs(want) + 1e-300) << what << " row " << m;
  };
  for (std::size_t m = 0; m < f.rows.size(); ++m) {
    const auto& r = f.rows[m];
    const double kte = common::kboltzmann * r[3];
    near(r[2] - r[1], 3.0 * kte, 1e-9, "3 kTe", m);
    // Column 1 is already the level relative to e0, so the lower subband uses it directly and the
    // upper one shifts it by e0 - e1.
    near(r[5], dos * kte * std::log(1.0 + std::exp(r[1] / kte)) / ntot, 1e-8, "N1/Ntot", m);
    near(r[6], dos * kte * std::log(1.0 + std::exp((r[1] + e0 - e1) / kte)) / ntot, 1e-7,
         "N2/Ntot", m);
    // Counts the electrons of the upper subband that lie at least hwmin above e0. As e1 - e0 is
    // smaller than hwmin, the count starts inside that subband and not at its edge.
    near(r[7], dos * kte * std::log(1.0 + std::exp((r[1] - hwmin) / kte)) / ntot, 1e-7,
         "N2 above hwmin", m);
    if (m == 0) continue;
    // The step that produced row m starts from row m - 1, at the time of row m.
    const auto& p = f.rows[m - 1];
    // The pulse is centred at 0.1 ps. Row 1, at time 0, has dt = -0.1 and g = exp(-0.693 x
    // 0.01/0.09), about 0.93.
    const double dt = r[0] - 0.1;
    const double g = std::exp(-0.6931471805599453 * dt * dt / (0.3 * 0.3));
    near(r[12], (p[5] - p[6]) * ntot * tmcross * g * 3e7 * 0.8 * 1e-5 / common::mevinerg / nz,
         1e-8, "pump", m);
    // Only the density of the lower subband enters the acoustic power, not the total.
    near(r[14], rd::calcp_acoustic_daniels(p[3], dos, p[5] * ntot), 1e-5, "acoustic", m);
    // Adding e0 turns the tabulated level back into an absolute energy, which calcp_optical
    // expects together with e0 and e1.
    EXPECT_NEAR(r[13], rd::calcp_optical(p[1] + e0, p[3], dos, e0, e1, psi0, psi1, zarray),
                1e-6 * opmax)
        << "optical row " << m;
    // The exponent is the change of the population difference since the start, times cross section
    // and 10 wells, lengthened by 1/nz for oblique light. Pumping lowers the difference, the
    // exponent becomes negative and the result positive.
    near(r[11],
         1.0 - std::exp(((r[5] - r[6]) - (n10 - n20) / ntot) * ntot * tmcross * 10 / nz), 1e-5,
         "transmission", m);
  }
}

TEST_F(Thermdecay, UnpumpedRunStaysInEquilibrium) {
  setup(100.0, 0.2, 0.0);
  // A well of half the width has a larger spacing, above the smaller phonon energy: the opposite
  // case to the 200 Angstrom runs.
  ASSERT_GE(energies[0][1] - energies[0][0],
            std::min(common::hbaromega_ge, common::hbaromegall_ge));
  run(false);
  const runfile f = read();
  ASSERT_EQ(f.rows.size(), 4u);
  for (const auto& r : f.rows) {
    EXPECT_EQ(r[12], 0.0);
    EXPECT_EQ(r[10], f.rows[0][10]);
    EXPECT_EQ(r[7], r[6]);  // e1 - e0 above the phonon energy: all upper electrons
    // Without a pump the gas starts and stays at the lattice temperature; the tolerance covers the
    // error of the temperature search in each step.
    EXPECT_NEAR(r[3], 40.0, 1e-3);
    EXPECT_NEAR(r[11], 0.0, 1e-6);
  }
}

TEST_F(Thermdecay, PumpOffNeedsNoPulseWidth) {
  // A width whose square underflows once made the pump 0/0 x 0 = NaN.
  setup(100.0, 0.2, 0.0);
  // Starting from the current input keeps everything setup stored, the pump energy included, and
  // changes only the width.
  inputdata::inputblock b = inputdata::currentinput();
  b.tppump = 1e-300;
  inputdata::setinput(b);
  run(false);
  const runfile f = read();
  ASSERT_EQ(f.rows.size(), 4u);
  for (const auto& r : f.rows) EXPECT_EQ(r[12], 0.0);
}

TEST_F(Thermdecay, OneStepGivesHeaderAndInitialRow) {
  // 0.07/0.05 contains one whole step. The initial state takes it up, so no time step follows.
  setup(200.0, 0.07, 1e6);
  run(true);
  EXPECT_EQ(read().lines.size(), 2u);
}

TEST_F(Thermdecay, RejectsWhatItCannotRun) {
  setup(200.0, 0.5, 1e6);
  inputdata::inputblock b = inputdata::currentinput();
  // Stores the edited block, expects the given message and reloads the block. Each defect has to
  // be repaired before the next one is introduced, otherwise the earlier check would fire again.
  auto fails = [&](const std::string& expected) {
    inputdata::setinput(b);
    EXPECT_EQ(fatalmessage([&] {
                rd::thermdecay(zarray, layerarray, states, energies, efc, true, 1);
              }),
              msg({expected.c_str()}));
    b = inputdata::currentinput();
  };
  b.numrep = 2;
  fails("Thermdecay works only with one repetition of the period (only one Ge well).");
  b.numrep = 1;
  // Less than one timestep of 0.05, so no row at all would fit.
  b.timemax = 0.01;
  fails("Thermdecay needs a positive timestep and a timemax of at least one timestep.");
  b.timemax = 0.5;
  b.lightpropagationdirection = {1.0, 0.0, 0.0};
  fails("Thermdecay needs a light propagation direction with a component along the growth "
        "axis.");
  // Oblique light has a component along the growth axis and is accepted, so the following cases
  // reach the later checks.
  b.lightpropagationdirection = {1.0, 0.0, 1.0};
  // Both values end in the same message with the number appended: 0 is not positive, and the
  // square of 1e-300 underflows to 0.
  for (const double tp : {0.0, 1e-300}) {
    b.tppump = tp;
    inputdata::setinput(b);
    EXPECT_EQ(fatalmessage([&] {
                rd::thermdecay(zarray, layerarray, states, energies, efc, true, 1);
              }),
              msg({"Thermdecay needs a positive pump duration tppump, long enough for its "
                   "Gaussian; got",
                   tp}));
  }
  b.tppump = 0.3;
  b.t = 0.0;
  inputdata::setinput(b);
  EXPECT_EQ(fatalmessage([&] {
              rd::thermdecay(zarray, layerarray, states, energies, efc, true, 1);
            }),
            msg({"Thermdecay needs a lattice temperature above 0 K, T=", 0.0}));
  b.t = 40.0;
  inputdata::setinput(b);
  // Kept so that the spacing can be restored after the test with equal energies.
  const double e1 = energies[0][1];
  energies[0][1] = energies[0][0];
  EXPECT_EQ(fatalmessage([&] {
              rd::thermdecay(zarray, layerarray, states, energies, efc, true, 1);
            }),
            msg({"Thermdecay needs two L subbands of different energies."}));
  energies[0][1] = e1;
  // This case comes last because the second state is dropped for good. Energies and states are
  // shortened together to stay consistent.
  energies[0].resize(1);
  states[0].resize(static_cast<int>(zarray.size()), 1);
  EXPECT_EQ(fatalmessage([&] {
              rd::thermdecay(zarray, layerarray, states, energies, efc, true, 1);
            }),
            msg({"Thermdecay needs at least two L subbands."}));
  // Nothing reached the relaxation file.
  EXPECT_EQ(read().lines.size(), 0u);
}

// ---------------------------------------------------------------------------
// Guards shared with the three-level stage.

TEST(PumpPulse, GaussianOfTheHalfWidthAndItsLimits) {
  // ln 2 in the exponent makes the width argument the half width at half maximum.
  constexpr double ln2 = 0.6931471805599453;
  // Where both squares are normal: the formula itself, bit for bit.
  for (const double dt : {-0.7, 0.05, 0.3, 2.0})
    EXPECT_EQ(rd::gaussianpulse(dt, 0.3), std::exp(-ln2 * (dt * dt) / (0.3 * 0.3))) << dt;
  EXPECT_EQ(rd::gaussianpulse(0.3, 0.3), 0.5);  // half maximum at one half width
  // The maximum is 1 for every width, 0 included.
  for (const double tp : {0.3, 1e-300, 0.0}) EXPECT_EQ(rd::gaussianpulse(0.0, tp), 1.0) << tp;
  // 0/0 (both squares underflow) and inf/inf (both overflow) take the ratio.
  EXPECT_EQ(rd::gaussianpulse(1e-170, 1e-300), 0.0);
  // The square of 1e-200 underflows to 0 and that of 1e200 overflows, so the formula would give
  // NaN in both cases. The ratio dt/tp is 1, and the result is one half as for ordinary numbers.
  EXPECT_EQ(rd::gaussianpulse(1e-200, 1e-200), 0.5);
  EXPECT_EQ(rd::gaussianpulse(1e200, 1e200), 0.5);
  // With width 0 the pulse is 1 at its centre and 0 everywhere else.
  EXPECT_EQ(rd::gaussianpulse(0.01, 0.0), 0.0);
}

TEST(PumpInputs, RefusedWithTheKeyAndTheValue) {
  // Each case starts from this valid block and edits it, so a refusal can come only from the
  // edited value.
  const auto block = [] {
    inputdata::inputblock b;
    b.ipump = 1e5;
    b.transmcoefftm = 1.0;
    b.enpump = 40.0;
    b.nummqw = 1;
    b.tppump = 0.5;
    return b;
  };
  struct rcase {
    // A plain function pointer is enough because the lambdas in the tables capture nothing.
    void (*edit)(inputdata::inputblock&);
    files::items message;
  };
  const rcase refused[] = {
      {[](inputdata::inputblock& b) { b.ipump = -1.0; },
       {"Stage needs a pump intensity ipump of at least 0; got", -1.0}},
      {[](inputdata::inputblock& b) { b.transmcoefftm = -0.1; },
       {"Stage needs a transmission coefficient transmcoefftm of at least 0; got", -0.1}},
      {[](inputdata::inputblock& b) { b.enpump = 0.0; },
       {"Stage needs a positive pump photon energy enpump; got", 0.0}},
      {[](inputdata::inputblock& b) { b.enpump = -40.0; },
       {"Stage needs a positive pump photon energy enpump; got", -40.0}},
      {[](inputdata::inputblock& b) { b.nummqw = 0; },
       {"Stage needs at least one quantum-well structure, nummqw; got", 0}},
      {[](inputdata::inputblock& b) { b.tppump = 0.0; },
       {"Stage needs a positive pump duration tppump, long enough for its Gaussian; got", 0.0}},
      {[](inputdata::inputblock& b) { b.tppump = -0.5; },
       {"Stage needs a positive pump duration tppump, long enough for its Gaussian; got", -0.5}},
      // A width whose square is subnormal.
      {[](inputdata::inputblock& b) { b.tppump = 1e-155; },
       {"Stage needs a positive pump duration tppump, long enough for its Gaussian; got",
        1e-155}},
  };
  for (const rcase& c : refused) {
    inputdata::inputblock b = block();
    c.edit(b);
    inputdata::setinput(b);
    // Opened after the input is stored, so that only the output of the check is compared. The
    // comparison covers the whole text, which also excludes a second message.
    testsupport::stderrcapture cap;
    EXPECT_THROW(rd::checkpumpinputs("Stage", true), common::fatalexit);
    EXPECT_EQ(cap.text(), files::listrecord(c.message) + "\n");
  }
  // Accepted: the pump off (any width), a continuous pump (not pulsed), zero
  // transmission, and the shortest width whose square is a normal number.
  const rcase accepted[] = {
      {[](inputdata::inputblock& b) { b.ipump = 0.0, b.tppump = 1e-300; }, {}},
      {[](inputdata::inputblock& b) { b.ipump = 0.0, b.tppump = -1.0; }, {}},
      {[](inputdata::inputblock& b) { b.transmcoefftm = 0.0; }, {}},
      {[](inputdata::inputblock& b) {
         // The square root of the smallest normal double is about 1.5e-154. The factor 1 + 1e-15
         // lifts the width a few rounding units above it, so that the square stays normal.
         b.tppump = std::sqrt(std::numeric_limits<double>::min()) * (1.0 + 1e-15);
       },
       {}},
  };
  for (const rcase& c : accepted) {
    inputdata::inputblock b = block();
    c.edit(b);
    inputdata::setinput(b);
    EXPECT_NO_THROW(rd::checkpumpinputs("Stage", true));
  }
  inputdata::inputblock b = block();
  b.tppump = 0.0;
  inputdata::setinput(b);
  // A continuous pump does not use the width, so even 0 passes when the second argument is false.
  EXPECT_NO_THROW(rd::checkpumpinputs("Stage", false));
  // This test has no fixture to clean up after it, so the global input is reset by hand.
  inputdata::resetinput();
}

TEST(RecordCheck, FirstNonFiniteValueAndColumnNames) {
  // Integers and text count as finite, and so does a very large double; -1 means nothing was
  // found. Otherwise the result is the zero-based position, as in the next check, where NaN at 2
  // is reported and not the infinity after it.
  EXPECT_EQ(rd::firstnonfinite({0.0, 1.0, -2.5e300, 7, "text"}), -1);
  EXPECT_EQ(rd::firstnonfinite({0.0, 1.0, std::nan(""), -HUGE_VAL}), 2);
  EXPECT_EQ(rd::firstnonfinite({-HUGE_VAL}), 0);
  // The header mark, the outer blanks and a trailing comma are removed, while blanks inside a name
  // stay: "Tau 1->2 (ps)" keeps both of its own.
  EXPECT_EQ(rd::columnname("# Time(ps) "), "Time(ps)");
  EXPECT_EQ(rd::columnname(" Tau 1->2 (ps)    "), "Tau 1->2 (ps)");
  EXPECT_EQ(rd::columnname("alpha2D_excited Ip max,"), "alpha2D_excited Ip max");
  EXPECT_EQ(rd::columnname("MQW DT/T, "), "MQW DT/T");
}

}  // namespace
