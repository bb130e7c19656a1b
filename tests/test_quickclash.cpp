#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common.hpp"
#include "donorkick.hpp"
#include "files.hpp"
#include "fixtures.hpp"
#include "inputdata.hpp"
#include "quickclash.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace {

namespace fs = std::filesystem;
using triostate::jifee_index;

constexpr double dos = 3.3e11;
constexpr double eps = 16.0;
constexpr double dt = 0.01;
constexpr double pi = 3.141592653589793;

// Composite Simpson rule with n (even) panels: an oracle independent of QAGS.
double simpson(const std::function<double(double)>& f, double a, double b, int n = 20000) {
  const double h = (b - a) / n;
  double s = f(a) + f(b);
  for (int k = 1; k < n; ++k) s += (k % 2 ? 4.0 : 2.0) * f(a + k * h);
  return s * h / 3.0;
}

// The Fermi function without the 20 kT cut-off of getfermidirac: the
// integration ranges end at mu + 20 kT, where a rule that samples the end
// point would see the cut-off as a jump.
double fermi(double e, double mu, double kt) {
  if (kt == 0.0) return e < mu ? 1.0 : 0.0;
  return 1.0 / (std::exp((e - mu) / kt) + 1.0);
}

// dos^2 (e^2 / (eps0 eps))^2 / (32 hbar): the flux prefactor.
double prefactor() {
  const double r = 0.00180951262 / eps;
  return dos * dos * r * r / 21.062778048;
}

