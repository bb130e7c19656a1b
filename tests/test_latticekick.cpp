#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "latticekick.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace {

namespace fs = std::filesystem;
using latticekick::levelmatrix;
using latticekick::levelvector;

constexpr double dos = 3.7e12;   // 1/(meV cm^2), a typical Ge L-valley value
constexpr double dt = 0.002;     // ps
// Energies of the fixtures scale with the largest phonon energy of the build,
// so builds with other phonon energies see the same situations (1 in the
// standard build).
const double escale = std::max(common::hbaromega_ge, common::hbaromegall_ge) / 37.07;
const double tlattice = 77.0 * escale;
const double ktl = common::kboltzmann * tlattice;

// Runs in a temporary working directory (the numbered streams land there),
// with lattice temperature `t` and the time step dt installed.
class Latticekick : public ::testing::Test {
 protected:
  void SetUp() override {
    files::resetfiles();
    triostate::resetstate();
    old_ = fs::current_path();
    fs::current_path(dir_.path);
    settemperature(tlattice);
  }
  void TearDown() override {
    files::resetfiles();
    triostate::resetstate();
    inputdata::resetinput();
    fs::current_path(old_);
  }
  static void settemperature(double t) {
    inputdata::inputblock b;
    b.t = t;
    b.timestep = dt;
    inputdata::setinput(b);
  }
  testsupport::tempdir dir_;
  fs::path old_;
};

struct chan {
  double hw, defpot, ndest;
};
chan channel(int intrav) {
  return intrav == 1 ? chan{common::hbaromega_ge, common::d0_ge, 1.0}
                     : chan{common::hbaromegall_ge, common::d0ll_ge, 3.0};
}

double bose(double hw, double t) {
  if (t == 0.0) return 0.0;
  return 1.0 / (std::exp(hw / (common::kboltzmann * t)) - 1.0);
}

// Closed form of the number flux for a gas with one quasi-Fermi level ef and
// thermal energy kte in both levels: boseterm x C x I with
// I = kTe a/(a - 1) ln(1 + (a - 1)/(1 + a exp((Elow - ef)/kTe))), a = exp(-s hw/kTe),
// the integral of f(E)(1 - f(E - s hw)) from Elow to infinity.
double closedformnumber(double inie, double fine, double ef, double kte, double g,
                        int emission, int intrav, double t = tlattice) {
  const chan ch = channel(intrav);
  const double s = emission == 1 ? 1.0 : -1.0;
  const double elow = std::max(inie, fine + s * ch.hw);
  const double a = std::exp(-s * ch.hw / kte);
  const double integral =
      kte * a / (a - 1.0) * std::log(1.0 + (a - 1.0) / (1.0 + a * std::exp((elow - ef) / kte)));
  const double boseterm = bose(ch.hw, t) + 0.5 + s / 2.0;
  const double c = dos * dos * ch.ndest * 0.25 * common::hbar * common::mevinerg * 1e18 *
                   ch.defpot * ch.defpot * g / (4.0 * ch.hw * common::massdensity_ge);
  return boseterm * c * integral;
}

// Three levels out of equilibrium: each with its own quasi-Fermi level and
// thermal energy.
const levelvector e3 = {0.0, 22.0 * escale, 61.0 * escale};
const levelvector mu3 = {18.0 * escale, 9.0 * escale, 35.0 * escale};
const levelvector kt3 = {9.0 * escale, 14.0 * escale, 25.0 * escale};
const levelmatrix g3 = {{{0.011, 0.004, 0.002}, {0.004, 0.009, 0.003}, {0.002, 0.003, 0.008}}};

TEST_F(Latticekick, NumberFluxMatchesClosedFormOfOneGas) {
  // (inie, fine): downward by more than every phonon energy (Elow = inie),
  // upward (Elow = fine + s hw for emission), and a small downward gap.
  // The gas is hot enough (kte = hw/2) that the occupation cut-off 20 kte
  // above ef trims less than 1e-6 of the integral to infinity.
  const double pairs[][2] = {{60.0, 0.0}, {0.0, 45.0}, {10.0, 0.0}};
  const double ef = 25.0, g = 0.0093;
  for (const auto& pr : pairs)
    for (int intrav = 0; intrav <= 1; ++intrav)
      for (int emission = 0; emission <= 1; ++emission) {
        const double kte = channel(intrav).hw / 2.0;
        SCOPED_TRACE(::testing::Message() << "inie " << pr[0] << " fine " << pr[1]
                                          << " intrav " << intrav << " emission " << emission);
        const double expected = closedformnumber(pr[0], pr[1], ef, kte, g, emission, intrav);
        const double w = latticekick::wnumberopthischannel(pr[0], ef, kte, pr[1], ef, kte, g,
                                                           emission, intrav, dos);
        EXPECT_GT(w, 0.0);
        EXPECT_NEAR(w, expected, 1e-6 * expected);
      }
}

