#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common.hpp"
#include "donorkick.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace {

using triostate::jif_index;
using triostate::jifee_index;

template <class F>
std::string fatalmessage(F f) {
  testsupport::stderrcapture cap;
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

// Captures standard output (file descriptor 1) while it lives.
class stdoutcapture {
 public:
  stdoutcapture() : path_(dir_.file("out")) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~stdoutcapture() { text(); }
  std::string text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_, 1);
      ::close(saved_);
      saved_ = -1;
      text_ = testsupport::readfile(path_);
    }
    return text_;
  }

 private:
  testsupport::tempdir dir_;
  std::string path_;
  int saved_ = -1;
  std::string text_;
};

std::string line(const files::items& list) { return files::listrecord(list) + "\n"; }

// A box of n grid points (step dz) with the first three discrete sine states
// of a hard-wall well, exactly normalised and orthogonal on the grid, and a
// donor sheet density that varies along z.
struct box {
  std::vector<double> zarray;
  common::bandstates states;
  std::vector<double> donorsigma;
  double dz = 0.0;
};

box makebox(int n = 40, double dz = 5.0, double z0 = -60.0) {
  box b;
  b.dz = dz;
  b.states[0].resize(n, 3);
  for (int j = 1; j <= n; ++j) {
    b.zarray.push_back(z0 + (j - 1) * dz);
    b.donorsigma.push_back(1e9 * (1.0 + 0.5 * std::sin(0.3 * j)));
    for (int k = 1; k <= 3; ++k)
      b.states[0](j - 1, k - 1) =
          std::sqrt(2.0 / ((n + 1) * dz)) * std::sin(k * common::pi * j / (n + 1));
  }
  return b;
}

class Impurity : public ::testing::Test {
 protected:
  static constexpr double dos = 3.3e11;
  void SetUp() override {
    triostate::resetstate();
    block.t = 10.0;
    block.timestep = 0.01;
    block.screening = "Deb  ";
    inputdata::setinput(block);
    triostate::eintparams.dos = dos;
    triostate::eps = 16.0;
  }
  void TearDown() override {
    triostate::resetstate();
    inputdata::resetinput();
    files::resetfiles();
  }
  void setscreening(const char* s) {
    block.screening = s;
    inputdata::setinput(block);
  }
  // Builds the tables of triostate for `b` (standard output swallowed).
  std::string build(const box& b, double totaldonors) {
    triostate::allocatetables();
    stdoutcapture out;
    donorkick::makejifalfaintegrandvector(triostate::qalfaarray,
                                          triostate::jifalfaintegrandvector,
                                          triostate::jifalfaintegrandvectoree, b.zarray,
                                          b.states, b.donorsigma, totaldonors);
    return out.text();
  }
  // Fills the donor table of every pair with a + slope x q (synthetic tables).
  static void lineartable(double a, double slope) {
    triostate::allocatetables();
    const double dq = 0.5 / triostate::nqalfa;
    for (std::size_t n = 1; n <= triostate::nq; ++n) {
      triostate::qalfaarray[n - 1] = static_cast<double>(n) * dq;
      for (int i = 1; i <= 3; ++i)
        for (int f = 1; f <= 3; ++f)
          triostate::jifalfaintegrandvector[jif_index(i, f, n)] =
              a + slope * static_cast<double>(n) * dq;
    }
  }
  inputdata::inputblock block;
};

// X(j0) = dz sum_j psi_i psi_f e^(-q |z_j - z_j0|), summed directly.
std::vector<double> directx(const box& b, int i, int f, double q) {
  const int n = static_cast<int>(b.zarray.size());
  std::vector<double> x(static_cast<std::size_t>(n), 0.0);
  for (int j0 = 0; j0 < n; ++j0)
    for (int j = 0; j < n; ++j)
      x[static_cast<std::size_t>(j0)] += b.dz * b.states[0](j, i - 1) * b.states[0](j, f - 1) *
                                        std::exp(-q * std::abs(b.zarray[j] - b.zarray[j0]));
  return x;
}