template <class F>
std::string fatalmessage(F f) {
  testsupport::stderrcapture cap;
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

// Shared state with the q grid of the run (300 points of 1/600 per Angstrom),
// run input with the time step, and a scratch working directory for the
// numbered streams.
class QuickClash : public ::testing::Test {
 protected:
  void SetUp() override {
    triostate::resetstate();
    triostate::allocatetables();
    double q = 0.0;
    for (double& x : triostate::qalfaarray) x = (q += 0.5 / triostate::nqalfa);
    triostate::eintparams.dos = dos;
    triostate::eps = eps;
    inputdata::inputblock b;
    b.t = 10.0;
    b.timestep = dt;
    inputdata::setinput(b);
    old_ = fs::current_path();
    fs::current_path(dir_.path);
  }
  void TearDown() override {
    files::resetfiles();
    fs::current_path(old_);
    inputdata::resetinput();
    triostate::resetstate();
  }
  // Every table entry (i, f, g, n) = value(i, f, g, q_n).
  void filltable(const std::function<double(int, int, int, double)>& value) {
    for (std::size_t n = 1; n <= triostate::nq; ++n)
      for (int g = 1; g <= 3; ++g)
        for (int f = 1; f <= 3; ++f)
          for (int i = 1; i <= 3; ++i)
            triostate::jifalfaintegrandvectoree[jifee_index(i, f, g, n)] =
                value(i, f, g, triostate::qalfaarray[n - 1]);
  }
  testsupport::tempdir dir_;
  fs::path old_;
};

TEST_F(QuickClash, GridOfTheRun) {
  ASSERT_EQ(triostate::qalfaarray.size(), 300u);
  EXPECT_DOUBLE_EQ(triostate::qalfaarray.front(), 1.0 / 600.0);
  EXPECT_NEAR(triostate::qalfaarray.back(), 0.5, 1e-14);
}

TEST_F(QuickClash, InterpolationIsExactForALinearTableAndScalesWithTheSource) {
  // A table linear in q is reproduced exactly between the grid points; the
  // momentum transfer is |k_alfa - k_ini e^(i theta)|.
  filltable([](int i, int f, int g, double q) { return (i + 10.0 * f + 100.0 * g) * (2.0 + 5.0 * q); });
  struct testcase {
    int i, f, g;
    double kini, kalfa, theta, n;
  };
  for (const testcase& c : {testcase{1, 2, 3, 0.02, 0.03, 0.7, 2.5e11},
                            testcase{3, 1, 1, 0.1, 0.05, 2.9, 1e10},
                            testcase{2, 2, 2, 0.2, 0.2, 3.0, 1.0},
                            testcase{2, 3, 1, 0.004, 0.0, 1.0, 7e11}}) {
    const double q = std::hypot(c.kalfa - c.kini * std::cos(c.theta), c.kini * std::sin(c.theta));
    const double expected = (c.i + 10.0 * c.f + 100.0 * c.g) * (2.0 + 5.0 * q) * c.n;
    EXPECT_NEAR(
        quickclash::jifalfaintegrandee(c.theta, c.kini, c.kalfa, c.i, c.f, c.g, c.n) / expected,
        1.0, 1e-12)
        << c.i << c.f << c.g;
  }
  // A source of density 0 gives 0.
  EXPECT_EQ(quickclash::jifalfaintegrandee(1.0, 0.004, 0.0, 2, 3, 1, 0.0), 0.0);
}

TEST_F(QuickClash, MomentumTransferOutsideTheGridStopsWithFourLines) {
  filltable([](int, int, int, double) { return 1.0; });
  struct testcase {
    double kini, kalfa, theta;
  };
  // q just below 1/600, q = 0 (forward scattering of equal wave numbers), q at 0.5
  // and beyond; q of exactly 1/600 and just below 0.5 still lie inside.
  for (const testcase& c : {testcase{0.0016, 0.0, 1.0}, testcase{0.03, 0.03, 0.0},
                            testcase{0.25, 0.25, pi}, testcase{0.4, 0.3, 2.0}}) {
    const double q = std::sqrt(c.kalfa * c.kalfa + c.kini * c.kini -
                               std::cos(c.theta) * 2.0 * c.kini * c.kalfa);
    const std::string expected = " error in qalfa range, extend table domain\n" +
                                 files::listrecord({"qAlfa", q}) + "\n" +
                                 files::listrecord({"qAlfaMin", triostate::qalfaarray.front()}) +
                                 "\n" +
                                 files::listrecord({"qAlfaMax", triostate::qalfaarray.back()}) +
                                 "\n";
    EXPECT_EQ(fatalmessage([&] {
                quickclash::jifalfaintegrandee(c.theta, c.kini, c.kalfa, 1, 2, 1, 1.0);
              }),
              expected);
  }
  EXPECT_NO_THROW(
      quickclash::jifalfaintegrandee(0.3, triostate::qalfaarray.front(), 0.0, 1, 2, 1, 1.0));
  EXPECT_NO_THROW(quickclash::jifalfaintegrandee(0.3, 0.4999, 0.0, 1, 2, 1, 1.0));
}

TEST_F(QuickClash, FluxesOfAConstantTableMatchTheClosedForm) {
  // With a constant table c0 the angle integral is pi c0 n; with an empty final
  // level the vacancy is 1, so W_N = prefactor pi c0 n kT [ln(1 + e^((mu-a)/kT))
  // - ln(1 + e^((mu-b)/kT))] over [a, b] = [max(e_i, e_f), mu + 20 kT].
  const double c0 = 3.7e-12;
  const double n = 2e11;
  filltable([&](int, int, int, double) { return c0; });
  const double ei = 10.0, mui = 10.5, kti = 1.0;
  const double ef = 0.0, muf = ef - triostate::emptylevel_muoffset, ktf = 0.0;
  const double a = ei, b = mui + 20.0 * kti;
  const double fint =
      kti * (std::log1p(std::exp((mui - a) / kti)) - std::log1p(std::exp((mui - b) / kti)));
  const double wn = quickclash::calcwnumber_fastees(ei, mui, kti, 3, ef, muf, ktf, 1, 2, n);
  EXPECT_NEAR(wn / (prefactor() * pi * c0 * n * fint), 1.0, 1e-8);

  const double eint = simpson([&](double e) { return e * fermi(e, mui, kti); }, a, b);
  const double we = quickclash::calcwenergy_fastees(ei, mui, kti, 3, ef, muf, ktf, 1, 2, n);
  EXPECT_NEAR(we / (prefactor() * pi * c0 * n * eint), 1.0, 1e-8);
}

TEST_F(QuickClash, EmptyInitialLevelHasNoFluxAndNoQuadrature) {
  // kTe = 0 and mu just below the edge: the range [e_i, mu] is empty. The
  // table is 0 beyond any valid q, so a quadrature would also stop the run.
  const double empty = 5.0 - triostate::emptylevel_muoffset;
  EXPECT_EQ(quickclash::calcwnumber_fastees(5.0, empty, 0.0, 2, 0.0, 1.0, 1.0, 1, 1, 1e11), 0.0);
  EXPECT_EQ(quickclash::calcwenergy_fastees(5.0, empty, 0.0, 2, 0.0, 1.0, 1.0, 1, 1, 1e11), 0.0);
  // Upper limit equal to the higher edge: also empty.
  EXPECT_EQ(quickclash::calcwnumber_fastees(0.0, -10.0, 0.5, 1, 0.0, 1.0, 1.0, 2, 1, 1e11), 0.0);
}

TEST_F(QuickClash, QuadratureFailureStopsWithTheRoutinesMessage) {
  // A final quasi-Fermi level that is not a number makes every energy
  // integrand value NaN, which the quadrature reports.
  filltable([](int, int, int, double) { return 1e-12; });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fatalmessage([&] {
              quickclash::calcwnumber_fastees(0.0, 5.0, 2.0, 1, 8.0, nan, 1.0, 2, 1, 1e11);
            }),
            files::listrecord({"Error while integrating the N flux integral in "
                               "CalcWNumber_FastEES"}) + "\n");
  EXPECT_EQ(fatalmessage([&] {
              quickclash::calcwenergy_fastees(0.0, 5.0, 2.0, 1, 8.0, nan, 1.0, 2, 1, 1e11);
            }),
            files::listrecord({"Error while integrating the E flux integral in "
                               "CalcWEnergy_FastEES"}) + "\n");
}