TEST_F(Latticekick, IntegrandsReadTheRecordTheyAreGiven) {
  const triostate::wneintegrandparams p{10.0, 5.0, 3.0, 4.0};
  const double fi = 1.0 / (std::exp((7.0 - 10.0) / 5.0) + 1.0);
  const double ff = 1.0 / (std::exp((7.0 - 3.0) / 4.0) + 1.0);
  EXPECT_DOUBLE_EQ(latticekick::wnintegrand(7.0, p), fi * (1.0 - ff));
  EXPECT_DOUBLE_EQ(latticekick::weintegrand(7.0, p), fi * 7.0 * (1.0 - ff));
}

// At equilibrium (one quasi-Fermi level, electrons at the lattice temperature)
// every emission i -> f is balanced by the absorption f -> i, in number and in
// energy (the absorbing electron starts hw below the emitting one). Balance
// is exact up to the occupation cut-off 20 kT above the Fermi level, which
// trims a relative e^-(20 - (Elow - ef)/kT); with kT = hw/2 that is below 1e-6.
TEST_F(Latticekick, DetailedBalanceAtEquilibrium) {
  const double ef = 20.0, g = 0.01;
  const double levels[] = {0.0, 15.0, 50.0};
  for (int intrav = 0; intrav <= 1; ++intrav) {
    const double hw = channel(intrav).hw;
    const double kteq = hw / 2.0;
    settemperature(kteq / common::kboltzmann);
    for (double ei : levels)
      for (double ef2 : levels) {
        SCOPED_TRACE(::testing::Message() << ei << " -> " << ef2 << " intrav " << intrav);
        if (ei == ef2) {
          // Within a level, emission and absorption exchange the same energy.
          const double emi =
              latticekick::wenergyopthischannel(ei, ef, kteq, ei, ef, kteq, g, 1, intrav, dos);
          const double absn =
              latticekick::wenergyopthischannel(ei, ef, kteq, ei, ef, kteq, g, 0, intrav, dos);
          EXPECT_GT(emi, 0.0);
          EXPECT_LT(absn, 0.0);
          EXPECT_NEAR(emi, -absn, 1e-6 * emi);
          continue;
        }
        const double nemi =
            latticekick::wnumberopthischannel(ei, ef, kteq, ef2, ef, kteq, g, 1, intrav, dos);
        const double nabs =
            latticekick::wnumberopthischannel(ef2, ef, kteq, ei, ef, kteq, g, 0, intrav, dos);
        EXPECT_NEAR(nemi, nabs, 1e-6 * nabs);
        const double eemi =
            latticekick::wenergyopthischannel(ei, ef, kteq, ef2, ef, kteq, g, 1, intrav, dos);
        const double eabs =
            latticekick::wenergyopthischannel(ef2, ef, kteq, ei, ef, kteq, g, 0, intrav, dos);
        EXPECT_NEAR(eemi - hw * nemi, eabs, 1e-6 * std::abs(eemi));
      }
  }
  // So the per-step changes of three levels in equilibrium vanish.
  const double kteq = std::max(common::hbaromega_ge, common::hbaromegall_ge) / 2.0;
  settemperature(kteq / common::kboltzmann);
  const levelvector e = {0.0, 15.0, 50.0}, mu = {ef, ef, ef}, kt = {kteq, kteq, kteq};
  const levelmatrix g3eq = {{{0.01, 0.004, 0.002}, {0.004, 0.009, 0.003}, {0.002, 0.003, 0.008}}};
  const levelvector dn = latticekick::opticalphononnumber(e, mu, kt, g3eq, dos, 0.0);
  const levelvector de = latticekick::opticalphononenergy(e, mu, kt, g3eq, dos, 0.0);
  const double scale = dt * triostate::wenergy_op[0][0][1][1];
  const double nscale = dt * triostate::wnumber_op[1][0][1][1];
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(dn[i], 0.0, 1e-6 * nscale) << "level " << i + 1;
    EXPECT_NEAR(de[i], 0.0, 1e-6 * scale) << "level " << i + 1;
  }
}