TEST_F(Impurity, TablesMatchTheDirectDoubleSum) {
  const box b = makebox();
  const double totaldonors = 2e17;
  const std::string out = build(b, totaldonors);
  EXPECT_EQ(out, line({"JAlfa", 1}) + line({"JAlfa", 2}));

  ASSERT_EQ(triostate::qalfaarray.size(), 300u);
  EXPECT_EQ(triostate::qalfaarray[0], 1.0 / 600.0);
  EXPECT_NEAR(triostate::qalfaarray[299], 0.5, 1e-14);

  const double qs =
      std::sqrt(0.00361902524 * totaldonors / 16.0 / (common::kboltzmann * 10.0));
  EXPECT_EQ(donorkick::screeningwavenumber(totaldonors), qs);
  for (int n : {1, 2, 77, 300}) {
    const double q = triostate::qalfaarray[static_cast<std::size_t>(n - 1)];
    const double d = (1e8 * q + qs) * (1e8 * q + qs);
    for (auto [i, f] : {std::pair{1, 2}, std::pair{1, 3}, std::pair{2, 3}}) {
      const std::vector<double> x = directx(b, i, f, q);
      double jd = 0.0, jg[3] = {0, 0, 0};
      for (std::size_t j = 0; j < x.size(); ++j) {
        jd += b.donorsigma[j] * x[j] * x[j];
        for (int g = 0; g < 3; ++g) jg[g] += b.states[0](static_cast<int>(j), g) *
                                            b.states[0](static_cast<int>(j), g) * x[j] * x[j];
      }
      SCOPED_TRACE(testing::Message() << n << " " << i << f);
      EXPECT_NEAR(triostate::jifalfaintegrandvector[jif_index(i, f, n)] / (jd / d), 1.0, 1e-12);
      for (int g = 1; g <= 3; ++g)
        EXPECT_NEAR(triostate::jifalfaintegrandvectoree[jifee_index(i, f, g, n)] /
                        (jg[g - 1] * b.dz / d),
                    1.0, 1e-12);
    }
  }
  for (int n = 1; n <= 300; ++n) {
    for (int i = 1; i <= 3; ++i) {
      EXPECT_EQ(triostate::jifalfaintegrandvector[jif_index(i, i, n)], 0.0);
      for (int f = 1; f <= 3; ++f) {
        EXPECT_EQ(triostate::jifalfaintegrandvector[jif_index(i, f, n)],
                  triostate::jifalfaintegrandvector[jif_index(f, i, n)]);
        for (int g = 1; g <= 3; ++g) {
          EXPECT_EQ(triostate::jifalfaintegrandvectoree[jifee_index(i, i, g, n)], 0.0);
          EXPECT_EQ(triostate::jifalfaintegrandvectoree[jifee_index(i, f, g, n)],
                    triostate::jifalfaintegrandvectoree[jifee_index(f, i, g, n)]);
        }
      }
    }
  }
}

TEST_F(Impurity, GridOfARealPointCount) {
  // 300.7 points: a table of 300 entries on the step 0.5 / 300.7, so the grid
  // ends short of 0.5 per Angstrom.
  const box b = makebox();
  triostate::allocatetables(300.7);
  {
    stdoutcapture out;
    donorkick::makejifalfaintegrandvector(triostate::qalfaarray,
                                          triostate::jifalfaintegrandvector,
                                          triostate::jifalfaintegrandvectoree, b.zarray,
                                          b.states, b.donorsigma, 1e17, 300.7);
  }
  ASSERT_EQ(triostate::qalfaarray.size(), 300u);
  EXPECT_EQ(triostate::qalfaarray[0], 0.5 / 300.7);
  EXPECT_NEAR(triostate::qalfaarray[299], 300.0 * 0.5 / 300.7, 1e-14);
  EXPECT_GT(triostate::jifalfaintegrandvector[jif_index(1, 2, 300)], 0.0);
}

TEST_F(Impurity, ScreeningModels) {
  EXPECT_EQ(donorkick::screeningwavenumber(0.0), 0.0);  // Debye without doping
  setscreening("TF   ");
  EXPECT_EQ(donorkick::screeningwavenumber(5e17), 0.125 * dos * 0.00180951262 / 16.0);

  // Debye without doping: D = (1e8 q)^2.
  setscreening("Deb  ");
  const box b = makebox();
  build(b, 0.0);
  const double q = triostate::qalfaarray[9];
  const std::vector<double> x = directx(b, 1, 2, q);
  double jd = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) jd += b.donorsigma[j] * x[j] * x[j];
  EXPECT_NEAR(triostate::jifalfaintegrandvector[jif_index(1, 2, 10)] * (1e8 * q) * (1e8 * q) / jd,
              1.0, 1e-12);

  // Debye at zero temperature has no finite screening length.
  block.t = 0.0;
  inputdata::setinput(block);
  const std::string err = fatalmessage([&] { build(b, 1e17); });
  EXPECT_NE(err.find("Screening wave number is not finite"), std::string::npos) << err;
}

