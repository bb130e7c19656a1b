#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "common.hpp"
#include "edgekick.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace {

double i0(double x, int jint) {
  double r = -1.0;
  edgekick::calci0(x, r, jint);
  return r;
}

// I0 by its power series sum over k of (x/2)^(2k) / (k!)^2 in long double.
long double i0series(long double x) {
  const long double y = x * x / 4.0L;
  long double term = 1.0L, sum = 1.0L;
  for (int k = 1; k < 5000; ++k) {
    term *= y / (static_cast<long double>(k) * k);
    sum += term;
    if (term < sum * 1e-21L) break;
  }
  return sum;
}

template <class F>
std::string fatalmessage(F f) {
  testsupport::stderrcapture cap;
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

TEST(CalcI0, MatchesPowerSeriesInBothModes) {
  for (double x : {1e-10, 0.001, 0.5, 1.0, 3.7, 7.5, 14.999999, 15.0, 15.5, 22.0, 50.0,
                   120.0, 333.3, 698.9, 699.5, 713.9}) {
    const long double ref = i0series(x);
    SCOPED_TRACE(x);
    EXPECT_NEAR(i0(x, 1) / static_cast<double>(ref), 1.0, 3e-15);
    EXPECT_NEAR(i0(x, 2) / static_cast<double>(ref * std::exp(-static_cast<long double>(x))),
                1.0, 3e-15);
    // I0 is even.
    EXPECT_EQ(i0(-x, 1), i0(x, 1));
    EXPECT_EQ(i0(-x, 2), i0(x, 2));
  }
}

TEST(CalcI0, EdgeValues) {
  EXPECT_EQ(i0(0.0, 1), 1.0);
  EXPECT_EQ(i0(0.0, 2), 1.0);
  EXPECT_EQ(i0(-0.0, 2), 1.0);
  EXPECT_EQ(i0(5e-17, 2), 1.0);  // below the small-argument bound: no e^(-x)
  // At x = 15 the large-argument form applies, where 1/x - 1/15 is exactly 0:
  // the scaled value is (PP(8) / QQ(7) - PP(1)) / sqrt(15).
  EXPECT_EQ(i0(15.0, 2),
            (-2.1877128189032726730E-06 / -5.5194330231005480228E-04 + 0.3984375) /
                std::sqrt(15.0));
  EXPECT_EQ(i0(800.0, 1), 1.79e308);
  EXPECT_EQ(i0(713.987, 1), 1.79e308);
  EXPECT_EQ(i0(-800.0, 1), 1.79e308);
  EXPECT_NEAR(i0(713.986, 1) / 1.79606173647785e308, 1.0, 1e-13);
  // The scaled form has no upper limit and tends to 1/sqrt(2 pi x).
  EXPECT_NEAR(i0(1e6, 2) * std::sqrt(2.0 * common::pi * 1e6), 1.0, 1e-6);
  EXPECT_TRUE(std::isnan(i0(std::numeric_limits<double>::quiet_NaN(), 1)));
  EXPECT_EQ(edgekick::besi0(2.5), i0(2.5, 1));
  EXPECT_EQ(edgekick::besi0(900.0), 1.79e308);
}

TEST(CalcI0, ScaledTimesExpEqualsUnscaled) {
  for (double x = 0.25; x < 709.0; x += 7.3) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(i0(x, 2) * std::exp(x) / i0(x, 1), 1.0, 4e-15);
  }
  for (double x : {14.75, 15.0, 698.986, 699.0, 709.5}) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(i0(x, 2) * std::exp(x) / i0(x, 1), 1.0, 4e-15);
  }
}

TEST(CalcI0, InvalidModeStops) {
  const std::string err = fatalmessage([] { i0(1.0, 3); });
  EXPECT_NE(err.find("Invalid JINT in CALCI0:"), std::string::npos) << err;
}

