#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "pairclash.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace {

using triostate::aijfg_index;

constexpr double dos = 3.3e11;
constexpr double dt = 0.01;
constexpr double pi = 3.141592653589793;
// 2 m / hbar^2 = C: k^2 = C (E - e0), and the Fermi wave number kfi^2 = C mu.
const double cfac = 0.25 * dos * 1e-16 * 6.283185307179586;
// 0.125 dos 1e-16: the screening factor below 2 kfi.
const double s0 = 0.125 * dos * 1e-16;

// Redirects standard output (file descriptor 1) to a file while it lives, or
// discards it: the nested integrands write one line per evaluation.
class stdoutcapture {
 public:
  explicit stdoutcapture(bool keep = true) : keep_(keep) {
    std::fflush(stdout);
    char tmpl[] = "/tmp/vorbanex-stdout-XXXXXX";
    int fd = keep ? mkstemp(tmpl) : -1;
    if (keep) path_ = tmpl;
    else fd = ::open("/dev/null", O_WRONLY);
    saved_ = dup(1);
    dup2(fd, 1);
    close(fd);
  }
  ~stdoutcapture() { text(); }
  std::string text() {
    if (!done_) {
      std::fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      if (keep_) {
        text_ = testsupport::readfile(path_);
        std::remove(path_.c_str());
      }
      done_ = true;
    }
    return text_;
  }

 private:
  bool keep_;
  int saved_ = -1;
  std::string path_;
  bool done_ = false;
  std::string text_;
};

template <class F>
std::string fatalmessage(F f) {
  testsupport::stderrcapture cap;
  stdoutcapture quiet(false);
  EXPECT_THROW(f(), common::fatalexit);
  return cap.text();
}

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

// Integral of the Fermi function over [a, b].
double fermiint(double mu, double kt, double a, double b) {
  return kt * (std::log1p(std::exp((mu - a) / kt)) - std::log1p(std::exp((mu - b) / kt)));
}

// dos^3 (e^2 / eps0)^2 / hbar / (2048 pi 1e12).
double prefactor() {
  return dos * dos * dos * 3.2743359219392646e-06 / 6.58211814e-13 / 6433981754551896.0;
}

// The angle double integral of a constant form factor F0 with the screening
// factor below 2 kfi: the theta integral of F0^2 / (s0^2 (a + b cos theta)) is
// pi F0^2 / (s0^2 sqrt(a^2 - b^2)), and a^2 - b^2 = deltak02^2 / 16 whatever
// k2, so the alfa integral adds a factor pi.
double angleintegral(double f0, double deltak02) {
  return pi * 4.0 * pi * f0 * f0 / (s0 * s0 * deltak02);
}

class PairClash : public ::testing::Test {
 protected:
  void SetUp() override {
    triostate::resetstate();
    triostate::allocatetables();
    triostate::eintparams.dos = dos;
    inputdata::inputblock b;
    b.t = 10.0;
    b.timestep = dt;
    inputdata::setinput(b);
  }
  void TearDown() override {
    inputdata::resetinput();
    triostate::resetstate();
  }
  // The run's grid 0.0005 .. 0.05 per Angstrom and a table of F0 everywhere.
  void constanttable(double f0) {
    double q = 0.0;
    for (double& x : triostate::qalfaarrayees) x = (q += 0.05 / 100.0);
    for (double& x : triostate::aijfgintegrandvector) x = f0;
  }
};

// Three smooth, distinct envelope functions on an n-point grid starting at z0.
struct wells {
  std::vector<double> z;
  common::bandstates states;
  wells(int n, double z0, double dz) {
    z.resize(static_cast<std::size_t>(n));
    states[0].resize(n, 3);
    for (int k = 0; k < n; ++k) {
      z[static_cast<std::size_t>(k)] = z0 + k * dz;
      const double x = (k + 1.0) / (n + 1.0);
      for (int s = 1; s <= 3; ++s)
        states[0](k, s - 1) = std::sin(s * pi * x) * (1.0 + 0.3 * s * x);
    }
  }
  double psi(int s, int k) const { return states[0](k, s - 1); }
};