TEST_F(Impurity, FormFactorsOfIdenticalAndOrthogonalStates) {
  // Near q = 0, X(z0) tends to the overlap of the two states: 1 for identical
  // normalised states, 0 for orthogonal ones.
  box b = makebox();
  for (int j = 0; j < 40; ++j) b.states[0](j, 1) = b.states[0](j, 0);  // state 2 = state 1
  triostate::allocatetables(4.0);  // a grid of 4 points, its step 0.5 / 1e7: 5e-8 .. 2e-7 per A
  {
    stdoutcapture out;
    donorkick::makejifalfaintegrandvector(triostate::qalfaarray,
                                          triostate::jifalfaintegrandvector,
                                          triostate::jifalfaintegrandvectoree, b.zarray,
                                          b.states, b.donorsigma, 0.0, 1e7);
  }
  ASSERT_EQ(triostate::qalfaarray[3], 4 * 5e-8);
  const double q = triostate::qalfaarray[0];
  const double d = (1e8 * q) * (1e8 * q);
  double donors = 0.0;
  for (double s : b.donorsigma) donors += s;
  EXPECT_NEAR(triostate::jifalfaintegrandvector[jif_index(1, 2, 1)] * d / donors, 1.0, 1e-4);
  for (int g = 1; g <= 3; ++g)
    EXPECT_NEAR(triostate::jifalfaintegrandvectoree[jifee_index(1, 2, g, 1)] * d, 1.0, 1e-4);
  // States 1 and 3 are orthogonal: what is left is of order (q L)^2.
  EXPECT_LT(triostate::jifalfaintegrandvector[jif_index(1, 3, 1)] * d / donors, 1e-6);
  EXPECT_LT(triostate::jifalfaintegrandvectoree[jifee_index(1, 3, 1, 1)] * d, 1e-6);
}

TEST_F(Impurity, TablesStayFiniteFarFromTheOrigin) {
  // At z of several thousand Angstrom e^(q z) alone overflows; the tables
  // depend only on distances along z and come out the same as near z = 0.
  const box nearbox = makebox(40, 5.0, -60.0);
  const box farbox = makebox(40, 5.0, 4000.0);
  build(nearbox, 1e17);
  const std::vector<double> nearjd = triostate::jifalfaintegrandvector;
  build(farbox, 1e17);
  for (std::size_t k = 0; k < nearjd.size(); ++k) {
    ASSERT_TRUE(std::isfinite(triostate::jifalfaintegrandvector[k]));
    if (nearjd[k] != 0.0) {
      EXPECT_NEAR(triostate::jifalfaintegrandvector[k] / nearjd[k], 1.0, 1e-11);
    }
  }
}

TEST_F(Impurity, WrongSizesStop) {
  box b = makebox();
  b.donorsigma.pop_back();
  triostate::allocatetables();
  const std::string err = fatalmessage([&] {
    donorkick::makejifalfaintegrandvector(triostate::qalfaarray,
                                          triostate::jifalfaintegrandvector,
                                          triostate::jifalfaintegrandvectoree, b.zarray,
                                          b.states, b.donorsigma, 0.0);
  });
  EXPECT_EQ(err, line({"Wrong size of arrays in MakeJIfAlfaIntegrandVector"}));
}

TEST_F(Impurity, InterpolationIsLinearInQ) {
  lineartable(2.0, -3.0);
  for (double theta : {0.0, 0.4, 1.3, 2.9, common::pi}) {
    const double q = std::sqrt(0.07 * 0.07 + 0.01 - std::cos(theta) * 2.0 * 0.1 * 0.07);
    EXPECT_NEAR(donorkick::jifalfaintegrand(theta, 0.1, 0.07, 1, 2), 2.0 - 3.0 * q, 1e-13)
        << theta;
  }
}

TEST_F(Impurity, MomentumTransferOutsideTheGridStops) {
  lineartable(1.0, 0.0);
  struct outside {
    double kini, kalfa, theta;
  };
  // q = 1/600 - a little, q = 0.5 exactly, q = 0.6.
  for (const outside& c : {outside{0.001, 0.001 + 1.0 / 600.0 - 1e-9, 0.0},
                           outside{0.25, 0.25, common::pi}, outside{0.3, 0.3, common::pi}}) {
    const double q = std::sqrt(c.kalfa * c.kalfa + c.kini * c.kini -
                               std::cos(c.theta) * 2.0 * c.kini * c.kalfa);
    const std::string err =
        fatalmessage([&] { donorkick::jifalfaintegrand(c.theta, c.kini, c.kalfa, 2, 1); });
    EXPECT_EQ(err, line({"error in qalfa range, extend table domain"}) + line({"qAlfa", q}) +
                       line({"qAlfaMax", triostate::qalfaarray[299]}));
  }
  // The first and the last interval are inside.
  EXPECT_EQ(donorkick::jifalfaintegrand(1.0, 0.0, 1.0 / 600.0 * 1.0000001, 2, 1), 1.0);
  EXPECT_EQ(donorkick::jifalfaintegrand(1.0, 0.0, 0.4999, 2, 1), 1.0);
}