TEST_F(Latticekick, BothFluxesTellOneLevelFromTwoByOneRule) {
  // Absorption from a level at inie into one at fine = 0: between two levels
  // electrons move and take their (positive) energy with them; within one
  // level nothing moves and the energy flux is minus the phonon energy per
  // transition. Exactly samelevel_distance apart the two edges are two levels,
  // for both routines alike; a hair closer they are one.
  struct gap {
    double inie;
    bool twolevels;
  };
  const double d = latticekick::samelevel_distance;
  for (const gap& c : {gap{d, true}, gap{std::nextafter(d, 0.0), false}, gap{0.0, false}}) {
    SCOPED_TRACE(c.inie);
    EXPECT_EQ(latticekick::samelevel(c.inie, 0.0), !c.twolevels);
    EXPECT_EQ(latticekick::samelevel(0.0, c.inie), !c.twolevels);
    for (int intrav = 0; intrav <= 1; ++intrav) {
      const double n = latticekick::wnumberopthischannel(c.inie, 20.0, 8.0, 0.0, 20.0, 8.0, 0.01,
                                                         0, intrav, dos);
      const double en = latticekick::wenergyopthischannel(c.inie, 20.0, 8.0, 0.0, 20.0, 8.0, 0.01,
                                                          0, intrav, dos);
      if (c.twolevels) {
        EXPECT_GT(n, 0.0);
        EXPECT_GT(en, 0.0);
      } else {
        EXPECT_EQ(n, 0.0);
        EXPECT_LT(en, 0.0);
      }
    }
  }
}

TEST_F(Latticekick, NoAbsorptionAtZeroLatticeTemperature) {
  settemperature(0.0);
  for (int intrav = 0; intrav <= 1; ++intrav) {
    EXPECT_EQ(latticekick::wnumberopthischannel(0.0, 20.0, 8.0, 30.0, 5.0, 8.0, 0.01, 0,
                                                intrav, dos),
              0.0);
    EXPECT_EQ(latticekick::wenergyopthischannel(0.0, 20.0, 8.0, 30.0, 5.0, 8.0, 0.01, 0,
                                                intrav, dos),
              0.0);
    EXPECT_EQ(latticekick::wenergyopthischannel(0.0, 20.0, 8.0, 0.0, 20.0, 8.0, 0.01, 0,
                                                intrav, dos),
              0.0);
    // Emission keeps the factor 1: the closed form with no phonons present.
    const double kte = channel(intrav).hw / 2.0;
    const double w =
        latticekick::wnumberopthischannel(60.0, 25.0, kte, 0.0, 25.0, kte, 0.01, 1, intrav, dos);
    const double expected = closedformnumber(60.0, 0.0, 25.0, kte, 0.01, 1, intrav) /
                            (bose(channel(intrav).hw, tlattice) + 1.0);
    EXPECT_NEAR(w, expected, 1e-6 * expected);
  }
}

TEST_F(Latticekick, StepChangesConserveElectronsAndAccountForPhononEnergy) {
  const levelvector dn = latticekick::opticalphononnumber(e3, mu3, kt3, g3, dos, 0.5);
  const levelvector de = latticekick::opticalphononenergy(e3, mu3, kt3, g3, dos, 0.5);
  const auto& wn = triostate::wnumber_op;
  const auto& we = triostate::wenergy_op;
  const double hw[2] = {common::hbaromegall_ge, common::hbaromega_ge};

  double flow = 0.0, lattice = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f)
      for (int c = 0; c < 2; ++c) {
        if (i == f) {
          for (int p = 0; p < 2; ++p) EXPECT_EQ(wn[i][i][p][c], 0.0);
          EXPECT_GT(we[i][i][1][c], 0.0);
          EXPECT_LT(we[i][i][0][c], 0.0);
          lattice -= dt * (we[i][i][0][c] + we[i][i][1][c]);
        } else {
          for (int p = 0; p < 2; ++p) EXPECT_GT(wn[i][f][p][c], 0.0);
          flow += dt * (wn[i][f][0][c] + wn[i][f][1][c]);
          // Energy the gas takes from the lattice: +hw per absorption, -hw per emission.
          lattice += dt * hw[c] * (wn[i][f][0][c] - wn[i][f][1][c]);
        }
      }
  // Every electron leaving one level enters another.
  EXPECT_NEAR(dn[0] + dn[1] + dn[2], 0.0, 1e-13 * flow);
  EXPECT_NE(dn[0], 0.0);
  // The gas energy changes only by what the phonons bring or take.
  EXPECT_NEAR(de[0] + de[1] + de[2], lattice, 1e-12 * std::abs(lattice));

  // Level 1 by hand: the time step times every flux into it minus every flux
  // out of it, over the final levels, processes and channels.
  double nin = 0.0, nout = 0.0;
  for (int f = 0; f < 3; ++f)
    for (int c = 0; c < 2; ++c)
      for (int p = 0; p < 2; ++p) {
        nin += wn[f][0][p][c];
        nout += wn[0][f][p][c];
      }
  EXPECT_NEAR(dn[0], dt * (nin - nout), 1e-12 * dt * nout);
}