TEST(LogExpXMinus1, Values) {
  EXPECT_EQ(edgekick::logexpxminus1(60.0), 60.0);
  EXPECT_EQ(edgekick::logexpxminus1(50.000001), 50.000001);
  EXPECT_NEAR(edgekick::logexpxminus1(std::log(2.0)), 0.0, 1e-15);
  EXPECT_NEAR(edgekick::logexpxminus1(1.0), std::log(std::exp(1.0) - 1.0), 1e-15);
  // 50 itself takes the logarithm: ln(e^50 - 1) rounds to 50.
  EXPECT_EQ(edgekick::logexpxminus1(50.0), 50.0);
  // Small x: ln(e^x - 1) = ln x + x / 2 + O(x^2), with no cancellation.
  EXPECT_NEAR(edgekick::logexpxminus1(1e-8), std::log(1e-8) + 0.5e-8, 1e-14);
  for (double x : {0.0, -1.0}) {
    const std::string err = fatalmessage([x] { edgekick::logexpxminus1(x); });
    EXPECT_NE(err.find("Non-positive argument in LogExpXMinus1:"), std::string::npos);
  }
}

// Flux fixture: a run input for the Fermi functions and a realistic density of
// states of the well's L electrons.
class Roughness : public ::testing::Test {
 protected:
  static constexpr double dos = 3.3e11;  // 1/(meV cm^2)
  void SetUp() override {
    triostate::resetstate();
    inputdata::inputblock b;
    b.t = 10.0;
    inputdata::setinput(b);
    triostate::eintparams.dos = dos;
  }
  void TearDown() override {
    triostate::resetstate();
    inputdata::resetinput();
  }

  // Independent evaluation of the flux: trapezoid sum of the closed-form
  // integrand with the library Bessel function.
  static double reference(bool energy, double ei, double mui, double kti, double ef,
                          double muf, double ktf, double f2) {
    const double lo = std::max(ei, ef);
    const double hi = mui + 20.0 * kti;
    const double c = 2.0 * 0.25 * dos * 1e-16 * common::pi;
    const int n = 200000;
    const double h = (hi - lo) / n;
    long double sum = 0.0L;
    for (int k = 0; k <= n; ++k) {
      const double e = lo + k * h;
      const double ki2 = (e - ei) * c, kf2 = (e - ef) * c;
      const double occ = (e - mui >= 20.0 * kti) ? 0.0 : 1.0 / (std::exp((e - mui) / kti) + 1.0);
      const double vac =
          1.0 - ((e - muf >= 20.0 * ktf) ? 0.0 : 1.0 / (std::exp((e - muf) / ktf) + 1.0));
      const double v = std::exp(-4900.0 * (ki2 + kf2) / 4.0) *
                       std::cyl_bessel_i(0.0, 4900.0 * std::sqrt(ki2 * kf2) / 2.0) * occ * vac *
                       (energy ? e : 1.0);
      sum += (k == 0 || k == n) ? 0.5L * v : v;
    }
    const double pref = common::pi * common::pi / (8.0 * common::hbar) * 1e-28;
    return dos * dos * pref * 4.0 * 4900.0 * f2 * static_cast<double>(sum * h);
  }
};

TEST_F(Roughness, PrefactorIsPiSquaredOverEightHbar) {
  EXPECT_NEAR(common::pi * common::pi / (8.0 * common::hbar) * 1e-28 / 1.8743214933182128e-16,
              1.0, 1e-15);
}

TEST_F(Roughness, FluxesMatchAnIndependentIntegral) {
  struct flux {
    double ei, mui, kti, ef, muf, ktf;
  };
  for (const flux& c : {flux{0.0, 5.0, 2.0, 20.0, 15.0, 0.0},  // final level empty
                        flux{20.0, 22.0, 3.0, 0.0, 5.0, 1.5},   // downward, partly filled
                        flux{0.0, -3.0, 8.0, 40.0, 39.99999, 0.0}}) {
    SCOPED_TRACE(c.ei);
    const double wn =
        edgekick::calcwnumber_ifr(c.ei, c.mui, c.kti, c.ef, c.muf, c.ktf, 0.37, dos);
    const double we =
        edgekick::calcwenergy_ifr(c.ei, c.mui, c.kti, c.ef, c.muf, c.ktf, 0.37, dos);
    EXPECT_GT(wn, 0.0);
    EXPECT_NEAR(wn / reference(false, c.ei, c.mui, c.kti, c.ef, c.muf, c.ktf, 0.37), 1.0, 2e-4);
    EXPECT_NEAR(we / reference(true, c.ei, c.mui, c.kti, c.ef, c.muf, c.ktf, 0.37), 1.0, 2e-4);
  }
}