// sum over z0 of psi_i psi_j (z0) x dz sum over z of psi_f psi_g (z) e^(-q |z - z0|).
double bruteforce(const wells& w, int i, int f, int j, int g, double q) {
  const int n = static_cast<int>(w.z.size());
  const long double dz = w.z[1] - w.z[0];
  long double a = 0.0L;
  for (int k0 = 0; k0 < n; ++k0) {
    long double x = 0.0L;
    for (int k = 0; k < n; ++k)
      x += static_cast<long double>(w.psi(f, k)) * w.psi(g, k) *
           std::exp(-static_cast<long double>(q) * std::fabs(w.z[k] - w.z[k0]));
    a += static_cast<long double>(w.psi(i, k0)) * w.psi(j, k0) * dz * x;
  }
  return static_cast<double>(a);
}

TEST_F(PairClash, TableBuilderAnnouncesTwelveEntriesAndFillsOnlyThose) {
  // Far from z = 0 (q z up to 0.05 x 2.0e4 = 1000, beyond e^709): the sums
  // stay finite.
  for (double z0 : {-37.0, 2.0e4}) {
    SCOPED_TRACE(z0);
    const wells w(40, z0, 2.5);
    std::string out;
    {
      stdoutcapture cap;
      pairclash::makeaijfgintegrandvector(triostate::aijfgintegrandvector, w.z, w.states);
      out = cap.text();
    }
    const std::vector<std::tuple<const char*, int, int, int, int>> announced = {
        {"1111", 1, 1, 2, 2}, {"1111", 1, 1, 3, 3}, {"2222", 1, 2, 2, 1}, {"2222", 1, 3, 3, 1},
        {"2222", 2, 1, 1, 2}, {"1111", 2, 2, 1, 1}, {"1111", 2, 2, 3, 3}, {"2222", 2, 3, 3, 2},
        {"2222", 3, 1, 1, 3}, {"2222", 3, 2, 2, 3}, {"1111", 3, 3, 1, 1}, {"1111", 3, 3, 2, 2}};
    std::string expected;
    for (const auto& [kind, i, f, j, g] : announced)
      expected += files::listrecord({kind, i, f, j, g}) + "\n";
    EXPECT_EQ(out, expected);

    const auto& qa = triostate::qalfaarrayees;
    ASSERT_EQ(qa.size(), 100u);
    EXPECT_DOUBLE_EQ(qa.front(), 0.0005);
    EXPECT_NEAR(qa.back(), 0.05, 1e-15);
    const auto& t = triostate::aijfgintegrandvector;
    int nonzero = 0;
    for (int i = 1; i <= 3; ++i)
      for (int f = 1; f <= 3; ++f)
        for (int j = 1; j <= 3; ++j)
          for (int g = 1; g <= 3; ++g) {
            const bool computed = (f == i && g == j && j != i) || (j == f && g == i && f != i);
            for (int n : {1, 37, 100}) {
              const double v = t[aijfg_index(i, f, j, g, n)];
              if (!computed) {
                EXPECT_EQ(v, 0.0);
                continue;
              }
              ++nonzero;
              const double ref = bruteforce(w, i, f, j, g, qa[static_cast<std::size_t>(n - 1)]);
              EXPECT_NEAR(v, ref, 1e-12 * std::fabs(ref)) << i << f << j << g << " " << n;
              // Exchanging the two electrons (i, f) <-> (j, g) keeps the entry.
              EXPECT_NEAR(t[aijfg_index(j, g, i, f, n)], v, 1e-12 * std::fabs(v));
            }
          }
    EXPECT_EQ(nonzero, 36);
  }
}

TEST_F(PairClash, TableBuilderChecksItsArrays) {
  const wells w(10, 0.0, 1.0);
  common::bandstates two = w.states;
  two[0].resize(10, 2);
  std::vector<double> shortz(w.z.begin(), w.z.begin() + 9);
  std::vector<double> small(80, 0.0);
  const std::string message = " Wrong size of arrays in MakeAijfgIntegrandVector\n";
  EXPECT_EQ(fatalmessage([&] {
              pairclash::makeaijfgintegrandvector(triostate::aijfgintegrandvector, w.z, two);
            }), message);
  EXPECT_EQ(fatalmessage([&] {
              pairclash::makeaijfgintegrandvector(triostate::aijfgintegrandvector, shortz, w.states);
            }), message);
  EXPECT_EQ(fatalmessage([&] { pairclash::makeaijfgintegrandvector(small, w.z, w.states); }),
            message);
}