TEST_F(Impurity, FluxOfAConstantFormFactorHasAClosedForm) {
  // With J(q) = c0 the angle integral is pi c0; into an empty final level the
  // energy integral of the Fermi function is kT ln(1 + e^((mu - lo)/kT)) - kT
  // ln(1 + e^(-20)).
  const double c0 = 2.5e-3;
  lineartable(c0, 0.0);
  const double ei = 0.0, mui = 5.0, kti = 2.0, ef = 20.0;
  // An empty final level.
  const double muf = ef - triostate::emptylevel_muoffset;
  const double wn = donorkick::calcwnumber_iis(ei, mui, kti, 1, ef, muf, 0.0, 2);
  const double we = donorkick::calcwenergy_iis(ei, mui, kti, 1, ef, muf, 0.0, 2);
  const double pref = dos * dos * std::pow(0.00180951262 / 16.0, 2) /
                      (32.0 * common::hbar * 1e12) * common::pi * c0;
  const double fint = kti * (std::log1p(std::exp((mui - ef) / kti)) - std::log1p(std::exp(-20.0)));
  EXPECT_NEAR(wn / (pref * fint), 1.0, triostate::flux_relerror);
  double eint = 0.0;  // trapezoid sum of E f(E)
  const int n = 100000;
  const double h = (mui + 20.0 * kti - ef) / n;
  for (int k = 0; k <= n; ++k) {
    const double e = ef + k * h;
    const double v = e / (std::exp((e - mui) / kti) + 1.0);
    eint += (k == 0 || k == n) ? 0.5 * v * h : v * h;
  }
  EXPECT_NEAR(we / (pref * eint), 1.0, triostate::flux_relerror);
}

TEST_F(Impurity, EmptyRangeGivesZero) {
  lineartable(1.0, 0.0);
  // Empty level of the temperature search: kTe = 0, mu just below its edge.
  EXPECT_EQ(donorkick::calcwnumber_iis(20.0, 20.0 - triostate::emptylevel_muoffset, 0.0, 3, 0.0,
                                       5.0, 2.0, 2),
            0.0);
  EXPECT_EQ(donorkick::calcwenergy_iis(0.0, 5.0, 0.5, 1, 15.0, 0.0, 1.0, 3), 0.0);  // mu+20kT = edge
}

TEST_F(Impurity, QuadratureFailureStops) {
  // A final quasi-Fermi level that is not a number makes every energy
  // integrand value NaN.
  lineartable(1.0, 0.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::string err =
      fatalmessage([&] { donorkick::calcwnumber_iis(0.0, 5.0, 2.0, 1, 20.0, nan, 1.0, 2); });
  EXPECT_EQ(err, line({"Error while integrating the N flux integral in CalcWNumber_IIS"}));
  err = fatalmessage([&] { donorkick::calcwenergy_iis(0.0, 5.0, 2.0, 1, 20.0, nan, 1.0, 2); });
  EXPECT_EQ(err, line({"Error while integrating the E flux integral in CalcWEnergy_IIS"}));
}

TEST_F(Impurity, StepDriversConserveCarriersAndWriteTheirRows) {
  const box b = makebox();
  build(b, 1e17);
  testsupport::tempdir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path);
  const std::array<double, 3> e{0.0, 20.0, 45.0};
  const std::array<double, 3> mu{5.0, 15.0, 40.0};
  const std::array<double, 3> kt{4.0, 1.5, 2.0};
  const std::array<double, 3> dn = donorkick::iisnumber(e, mu, kt, 0.25);
  const std::array<double, 3> de = donorkick::iisenergy(e, mu, kt, 0.25);
  files::resetfiles();  // closes the numbered streams
  std::filesystem::current_path(cwd);

  const auto& wn = triostate::wnumber_iis;
  const auto& we = triostate::wenergy_iis;
  const double dt = 0.01;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(wn[i][i], 0.0);
    EXPECT_EQ(we[i][i], 0.0);
    for (int f = 0; f < 3; ++f)
      if (f != i && !(i == 1 && f == 2)) {
        EXPECT_GT(wn[i][f], 0.0) << i << f;
      }
    EXPECT_NEAR(dn[i], dt * (wn[0][i] + wn[1][i] + wn[2][i]) - dt * (wn[i][0] + wn[i][1] + wn[i][2]),
                1e-12 * std::abs(dn[i]));
  }
  EXPECT_EQ(wn[1][2], 0.0);  // level 2: mu + 20 kT = 45, the edge of level 3
  EXPECT_NEAR(dn[0] + dn[1] + dn[2], 0.0, 1e-12 * (std::abs(dn[0]) + std::abs(dn[1])));
  EXPECT_NEAR(de[0] + de[1] + de[2], 0.0, 1e-12 * (std::abs(de[0]) + std::abs(de[1])));
  // Energy flux over number flux: a mean energy above the higher edge.
  EXPECT_GT(we[0][2] / wn[0][2], 45.0);

  int stream = 3003;
  for (auto [i, f] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
    const double win = dt * wn[f][i], wout = dt * wn[i][f];
    EXPECT_EQ(testsupport::readfile(dir.file("fort." + std::to_string(stream))),
              line({0.25, win - wout, win, wout}))
        << stream;
    ++stream;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("fort.3006")));
}