TEST_F(Roughness, TransitionFactorIsSymmetricInThePair) {
  // Two levels with the same quasi-Fermi level and temperature exchange equal
  // fluxes in both directions.
  const double w12 = edgekick::calcwnumber_ifr(0.0, 12.0, 2.5, 9.0, 12.0, 2.5, 1.0, dos);
  const double w21 = edgekick::calcwnumber_ifr(9.0, 12.0, 2.5, 0.0, 12.0, 2.5, 1.0, dos);
  EXPECT_GT(w12, 0.0);
  EXPECT_EQ(w12, w21);
}

TEST_F(Roughness, EmptyRangeGivesZero) {
  struct range {
    double ei, mui, kti, ef;
  };
  constexpr double empty = 10.0 - triostate::emptylevel_muoffset;
  for (const range& r : {range{10.0, empty, 0.0, 0.0},   // empty level of the search
                         range{0.0, 10.0, 0.5, 20.0},  // mu + 20 kT on the upper edge
                         range{0.0, 5.0, 0.0, 5.0}}) {
    EXPECT_EQ(edgekick::calcwnumber_ifr(r.ei, r.mui, r.kti, r.ef, 0.0, 1.0, 1.0, dos), 0.0);
    EXPECT_EQ(edgekick::calcwenergy_ifr(r.ei, r.mui, r.kti, r.ef, 0.0, 1.0, 1.0, dos), 0.0);
  }
}

TEST_F(Roughness, IntegrandStaysFiniteWhereI0Saturates) {
  // Far above both edges e^(-a) underflows and I0 is capped; the integrand
  // still equals e^(-a) I0(x) evaluated in long double.
  const triostate::wifrneintegrandparams p{0.0, 1e6, 1e5, 10.0, -1e6, 1.0};
  const double c = 0.25 * dos * 1e-16 * 6.283185307179586;
  for (double e : {2000.0, 8000.0, 20000.0}) {
    const long double ki2 = (e - 0.0) * c, kf2 = (e - 10.0) * c;
    const long double ref = std::exp(-4900.0L * (ki2 + kf2) * 0.25L) *
                            std::cyl_bessel_il(0.0L, std::sqrt(ki2 * kf2) * 0.5L * 4900.0L) /
                            (std::exp((e - 1e6) / 1e5) + 1.0);
    SCOPED_TRACE(e);
    EXPECT_NEAR(edgekick::wifrnintegrand(e, p) / static_cast<double>(ref), 1.0, 1e-12);
    EXPECT_NEAR(edgekick::wifrenergyintegrand(e, p) / static_cast<double>(e * ref), 1.0, 1e-12);
  }
}

}  // namespace

namespace {

TEST_F(Roughness, QuadratureFailureStopsWithTheRoutinesMessage) {
  // A density of states that is not a number makes every integrand value NaN.
  triostate::eintparams.dos = std::numeric_limits<double>::quiet_NaN();
  std::string err = fatalmessage([] { edgekick::calcwnumber_ifr(0, 5, 2, 1, 0, 1, 1, dos); });
  EXPECT_EQ(err, " Error while integrating the N flux integral in CalcWNumber_IFR\n");
  err = fatalmessage([] { edgekick::calcwenergy_ifr(0, 5, 2, 1, 0, 1, 1, dos); });
  EXPECT_EQ(err, " Error while integrating the N flux integral in CalcWEnergy_IFR\n");
}

}  // namespace