TEST_F(PairClash, ThetaIntegrandInterpolatesScreensAndReportsEachValue) {
  // A table linear in q is interpolated exactly.
  double q = 0.0;
  for (double& x : triostate::qalfaarrayees) x = (q += 0.0005);
  for (int n = 1; n <= 100; ++n)
    triostate::aijfgintegrandvector[aijfg_index(2, 1, 3, 1, n)] =
        1.0 + 40.0 * triostate::qalfaarrayees[static_cast<std::size_t>(n - 1)];
  pairclash::eesprocess proc;
  proc.inicnti = 2;
  proc.fincntf = 1;
  proc.inicntj = 3;
  proc.fincntg = 1;
  proc.kfi = 0.01;
  struct testcase {
    double theta;
    bool screened;  // q < 2 kfi
  };
  for (const testcase& c : {testcase{0.3, true}, testcase{2.8, false}}) {
    const double qq = std::sqrt(3e-4 - 2e-4 * std::cos(c.theta));
    ASSERT_EQ(qq < 0.02, c.screened);
    const double s = c.screened ? s0 : s0 * (1.0 - std::sqrt(1.0 - (0.02 / qq) * (0.02 / qq)));
    const double ff = 1.0 + 40.0 * qq;
    std::string out;
    double v = 0.0;
    {
      stdoutcapture cap;
      v = pairclash::ee_thetaintegrand(c.theta, 3e-4, -2e-4, proc);
      out = cap.text();
    }
    const double expected = ff * ff / (qq * qq * s * s);
    EXPECT_NEAR(v / expected, 1.0, 1e-12);
    // One line: the label, then q, s, F and the value.
    const std::string label = " qAlfa,EpsSC,Fijfg,Integrand";
    ASSERT_EQ(out.rfind(label, 0), 0u) << out;
    ASSERT_EQ(out.find('\n'), out.size() - 1);
    const char* p = out.c_str() + label.size();
    char* end = nullptr;
    for (double want : {qq, s, ff, expected}) {
      const double got = std::strtod(p, &end);
      ASSERT_NE(end, p);
      EXPECT_NEAR(got / want, 1.0, 1e-12);
      p = end;
    }
  }
}

TEST_F(PairClash, ThetaIntegrandStopsOutsideTheGridAndWithoutScreening) {
  constanttable(1.0);
  pairclash::eesprocess proc;
  proc.kfi = 0.01;
  // q^2 = qalfa_1 at theta = pi / 2.
  for (double q2 : {0.0004 * 0.0004, 0.0, 0.05 * 0.05, 0.06 * 0.06}) {
    const std::string expected =
        files::listrecord({"error in qalfa range, extend table domain, qAlfa=", std::sqrt(q2)}) +
        "\n" + files::listrecord({"qAlfaMinEES", triostate::qalfaarrayees.front()}) + "\n" +
        files::listrecord({"qAlfaMaxEES", triostate::qalfaarrayees.back()}) + "\n";
    EXPECT_EQ(fatalmessage([&] { pairclash::ee_thetaintegrand(pi / 2, q2, 0.0, proc); }),
              expected)
        << q2;
  }
  // A quasi-Fermi level at or below 0 leaves no finite screening factor.
  for (double kfi : {0.0, std::sqrt(-1.0)}) {
    proc.kfi = kfi;
    EXPECT_EQ(fatalmessage([&] { pairclash::ee_thetaintegrand(pi / 2, 0.01 * 0.01, 0.0, proc); }),
              files::listrecord({"Error in EE_ThetaIntegrand: no screening for a quasi-Fermi "
                                 "level at or below 0, kFi=",
                                 kfi}) +
                  "\n");
  }
}