// What the two step drivers leave for one thread count: both matrices, the
// increments and the rows of the three streams (two steps).
struct stepoutcome {
  double wn[3][3], we[3][3];
  std::array<double, 3> dn, de;
  std::string rows;
};

stepoutcome runsteps(int nthreads, const std::array<double, 3>& e,
                     const std::array<double, 3>& mu, const std::array<double, 3>& kt) {
  stepoutcome o{};
  o.rows = testsupport::streamsleftby(nthreads, {3003, 3004, 3005}, [&] {
    donorkick::iisnumber(e, mu, kt, 0.25);
    o.dn = donorkick::iisnumber(e, mu, kt, 0.5);
    o.de = donorkick::iisenergy(e, mu, kt, 0.5);
    files::resetfiles();
  });
  std::copy(&triostate::wnumber_iis[0][0], &triostate::wnumber_iis[0][0] + 9, &o.wn[0][0]);
  std::copy(&triostate::wenergy_iis[0][0], &triostate::wenergy_iis[0][0] + 9, &o.we[0][0]);
  return o;
}

TEST_F(Impurity, StepDriversGiveTheSameBitsOnOneAndOnSeveralThreads) {
  const box b = makebox();
  build(b, 1e17);
  const std::array<double, 3> e{0.0, 20.0, 45.0};
  const std::array<double, 3> mu{5.0, 25.0, 40.0};
  const std::array<double, 3> kt{4.0, 1.5, 2.0};
  const stepoutcome one = runsteps(1, e, mu, kt);
  for (int n : {2, 4}) {
    const stepoutcome many = runsteps(n, e, mu, kt);
    for (int i = 0; i < 3; ++i) {
      for (int f = 0; f < 3; ++f) {
        EXPECT_EQ(many.wn[i][f], one.wn[i][f]) << n << " " << i << f;
        EXPECT_EQ(many.we[i][f], one.we[i][f]) << n << " " << i << f;
      }
      EXPECT_EQ(many.dn[i], one.dn[i]) << n;
      EXPECT_EQ(many.de[i], one.de[i]) << n;
    }
    EXPECT_EQ(many.rows, one.rows) << n;
  }
  EXPECT_GT(one.wn[0][1], 0.0);
  EXPECT_EQ(std::count(one.rows.begin(), one.rows.end(), '\n'), 6);  // two rows per stream
}

TEST_F(Impurity, RangeFailureInAConcurrentFluxStopsAsOnOneThread) {
  // Level 2 reaches energies whose momentum transfer leaves the q grid: its
  // two outgoing fluxes (the third and fourth of the six tasks) stop the run,
  // and the message is that of the first of them.
  const box b = makebox();
  build(b, 1e17);
  const std::array<double, 3> e{0.0, 20.0, 45.0};
  const std::array<double, 3> mu{5.0, 1500.0, 40.0};
  const std::array<double, 3> kt{4.0, 20.0, 2.0};
  const auto run = [&] { donorkick::iisnumber(e, mu, kt, 0.25); };
  const std::string messages[2] = {testsupport::fatalstderr(1, run),
                                   testsupport::fatalstderr(4, run)};
  EXPECT_EQ(messages[1], messages[0]);
  const std::vector<std::string> lines = testsupport::splitlines(messages[0]);
  ASSERT_EQ(lines.size(), 3u) << messages[0];
  EXPECT_EQ(lines[0], " error in qalfa range, extend table domain");
  EXPECT_EQ(lines[2], files::listrecord({"qAlfaMax", triostate::qalfaarray[299]}));
}

}  // namespace