// Three occupied levels at 0, 8 and 16 meV.
struct levels {
  std::array<double, 3> e{0.0, 8.0, 16.0};
  std::array<double, 3> subn{1.5e11, 4e10, 1e10};
  std::array<double, 3> subef{2.0, 5.0, 10.0};
  std::array<double, 3> subeleckt{1.0, 1.2, 0.8};
};

// prefactor x pi x integral over [max(e_i, e_f), mu_i + 20 kT_i] of
// [E] f_i (1 - f_f): the flux of a table that is 1 everywhere and a source of
// density 1.
double unitflux(const levels& l, int i, int f, bool energy) {
  const double a = std::max(l.e[i - 1], l.e[f - 1]);
  const double b = l.subef[i - 1] + 20.0 * l.subeleckt[i - 1];
  if (b <= a) return 0.0;
  return prefactor() * pi * simpson([&](double e) {
           return (energy ? e : 1.0) * fermi(e, l.subef[i - 1], l.subeleckt[i - 1]) *
                  (1.0 - fermi(e, l.subef[f - 1], l.subeleckt[f - 1]));
         }, a, b);
}

double tablevalue(int i, int f, int g) { return 1e-12 * (1.0 + i + 3.0 * f + 9.0 * g); }

TEST_F(QuickClash, StepDriversSumEverySourceLevelOverAllPairs) {
  // A table distinct for every (initial, final, source) triple, constant in q:
  // W(i, f) = unitflux(i, f) x sum over g of table(i, f, g) n_g. Every level,
  // the scattered electron's own among them, acts as a source.
  filltable([](int i, int f, int g, double) { return tablevalue(i, f, g); });
  const levels l;
  for (bool energy : {false, true}) {
    SCOPED_TRACE(energy);
    const std::array<double, 3> inc =
        energy ? quickclash::fasteesenergy(l.e, l.subn, l.subef, l.subeleckt, 1.25,
                                           triostate::wenergy_ees)
               : quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 1.25,
                                           triostate::wnumber_ees);
    const auto& w = energy ? triostate::wenergy_ees : triostate::wnumber_ees;
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(w[i - 1][i - 1], 0.0);
      for (int f = 1; f <= 3; ++f) {
        if (f == i) continue;
        double source = 0.0;
        for (int g = 1; g <= 3; ++g) source += tablevalue(i, f, g) * l.subn[g - 1];
        const double expected = unitflux(l, i, f, energy) * source;
        ASSERT_GT(expected, 0.0);
        EXPECT_NEAR(w[i - 1][f - 1] / expected, 1.0, 1e-8) << i << "->" << f;
      }
    }
    for (int i = 0; i < 3; ++i) {
      double in = 0.0, out = 0.0;
      for (int f = 0; f < 3; ++f) {
        in += dt * w[f][i];
        out += dt * w[i][f];
      }
      EXPECT_EQ(inc[i], in - out);
    }
    // Every flux leaves one level and enters another.
    EXPECT_NEAR(inc[0] + inc[1] + inc[2], 0.0, 1e-12 * (std::abs(inc[0]) + std::abs(inc[1])));
  }
}