TEST_F(PairClash, AlfaIntegrandOfAConstantTableMatchesTheClosedForm) {
  constanttable(2.0e-3);
  pairclash::eesprocess proc;
  proc.kfi = 0.05;  // 2 kfi above every q of the grid
  proc.deltak02 = 4e-4;
  double v = 0.0;
  {
    stdoutcapture quiet(false);
    v = pairclash::ee_alfaintegrand(1.1, 3e-4, -2e-4, proc);
  }
  EXPECT_NEAR(v / (angleintegral(2.0e-3, 4e-4) / pi), 1.0, 1e-8);

  // k2 + deltak02 <= 0: no final state, 0 without the theta integral.
  proc.deltak02 = -6e-4;
  std::string out;
  {
    stdoutcapture cap;
    v = pairclash::ee_alfaintegrand(1.1, 3e-4, -2e-4, proc);
    out = cap.text();
  }
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(out, "");
}

// Electron a in level 3 and electron b in level 2, both nondegenerate, into
// two empty levels (vacancy 1): the fourfold integral factorises into the
// angle integral times the two Fermi integrals.
struct process {
  double ea = 13.75, mua = 10.0, kta = 0.25;
  double eb = 12.0, mub = 9.0, ktb = 0.2;
  double ef = 4.0, eg = 5.0;
  double deltak02() const { return (ea + eb - ef - eg) * dos * pi * 1e-16; }
};

TEST_F(PairClash, FourfoldIntegralMatchesTheClosedFormAndIsSymmetricInTheTwoElectrons) {
  const double f0 = 1.5e-3;
  constanttable(f0);
  const process p;
  // Every q lies inside the grid and below 2 kfi for either electron first.
  const double kamax = std::sqrt(cfac * (p.mua + 20 * p.kta - p.ea));
  const double kbmax = std::sqrt(cfac * (p.mub + 20 * p.ktb - p.eb));
  const double k2 = (kamax + kbmax) * (kamax + kbmax);
  const double d = p.deltak02();
  const double qmax = 0.5 * (std::sqrt(k2 + d) + std::sqrt(k2));
  const double qmin = 0.5 * (std::sqrt(k2 + d) - std::sqrt(k2));
  ASSERT_LT(qmax, 0.05);
  ASSERT_GT(qmin, 0.0005);
  ASSERT_LT(qmax, 2.0 * std::sqrt(cfac * p.mub));

  const double b = angleintegral(f0, d);
  const double fa = fermiint(p.mua, p.kta, p.ea, p.mua + 20 * p.kta);
  const double fb = fermiint(p.mub, p.ktb, p.eb, p.mub + 20 * p.ktb);
  const auto efa = [&](double e) { return e * fermi(e, p.mua, p.kta); };
  const auto efb = [&](double e) { return e * fermi(e, p.mub, p.ktb); };
  const double ea = simpson(efa, p.ea, p.mua + 20 * p.kta);
  const double eb = simpson(efb, p.eb, p.mub + 20 * p.ktb);

  // Both final levels empty.
  constexpr double empty = triostate::emptylevel_muoffset;
  double wn_ab = 0.0, wn_ba = 0.0, we_ab = 0.0, we_ba = 0.0;
  {
    stdoutcapture quiet(false);
    wn_ab = pairclash::calcwnumber_ees(p.ea, p.mua, p.kta, 3, p.eb, p.mub, p.ktb, 2,
                                                  p.ef, p.ef - empty, 0.0, 1, p.eg, 1);
    wn_ba = pairclash::calcwnumber_ees(p.eb, p.mub, p.ktb, 2, p.ea, p.mua, p.kta, 3,
                                                  p.eg, p.eg - empty, 0.0, 1, p.ef, 1);
    we_ab = pairclash::calcwenergy_ees(p.ea, p.mua, p.kta, 3, p.eb, p.mub, p.ktb, 2,
                                                  p.ef, p.ef - empty, 0.0, 1, p.eg, 1);
    we_ba = pairclash::calcwenergy_ees(p.eb, p.mub, p.ktb, 2, p.ea, p.mua, p.kta, 3,
                                                  p.eg, p.eg - empty, 0.0, 1, p.ef, 1);
  }
  EXPECT_NEAR(wn_ab / (prefactor() * b * fa * fb), 1.0, 1e-8);
  EXPECT_NEAR(we_ab / (prefactor() * b * ea * eb), 1.0, 1e-8);
  EXPECT_NEAR(wn_ba / wn_ab, 1.0, 1e-6);
  EXPECT_NEAR(we_ba / we_ab, 1.0, 1e-6);
}