TEST_F(Latticekick, EnergyFluxBetweenLevelsIsTheMeanEnergyTimesTheNumberFlux) {
  // With an empty final level, (1 - f_f) = 1 and a nondegenerate gas gives
  // the mean energy of a Boltzmann tail cut at U = mu + 20 kte:
  // Elow + kte - L e^(-L/kte) / (1 - e^(-L/kte)), L = U - Elow.
  const double kte = 4.0, mu = -40.0, inie = 0.0, fine = 10.0;
  for (int intrav = 0; intrav <= 1; ++intrav) {
    const double n =
        latticekick::wnumberopthischannel(inie, mu, kte, fine, -500.0, 1.0, 0.01, 0, intrav, dos);
    const double en =
        latticekick::wenergyopthischannel(inie, mu, kte, fine, -500.0, 1.0, 0.01, 0, intrav, dos);
    const double elow = std::max(inie, fine - channel(intrav).hw);
    const double l = mu + 20.0 * kte - elow;
    const double mean = elow + kte - l * std::exp(-l / kte) / (1.0 - std::exp(-l / kte));
    // Degeneracy corrections are of order e^-((Elow - mu)/kte) = e^-10.
    EXPECT_NEAR(en / n, mean, 1e-4 * mean);
  }
}

TEST_F(Latticekick, EmptyLevelHasNoOutgoingFlux) {
  // Level 2 in the empty state of the temperature search.
  const levelvector e = e3;
  const levelvector mu = {mu3[0], e3[1] - triostate::emptylevel_muoffset, mu3[2]};
  const levelvector kt = {kt3[0], 0.0, kt3[2]};
  latticekick::opticalphononnumber(e, mu, kt, g3, dos, 0.0);
  latticekick::opticalphononenergy(e, mu, kt, g3, dos, 0.0);
  for (int f = 0; f < 3; ++f)
    for (int p = 0; p < 2; ++p)
      for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(triostate::wnumber_op[1][f][p][c], 0.0);
        EXPECT_EQ(triostate::wenergy_op[1][f][p][c], 0.0);
        // As a final level its vacancy is 1: incoming fluxes are finite and positive.
        if (f != 1) {
          EXPECT_GT(triostate::wnumber_op[f][1][p][c], 0.0);
          EXPECT_TRUE(std::isfinite(triostate::wenergy_op[f][1][p][c]));
        }
      }
}

// Parses the four reals of a list-directed row.
std::vector<double> parserow(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  double x;
  while (in >> x) v.push_back(x);
  return v;
}