TEST_F(QuickClash, SourceOfDensityZeroAddsNothing) {
  filltable([](int i, int f, int g, double) { return tablevalue(i, f, g); });
  levels l;
  quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.0, triostate::wnumber_ees);
  double full[3][3];
  std::copy(&triostate::wnumber_ees[0][0], &triostate::wnumber_ees[0][0] + 9, &full[0][0]);
  l.subn[1] = 0.0;
  quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.0, triostate::wnumber_ees);
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f) {
      if (f == i) continue;
      const double s = tablevalue(i, f, 1) * 1.5e11 + tablevalue(i, f, 3) * 1e10;
      const double sfull = s + tablevalue(i, f, 2) * 4e10;
      EXPECT_NEAR(triostate::wnumber_ees[i - 1][f - 1] / (full[i - 1][f - 1] * s / sfull), 1.0,
                  1e-13);
    }
}

TEST_F(QuickClash, EqualGasesScatterAsMuchUpAsDown) {
  // Levels sharing one quasi-Fermi level and temperature: the integrand of
  // i -> f equals that of f -> i (k_ini and k_alfa swap, the table is
  // symmetric), so the net rows vanish and the increments are 0.
  filltable([](int i, int f, int g, double q) {
    return 1e-12 * (1.0 + i + f + 5.0 * g) * (1.0 + 30.0 * q);
  });
  levels l;
  l.subef = {6.0, 6.0, 6.0};
  l.subeleckt = {1.1, 1.1, 1.1};
  const std::array<double, 3> inc =
      quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.5, triostate::wnumber_ees);
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f)
      EXPECT_NEAR(triostate::wnumber_ees[i][f], triostate::wnumber_ees[f][i],
                  1e-9 * triostate::wnumber_ees[0][1]);
  for (double x : inc) EXPECT_NEAR(x, 0.0, 1e-8 * dt * triostate::wnumber_ees[0][1]);
}

TEST_F(QuickClash, NumberDriverWritesOneRowPerPairAndStream) {
  filltable([](int i, int f, int g, double) { return tablevalue(i, f, g); });
  levels l;
  l.subeleckt[2] = 0.0;  // level 3 empty: no outgoing flux
  l.subef[2] = l.e[2] - triostate::emptylevel_muoffset;
  quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.25, triostate::wnumber_ees);
  const auto w = triostate::wnumber_ees;
  EXPECT_EQ(w[2][0], 0.0);
  EXPECT_EQ(w[2][1], 0.0);
  quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.5, triostate::wnumber_ees);
  // The energy driver writes no rows.
  quickclash::fasteesenergy(l.e, l.subn, l.subef, l.subeleckt, 0.75, triostate::wenergy_ees);
  ASSERT_TRUE(files::flushall());
  const int pairs[3][2] = {{1, 2}, {1, 3}, {2, 3}};
  for (const auto& p : pairs) {
    const int i = p[0], f = p[1];
    const double in = dt * w[f - 1][i - 1];
    const double out = dt * w[i - 1][f - 1];
    std::string expected;
    for (double t : {0.25, 0.5}) expected += files::listrecord({t, in - out, in, out}) + "\n";
    EXPECT_EQ(testsupport::readfile("fort." + std::to_string(4000 + i + f)), expected);
  }
}