TEST_F(PairClash, EmptyLevelsGiveNoFlux) {
  constanttable(1.0);
  const process p;
  std::string out;
  {
    stdoutcapture cap;
    // Electron i from an empty level: its energy range is empty.
    constexpr double empty = triostate::emptylevel_muoffset;
    EXPECT_EQ(pairclash::calcwnumber_ees(p.ea, p.ea - empty, 0.0, 3, p.eb, p.mub, p.ktb, 2, p.ef,
                                         -1.0, 0.0, 1, p.eg, 1),
              0.0);
    // Electron j from an empty level: each inner energy integral is 0.
    EXPECT_EQ(pairclash::calcwnumber_ees(p.ea, p.mua, p.kta, 3, p.eb, p.eb - empty, 0.0, 2, p.ef,
                                         -1.0, 0.0, 1, p.eg, 1),
              0.0);
    EXPECT_EQ(pairclash::calcwenergy_ees(p.ea, p.ea - empty, 0.0, 3, p.eb, p.mub, p.ktb, 2, p.ef,
                                         -1.0, 0.0, 1, p.eg, 1),
              0.0);
    out = cap.text();
  }
  // The backward ranges reach no angle integral; the energy flux reports its
  // (zero) integral last.
  EXPECT_EQ(out.find("qAlfa"), std::string::npos);
  const std::vector<std::string> lines = testsupport::splitlines(out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind(" ********(E) Integral", 0), 0u) << lines.back();
  for (std::size_t k = 0; k + 1 < lines.size(); ++k)
    EXPECT_EQ(lines[k].rfind(" (E) ELowBoundary,EUppBoundary,EJIntegral", 0), 0u) << lines[k];
}

// The angle double integral at wave numbers ki, kj from the geometry: the
// relative wave vector k = k_i - k_j (angle alfa between k_i and k_j) turns
// into k' of squared length |k|^2 + deltak02 at angle theta to k, with the
// momentum transfer q = |k - k'| / 2. Simpson in both angles.
double geometricangles(double ki, double kj, double d, const std::function<double(double)>& g) {
  const int n = 400;
  const auto inner = [&](double alfa) {
    const double kx = ki - kj * std::cos(alfa), ky = -kj * std::sin(alfa);
    const double k = std::hypot(kx, ky);
    const double kp = std::sqrt(k * k + d);
    return simpson([&](double theta) {
      const double c = std::cos(theta), s = std::sin(theta);
      const double px = kp * (kx * c - ky * s) / k, py = kp * (kx * s + ky * c) / k;
      return g(0.5 * std::hypot(kx - px, ky - py));
    }, 0.0, pi, n);
  };
  return simpson(inner, 0.0, pi, n);
}

TEST_F(PairClash, EnergyJIntegrandsMatchTheScatteringGeometry) {
  // A form factor linear in q makes the angle integrals depend on both wave
  // numbers.
  double q = 0.0;
  for (double& x : triostate::qalfaarrayees) x = (q += 0.0005);
  for (int n = 1; n <= 100; ++n)
    triostate::aijfgintegrandvector[aijfg_index(1, 3, 2, 2, n)] =
        2e-3 * (1.0 + 40.0 * triostate::qalfaarrayees[static_cast<std::size_t>(n - 1)]);
  pairclash::eesprocess proc;
  proc.inicnti = 1;
  proc.fincntf = 3;
  proc.inicntj = 2;
  proc.fincntg = 2;
  proc.kfi = 0.05;
  proc.deltak02 = 4e-4;
  const double ki = 0.01;
  const double e0 = 3.0, mu = 2.5, kt = 0.4;
  const double ej = e0 + 0.006 * 0.006 / cfac;  // kj = 0.006
  triostate::weesneintegrandparams r;
  r.inie0j = e0;
  r.inimuj = mu;
  r.iniktj = kt;
  const double b = geometricangles(0.01, 0.006, 4e-4, [](double qq) {
    const double f = 2e-3 * (1.0 + 40.0 * qq);
    return f * f / (qq * s0) / (qq * s0);
  });
  double vn = 0.0, ve = 0.0;
  {
    stdoutcapture quiet(false);
    vn = pairclash::weesnjintegrand(ej, ki, r, proc);
    ve = pairclash::weesejintegrand(ej, ki, r, proc);
  }
  EXPECT_NEAR(vn / (fermi(ej, mu, kt) * b), 1.0, 1e-6);
  EXPECT_NEAR(ve / (ej * fermi(ej, mu, kt) * b), 1.0, 1e-6);
}

