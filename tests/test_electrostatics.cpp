/*
 * Checks the sheet charges of electrons and donors on a z grid, the Hartree potential they
 * produce, and the mirror averaging of a profile. Helpers build layers whose masses are known in
 * closed form and box states normalised on the grid, so expected totals can be written down or
 * summed directly in the test. Temperature and ionisation mode reach the code through shared run
 * input, so a guard object is created before the density routines are called. The size-check tests
 * capture standard error and compare its whole text, which fixes the order in which wrong
 * arguments are reported.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "electrostatics.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "fixtures.hpp"
#include "testsupport.hpp"

namespace {

using common::bandprofiles;
using common::statematrix;
using layers::singlelayer;

// A layer record with an isotropic mass in every band, so that the
// density-of-states mass is `mass` and nothing depends on the material model.
singlelayer makelayer(double width, double mass, double eps, double ndoping,
                      double binding = 0.0) {
  // Value initialisation zeroes the record, so the off-diagonal elements of the inverse mass
  // tensors stay 0 and the diagonal set below makes the mass isotropic.
  singlelayer l{};
  l.width = width;
  l.ndoping = ndoping;
  l.eps = eps;
  l.bindingenergy = binding;
  for (int b = 0; b < common::numbands; ++b)
    for (int v = 0; v < common::maxdegbands; ++v)
      for (int k = 0; k < 3; ++k) l.inversemasstensors[k][k][b][v] = 1.0 / mass;
  return l;
}

// Grid of a stack of total width L with step dz: points dz, 2 dz, ... < L.
std::vector<double> grid(double width, double dz) {
  // The first point is dz, not 0, and the end of the stack is left out: width 200 with step 1
  // gives 199 points, 1 to 199. The 1e-9 margin keeps rounding in i * dz from admitting a point at
  // the far edge.
  std::vector<double> z;
  for (int i = 1; i * dz < width - 1e-9; ++i) z.push_back(i * dz);
  return z;
}

// Normalised sine states of a box of width L on the grid.
statematrix boxstates(const std::vector<double>& z, double width, int m) {
  // Needs at least two grid points, because the step is taken from the first two.
  statematrix s;
  const int n = static_cast<int>(z.size());
  s.resize(n, m);
  const double dz = z[1] - z[0];
  for (int k = 0; k < m; ++k) {
    // The norm is the grid sum of psi^2 dz, not the analytic integral. The sum rules below rely on
    // this: spread over the grid, a state's sheet density must add up to its total within 1e-12.
    double norm = 0.0;
    for (int i = 0; i < n; ++i) {
      s(i, k) = std::sin((k + 1) * common::pi * z[i] / width);
      norm += s(i, k) * s(i, k) * dz;
    }
    for (int i = 0; i < n; ++i) s(i, k) /= std::sqrt(norm);
  }
  return s;
}

using fixtures::inputguard;

// The complete text expected on standard error for one fatal message. Comparing with it for
// equality also proves that no second message was printed.
std::string message(const char* text) { return files::listrecord({text}) + "\n"; }

// Two-dimensional density of states for a 1-based band number. Multiplied by an energy in meV,
// such as kT ln(1 + e^x), it gives the expected sheet density of one state.
constexpr double dos_per_mev(double mass, int band) {
  return mass * common::degbands[band - 1] / common::pi / 7.61996163e-13;
}

}  // namespace

// ---- electron sheet density -------------------------------------------------

TEST(CalcElectronicSigma, OccupationRegimesAndSumRule) {
  inputguard in(10.0);
  const double kt = inputdata::getkt();
  const layers::layerstack stack = {makelayer(200.0, 0.3, 16.0, 0.0)};
  const auto z = grid(200.0, 1.0);
  const statematrix psi = boxstates(z, 200.0, 3);
  const double ef = 0.0;
  struct caseinfo {
    const char* name;
    double energy;
    double expected;  // kT ln(1 + exp(x)) or its two limits
  };
  // With ef = 0 the argument is x = -energy / kT, so an energy of -60 kT means x = 60 and the
  // occupation term becomes 60 kT, while 70 kT means x = -70 and leaves kT e^(-70).
  const caseinfo cases[] = {
      {"far below ef (x > 50)", -60.0 * kt, 60.0 * kt},
      {"near ef", 0.3 * kt, kt * std::log(1.0 + std::exp(-0.3))},
      {"far above ef (x < -50)", 70.0 * kt, kt * std::exp(-70.0)},
      {"exponential underflows", 1e5 * kt, 0.0},
  };
  for (int band = 1; band <= 4; ++band) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", band " + std::to_string(band));
      // The filler value must disappear: the routine has to overwrite the array, not add to it.
      std::vector<double> sigma(z.size(), 123.0);
      const double e[] = {c.energy};
      // The view takes one column starting at the 0-based column 1, the second sine state, to
      // match the single energy.
      electrostatics::calcelectronicsigma(sigma, e, electrostatics::stateview(psi, 1, 1), ef, z,
                                          stack, band);
      const double ns = dos_per_mev(0.3, band) * c.expected;
      const double total = std::accumulate(sigma.begin(), sigma.end(), 0.0);
      // The entries are sheet densities per grid point, so their plain sum, without a factor dz,
      // is the total. It is negative because electrons carry negative charge. The tiny absolute
      // term keeps the tolerance above 0 when the expected density underflows to 0.
      EXPECT_NEAR(total, -ns, 1e-12 * ns + 1e-300);
      for (std::size_t i = 0; i < z.size(); ++i) EXPECT_LE(sigma[i], 0.0);
    }
  }
}

// The comparisons with 50 are strict: x = 50 and x = -50 take the logarithm,
// which at x = -50 rounds to exactly 0 (kT exp(-50) would not); just beyond
// them the two limits apply. kT is made exactly 1 meV so that x is exact.
TEST(CalcElectronicSigma, OccupationAtTheThresholds) {
  // The reciprocal may miss kT = 1 by a rounding error, so T is moved by one representable number
  // at a time, up or down, for at most 8 steps. The assertion below stops the test if that was not
  // enough.
  double t = 1.0 / common::kboltzmann;
  for (int k = 0; k < 8 && common::kboltzmann * t != 1.0; ++k)
    t = std::nextafter(t, common::kboltzmann * t < 1.0 ? 1e300 : 0.0);
  inputguard in(t);
  ASSERT_EQ(inputdata::getkt(), 1.0);
  const layers::layerstack stack = {makelayer(200.0, 0.3, 16.0, 0.0)};
  const auto z = grid(200.0, 1.0);
  const statematrix psi = boxstates(z, 200.0, 1);
  const double ef = 7.0;
  struct caseinfo {
    double x;
    double ktlogexp;
  };
  const caseinfo cases[] = {
      {50.0, std::log(1.0 + std::exp(50.0))},
      {std::nextafter(50.0, 100.0), std::nextafter(50.0, 100.0)},
      {-50.0, 0.0},
      {std::nextafter(-50.0, -100.0), std::exp(std::nextafter(-50.0, -100.0))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    const double e[] = {ef - c.x};
    // Confirms that x survives the subtraction bit for bit. With ef = 7 the energies lie near -43
    // and 57, in the same range from 32 to 64 as 50 itself, so they have the same spacing and the
    // last bit of x is kept. A different ef could lose it.
    ASSERT_EQ((ef - e[0]) / 1.0, c.x);
    std::vector<double> sigma(z.size());
    electrostatics::calcelectronicsigma(sigma, e, psi, ef, z, stack, 1);
    const double ns = dos_per_mev(0.3, 1) * c.ktlogexp;
    const double total = -std::accumulate(sigma.begin(), sigma.end(), 0.0);
    // At x = -50, e^(-50) is about 2e-22 and vanishes when added to 1, so the logarithm is exactly
    // 0. One step lower the exponential must be used, and the check for a positive total would
    // fail if the logarithm were still taken there.
    if (c.ktlogexp == 0.0) {
      EXPECT_EQ(total, 0.0);
    } else {
      EXPECT_NEAR(total, ns, 1e-12 * ns);
      EXPECT_GT(total, 0.0);
    }
  }
}

// The matrix has no columns but still one row per grid point, so it passes the size checks. The
// array must then be cleared although no state contributes.
TEST(CalcElectronicSigma, NoStatesGiveZeros) {
  inputguard in(10.0);
  const layers::layerstack stack = {makelayer(100.0, 0.3, 16.0, 0.0)};
  const auto z = grid(100.0, 2.0);
  std::vector<double> sigma(z.size(), -5.0);
  statematrix none;
  none.resize(static_cast<int>(z.size()), 0);
  electrostatics::calcelectronicsigma(sigma, {}, none, 0.0, z, stack, 1);
  for (double v : sigma) EXPECT_EQ(v, 0.0);
}

// The state mass is the psi^2-weighted harmonic mean of the layer masses, and
// the states add up: the density of all states equals the sum of single ones.
TEST(CalcElectronicSigma, HarmonicMeanMassAndAdditivity) {
  inputguard in(4.0);
  const layers::layerstack stack = {makelayer(100.0, 0.2, 16.0, 0.0),
                                    makelayer(100.0, 0.5, 12.0, 0.0)};
  const auto z = grid(200.0, 1.0);
  const statematrix psi = boxstates(z, 200.0, 4);
  const double dz = z[1] - z[0];
  const std::vector<double> e = {-20.0, -5.0, 1.0, 30.0};
  const double ef = 2.0;
  std::vector<double> all(z.size());
  electrostatics::calcelectronicsigma(all, e, psi, ef, z, stack, 3);
  std::vector<double> sum(z.size(), 0.0), one(z.size());
  for (int s = 0; s < 4; ++s) {
    // The energy and the column must be selected with the same index, since they are paired by
    // position.
    electrostatics::calcelectronicsigma(one, std::span(e).subspan(s, 1),
                                        electrostatics::stateview(psi, s, 1), ef, z, stack, 3);
    // Builds 1/m as the sum of psi^2 dz / m(z). The strict comparison puts the grid point at z =
    // 100, on the interface, into the second layer with mass 0.5.
    double inv = 0.0;
    for (std::size_t i = 0; i < z.size(); ++i)
      inv += psi(static_cast<int>(i), s) * psi(static_cast<int>(i), s) * dz /
             (z[i] < 100.0 ? 0.2 : 0.5);
    const double kt = inputdata::getkt();
    // At 4 K kT is about 0.345 meV, so x runs from about 64 for the first state to about -81 for
    // the last. log1p stays accurate at both ends, so one formula covers all the regimes, whereas
    // log(1 + e^x) would give 0 for the last state.
    const double ns = dos_per_mev(1.0 / inv, 3) * kt * std::log1p(std::exp((ef - e[s]) / kt));
    EXPECT_NEAR(-std::accumulate(one.begin(), one.end(), 0.0), ns, 1e-12 * ns);
    for (std::size_t i = 0; i < z.size(); ++i) sum[i] += one[i];
  }
  for (std::size_t i = 0; i < z.size(); ++i)
    EXPECT_NEAR(all[i], sum[i], 1e-12 * std::abs(sum[i]) + 1e-300);

  // A state given as a plain vector is the same as a column of the matrix.
  std::vector<double> col(psi.col(2), psi.col(2) + z.size()), fromvec(z.size());
  // After the loop this array holds the result for column 3, so it is refilled for column 2 before
  // the exact comparison.
  electrostatics::calcelectronicsigma(one, std::span(e).subspan(2, 1),
                                      electrostatics::stateview(psi, 2, 1), ef, z, stack, 3);
  electrostatics::calcelectronicsigma(fromvec, std::span(e).subspan(2, 1),
                                      electrostatics::stateview(std::span<const double>(col)), ef,
                                      z, stack, 3);
  EXPECT_EQ(one, fromvec);
}

TEST(CalcElectronicSigma, SizeChecksInOrder) {
  inputguard in(10.0);
  const layers::layerstack stack = {makelayer(100.0, 0.3, 16.0, 0.0)};
  const auto z = grid(100.0, 1.0);
  statematrix shortrows;
  // One row too few and two columns against one energy, so the grid check and the energy check
  // would both fail.
  shortrows.resize(static_cast<int>(z.size()) - 1, 2);
  const std::vector<double> e1 = {0.0};
  std::vector<double> sigma(z.size(), 7.0);
  {
    // Both checks fail: the grid check comes first; the array is zeroed before.
    testsupport::stderrcapture cap;
    EXPECT_THROW(electrostatics::calcelectronicsigma(sigma, e1, shortrows, 0.0, z, stack, 1),
                 common::fatalexit);
    EXPECT_EQ(cap.text(), message("Wrong dimensions of States and ZArray in calcSigma"));
    for (double v : sigma) EXPECT_EQ(v, 0.0);
  }
  statematrix ok = boxstates(z, 100.0, 2);
  {
    testsupport::stderrcapture cap;
    EXPECT_THROW(electrostatics::calcelectronicsigma(sigma, e1, ok, 0.0, z, stack, 1),
                 common::fatalexit);
    EXPECT_EQ(cap.text(), message("Wrong dimensions of States and Energies in calcSigma"));
  }
  {
    // The states and energies now agree, which leaves the output length as the sole mismatch.
    std::vector<double> shortsigma(z.size() - 1);
    const std::vector<double> e2 = {0.0, 1.0};
    testsupport::stderrcapture cap;
    EXPECT_THROW(electrostatics::calcelectronicsigma(shortsigma, e2, ok, 0.0, z, stack, 1),
                 common::fatalexit);
    EXPECT_EQ(cap.text(), message("Wrong dimensions of ElectronicSigma and ZArray in calcSigma"));
  }
}

// ---- ionised donors -----------------------------------------------------------

TEST(CalcDonorSigma, CompleteIonisationMatchesDopantTotal) {
  // The second argument switches on complete ionisation, which makes the band profiles and the
  // Fermi level irrelevant to the result.
  inputguard in(10.0, true);
  const layers::layerstack stack = {makelayer(50.0, 0.3, 16.0, 0.0),
                                    makelayer(100.0, 0.3, 16.0, 2e18),
                                    makelayer(50.0, 0.3, 16.0, 5e17)};
  const auto z = grid(200.0, 2.0);
  bandprofiles prof;
  for (auto& c : prof) c.assign(z.size(), 1e4);  // ignored with complete ionisation
  std::vector<double> d(z.size());
  electrostatics::calcdonorsigma(d, prof, -3000.0, z, stack);
  double sum = 0.0;
  for (std::size_t i = 0; i < z.size(); ++i) {
    // Each grid point carries the doping times the step, with 1e-8 converting Angstrom to cm: 2e18
    // x 2 x 1e-8 = 4e10 per cm^2. Points on an interface, such as z = 50, belong to the layer that
    // begins there.
    const double nd = z[i] < 50.0 ? 0.0 : (z[i] < 150.0 ? 2e18 : 5e17);
    EXPECT_EQ(d[i], 1e-8 * nd * 2.0);
    sum += d[i];
  }
  EXPECT_EQ(sum, layers::calctotnumdopants(stack, z));
}

TEST(CalcDonorSigma, PartialIonisationFollowsTheDonorLevel) {
  inputguard in(20.0, false);
  const double kt = inputdata::getkt();
  const layers::layerstack stack = {makelayer(100.0, 0.3, 16.0, 1e18, 15.0)};
  const auto z = grid(100.0, 1.0);
  bandprofiles prof;
  // The lowest of the four bands sets the bound-state energy: 40 meV here.
  prof[0].assign(z.size(), 60.0);
  prof[1].assign(z.size(), 40.0);
  prof[2].assign(z.size(), 45.0);
  prof[3].assign(z.size(), 1000.0);
  // The ionised fraction is 1 - 1 / (1 + 0.5 e^((level - ef) / kT)). With ef on the level it is 1
  // - 1/1.5, one third; with ef 2 kT higher it drops to about 0.063.
  const double level = 40.0 - 15.0;
  const double full = 1e-8 * 1e18 * 1.0;
  struct caseinfo {
    double ef;
    double fraction;
  };
  const caseinfo cases[] = {
      {level, 1.0 - 1.0 / 1.5},
      {level + 2.0 * kt, 1.0 - 1.0 / (1.0 + 0.5 * std::exp(-2.0))},
      {level - 1e5, 1.0},  // exponential overflows: all ionised
      {level + 1e5, 0.0},  // underflows: none
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ef);
    std::vector<double> d(z.size());
    electrostatics::calcdonorsigma(d, prof, c.ef, z, stack);
    // The tolerance scales with the full density of 1e10 and not with the expected value, which is
    // 0 in the last case.
    for (double v : d) EXPECT_NEAR(v, full * c.fraction, 1e-14 * full);
  }
}

TEST(CalcDonorSigma, SizeChecksInOrder) {
  inputguard in(10.0);
  const layers::layerstack stack = {makelayer(100.0, 0.3, 16.0, 1e18)};
  const auto z = grid(100.0, 1.0);
  bandprofiles prof;
  for (auto& c : prof) c.assign(z.size(), 0.0);
  bandprofiles shortprof = prof;
  // Shortening a single band is enough to make the profiles invalid. The output array is short as
  // well, so the first block shows that the profiles are checked before it.
  shortprof[2].pop_back();
  std::vector<double> d(z.size()), dshort(z.size() - 1);
  {
    testsupport::stderrcapture cap;
    EXPECT_THROW(electrostatics::calcdonorsigma(dshort, shortprof, 0.0, z, stack),
                 common::fatalexit);
    EXPECT_EQ(cap.text(), message("Wrong dimensions of PotentialProfile and ZArray arrays."));
  }
  {
    testsupport::stderrcapture cap;
    EXPECT_THROW(electrostatics::calcdonorsigma(dshort, prof, 0.0, z, stack), common::fatalexit);
    EXPECT_EQ(cap.text(), message("Wrong dimensions of DonorSigma and ZArray"));
  }
}

// ---- Hartree potential --------------------------------------------------------

namespace {

// The direct double sum over charged sheets, as the physics states it.
std::vector<double> directhartree(const bandprofiles& es, const std::vector<double>& ds,
                                  const std::vector<double>& z,
                                  const layers::layerstack& stack) {
  // The field at point i counts sheets up to and including i with a plus sign and later ones with
  // a minus sign, then divides by the permittivity of the layer at i.
  const std::size_t n = z.size();
  std::vector<double> tot(n), v(n, 0.0), f(n);
  for (std::size_t j = 0; j < n; ++j) tot[j] = es[0][j] + es[1][j] + es[2][j] + es[3][j] + ds[j];
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += (j <= i ? 1.0 : -1.0) * tot[j];
    f[i] = s * 0.5 / layers::getlayer(stack, z[i]).eps * common::e2overeps0;
  }
  // Each step uses the field at its left end, starting from v = 0 at the first point. The 1e-8
  // converts the step from Angstrom to cm.
  for (std::size_t i = 0; i + 1 < n; ++i) v[i + 1] = v[i] + (z[i + 1] - z[i]) * 1e-8 * f[i];
  const double dz = z[1] - z[0];
  double a = 0.0;
  for (double x : v) a += x * dz;
  // The average divides by the full stack width and not by n dz, so the shifted values do not sum
  // exactly to zero.
  for (double& x : v) x -= a / layers::calctotwidth(stack);
  return v;
}

}  // namespace

TEST(CalcHartreePotential, MatchesTheDirectSheetSum) {
  const layers::layerstack stack = {makelayer(80.0, 0.3, 16.2, 0.0),
                                    makelayer(90.0, 0.3, 15.0, 0.0),
                                    makelayer(60.0, 0.3, 16.0, 0.0)};
  const auto z = grid(230.0, 0.5);
  // The fixed seed repeats the same charges on each run. Donor sheets reach 4e10 against four
  // electron bands of up to 1e10 each, so the charges roughly balance without being exactly
  // neutral.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1e10);
  bandprofiles es;
  for (auto& c : es) {
    c.resize(z.size());
    for (double& x : c) x = -u(rng);
  }
  std::vector<double> ds(z.size());
  for (double& x : ds) x = 4.0 * u(rng);
  std::vector<double> v(z.size());
  electrostatics::calchartreepotential(v, es, ds, z, stack);
  const auto ref = directhartree(es, ds, z, stack);
  // The shifted potential passes through zero, where a relative error means little, so the
  // tolerance is tied to the largest magnitude.
  double scale = 0.0;
  for (double x : ref) scale = std::max(scale, std::abs(x));
  ASSERT_GT(scale, 0.0);
  for (std::size_t i = 0; i < z.size(); ++i) EXPECT_NEAR(v[i], ref[i], 1e-11 * scale);
}

TEST(CalcHartreePotential, SingleSheetAndChargeFreeGrid) {
  const layers::layerstack stack = {makelayer(200.0, 0.3, 16.0, 0.0)};
  const auto z = grid(200.0, 1.0);
  const std::size_t n = z.size();
  bandprofiles es;
  for (auto& c : es) c.assign(n, 0.0);
  std::vector<double> ds(n, 0.0), v(n, 1.0);
  electrostatics::calchartreepotential(v, es, ds, z, stack);
  for (double x : v) EXPECT_EQ(x, 0.0);

  const std::size_t k = 120;  // grid point 121
  ds[k] = 1e12;
  electrostatics::calchartreepotential(v, es, ds, z, stack);
  const double slope = 0.5 * common::e2overeps0 * 1e12 / 16.0 * 1e-8;  // meV per Angstrom
  // Left of the sheet the slope is negative. The step that starts on the sheet, i = 120, already
  // has the positive slope, so the minimum lies at k itself.
  for (std::size_t i = 0; i + 1 < n; ++i)
    EXPECT_NEAR(v[i + 1] - v[i], i >= k ? slope : -slope, 1e-12 * slope);
  // Before the shift the first point is 0, so after it it is minus the average.
  double a = 0.0;
  for (double x : v) a += x;  // dz = 1
  // With n = 199 points in a width of 200, sum(v) is A (1 - 0.995) = 0.005 A. Recovering A
  // magnifies rounding errors 200 times, hence the looser tolerance of 1e-9.
  const double l = 200.0;
  // sum(v) = sum(v0) - n A/L with v(1) = -A/L and A = sum(v0), L = (n + 1) dz.
  EXPECT_NEAR(v[0], -(a / (1.0 - static_cast<double>(n) / l)) / l, 1e-9 * std::abs(v[0]));
  EXPECT_LT(v[k], v[0]);
  EXPECT_LT(v[k], v[n - 1]);
}

TEST(CalcHartreePotential, SizeChecksInOrder) {
  const layers::layerstack stack = {makelayer(100.0, 0.3, 16.0, 0.0)};
  const auto z = grid(100.0, 1.0);
  const std::size_t n = z.size();
  bandprofiles es, esshort;
  for (auto& c : es) c.assign(n, 0.0);
  esshort = es;
  // One element too many, so this array must be rejected for being long, not just for being short.
  esshort[3].resize(n + 1);
  std::vector<double> ds(n), dshort(n - 1), v(n), vshort(n - 1);
  struct caseinfo {
    std::vector<double>* v;
    const bandprofiles* es;
    std::vector<double>* ds;
    const char* text;
  };
  // Each row repairs the argument reported by the row before and leaves the later ones wrong, so
  // the messages reveal the order of the checks.
  const caseinfo cases[] = {
      {&vshort, &esshort, &dshort, "Wrong dimensions of HartreePotential and ZArray arrays."},
      {&v, &esshort, &dshort, "Wrong dimensions of ElectronicSigma and ZArray arrays."},
      {&v, &es, &dshort, "Wrong dimensions of DonorSigma and ZArray"},
  };
  for (const auto& c : cases) {
    testsupport::stderrcapture cap;
    EXPECT_THROW(electrostatics::calchartreepotential(*c.v, *c.es, *c.ds, z, stack),
                 common::fatalexit);
    EXPECT_EQ(cap.text(), message(c.text));
  }
}

// ---- mirror average -----------------------------------------------------------

TEST(SymmetrizeProfile, MirrorAverageIsSymmetricAndIdempotent) {
  for (std::vector<double> p : {std::vector<double>{1, 2, 3, 4, 10},
                                std::vector<double>{1, 2, 4, 8}, std::vector<double>{5},
                                std::vector<double>{}}) {
    // Both mirror partners must be computed from the original values: {1, 2, 3, 4, 10} becomes
    // {5.5, 3, 3, 3, 5.5}. An in-place pass that reused the new 5.5 for the last element would
    // give 7.75 there.
    const std::vector<double> in = p;
    electrostatics::symmetrizeprofile(p);
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(p[i], p[n - 1 - i]);
      EXPECT_EQ(p[i], (in[i] + in[n - 1 - i]) / 2.0);
    }
    if (n % 2 == 1) {
      EXPECT_EQ(p[n / 2], in[n / 2]);
    }
    // Averaging two equal numbers returns the same number exactly, so a second pass may not change
    // a single bit.
    const std::vector<double> once = p;
    electrostatics::symmetrizeprofile(p);
    EXPECT_EQ(p, once);
  }
}