TEST_F(Latticekick, DiagnosticStreamRows) {
  const double t = 1.25;
  latticekick::opticalphononnumber(e3, mu3, kt3, g3, dos, t);
  ASSERT_TRUE(files::flushall());
  const auto& w = triostate::wnumber_op;
  struct kind {
    int base, p0, p1, c0, c1;
  };
  const kind kinds[] = {{1000, 0, 1, 0, 1}, {1100, 1, 1, 0, 1}, {1200, 0, 0, 0, 1},
                        {1300, 0, 1, 1, 1}, {1400, 0, 1, 0, 0}};
  const int pairs[][2] = {{1, 2}, {1, 3}, {2, 3}};
  for (const kind& k : kinds)
    for (const auto& pr : pairs) {
      const int i = pr[0] - 1, f = pr[1] - 1;
      const std::string name = "fort." + std::to_string(k.base + pr[0] + pr[1]);
      SCOPED_TRACE(name);
      double win = 0.0, wout = 0.0;
      for (int c = k.c0; c <= k.c1; ++c)
        for (int p = k.p0; p <= k.p1; ++p) {
          win += w[f][i][p][c];
          wout += w[i][f][p][c];
        }
      const auto lines = testsupport::splitlines(testsupport::readfile(name));
      ASSERT_EQ(lines.size(), 1u);
      const auto row = parserow(lines[0]);
      ASSERT_EQ(row.size(), 4u);
      EXPECT_EQ(row[0], t);
      EXPECT_NEAR(row[1], dt * (win - wout), 1e-15 * std::abs(dt * wout) + 1e-300);
      EXPECT_NEAR(row[2], dt * win, 1e-15 * dt * win);
      EXPECT_NEAR(row[3], dt * wout, 1e-15 * dt * wout);
      // The record is list-directed, as files renders it.
      EXPECT_EQ(lines[0], files::listrecord({t, row[1], row[2], row[3]}));
    }
  // Level 3 has no higher partner; the energy routine writes nothing.
  EXPECT_FALSE(fs::exists("fort.1006"));
  latticekick::opticalphononenergy(e3, mu3, kt3, g3, dos, t);
  ASSERT_TRUE(files::flushall());
  EXPECT_EQ(testsupport::splitlines(testsupport::readfile("fort.1003")).size(), 1u);
  latticekick::opticalphononnumber(e3, mu3, kt3, g3, dos, 2 * t);
  ASSERT_TRUE(files::flushall());
  EXPECT_EQ(testsupport::splitlines(testsupport::readfile("fort.1405")).size(), 2u);
}

TEST_F(Latticekick, QuadratureFailuresStopTheRun) {
  // A NaN final thermal energy makes the integrand NaN, which QAGS reports.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct failcase {
    double fine;
    bool energy;
    const char* message;
  };
  const failcase cases[] = {
      {30.0, false, " Error while integrating the N flux integral in WNumberOPThisChannel\n"},
      {30.0, true, " Error while integrating the E flux integral in WEnergyOPThisChannel\n"},
      {0.0, true, " Error while integrating the E flux integral WEnergyOPThisChannel\n"}};
  for (const failcase& fc : cases) {
    testsupport::stderrcapture cap;
    if (fc.energy)
      EXPECT_THROW(latticekick::wenergyopthischannel(0.0, 20.0, 8.0, fc.fine, 10.0, nan, 0.01,
                                                     1, 1, dos),
                   common::fatalexit);
    else
      EXPECT_THROW(latticekick::wnumberopthischannel(0.0, 20.0, 8.0, fc.fine, 10.0, nan, 0.01,
                                                     1, 1, dos),
                   common::fatalexit);
    EXPECT_EQ(cap.text(), fc.message);
  }
}

// The acoustic loss law written out from its closed form with the physical
// constants (sqrt(2) hbar v_s k_F, 3 pi xi^2 1e-6).
double daniels(double electt, double n0, double t) {
  const double kt = common::kboltzmann * t;
  const double kf = std::sqrt(2.0 * common::pi * n0 / 4.0);
  const double hw = std::sqrt(2.0) * common::hbar * common::soundspeed_ge * kf;
  const double xl = hw / (2.0 * kt), xe = hw / (2.0 * common::kboltzmann * electt);
  const double f2 = std::abs(xl - xe) <= 1e-6 ? 1.0 : std::sinh(xl - xe) / (xl - xe);
  const double f1 = xe * xl / (std::sinh(xe) * std::sinh(xl));
  const double c = (dos / 4.0) * (dos / 4.0) * 3.0 * common::pi * common::xi_ge * common::xi_ge *
                   1e-6 * n0 * common::mevinerg * common::hbar *
                   (common::kboltzmann * electt - kt) / common::massdensity_ge * kf;
  return f1 * f2 * c;
}

TEST_F(Latticekick, AcousticLossLaw) {
  EXPECT_EQ(latticekick::calcwenergye0_ac(tlattice, dos, 1e11), 0.0);
  const double cases[][2] = {{2.0 * tlattice, 1e11},
                             {4.0 * tlattice, 4e11},
                             {0.65 * tlattice, 2e10},
                             {tlattice * (1.0 + 1e-7), 1e11}};
  for (const auto& c : cases) {
    const double p = latticekick::calcwenergye0_ac(c[0], dos, c[1]);
    EXPECT_NEAR(p, daniels(c[0], c[1], tlattice), 1e-12 * std::abs(p)) << c[0];
    EXPECT_EQ(p > 0.0, c[0] > tlattice);
  }
}