// Three nondegenerate levels at 0, 5 and 10 meV holding electrons only within
// 0.5 meV of their edges: the downward processes (i, i) -> (f, f) stay inside
// the grid and below 2 kfi, the upward ones have no final state.
struct levels {
  std::array<double, 3> e{0.0, 5.0, 10.0};
  std::array<double, 3> subef{-1.5, 3.5, 8.5};
  std::array<double, 3> subeleckt{0.1, 0.1, 0.1};
};

// The flux of (i, i) -> (f, f), i > f, for a constant table f0.
double downward(const levels& l, int i, int f, double f0, bool energy) {
  const double a = l.e[i - 1], mu = l.subef[i - 1], kt = l.subeleckt[i - 1];
  const double d = (2 * a - 2 * l.e[f - 1]) * dos * pi * 1e-16;
  const double one = energy ? simpson([&](double x) { return x * fermi(x, mu, kt); }, a, mu + 20 * kt)
                            : fermiint(mu, kt, a, mu + 20 * kt);
  return prefactor() * angleintegral(f0, d) * one * one;
}

void checkincrements(const std::array<double, 3>& inc, const double (&w)[3][3]) {
  for (int i = 0; i < 3; ++i) {
    double in = 0.0, out = 0.0;
    for (int f = 0; f < 3; ++f) {
      in += dt * w[f][i];
      out += dt * w[i][f];
    }
    EXPECT_EQ(inc[i], in - out);
  }
  // Electron-electron scattering moves electrons (and energy) between levels only.
  EXPECT_NEAR(inc[0] + inc[1] + inc[2], 0.0,
              1e-14 * (std::abs(inc[0]) + std::abs(inc[1]) + std::abs(inc[2])));
}

TEST_F(PairClash, NumberDriverTakesTheSameLevelPairs) {
  const double f0 = 2e-3;
  constanttable(f0);
  const levels l;
  std::array<double, 3> inc{};
  triostate::fluxmatrix w = {};
  {
    stdoutcapture quiet(false);
    inc = pairclash::eesnumber(l.e, l.subef, l.subeleckt, 0.0, w);
  }
  // The driver fills the matrix it is handed, not the run's shared one.
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f) EXPECT_EQ(triostate::wnumber_ees[i][f], 0.0);
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f) {
      if (f >= i) {
        EXPECT_EQ(w[i - 1][f - 1], 0.0) << i << f;
        continue;
      }
      const double expected = downward(l, i, f, f0, false);
      EXPECT_NEAR(w[i - 1][f - 1] / expected, 1.0, 1e-8) << i << "->" << f;
    }
  checkincrements(inc, w);
  EXPECT_GT(inc[0], 0.0);
  EXPECT_LT(inc[2], 0.0);
}

TEST_F(PairClash, EnergyDriverAddsTheExchangeProcesses) {
  // Only level 3 occupied: the exchange processes (3, j) -> (j, 3) find no
  // electron j, so the fluxes are those of (3, 3) -> (f, f).
  const double f0 = 2e-3;
  constanttable(f0);
  levels l;
  for (int s : {0, 1}) {
    l.subef[static_cast<std::size_t>(s)] =
        l.e[static_cast<std::size_t>(s)] - triostate::emptylevel_muoffset;
    l.subeleckt[static_cast<std::size_t>(s)] = 0.0;
  }
  std::array<double, 3> inc{};
  triostate::fluxmatrix w = {};
  {
    stdoutcapture quiet(false);
    inc = pairclash::eesenergy(l.e, l.subef, l.subeleckt, 0.0, w);
  }
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f) {
      if (i != 3 || f == 3) {
        EXPECT_EQ(w[i - 1][f - 1], 0.0) << i << f;
        continue;
      }
      EXPECT_NEAR(w[i - 1][f - 1] / downward(l, i, f, f0, true), 1.0, 1e-8) << i << "->" << f;
    }
  checkincrements(inc, w);
}

