#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common.hpp"
#include "diagonalize.hpp"

using namespace diagonalize;

namespace {

// 1D Laplacian: diagonal 2, off-diagonal -1; eigenvalues 2 - 2 cos(k pi/(N+1)),
// eigenvectors sqrt(2/(N+1)) sin(j k pi/(N+1)).
double laplacianeigenvalue(int n, int k) {
  return 2.0 - 2.0 * std::cos(k * common::pi / (n + 1));
}

struct stevxresult {
  std::vector<double> values;
  common::statematrix vectors;
  int m = -1;
  bool error = true;
};

stevxresult stevx(std::vector<double> d, const std::vector<double>& e, double vl, double vu) {
  stevxresult r;
  d_stevx(d, e, vl, vu, r.vectors, r.m, r.error);
  if (!r.error) r.values.assign(d.begin(), d.begin() + r.m);
  return r;
}

void expectorthonormal(const common::statematrix& v) {
  for (int a = 0; a < v.cols; ++a)
    for (int b = a; b < v.cols; ++b) {
      double dot = 0.0;
      for (int i = 0; i < v.rows; ++i) dot += v(i, a) * v(i, b);
      EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
    }
}

}  // namespace

TEST(Stevx, LaplacianWindows) {
  const int n = 60;
  const std::vector<double> d(n, 2.0), e(n - 1, -1.0);
  auto mid = [&](int k) {  // between eigenvalues k and k + 1 (0 below the first)
    return k == 0 ? 0.0 : 0.5 * (laplacianeigenvalue(n, k) + laplacianeigenvalue(n, k + 1));
  };
  struct window {
    int from, to;  // eigenvalues from+1 .. to lie inside
  };
  for (const window w : {window{0, 5}, window{3, 4}, window{10, 30}, window{0, n}}) {
    const double vu = w.to == n ? 5.0 : mid(w.to);
    const auto r = stevx(d, e, mid(w.from), vu);
    ASSERT_FALSE(r.error);
    const int m = w.to - w.from;
    ASSERT_EQ(r.m, m);
    EXPECT_EQ(r.vectors.rows, n);
    EXPECT_EQ(r.vectors.cols, m);
    EXPECT_EQ(r.vectors.data.size(), static_cast<std::size_t>(n) * m);
    for (int k = 0; k < m; ++k) {
      const int kk = w.from + k + 1;
      EXPECT_NEAR(r.values[k], laplacianeigenvalue(n, kk), 1e-13);
      const double sign = r.vectors(0, k) > 0 ? 1.0 : -1.0;
      for (int j = 0; j < n; ++j)
        ASSERT_NEAR(r.vectors(j, k),
                    sign * std::sqrt(2.0 / (n + 1)) * std::sin((j + 1) * kk * common::pi / (n + 1)),
                    1e-12);
    }
    expectorthonormal(r.vectors);
  }
}

// Matrices with exactly representable eigenvalues: the window is open at the
// bottom and closed at the top.
TEST(Stevx, WindowOpenBelowClosedAbove) {
  struct windowcase {
    std::vector<double> d, e;
    double vl, vu;
    std::vector<double> values;
  };
  const std::vector<windowcase> cases = {
      {{4, 1, 3, 2, 5}, {0, 0, 0, 0}, 1.0, 3.0, {2, 3}},
      {{4, 1, 3, 2, 5}, {0, 0, 0, 0}, 0.5, 3.0, {1, 2, 3}},
      {{4, 1, 3, 2, 5}, {0, 0, 0, 0}, 1.0, std::nextafter(3.0, 0.0), {2}},
      {{4, 1, 3, 2, 5}, {0, 0, 0, 0}, 5.0, 6.0, {}},
      {{2, 2}, {1}, 0.0, 3.0, {1, 3}},
      {{2, 2}, {1}, 1.0, 3.0, {3}},
      {{2, 2}, {1}, 0.0, 1.0, {1}},
      {{7}, {}, 6.0, 7.0, {7}},
      {{7}, {}, 7.0, 8.0, {}},
  };
  for (const auto& c : cases) {
    const auto r = stevx(c.d, c.e, c.vl, c.vu);
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.m, static_cast<int>(c.values.size())) << c.vl << " " << c.vu;
    EXPECT_EQ(r.vectors.cols, r.m);
    for (int k = 0; k < r.m; ++k) EXPECT_NEAR(r.values[k], c.values[k], 1e-14);
    expectorthonormal(r.vectors);
  }
}

// Bad sizes and windows without an inside set the error before the
// eigen-solver is reached.
TEST(Stevx, BadArgumentsSetErrorWithoutCallingLapack) {
  resetlapackseconds();
  struct badcase {
    int n, ne;
    double vl, vu;
  };
  for (const auto& c : {badcase{5, 5, 0, 10}, badcase{5, 3, 0, 10}, badcase{0, 0, 0, 10},
                        badcase{1, 1, 0, 10}, badcase{5, 4, 3, 3}, badcase{5, 4, 4, 3},
                        badcase{5, 4, std::nan(""), 3}}) {
    std::vector<double> d(c.n, 1.0), e(c.ne, 0.5);
    common::statematrix v;
    int m = -1;
    bool error = false;
    d_stevx(d, e, c.vl, c.vu, v, m, error);
    EXPECT_TRUE(error) << c.n << " " << c.ne << " " << c.vl << " " << c.vu;
  }
  EXPECT_EQ(lapackseconds(), 0.0);
  const std::vector<double> d(200, 2.0), e(199, -1.0);
  EXPECT_FALSE(stevx(d, e, 0.0, 1.0).error);
  EXPECT_GT(lapackseconds(), 0.0);
  resetlapackseconds();
  EXPECT_EQ(lapackseconds(), 0.0);
}

