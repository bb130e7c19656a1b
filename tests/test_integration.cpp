/*
 * Checks grid integrals, Allen lengths, line integrals and adaptive quadrature against closed
 * forms or slower recomputations. The helpers at the top build grids and random vectors, evaluate
 * the Allen sums by definition and match fatal error text. Exact comparison is used where two
 * calculations should perform the same floating-point operations, and a tolerance where a result
 * approximates an integral. Generators have fixed seeds, so a failure repeats with the same
 * inputs. The stop request held in common outlives a single call, so the test that raises it must
 * clear it before later quadratures can run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common.hpp"
#include "integration.hpp"
#include "testsupport.hpp"

using namespace integration;

namespace {

// Each point is computed from its index instead of by adding dz repeatedly, so rounding does not
// build up along the grid. The step that the integrals see is z[1] - z[0], which can differ from
// dz in the last bits.
std::vector<double> grid(int n, double z0, double dz) {
  std::vector<double> z(n);
  for (int i = 0; i < n; ++i) z[i] = z0 + i * dz;
  return z;
}

// The generator is passed by reference and advances, so successive calls give different vectors
// and the order of calls fixes which vector gets which values.
std::vector<double> randomvec(std::mt19937& gen, int n) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (auto& x : v) x = u(gen);
  return v;
}

// The Allen lengths by their definition: every prefix sum recomputed from the
// start, in index order, with the same terms.
double prefix(const std::vector<double>& terms, int k) {
  // k counts terms, so k = 0 gives 0 and k may not exceed the size of terms. The additions run
  // strictly left to right, because another order could round differently and break the exact
  // comparisons.
  double s = 0.0;
  for (int m = 0; m < k; ++m) s = s + terms[m];
  return s;
}

// Needs at least two points, as the step is z[1] - z[0]. With dz = 1 and two points where every
// function is 1: w = {1, 1}, f = {1, 2}, the sums of fw are 1 and 3, h = {-1, -3}, and the result
// is -4. Recomputing the prefixes makes the cost quadratic in n.
double naiveallen(const std::vector<double>& z, const std::vector<double>& p0,
                  const std::vector<double>& pi, const std::vector<double>& pj) {
  const int n = static_cast<int>(z.size());
  const double dz = z[1] - z[0];
  std::vector<double> w(n), f(n), fw(n), h(n);
  for (int m = 0; m < n; ++m) w[m] = p0[m] * pj[m] * dz;
  for (int k = 0; k < n; ++k) f[k] = prefix(w, k + 1);
  for (int m = 0; m < n; ++m) fw[m] = f[m] * dz;
  for (int k = 0; k < n; ++k) h[k] = -(p0[k] * pi[k] * prefix(fw, k + 1)) * dz;
  return prefix(h, n);
}

// Sums the squared running overlap. For the same two-point input of ones, f is 1 and then 2, so
// the terms are 1 and 4 and the result is 5.
double naiveallen2(const std::vector<double>& z, const std::vector<double>& p0,
                   const std::vector<double>& p) {
  const int n = static_cast<int>(z.size());
  const double dz = z[1] - z[0];
  std::vector<double> w(n), t(n);
  for (int m = 0; m < n; ++m) w[m] = p0[m] * p[m] * dz;
  for (int k = 0; k < n; ++k) {
    const double f = prefix(w, k + 1);
    t[k] = f * f * dz;
  }
  return prefix(t, n);
}

// The capture has to exist before the call so that the message lands in it. The whole text is
// compared, including the leading space and final newline, so extra output fails the check as
// well.
void expectfatal(const std::function<void()>& call, const std::string& message) {
  testsupport::stderrcapture cap;
  EXPECT_THROW(call(), common::fatalexit);
  EXPECT_EQ(cap.text(), " " + message + "\n");
}

}  // namespace

// ---- grid integrals ---------------------------------------------------------

TEST(GridIntegrals, WeightsAndRectangleSums) {
  // The step 0.5 and the values of y are exact in binary, which permits comparison without a
  // tolerance. The third argument limits the sum to the leading points: for 3 it is (1 + 2 - 4) *
  // 0.5 = -0.5.
  const auto z = grid(5, -3.0, 0.5);
  const std::vector<double> y = {1.0, 2.0, -4.0, 8.0, 3.0};
  std::vector<double> w(5);
  weightfunction(z, y, w);
  EXPECT_EQ(w, (std::vector<double>{0.5, 1.0, -2.0, 4.0, 1.5}));
  EXPECT_EQ(integratefunction(z, y), 5.0);
  EXPECT_EQ(integratefunction(z, y, 1), 0.5);
  EXPECT_EQ(integratefunction(z, y, 3), -0.5);
  EXPECT_EQ(integratefunction(z, y, 0), 0.0);
  EXPECT_EQ(integratefunction(z, y, 5), 5.0);
}

TEST(GridIntegrals, SizeMismatchesStop) {
  const auto z = grid(4, 0.0, 1.0);
  const std::vector<double> y4(4, 1.0), y3(3, 1.0);
  std::vector<double> w4(4), w3(3);
  const std::string wf = "Arrays size mismatch in weightFunction function.";
  const std::string al = "Wrong dimension of arrays in calcLengthTensorAllen";
  expectfatal([&] { weightfunction(z, y3, w3); }, wf);
  expectfatal([&] { weightfunction(z, y4, w3); }, wf);
  expectfatal([&] { integratefunction(z, y3); }, wf);
  // A count of 1 would fit the short array, yet the size mismatch is still the error reported.
  expectfatal([&] { integratefunction(z, y3, 1); }, wf);
  expectfatal([&] { calclengthtensorallen(z, y3, y4, y4); }, al);
  expectfatal([&] { calclengthtensorallen(z, y4, y4, y3); }, al);
  expectfatal([&] { calclengthtensorallen2(z, y4, y3); }, al);
  expectfatal([&] { calclengthtensorallenfaster(z, y4, y3, y4); }, al);
  common::statematrix s;
  // Three rows against a grid of four points; rows are grid points and columns are states.
  s.resize(3, 2);
  expectfatal([&] { normalizestates(z, s); }, "Arrays size mismatch in normalizeStates function.");
  // Cases the callers must never produce: a count beyond the array, a grid
  // without a step.
  expectfatal([&] { integratefunction(z, y4, 5); }, "Wrong number of points in integrateFunction.");
  expectfatal([&] { integratefunction(z, y4, -1); }, "Wrong number of points in integrateFunction.");
  // One point gives no z[1] - z[0], so the call must stop before forming a step.
  const std::vector<double> one = {1.0};
  expectfatal([&] { integratefunction(one, one); },
              "Grid with fewer than two points in integration.");
}

TEST(GridIntegrals, NormalizeStatesGivesUnitNorm) {
  const int n = 50;
  const auto z = grid(n, 0.0, 2.5);
  common::statematrix s;
  s.resize(n, 3);
  std::mt19937 gen(3);
  for (int c = 0; c < 3; ++c) {
    auto v = randomvec(gen, n);
    double norm = 0.0;
    for (double x : v) norm += x * x;
    // Columns enter with a unit sum of squares, so with step 2.5 their grid integral is 2.5 and
    // not 1. A normalizestates that left them unchanged would therefore fail below.
    for (int i = 0; i < n; ++i) s(i, c) = v[i] / std::sqrt(norm);
  }
  normalizestates(z, s);
  for (int c = 0; c < 3; ++c) {
    std::vector<double> sq(n);
    for (int i = 0; i < n; ++i) sq[i] = s(i, c) * s(i, c);
    EXPECT_NEAR(integratefunction(z, sq), 1.0, 1e-14);
  }
}

// ---- Allen lengths ----------------------------------------------------------

TEST(AllenLengths, RunningSumsEqualThePrefixDefinition) {
  std::mt19937 gen(2024);
  // Starts at 2, the smallest grid that has a step. Equality is exact, so the tested functions
  // must add and multiply in the same order as the naive versions.
  for (int n : {2, 3, 17, 400}) {
    const auto z = grid(n, -10.0, 0.37);
    const auto p0 = randomvec(gen, n), pi = randomvec(gen, n), pj = randomvec(gen, n);
    EXPECT_EQ(calclengthtensorallen(z, p0, pi, pj), naiveallen(z, p0, pi, pj));
    EXPECT_EQ(calclengthtensorallen(z, p0, pj, pj), naiveallen(z, p0, pj, pj));
    EXPECT_EQ(calclengthtensorallen2(z, p0, pi), naiveallen2(z, p0, pi));
    // The faster form is the geometric mean of the two single-state lengths, not an approximation
    // within a tolerance of calclengthtensorallen.
    EXPECT_EQ(calclengthtensorallenfaster(z, p0, pi, pj),
              std::sqrt(naiveallen2(z, p0, pi) * naiveallen2(z, p0, pj)));
  }
}

TEST(AllenLengths, SignInvariancesAndZeroOverlap) {
  std::mt19937 gen(99);
  const int n = 64;
  const auto z = grid(n, 0.0, 1.0);
  auto p0 = randomvec(gen, n), pj = randomvec(gen, n);
  // Takes its argument by value, so the caller's vector keeps its signs and can be reused in the
  // next comparison.
  auto minus = [](std::vector<double> v) {
    for (auto& x : v) x = -x;
    return v;
  };
  const double s = calclengthtensorallen(z, p0, pj, pj);
  // Flipping both states, or psi0 alone, changes the sign of two factors in every term, which
  // cancel. Negation is exact in floating point, so the results must match bit for bit.
  EXPECT_EQ(calclengthtensorallen(z, p0, minus(pj), minus(pj)), s);
  EXPECT_EQ(calclengthtensorallen(z, minus(p0), pj, pj), s);
  EXPECT_EQ(calclengthtensorallen2(z, minus(p0), minus(pj)), calclengthtensorallen2(z, p0, pj));

  // Disjoint supports: psi0 psi_j vanishes everywhere.
  std::vector<double> left(n, 0.0), right(n, 0.0);
  // left is nonzero for indices 0 to 31 and right for 32 to 63. Their product is zero at each
  // point, so the running overlap stays zero and the random outer factor pj has no influence.
  for (int i = 0; i < n / 2; ++i) left[i] = 1.0 + i;
  for (int i = n / 2; i < n; ++i) right[i] = 2.0 - i;
  EXPECT_EQ(calclengthtensorallen(z, left, pj, right), 0.0);
  EXPECT_EQ(calclengthtensorallen2(z, left, right), 0.0);
}

// Infinite well of width L: for the two lowest states the Allen length is
// the integral of the squared running overlap, 5 L / (9 pi^2).
TEST(AllenLengths, InfiniteWellClosedForm) {
  const double width = 100.0;
  const int n = 4000;
  // The n points lie strictly inside the well, from dz to width - dz. The two walls are left out,
  // where both states vanish and would add nothing.
  const double dz = width / (n + 1);
  const auto z = grid(n, dz, dz);
  std::vector<double> p1(n), p2(n);
  for (int i = 0; i < n; ++i) {
    p1[i] = std::sqrt(2.0 / width) * std::sin(common::pi * z[i] / width);
    p2[i] = std::sqrt(2.0 / width) * std::sin(2.0 * common::pi * z[i] / width);
  }
  // The running overlap is 4/(3 pi) sin^3(pi z / L), and the mean of sin^6 over the well is 5/16,
  // so its squared integral is 16/(9 pi^2) * 5/16 * L, about 5.63 for L = 100. The first formula
  // agrees through integration by parts, since the overlap is zero at both walls.
  const double exact = 5.0 * width / (9.0 * common::pi * common::pi);
  EXPECT_NEAR(calclengthtensorallen(z, p1, p2, p2), exact, 1e-3 * exact);
  EXPECT_NEAR(calclengthtensorallen2(z, p1, p2), exact, 1e-3 * exact);
  EXPECT_NEAR(calclengthtensorallenfaster(z, p1, p2, p2), exact, 1e-3 * exact);
}

// ---- line integrals ---------------------------------------------------------

TEST(LineIntegrals, ClosedForms) {
  const double pi = common::pi;
  // A straight line from (x1, f1) to (x2, f2), with the expected integrals of its product with
  // cos(w x) and sin(w x).
  struct linecase {
    double w, x1, f1, x2, f2, cosint, sinint;
  };
  // Zero w and zero interval length are the delicate inputs, since dividing by either would give
  // no finite value. In the trapezoid row the result is 3 * (3 - 5) / 2 = -3.
  const std::vector<linecase> cases = {
      {0.0, 0.0, 1.0, 2.0, 1.0, 2.0, 0.0},
      {0.0, -1.0, 3.0, 2.0, -5.0, -3.0, 0.0},  // trapezoid
      {1.0, 0.0, 1.0, pi, 1.0, 0.0, 2.0},
      {1.0, 0.0, 0.0, pi, pi, -2.0, pi},  // x cos x, x sin x
      {2.0, 0.5, 1.0, 0.5, 1.0, 0.0, 0.0},  // empty interval
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(coslineintegral(c.w, c.x1, c.f1, c.x2, c.f2), c.cosint, 1e-14);
    EXPECT_NEAR(sinlineintegral(c.w, c.x1, c.f1, c.x2, c.f2), c.sinint, 1e-14);
  }
}

// ---- adaptive quadrature ----------------------------------------------------

TEST(Quadrature, KnownIntegrals) {
  // ier starts at -1 so that a wrapper that never writes it cannot pass. With an absolute
  // tolerance of 0, the relative one alone decides convergence.
  double r = 0.0;
  int ier = -1;
  // The integrand is infinite at x = 0, which works because the Gauss-Kronrod nodes lie inside the
  // interval.
  dqags_wrapper([](double x) { return 1.0 / std::sqrt(x); }, 0.0, 1.0, 0.0, 1e-8, r, ier);
  EXPECT_EQ(ier, 0);
  EXPECT_NEAR(r, 2.0, 1e-12);
  dqags_wrapper([](double x) { return std::sin(x); }, 0.0, common::pi, 0.0, 1e-10, r, ier);
  EXPECT_EQ(ier, 0);
  EXPECT_NEAR(r, 2.0, 1e-14);
  dqags_wrapper([](double x) { return std::exp(x); }, 1.0, 0.0, 0.0, 1e-10, r, ier);  // reversed
  EXPECT_EQ(ier, 0);
  EXPECT_NEAR(r, 1.0 - std::exp(1.0), 1e-14);
}

// Every kind of callable goes through the same quadrature.
double square(double x) { return x * x; }
TEST(Quadrature, CallableKinds) {
  double r1 = 0, r2 = 0, r3 = 0, r4 = 0;
  int i1 = -1, i2 = -1, i3 = -1, i4 = -1;
  dqags_wrapper(square, 0.0, 1.0, 0.0, 1e-10, r1, i1);
  const std::function<double(double)> f = square;
  dqags_wrapper(f, 0.0, 1.0, 0.0, 1e-10, r2, i2);
  int calls = 0;
  // calls is captured by reference, so the count reaches this variable even if the callable is
  // copied on its way.
  dqags_wrapper([&calls](double x) mutable { ++calls; return x * x; }, 0.0, 1.0, 0.0, 1e-10, r3,
                i3);
  double (*fp)(double) = &square;
  dqags_wrapper(fp, 0.0, 1.0, 0.0, 1e-10, r4, i4);
  EXPECT_EQ(i1 + i2 + i3 + i4, 0);
  EXPECT_NEAR(r1, 1.0 / 3.0, 1e-15);
  // The same function and limits must lead to the same nodes and sums, so the results are
  // identical and not just close.
  EXPECT_EQ(r2, r1);
  EXPECT_EQ(r3, r1);
  EXPECT_EQ(r4, r1);
  EXPECT_GT(calls, 0);
}

// The inner integrals of a nested quadrature equal separate calls at the same
// points, and the outer result equals the quadrature of those values.
TEST(Quadrature, NestedEqualsSeparateCalls) {
  auto inner = [](double x, double& r, int& ier) {
    dqags_wrapper([x](double y) { return std::exp(-x * y); }, 0.0, 1.0, 0.0, 1e-10, r, ier);
  };
  // Keyed by the exact abscissa the outer quadrature asked for; the inner values are (1 - e^-x)/x
  // to within tolerance.
  std::map<double, double> seen;
  double outer = 0.0;
  int ier = -1;
  dqags_wrapper(
      [&](double x) {
        double r = 0.0;
        int e = -1;
        inner(x, r, e);
        EXPECT_EQ(e, 0);
        seen[x] = r;
        return r;
      },
      0.0, 1.0, 0.0, 1e-10, outer, ier);
  EXPECT_EQ(ier, 0);
  ASSERT_FALSE(seen.empty());
  for (const auto& [x, value] : seen) {
    double r = 0.0;
    int e = -1;
    inner(x, r, e);
    EXPECT_EQ(r, value);
  }
  double flat = 0.0;
  int ier2 = -1;
  // at() throws for an x that was not seen before, so this pass also proves that the nodes do not
  // depend on whether the integrand itself runs a quadrature.
  dqags_wrapper([&](double x) { return seen.at(x); }, 0.0, 1.0, 0.0, 1e-10, flat, ier2);
  EXPECT_EQ(ier2, 0);
  EXPECT_EQ(flat, outer);
  EXPECT_NEAR(outer, 0.7965995992970531, 1e-12);  // integral of (1 - e^-x)/x over [0, 1]
}

TEST(Quadrature, FourLevelsOfNesting) {
  // A std::function because the lambda has to call itself by name. At the deepest point four
  // quadratures are active at once, so any workspace shared between them would corrupt the result.
  // With one 21-point rule per level, that takes 21^4 = 194481 evaluations.
  std::function<double(int, double)> level = [&](int depth, double sum) -> double {
    if (depth == 4) return sum;
    double r = 0.0;
    int ier = -1;
    dqags_wrapper([&](double x) { return level(depth + 1, sum + x); }, 0.0, 1.0, 0.0, 1e-8, r,
                  ier);
    EXPECT_EQ(ier, 0);
    return r;
  };
  EXPECT_NEAR(level(0, 0.0), 2.0, 1e-12);  // mean of x + y + z + w over the unit 4-cube is 2
}

// The QUADPACK codes of the failures of QAGS.
TEST(Quadrature, ErrorCodes) {
  struct codecase {
    const char* name;
    std::function<double(double)> f;
    double a, b, epsabs, epsrel;
    int ier;
  };
  // The x^-0.95 log x case has a finite integral, -1/0.05^2 = -400, while 1/x and 1/x^2 diverge at
  // 0. The last two rows are rejected for their tolerances, as 1e-14 lies below 50 eps, about
  // 1.11e-14, and the absolute tolerance is not positive.
  const std::vector<codecase> cases = {
      {"subdivision limit", [](double x) { return std::sin(1e6 * x); }, 0, 1000, 0, 1e-10, 1},
      {"round-off", [](double x) { return std::pow(x, -0.7) * std::cos(10 * x); }, 0, 1, 0,
       1.2e-14, 2},
      {"bad integrand", [](double x) { return 1.0 / x; }, 0, 1, 0, 1e-8, 3},
      {"extrapolation round-off", [](double x) { return std::pow(x, -0.95) * std::log(x); }, 0, 1,
       0, 1e-12, 4},
      {"divergence", [](double x) { return 1.0 / (x * x); }, 0, 1, 0, 1e-8, 5},
      {"no tolerance", [](double x) { return x; }, 0, 1, 0, 0, 6},
      {"tolerance below 50 eps", [](double x) { return x; }, 0, 1, -1.0, 1e-14, 6},
  };
  for (const auto& c : cases) {
    // Starts at -1 so that the zero expected with code 6 must have been written by the call.
    double r = -1.0;
    int ier = -1;
    dqags_wrapper(c.f, c.a, c.b, c.epsabs, c.epsrel, r, ier);
    EXPECT_EQ(ier, c.ier) << c.name;
    if (c.ier == 6) {
      EXPECT_EQ(r, 0.0) << c.name;
    }
  }
  // The smallest relative tolerance QAGS accepts with epsabs = 0.
  double r = 0.0;
  int ier = -1;
  dqags_wrapper([](double x) { return x; }, 0, 1, 0, 50 * 2.220446049250313e-16, r, ier);
  EXPECT_EQ(ier, 0);
}

// An exception of the integrand leaves the quadrature intact, from any depth,
// the integrand is not called again after it, and later calls work normally.
TEST(Quadrature, ExceptionsPassThrough) {
  int callsafter = 0;
  bool thrown = false;
  double r = 0.0;
  int ier = -1;
  // Sets thrown before raising the error, so any further evaluation is counted in callsafter.
  auto failing = [&](double x) -> double {
    if (thrown) ++callsafter;
    if (x > 0.3) {
      thrown = true;
      common::exitwitherror();
    }
    return x;
  };
  EXPECT_THROW(dqags_wrapper(failing, 0.0, 1.0, 0.0, 1e-10, r, ier), common::fatalexit);
  EXPECT_TRUE(thrown);
  EXPECT_EQ(callsafter, 0);

  // The inner integrand throws once x * y exceeds 0.5: for x = 0.8 that needs y > 0.625, while for
  // x up to 0.5 the inner integral completes. The exception thus crosses two active quadratures.
  EXPECT_THROW(dqags_wrapper(
                   [&](double x) {
                     double inner = 0.0;
                     int e = -1;
                     dqags_wrapper([x](double y) -> double {
                       if (x * y > 0.5) throw std::runtime_error("inner failure");
                       return y;
                     },
                                   0.0, 1.0, 0.0, 1e-8, inner, e);
                     return inner;
                   },
                   0.0, 1.0, 0.0, 1e-8, r, ier),
               std::runtime_error);
  // Written as try and catch because the message matters too: the original exception must arrive,
  // not a replacement of the same type.
  try {
    const std::function<double(double)> g = [](double) -> double {
      throw std::runtime_error("kept message");
    };
    dqags_wrapper(g, 0.0, 1.0, 0.0, 1e-8, r, ier);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "kept message");
  }

  // Uses the quadrature again after three aborted calls; the exact value is 2^3 = 8.
  dqags_wrapper([](double x) { return 3.0 * x * x; }, 0.0, 2.0, 0.0, 1e-10, r, ier);
  EXPECT_EQ(ier, 0);
  EXPECT_NEAR(r, 8.0, 1e-13);
}

// A stop signal ends a quadrature from any depth of nesting: the run's
// fatalexit with the signal leaves the outermost call, no integrand at any
// level is called once the stop has been requested, an integrand's own
// exception thrown first is the one kept, and later calls work normally.
TEST(Quadrature, StopSignalEndsNestedQuadratures) {
  // Clears the stop on leaving the test, even through an unexpected exception. A request left
  // pending would end quadratures in tests that run later.
  struct clearafter {
    ~clearafter() { common::clearstop(); }
  } clear;
  struct stopcase {
    const char* name;
    int stopat;        // innermost evaluation that requests the stop; 0: before the call
    bool alsothrows;   // and then throws an exception of its own
  };
  for (const stopcase& c : {stopcase{"pending before the call", 0, false},
                            stopcase{"first evaluation", 1, false},
                            stopcase{"deep in the nesting", 5000, false},
                            stopcase{"after an exception of the integrand", 5000, true}}) {
    SCOPED_TRACE(c.name);
    common::clearstop();
    if (c.stopat == 0) common::requeststop(SIGTERM);
    int innermost = 0;
    int callsafter = 0;
    // Runs first at every level. The evaluation that requests the stop is not counted itself,
    // because its own check happens before the request.
    const auto counted = [&] {
      if (common::stopsignal() != 0) ++callsafter;
    };
    const auto level3 = [&](double z) -> double {
      counted();
      // innermost is already 1 at the first comparison, so stopat = 0 never triggers here. If one
      // 21-point rule suffices per level, each x costs 441 innermost evaluations and number 5000
      // falls within the twelfth x.
      if (++innermost == c.stopat) {
        // The request precedes the throw, so in the last case both are pending and the test can
        // tell which one wins.
        common::requeststop(SIGTERM);
        if (c.alsothrows) throw std::runtime_error("own failure");
      }
      return z * z;
    };
    const auto level2 = [&](double y) -> double {
      counted();
      double r = 0.0;
      int ier = -1;
      dqags_wrapper(level3, 0.0, y, 0.0, 1e-10, r, ier);
      return r;
    };
    const auto level1 = [&](double x) -> double {
      counted();
      double r = 0.0;
      int ier = -1;
      dqags_wrapper(level2, 0.0, x, 0.0, 1e-10, r, ier);
      return r;
    };
    double r = -1.0;
    int ier = -1;
    // Stays -1 unless a fatalexit arrives, which is the value expected when the integrand's own
    // exception comes out.
    int signal = -1;
    bool own = false;
    try {
      dqags_wrapper(level1, 0.0, 1.0, 0.0, 1e-10, r, ier);
    } catch (const common::fatalexit& e) {
      signal = e.signal;
    } catch (const std::runtime_error&) {
      own = true;
    }
    EXPECT_EQ(own, c.alsothrows);
    EXPECT_EQ(signal, c.alsothrows ? -1 : SIGTERM);
    EXPECT_EQ(callsafter, 0);
    // The exact count shows that no innermost evaluation followed the request: 0, 1 or 5000 calls.
    EXPECT_EQ(innermost, c.stopat);
  }
  // The last case made a request that may still be pending, and the ordinary call below would then
  // end early.
  common::clearstop();
  double r = 0.0;
  int ier = -1;
  dqags_wrapper([](double x) { return 3.0 * x * x; }, 0.0, 2.0, 0.0, 1e-10, r, ier);
  EXPECT_EQ(ier, 0);
  EXPECT_NEAR(r, 8.0, 1e-13);
}