TEST_F(PairClash, ExchangeOfTwoOccupiedLevelsReachesZeroMomentumTransfer) {
  // The exchange process (2, 3) -> (3, 2) conserves the edge energies
  // (deltak02 = 0), so forward scattering has q -> 0, below the first grid
  // point: the run stops with the range message. (Level 1 is empty, so the
  // exchange processes with level 1 before it contribute nothing.)
  constanttable(2e-3);
  levels l;
  l.subef[0] = l.e[0] - triostate::emptylevel_muoffset;
  l.subeleckt[0] = 0.0;
  triostate::fluxmatrix scratch = {};
  const std::string err =
      fatalmessage([&] { pairclash::eesenergy(l.e, l.subef, l.subeleckt, 0.0, scratch); });
  EXPECT_EQ(err.rfind(" error in qalfa range, extend table domain, qAlfa=", 0), 0u) << err;
  // It is the exchange process (2, 3) -> (3, 2) that stops.
  const std::string direct = fatalmessage([&] {
    pairclash::calcwenergy_ees(l.e[1], l.subef[1], l.subeleckt[1], 2, l.e[2], l.subef[2],
                               l.subeleckt[2], 3, l.e[2], l.subef[2], l.subeleckt[2], 3, l.e[1],
                               2);
  });
  EXPECT_EQ(direct, err);
}

using testsupport::threads;

TEST_F(PairClash, StepDriverGivesTheSameBitsAndLinesOnOneAndOnSeveralThreads) {
  // The energy driver (the number driver shares its task scheme) with a form
  // factor that varies with q and level 3 alone occupied (the exchange
  // processes of two occupied levels reach q = 0).
  double q = 0.0;
  for (double& x : triostate::qalfaarrayees) x = (q += 0.0005);
  for (std::size_t k = 0; k < triostate::aijfgintegrandvector.size(); ++k)
    triostate::aijfgintegrandvector[k] =
        2e-3 * (1.0 + 40.0 * triostate::qalfaarrayees[k / 81] + 0.01 * static_cast<double>(k % 81));
  levels l;
  for (std::size_t s : {0u, 1u}) {
    l.subef[s] = l.e[s] - triostate::emptylevel_muoffset;
    l.subeleckt[s] = 0.0;
  }
  struct outcome {
    double w[3][3];
    std::array<double, 3> inc;
    std::string out;
  };
  const auto run = [&](int n) {
    threads t(n);
    outcome o{};
    stdoutcapture cap;
    o.inc = pairclash::eesenergy(l.e, l.subef, l.subeleckt, 0.0, o.w);
    o.out = cap.text();
    return o;
  };
  const outcome one = run(1);
  const outcome many = run(4);
  for (int i = 0; i < 3; ++i) {
    for (int f = 0; f < 3; ++f) EXPECT_EQ(many.w[i][f], one.w[i][f]) << i << f;
    EXPECT_EQ(many.inc[i], one.inc[i]);
  }
  EXPECT_EQ(many.out, one.out);
  EXPECT_GT(one.w[2][0], 0.0);
  EXPECT_GT(one.w[2][1], 0.0);
  EXPECT_NE(one.out.find("********(E) Integral"), std::string::npos);
}

TEST_F(PairClash, RangeFailureInAConcurrentProcessStopsAsOnOneThread) {
  // The exchange process (2, 3) -> (3, 2) stops the run (see above); the
  // lines written before the stop on both streams are those of one thread.
  constanttable(2e-3);
  levels l;
  l.subef[0] = l.e[0] - triostate::emptylevel_muoffset;
  l.subeleckt[0] = 0.0;
  std::string err[2], out[2];
  int k = 0;
  triostate::fluxmatrix scratch = {};
  for (int n : {1, 4}) {
    threads t(n);
    testsupport::stderrcapture cap;
    stdoutcapture outcap;
    try {
      pairclash::eesenergy(l.e, l.subef, l.subeleckt, 0.0, scratch);
      ADD_FAILURE() << "no stop with " << n << " threads";
    } catch (const common::fatalexit& x) {
      EXPECT_EQ(x.signal, 0);  // exit status 1
    }
    out[k] = outcap.text();
    err[k++] = cap.text();
  }
  EXPECT_EQ(err[1], err[0]);
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(err[0].rfind(" error in qalfa range, extend table domain, qAlfa=", 0), 0u) << err[0];
}

}  // namespace