TEST_F(Latticekick, AcousticEnergyPerLevel) {
  const double ntot = 1e11;
  const levelvector kt = {2.0 * ktl, 2.6 * ktl, 0.0};
  // Level 2 holds exactly the empty-level fraction of ntot (no loss, the test
  // is strict); level 3 is empty with kte 0.
  constexpr double fraction = triostate::emptylevel_fraction;
  const levelvector n = {ntot * (1.0 - fraction), fraction * ntot, 0.0};
  const levelvector r = latticekick::acusticphononsenergy(kt, n, dos, ntot);
  EXPECT_EQ(r[0], -latticekick::calcwenergye0_ac(kt[0] / common::kboltzmann, dos, n[0]));
  EXPECT_LT(r[0], 0.0);
  EXPECT_EQ(r[1], 0.0);
  EXPECT_EQ(r[2], 0.0);
  const levelvector n2 = {ntot / 2, 1.0001 * fraction * ntot, ntot / 2};
  const levelvector kt2 = {kt[0], kt[1], ktl};
  const levelvector r2 = latticekick::acusticphononsenergy(kt2, n2, dos, ntot);
  EXPECT_LT(r2[1], 0.0);
  EXPECT_EQ(r2[2], 0.0);  // at the lattice temperature
}

TEST_F(Latticekick, AcousticEnergyOfAPopulatedLevelWithoutThermalEnergyIsZero) {
  // A level the temperature search left without thermal energy but with a
  // density just above the threshold: no loss rather than 0/0.
  const levelvector kt = {ktl, 0.0, ktl};
  const levelvector n = {5e10, 5e10, 1e3};
  const levelvector r = latticekick::acusticphononsenergy(kt, n, dos, 1e11);
  for (double x : r) EXPECT_EQ(x, 0.0);
}

TEST_F(Latticekick, StepDriversGiveTheSameBitsOnOneAndOnSeveralThreads) {
  struct outcome {
    double wn[3][3][2][2], we[3][3][2][2];
    levelvector dn, de;
    std::string rows;
  };
  std::vector<int> streams;
  for (int base : {1000, 1100, 1200, 1300, 1400})
    for (int pair : {3, 4, 5}) streams.push_back(base + pair);
  const auto run = [&](int n) {
    outcome o{};
    o.rows = testsupport::streamsleftby(n, streams, [&] {
      latticekick::opticalphononnumber(e3, mu3, kt3, g3, dos, 0.25);
      o.dn = latticekick::opticalphononnumber(e3, mu3, kt3, g3, dos, 0.5);
      o.de = latticekick::opticalphononenergy(e3, mu3, kt3, g3, dos, 0.5);
      files::resetfiles();
    });
    std::copy(&triostate::wnumber_op[0][0][0][0], &triostate::wnumber_op[0][0][0][0] + 36,
              &o.wn[0][0][0][0]);
    std::copy(&triostate::wenergy_op[0][0][0][0], &triostate::wenergy_op[0][0][0][0] + 36,
              &o.we[0][0][0][0]);
    return o;
  };
  const outcome one = run(1);
  const outcome many = run(4);
  EXPECT_EQ(std::memcmp(many.wn, one.wn, sizeof one.wn), 0);
  EXPECT_EQ(std::memcmp(many.we, one.we, sizeof one.we), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(many.dn[i], one.dn[i]);
    EXPECT_EQ(many.de[i], one.de[i]);
  }
  EXPECT_EQ(many.rows, one.rows);
  EXPECT_EQ(std::count(one.rows.begin(), one.rows.end(), '\n'), 30);  // two rows per stream
  EXPECT_GT(one.wn[0][1][1][1], 0.0);
  EXPECT_NE(one.we[1][1][1][0], 0.0);  // the diagonal of the energy flux
}

TEST_F(Latticekick, QuadratureFailureInAConcurrentFluxStopsAsOnOneThread) {
  // A NaN thermal energy of level 2 makes every flux into or out of it fail.
  const levelvector kt = {kt3[0], std::numeric_limits<double>::quiet_NaN(), kt3[2]};
  const auto run = [&] { latticekick::opticalphononnumber(e3, mu3, kt, g3, dos, 0.25); };
  const std::string messages[2] = {testsupport::fatalstderr(1, run),
                                   testsupport::fatalstderr(4, run)};
  EXPECT_EQ(messages[1], messages[0]);
  EXPECT_EQ(messages[0], " Error while integrating the N flux integral in WNumberOPThisChannel\n");
}

}  // namespace