// Random matrices, and clusters of nearly equal eigenvalues (weakly coupled
// copies of one block) with window ends on or next to eigenvalues: the
// eigenpairs agree with the full spectrum of DSTEV.
TEST(Stevx, AgreesWithFullSpectrum) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (int trial = 0; trial < 6; ++trial) {
    const int n = trial < 3 ? 150 : 4 * 37;
    std::vector<double> d(n), e(n - 1);
    if (trial < 3) {
      for (auto& x : d) x = 10.0 * u(gen);
      for (auto& x : e) x = u(gen);
    } else {
      for (int i = 0; i < n; ++i) d[i] = 2.0 + 0.1 * (i % 37);
      for (int i = 0; i < n - 1; ++i) e[i] = ((i + 1) % 37 == 0) ? 1e-13 : -1.0;
    }
    std::vector<double> all = d, sub = e;
    common::statematrix full;
    full.resize(n, n);
    bool error = true;
    d_stev(all, sub, full, error);
    ASSERT_FALSE(error);
    for (int lo : {0, 4, 20, 40}) {
      const int hi = lo + 1 + 3 * trial;
      // A window end exactly on a computed eigenvalue, or between two of them.
      const double vl = lo == 0 ? all[0] - 1.0 : all[lo - 1];
      const double vu = trial % 2 ? all[hi - 1] : 0.5 * (all[hi - 1] + all[hi]);
      const auto r = stevx(d, e, vl, vu);
      ASSERT_FALSE(r.error);
      // Eigenvalues at a window end within rounding may fall either way; all
      // others are found.
      auto inwindow = [&](double lo2, double hi2) {
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](double x) { return x > lo2 && x <= hi2; }));
      };
      EXPECT_GE(r.m, inwindow(vl + 1e-9, vu - 1e-9));
      EXPECT_LE(r.m, inwindow(vl - 1e-9, vu + 1e-9));
      EXPECT_EQ(r.vectors.cols, r.m);
      for (int k = 0; k < r.m; ++k) {
        EXPECT_GT(r.values[k], vl - 1e-12);
        EXPECT_LE(r.values[k], vu + 1e-12);
        const auto pos = std::lower_bound(all.begin(), all.end(), r.values[k] - 1e-10);
        ASSERT_NE(pos, all.end());
        EXPECT_NEAR(*pos, r.values[k], 1e-10);
      }
      expectorthonormal(r.vectors);
    }
  }
}

TEST(Syev, DenseMatrixFromEitherTriangle) {
  const double s2 = std::sqrt(2.0);
  for (char uplo : {'U', 'L'}) {
    common::statematrix a;
    a.resize(3, 3);
    // Only the named triangle holds the matrix [[2,-1,0],[-1,2,-1],[0,-1,2]];
    // the other one holds junk that must not be read.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const bool named = uplo == 'U' ? i <= j : i >= j;
        a(i, j) = named ? (i == j ? 2.0 : (std::abs(i - j) == 1 ? -1.0 : 0.0)) : 99.0;
      }
    std::vector<double> w(3);
    bool error = true;
    d_syev(uplo, a, w, error);
    ASSERT_FALSE(error);
    EXPECT_NEAR(w[0], 2.0 - s2, 1e-14);
    EXPECT_NEAR(w[1], 2.0, 1e-14);
    EXPECT_NEAR(w[2], 2.0 + s2, 1e-14);
    expectorthonormal(a);
  }
  common::statematrix a;
  a.resize(3, 3);
  std::vector<double> w2(2);
  bool error = false;
  d_syev('U', a, w2, error);
  EXPECT_TRUE(error);
  a.resize(3, 2);
  std::vector<double> w3(3);
  error = false;
  d_syev('U', a, w3, error);
  EXPECT_TRUE(error);
  a.resize(3, 3);
  error = false;
  d_syev('X', a, w3, error);  // no such triangle
  EXPECT_TRUE(error);
  a.resize(0, 0);
  std::vector<double> w0;
  error = false;
  d_syev('U', a, w0, error);
  EXPECT_TRUE(error);
}

TEST(Stev, WholeLaplacianSpectrumAndSizeChecks) {
  const int n = 40;
  std::vector<double> d(n, 2.0), e(n - 1, -1.0);
  common::statematrix z;
  z.resize(n, n);
  bool error = true;
  d_stev(d, e, z, error);
  ASSERT_FALSE(error);
  for (int k = 0; k < n; ++k) EXPECT_NEAR(d[k], laplacianeigenvalue(n, k + 1), 1e-13);
  expectorthonormal(z);

  struct sizecase {
    int nd, ne, rows, cols;
  };
  for (const auto& c : {sizecase{4, 4, 4, 4}, sizecase{4, 3, 4, 3}, sizecase{4, 3, 3, 4},
                        sizecase{0, 0, 0, 0}}) {
    std::vector<double> dd(c.nd, 1.0), ee(c.ne, 0.0);
    common::statematrix zz;
    zz.resize(c.rows, c.cols);
    bool err = false;
    d_stev(dd, ee, zz, err);
    EXPECT_TRUE(err);
  }
  std::vector<double> one = {3.5}, none;
  common::statematrix z1;
  z1.resize(1, 1);
  d_stev(one, none, z1, error);
  EXPECT_FALSE(error);
  EXPECT_EQ(one[0], 3.5);
  EXPECT_EQ(std::abs(z1(0, 0)), 1.0);
}
