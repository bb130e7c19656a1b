#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "common.hpp"
#include "diagonalize.hpp"
#include "testsupport.hpp"

using namespace diagonalize;

extern "C" {
void dstevx_(const char* jobz, const char* range, const int* n, double* d, double* e,
             const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, double* work,
             int* iwork, int* ifail, int* info, std::size_t jobzlen, std::size_t rangelen);
double dlamch_(const char* cmach, std::size_t cmachlen);
}

namespace {

#if defined(VORBANEX_SANITIZED)
constexpr bool sanitized = true;  // sanitizer shadow memory cannot live under RLIMIT_AS
#else
constexpr bool sanitized = false;
#endif

// What DSTEVX itself returns for the window, called with an N x N block.
struct lapackresult {
  int m = 0;
  int info = 0;
  std::vector<double> w, z;
};

lapackresult lapackstevx(std::vector<double> d, std::vector<double> e, double vl, double vu) {
  lapackresult r;
  const int n = static_cast<int>(d.size());
  e.resize(std::max<std::size_t>(1, e.size()));
  r.w.resize(d.size());
  r.z.resize(d.size() * d.size());
  std::vector<double> work(5 * d.size());
  std::vector<int> iwork(5 * d.size()), ifail(d.size());
  const int il = 0, iu = 0;
  const double abstol = 2.0 * dlamch_("S", 1);
  dstevx_("V", "V", &n, d.data(), e.data(), &vl, &vu, &il, &iu, &abstol, &r.m, r.w.data(),
          r.z.data(), &n, work.data(), iwork.data(), ifail.data(), &r.info, 1, 1);
  return r;
}

// Runs `body` in a forked child; its return value is the child's exit status
// (-1 when the child did not exit normally).
int inchild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 125;  // an exception must not run the rest of the tests in the child
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Lowers the address-space limit of this process to `bytes`.
void limitaddressspace(std::uint64_t bytes) {
  struct rlimit rl;
  getrlimit(RLIMIT_AS, &rl);
  rl.rlim_cur = bytes;
  setrlimit(RLIMIT_AS, &rl);
}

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

// Bad sizes, non-finite entries and windows without an inside set the error;
// LAPACK would stop the process on several of them (XERBLA), so reaching the
// checks at all shows it was not called.
TEST(Stevx, BadArgumentsSetError) {
  struct badcase {
    int n, ne;
    double vl, vu;
  };
  for (const auto& c : {badcase{5, 5, 0, 10}, badcase{5, 3, 0, 10}, badcase{0, 0, 0, 10},
                        badcase{1, 1, 0, 10}, badcase{5, 4, 3, 3}, badcase{5, 4, 4, 3},
                        badcase{5, 4, std::nan(""), 3}, badcase{1, 0, 4, 3}}) {
    std::vector<double> d(c.n, 1.0), e(c.ne, 0.5);
    common::statematrix v;
    int m = -1;
    bool error = false;
    d_stevx(d, e, c.vl, c.vu, v, m, error);
    EXPECT_TRUE(error) << c.n << " " << c.ne << " " << c.vl << " " << c.vu;
    EXPECT_TRUE(windowstep(std::vector<double>(c.n, 1.0), e, c.vl, c.vu).error);
  }
  // A matrix with a NaN or infinite entry has no eigenvalues to count.
  const double inf = std::numeric_limits<double>::infinity();
  for (const auto& [d0, e0] : {std::pair{std::nan(""), 0.5}, std::pair{inf, 0.5},
                               std::pair{1.0, -inf}}) {
    std::vector<double> d = {d0, 1.0, 2.0}, e = {e0, 0.5};
    common::statematrix v;
    int m = -1;
    bool error = false;
    d_stevx(d, e, 0.0, 10.0, v, m, error);
    EXPECT_TRUE(error) << d0 << " " << e0;
  }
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

namespace {

// Matrix families whose spectra put window ends on hard places: splits and
// 1 x 1 blocks, multiple and nearly multiple eigenvalues, matrices DSTEVX
// scales before counting, and N = 1.
struct family {
  const char* name;
  double scale;                  // every entry is multiplied by it
  std::function<void(std::mt19937&, std::vector<double>&, std::vector<double>&)> fill;
};

std::vector<family> families() {
  auto uniform = [](std::mt19937& g, std::vector<double>& v) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : v) x = u(g);
  };
  auto random = [=](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
    uniform(g, d);
    uniform(g, e);
  };
  // Two copies of one random block, coupled by c.
  auto twins = [=](double c) {
    return [=](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
      random(g, d, e);
      const std::size_t h = d.size() / 2;
      for (std::size_t i = 0; i < h; ++i) d[h + i] = d[i];
      for (std::size_t i = 0; i + 1 < h; ++i) e[h + i] = e[i];
      if (h > 0) e[h - 1] = c;
    };
  };
  return {
      {"random", 1.0, random},
      {"zero off-diagonals", 1.0,
       [=](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
         random(g, d, e);
         for (std::size_t i = 0; i < e.size(); ++i)
           if (g() % 3 == 0) e[i] = 0.0;
       }},
      {"laplacian", 1.0,
       [](std::mt19937&, std::vector<double>& d, std::vector<double>& e) {
         std::fill(d.begin(), d.end(), 2.0);
         std::fill(e.begin(), e.end(), -1.0);
       }},
      {"diagonal, repeated entries", 1.0,
       [](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
         for (auto& x : d) x = static_cast<double>(g() % 4);
         std::fill(e.begin(), e.end(), 0.0);
       }},
      {"double eigenvalues", 1.0, twins(0.0)},
      {"nearly double eigenvalues", 1.0, twins(1e-15)},
      {"tiny, scaled up", 1e-300, random},
      {"huge, scaled down", 1e290, random},
      // Small couplings, and couplings below DSTEBZ's split threshold.
      {"small and negligible couplings", 1.0,
       [=](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
         random(g, d, e);
         for (std::size_t i = 0; i < e.size(); ++i)
           e[i] *= (i % 3 == 0) ? 1e-8 : ((i % 3 == 1) ? 1e-17 : 1.0);
       }},
      // Couplings of the size of the Schroedinger matrices (-C/m ~ 1e4 meV),
      // so that the pivot minimum is well above the safe minimum.
      {"schroedinger scale", 1.0,
       [=](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
         std::uniform_real_distribution<double> u(1e3, 2e4);
         for (auto& x : e) x = -u(g);
         for (std::size_t i = 0; i < d.size(); ++i)
           d[i] = (i > 0 ? -e[i - 1] : 0.0) + (i < e.size() ? -e[i] : 0.0) + u(g) / 10.0;
       }},
      // 2 x 2 blocks [[a, b], [b, a]] on their own: the eigenvalues a +- |b| lie
      // on the ends of each block's Gershgorin interval.
      {"eigenvalues on gershgorin ends", 1.0,
       [=](std::mt19937& g, std::vector<double>& d, std::vector<double>& e) {
         random(g, d, e);
         for (std::size_t i = 0; i + 1 < d.size(); i += 2) d[i + 1] = d[i];
         for (std::size_t i = 1; i < e.size(); i += 2) e[i] = 0.0;
       }},
  };
}

// Window ends on, one ulp below and one ulp above every eigenvalue (from
// DSTEV) and every diagonal entry, and far outside the spectrum.
std::vector<double> windowends(const std::vector<double>& d, const std::vector<double>& e) {
  std::vector<double> all = d, sub = e;
  common::statematrix z;
  z.resize(static_cast<int>(d.size()), static_cast<int>(d.size()));
  bool error = true;
  d_stev(all, sub, z, error);
  EXPECT_FALSE(error);
  all.insert(all.end(), d.begin(), d.end());
  std::vector<double> ends;
  const double inf = std::numeric_limits<double>::infinity();
  for (double x : all) {
    ends.push_back(x);
    ends.push_back(std::nextafter(x, -inf));
    ends.push_back(std::nextafter(x, inf));
  }
  double norm = 0.0;
  for (double x : d) norm = std::max(norm, std::abs(x));
  for (double x : e) norm = std::max(norm, std::abs(x));
  ends.push_back(-4.0 * norm - 1e-300);
  ends.push_back(4.0 * norm + 1e-300);
  return ends;
}

bool samebits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

// Both steps against DSTEVX itself: the window step's count is DSTEVX's M
// before any block exists, and the vector step gives the same eigenpairs bit
// for bit in a block of exactly M columns. Every other window goes through
// d_stevx, which leaves the eigenvalues in the diagonal.
TEST(TwoSteps, MatchDstevxOnWindowsEndingOnOrNextToEigenvalues) {
  std::mt19937 gen(11);
  int windows = 0, throughdstevx = 0;
  for (const family& f : families()) {
    for (int trial = 0; trial < 16; ++trial) {
      const std::size_t n = trial == 0 ? 1 : (trial == 1 ? 2 : (trial == 2 ? 150 : 3 + gen() % 40));
      std::vector<double> d(n), e(n - 1);
      f.fill(gen, d, e);
      for (auto& x : d) x *= f.scale;
      for (auto& x : e) x *= f.scale;
      const std::vector<double> ends = windowends(d, e);
      for (int k = 0; k < 24; ++k) {
        double vl = ends[gen() % ends.size()], vu = ends[gen() % ends.size()];
        if (vl > vu) std::swap(vl, vu);
        if (!(vl < vu)) continue;
        stevxwindow window = windowstep(d, e, vl, vu);
        if (window.error) continue;  // left to TwoSteps.RejectWhatDstevxWouldStopOn
        const lapackresult ref = lapackstevx(d, e, vl, vu);
        ASSERT_EQ(ref.info, 0);
        ++windows;
        ASSERT_EQ(window.m, ref.m) << f.name << " n=" << n << " (" << vl << ", " << vu << "]";
        EXPECT_EQ(windowbytes(window), stevxbytes(n, static_cast<std::size_t>(ref.m)));

        std::vector<double> values;
        common::statematrix v;
        int m = -1;
        bool error = true;
        if (k % 2 == 0) {
          vectorstep(window, values, v, m, error);
          ASSERT_FALSE(error) << f.name;
          ASSERT_EQ(values.size(), static_cast<std::size_t>(m));
        } else {
          ++throughdstevx;
          values = d;
          d_stevx(values, e, vl, vu, v, m, error);
          ASSERT_FALSE(error) << f.name;
        }
        ASSERT_EQ(m, ref.m);
        ASSERT_EQ(v.rows, static_cast<int>(n));
        ASSERT_EQ(v.cols, m);
        ASSERT_EQ(v.data.size(), n * static_cast<std::size_t>(m));
        for (int j = 0; j < m; ++j) ASSERT_TRUE(samebits(values[j], ref.w[j])) << f.name << j;
        for (std::size_t i = 0; i < v.data.size(); ++i)
          ASSERT_TRUE(samebits(v.data[i], ref.z[i])) << f.name << i;
      }
    }
  }
  EXPECT_GT(windows, 2000);
  EXPECT_GT(throughdstevx, 1000);
}

// For N = 1 DSTEVX answers itself (eigenvector 1); ends on and next to the
// single eigenvalue.
TEST(TwoSteps, OneByOneMatrix) {
  const double x = 3.25;
  struct onecase {
    double vl, vu;
    int m;
  };
  for (const onecase c : {onecase{3.0, x, 1}, onecase{x, 4.0, 0},
                          onecase{std::nextafter(x, 0.0), x, 1},
                          onecase{3.0, std::nextafter(x, 0.0), 0},
                          onecase{std::nextafter(x, 4.0), 4.0, 0}}) {
    const std::vector<double> d = {x}, e;
    EXPECT_EQ(windowstep(d, e, c.vl, c.vu).m, c.m);
    EXPECT_EQ(lapackstevx(d, e, c.vl, c.vu).m, c.m);
    std::vector<double> values = d;
    common::statematrix v;
    int m = -1;
    bool error = true;
    d_stevx(values, e, c.vl, c.vu, v, m, error);
    ASSERT_FALSE(error);
    EXPECT_EQ(m, c.m);
    EXPECT_EQ(v.cols, c.m);
    EXPECT_EQ(v.data.size(), static_cast<std::size_t>(c.m));
    if (c.m == 1) {
      EXPECT_EQ(values[0], x);
      EXPECT_EQ(v(0, 0), 1.0);
    }
  }
}

// Window ends that DSTEVX's scaling of a tiny matrix rounds together: DSTEBZ
// would stop the process through XERBLA; the window step reports an error
// instead.
TEST(TwoSteps, RejectWhatDstevxWouldStopOn) {
  const std::vector<double> d = {1e-300, 3e-300, 2e-300}, e = {5e-301, 7e-301};
  double vl = 1.5e-300;
  int tries = 0;
  while (!windowstep(d, e, vl, std::nextafter(vl, 1.0)).error && ++tries < 100000)
    vl = std::nextafter(vl, 1.0);
  ASSERT_LT(tries, 100000) << "no window that the scaling closes";
  const double vu = std::nextafter(vl, 1.0);
  // DSTEVX itself stops the process (XERBLA ends with STOP, status 0).
  EXPECT_EQ(inchild([&] {
              std::freopen("/dev/null", "w", stdout);
              lapackstevx(d, e, vl, vu);
              return 3;
            }),
            0);
  std::vector<double> values = d;
  common::statematrix v;
  int m = -1;
  bool error = false;
  d_stevx(values, e, vl, vu, v, m, error);
  EXPECT_TRUE(error);
  // The same ends on a matrix DSTEVX does not scale are a window.
  EXPECT_FALSE(windowstep({1.0, 2.0}, {0.5}, vl, vu).error);
}

TEST(StevxMemory, BytesOfTheBlockAndTheWorkArrays) {
  // Z (N x M reals), E, W, WORK (N - 1 + N + 5N reals), IWORK (5N) and IFAIL
  // (M) integers.
  EXPECT_EQ(stevxbytes(2000, 2000), 32000000u + 8u * 13999u + 4u * 12000u);
  EXPECT_EQ(stevxbytes(2000, 0), 8u * 13999u + 4u * 10000u);
  EXPECT_EQ(stevxbytes(1, 1), 8u + 8u * 7u + 4u * 6u);
  EXPECT_EQ(stevxbytes(std::size_t{1} << 40, std::size_t{1} << 40), UINT64_MAX);
}

// Under an address-space limit far below the block the window step still
// counts the states (it holds no block), and the vector step then allocates
// nothing and reports the need and the limit.
TEST(StevxMemory, RefusesABlockBeyondTheAddressSpaceLimit) {
  if (sanitized) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
  const int n = 20000;  // all states: 3.2 GB
  const std::vector<double> d(n, 2.0), e(n - 1, -1.0);
  const int status = inchild([&] {
    const std::uint64_t limit = testsupport::mappedbytes() + (std::uint64_t{8} << 20);
    limitaddressspace(limit);
    stevxwindow window = windowstep(d, e, 0.0, 5.0);
    if (window.error || window.m != n) return 1;
    std::vector<double> values;
    common::statematrix v;
    int m = -1;
    bool error = false;
    blockmemory memory;
    vectorstep(window, values, v, m, error, &memory);
    if (!error || !memory.exceeded) return 2;
    if (memory.needed != stevxbytes(n, n) || memory.available != limit) return 3;
    if (v.data.capacity() != 0) return 4;  // nothing was allocated
    return 0;
  });
  EXPECT_EQ(status, 0);
}

// A block within the limit that still cannot be allocated (the rest of the
// process holds the address space) is reported the same way.
TEST(StevxMemory, FailedAllocationIsReportedAsMemory) {
  if (sanitized) GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
  const int n = 1200;  // about 11.6 MB
  const std::vector<double> e(n - 1, -1.0);
  std::vector<double> values(n, 2.0);
  common::statematrix v;
  const int status = inchild([&] {
    const std::uint64_t limit = testsupport::mappedbytes() + (std::uint64_t{8} << 20);
    limitaddressspace(limit);
    int m = -1;
    bool error = false;
    blockmemory memory;
    d_stevx(values, e, 0.0, 5.0, v, m, error, &memory);
    if (!error || !memory.exceeded) return 1;
    if (memory.needed > memory.available) return 2;  // the guard let it through
    return 0;
  });
  EXPECT_EQ(status, 0);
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