TEST_F(QuickClash, EqualGasesWithTheTableOfAGeWell) {
  // The source-weighted table of three box states of a 200 A Ge well, as the
  // three-level run builds it: the fluxes between equal gases balance pair by
  // pair, and every flux is positive.
  inputdata::inputblock b = fixtures::geblock();
  b.timestep = dt;
  const fixtures::gebox box = fixtures::makegebox(b, 3);
  const std::vector<double> donors(box.zarray.size(), 0.0);
  {
    testsupport::stderrcapture quiet;
    donorkick::makejifalfaintegrandvector(triostate::qalfaarray, triostate::jifalfaintegrandvector,
                                          triostate::jifalfaintegrandvectoree, box.zarray,
                                          box.states, donors, 0.0);
  }
  levels l;
  l.subef = {6.0, 6.0, 6.0};
  l.subeleckt = {1.1, 1.1, 1.1};
  for (bool energy : {false, true}) {
    const std::array<double, 3> inc =
        energy ? quickclash::fasteesenergy(l.e, l.subn, l.subef, l.subeleckt, 0.0,
                                           triostate::wenergy_ees)
               : quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.0,
                                           triostate::wnumber_ees);
    const auto& w = energy ? triostate::wenergy_ees : triostate::wnumber_ees;
    for (int i = 0; i < 3; ++i)
      for (int f = 0; f < 3; ++f) {
        if (f == i) continue;
        EXPECT_GT(w[i][f], 0.0);
        EXPECT_NEAR(w[i][f] / w[f][i], 1.0, 1e-9) << energy << i << f;
      }
    for (double x : inc) EXPECT_NEAR(x, 0.0, 1e-8 * dt * w[0][1]);
  }
}

TEST_F(QuickClash, StepDriversGiveTheSameBitsOnOneAndOnSeveralThreads) {
  filltable([](int i, int f, int g, double q) { return tablevalue(i, f, g) * (1.0 + 30.0 * q); });
  const levels l;
  struct outcome {
    double wn[3][3], we[3][3];
    std::array<double, 3> dn, de;
    std::string rows;
  };
  const auto run = [&](int n) {
    outcome o{};
    o.rows = testsupport::streamsleftby(n, {4003, 4004, 4005}, [&] {
      quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.25, triostate::wnumber_ees);
      o.dn = quickclash::fasteesnumber(l.e, l.subn, l.subef, l.subeleckt, 0.5,
                                       triostate::wnumber_ees);
      o.de = quickclash::fasteesenergy(l.e, l.subn, l.subef, l.subeleckt, 0.5,
                                       triostate::wenergy_ees);
      files::resetfiles();
    });
    std::copy(&triostate::wnumber_ees[0][0], &triostate::wnumber_ees[0][0] + 9, &o.wn[0][0]);
    std::copy(&triostate::wenergy_ees[0][0], &triostate::wenergy_ees[0][0] + 9, &o.we[0][0]);
    return o;
  };
  const outcome one = run(1);
  const outcome many = run(4);
  for (int i = 0; i < 3; ++i) {
    for (int f = 0; f < 3; ++f) {
      EXPECT_EQ(many.wn[i][f], one.wn[i][f]) << i << f;
      EXPECT_EQ(many.we[i][f], one.we[i][f]) << i << f;
    }
    EXPECT_EQ(many.dn[i], one.dn[i]);
    EXPECT_EQ(many.de[i], one.de[i]);
  }
  EXPECT_EQ(many.rows, one.rows);
  EXPECT_EQ(std::count(one.rows.begin(), one.rows.end(), '\n'), 6);  // two rows per stream
  EXPECT_GT(one.wn[0][1], 0.0);
}

TEST_F(QuickClash, RangeFailureInAConcurrentFluxStopsAsOnOneThread) {
  // Level 2 reaches energies whose momentum transfer leaves the q grid: each
  // of its outgoing fluxes (the tasks of pairs 2-1 and 2-3, three sources
  // each) stops the run; the message is that of the first of them.
  filltable([](int i, int f, int g, double) { return tablevalue(i, f, g); });
  levels l;
  l.subef[1] = 1500.0;
  l.subeleckt[1] = 20.0;
  const auto run = [&] {
    quickclash::fasteesenergy(l.e, l.subn, l.subef, l.subeleckt, 0.25, triostate::wenergy_ees);
  };
  const std::string messages[2] = {testsupport::fatalstderr(1, run),
                                   testsupport::fatalstderr(4, run)};
  EXPECT_EQ(messages[1], messages[0]);
  const std::vector<std::string> lines = testsupport::splitlines(messages[0]);
  ASSERT_EQ(lines.size(), 4u) << messages[0];
  EXPECT_EQ(lines[0], " error in qalfa range, extend table domain");
  EXPECT_EQ(lines[3], files::listrecord({"qAlfaMax", triostate::qalfaarray.back()}));
}

}  // namespace
