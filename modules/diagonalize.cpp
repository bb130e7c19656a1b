#include "diagonalize.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

// LAPACK (Fortran interface; hidden string lengths per the gfortran ABI).
extern "C" {
void dstevx_(const char* jobz, const char* range, const int* n, double* d, double* e,
             const double* vl, const double* vu, const int* il, const int* iu,
             const double* abstol, int* m, double* w, double* z, const int* ldz, double* work,
             int* iwork, int* ifail, int* info, std::size_t jobzlen, std::size_t rangelen);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info, std::size_t jobzlen,
            std::size_t uplolen);
void dstev_(const char* jobz, const int* n, double* d, double* e, double* z, const int* ldz,
            double* work, int* info, std::size_t jobzlen);
double dlamch_(const char* cmach, std::size_t cmachlen);
}

namespace diagonalize {

namespace {

// Nanoseconds inside the eigen-solvers since the last reset; atomic, so solves
// running on several threads may add to it.
std::atomic<std::int64_t> lapacknanoseconds{0};

// Adds the wall time of its lifetime to lapacknanoseconds.
class lapacktimer {
 public:
  lapacktimer() : start_(std::chrono::steady_clock::now()) {}
  ~lapacktimer() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    lapacknanoseconds.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
        std::memory_order_relaxed);
  }
  lapacktimer(const lapacktimer&) = delete;
  lapacktimer& operator=(const lapacktimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

constexpr double nanosecondspersecond = 1e9;

// DSTEVX's WORK and IWORK hold 5N entries each.
constexpr std::size_t stevxworkfactor = 5;

// DSTEBZ widens each block's Gershgorin interval by FUDGE x (norm x ulp x size
// + pivot minimum).
constexpr double gershgorinfudge = 2.1;

// countwindow's bound widens each window end by marginulps x ulp x (|end| +
// norm) + marginpivmins x pivmin + marginsplits x sqrt(safe minimum). A
// computed Sturm count at x is the exact count of a matrix within about
// ulp x (|x| + 2 norm) + 2 pivmin of this one (rounding of the recurrence and
// the pivot minimum), and a split drops off-diagonals below ulp x norm +
// sqrt(safe minimum); the margin holds that for the bound's count and for the
// solver's together, with room to spare.
constexpr double marginulps = 16.0;
constexpr double marginpivmins = 8.0;
constexpr double marginsplits = 4.0;

// SSE minsd/maxsd, as the compiled DSTEBZ takes MIN and MAX.
double minsd(double a, double b) { return a < b ? a : b; }
double maxsd(double a, double b) { return a > b ? a : b; }

// The matrix as DSTEBZ sees it inside DSTEVX: multiplied by sigma where DSTEVX
// scales it, and split where an off-diagonal is negligible. Entries are formed
// on the fly, so counting allocates nothing.
struct stebzmatrix {
  const double* d = nullptr;
  const double* e = nullptr;
  bool scaled = false;
  double sigma = 1.0;
  double ulp2 = 0.0;    // DLAMCH('P')^2
  double safemn = 0.0;  // DLAMCH('S')

  double diag(std::size_t i) const { return scaled ? sigma * d[i] : d[i]; }
  double off(std::size_t i) const { return scaled ? sigma * e[i] : e[i]; }
  // E(i)^2 of rows i and i + 1, or 0 where DSTEBZ splits the matrix there
  // (|D(i) D(i+1)| ulp^2 + safemn > E(i)^2; a kept E(i)^2 is never 0).
  double e2(std::size_t i) const {
    const double ei = off(i);
    const double sq = ei * ei;
    return std::abs(diag(i + 1) * diag(i)) * ulp2 + safemn > sq ? 0.0 : sq;
  }
};

constexpr int countpoints = 4;
using points = std::array<double, countpoints>;
using counts = std::array<int, countpoints>;

// DLAEBZ's count at each x over rows first..last: the pivots <= 0 of the LDL'
// factorisation of T - x, a pivot smaller than pivmin in magnitude taken as
// -pivmin.
counts sturmcounts(const stebzmatrix& t, std::size_t first, std::size_t last, double pivmin,
                   const points& x) {
  points p;
  counts c{};
  const double d0 = t.diag(first);
  for (int k = 0; k < countpoints; ++k) {
    p[k] = d0 - x[k];
    if (std::abs(p[k]) < pivmin) p[k] = -pivmin;
    if (p[k] <= 0.0) ++c[k];
  }
  for (std::size_t j = first + 1; j <= last; ++j) {
    const double dj = t.diag(j);
    const double e2 = t.e2(j - 1);
    for (int k = 0; k < countpoints; ++k) {
      p[k] = (dj - e2 / p[k]) - x[k];
      if (std::abs(p[k]) < pivmin) p[k] = -pivmin;
      if (p[k] <= 0.0) ++c[k];
    }
  }
  return c;
}

// a + b and a x b, saturating at the largest 64-bit value.
std::uint64_t addbytes(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
std::uint64_t mulbytes(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

}  // namespace

double lapackseconds() {
  return static_cast<double>(lapacknanoseconds.load(std::memory_order_relaxed)) /
         nanosecondspersecond;
}
void resetlapackseconds() { lapacknanoseconds.store(0, std::memory_order_relaxed); }

windowcount countwindow(const std::vector<double>& diagonal,
                        const std::vector<double>& subdiagonal, double eigvmin,
                        double eigvmax) {
  windowcount c;
  const std::size_t n = diagonal.size();
  c.rejected = true;
  if (n == 0 || subdiagonal.size() + 1 != n || !(eigvmin < eigvmax)) return c;
  c.rejected = false;
  // DSTEVX answers a 1 x 1 matrix itself, unscaled.
  if (n == 1) {
    c.exact = (eigvmin < diagonal[0] && eigvmax >= diagonal[0]) ? 1 : 0;
    c.bound = c.exact;
    return c;
  }

  // DSTEVX scales a matrix whose largest entry (DLANST 'M') lies below rmin
  // or above rmax, and the window with it.
  const double safmin = dlamch_("S", 1);
  const double eps = dlamch_("P", 1);
  const double smlnum = safmin / eps;
  const double bignum = 1.0 / smlnum;
  const double rmin = std::sqrt(smlnum);
  const double rmax = minsd(std::sqrt(bignum), 1.0 / std::sqrt(std::sqrt(safmin)));
  double tnrm = 0.0;
  for (double x : diagonal) tnrm = std::max(tnrm, std::abs(x));
  for (double x : subdiagonal) tnrm = std::max(tnrm, std::abs(x));

  stebzmatrix t;
  t.d = diagonal.data();
  t.e = subdiagonal.data();
  if (tnrm > 0.0 && tnrm < rmin) {
    t.scaled = true;
    t.sigma = rmin / tnrm;
  } else if (tnrm > rmax) {
    t.scaled = true;
    t.sigma = rmax / tnrm;
  }
  const double wl = t.scaled ? eigvmin * t.sigma : eigvmin;
  const double wu = t.scaled ? eigvmax * t.sigma : eigvmax;
  // Ends that the scaling rounds together (or to infinities of one sign)
  // leave DSTEBZ no window: it would stop the process through XERBLA.
  if (!(wl < wu)) {
    c.rejected = true;
    return c;
  }

  // DSTEBZ: splitting, pivot minimum safemn x max(1, max E(j)^2) over the
  // entries kept, and the norm max |D(j)| + |E(j-1)| + |E(j)|.
  const double ulp = eps;
  t.ulp2 = ulp * ulp;
  t.safemn = safmin;
  double pivmin = 1.0;
  double norm = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double row = std::abs(t.diag(j));
    if (j > 0) row += std::abs(t.off(j - 1));
    if (j + 1 < n) {
      row += std::abs(t.off(j));
      pivmin = maxsd(pivmin, t.e2(j));
    }
    norm = std::max(norm, row);
  }
  pivmin = pivmin * t.safemn;

  const double margin = marginpivmins * pivmin + marginsplits * std::sqrt(t.safemn);
  const double xlow = wl - (marginulps * ulp * (std::abs(wl) + norm) + margin);
  const double xhigh = wu + (marginulps * ulp * (std::abs(wu) + norm) + margin);

  for (std::size_t first = 0; first < n;) {
    std::size_t last = first;
    while (last + 1 < n && t.e2(last) != 0.0) ++last;
    const std::size_t size = last - first + 1;
    if (size == 1) {
      // DSTEBZ's test for a 1 x 1 block.
      const double x = t.diag(first) - pivmin;
      if (wl < x && wu >= x) ++c.exact;
      const counts k = sturmcounts(t, first, last, pivmin, {x, x, xlow, xhigh});
      c.bound += k[3] - k[2];
    } else {
      // Gershgorin interval of the block, widened by DSTEBZ's fudge.
      double gu = t.diag(first);
      double gl = gu;
      double left = 0.0;  // |E| of the row above
      for (std::size_t j = first; j < last; ++j) {
        const double right = std::abs(t.off(j));
        gu = maxsd(gu, t.diag(j) + left + right);
        gl = minsd(gl, t.diag(j) - left - right);
        left = right;
      }
      gu = maxsd(gu, t.diag(last) + left);
      gl = minsd(gl, t.diag(last) - left);
      const double bnorm = maxsd(std::abs(gl), std::abs(gu));
      const double widen = gershgorinfudge * bnorm * ulp * static_cast<double>(size);
      gl = gl - widen - gershgorinfudge * pivmin;
      gu = gu + widen + gershgorinfudge * pivmin;
      // The window clamped to that interval; a block wholly outside the
      // window leaves it empty and contributes nothing.
      gl = maxsd(gl, wl);
      gu = minsd(gu, wu);
      const counts k = sturmcounts(t, first, last, pivmin, {gl, gu, xlow, xhigh});
      if (!(gl >= gu)) c.exact += k[1] - k[0];
      c.bound += k[3] - k[2];
    }
    first = last + 1;
  }
  return c;
}

std::uint64_t stevxbytes(std::size_t n, std::size_t columns) {
  const std::uint64_t rows = n;
  const std::uint64_t reals = sizeof(double);
  const std::uint64_t ints = sizeof(int);
  // Block Z, then E (a copy DSTEVX may scale), W and WORK reals, IWORK and
  // IFAIL integers.
  std::uint64_t bytes = mulbytes(mulbytes(rows, columns), reals);
  const std::uint64_t workreals =
      std::max<std::uint64_t>(1, rows - 1) + rows + stevxworkfactor * rows;
  const std::uint64_t workints = stevxworkfactor * rows + rows;
  bytes = addbytes(bytes, mulbytes(workreals, reals));
  bytes = addbytes(bytes, mulbytes(workints, ints));
  return bytes;
}

std::size_t stevxcolumns(std::size_t n, const windowcount& count) {
  return std::max<std::size_t>(static_cast<std::size_t>(count.bound), n == 1 ? 1 : 0);
}

void d_stevx(std::vector<double>& diagonal, const std::vector<double>& subdiagonal,
             double eigvmin, double eigvmax, common::statematrix& eigenvectors,
             int& toteigvfound, bool& error, blockmemory* memory) {
  error = false;
  toteigvfound = 0;
  blockmemory unused;
  blockmemory& mem = memory != nullptr ? *memory : unused;
  mem = blockmemory{};
  const std::size_t n = diagonal.size();
  if (n == 0 || subdiagonal.size() + 1 != n ||
      n > static_cast<std::size_t>(INT_MAX) / stevxworkfactor) {
    error = true;
    return;
  }
  // A matrix with an infinite or NaN entry has no eigenvalues to count.
  const auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(diagonal.begin(), diagonal.end(), finite) ||
      !std::all_of(subdiagonal.begin(), subdiagonal.end(), finite)) {
    error = true;
    return;
  }
  const int nn = static_cast<int>(n);

  // Z holds as many columns as DSTEVX can find. Nothing is allocated when the
  // block and the work arrays need more than the process can have. A window
  // with eigvmax <= eigvmin (or NaN ends), which DSTEVX would reject through
  // XERBLA and so stop the process, is reported as a failed call.
  const windowcount count = countwindow(diagonal, subdiagonal, eigvmin, eigvmax);
  if (count.rejected) {
    error = true;
    return;
  }
  const std::size_t columns = stevxcolumns(n, count);
  mem.needed = stevxbytes(n, columns);
  mem.available = common::availablememory();
  if (mem.needed > mem.available) {
    mem.exceeded = true;
    error = true;
    return;
  }

  std::vector<double> e, w, work;
  std::vector<int> iwork, ifail;
  try {
    e.assign(subdiagonal.begin(), subdiagonal.end());
    e.resize(std::max<std::size_t>(1, n - 1));  // DSTEVX may scale E; keep the caller's
    w.resize(n);
    work.resize(stevxworkfactor * n);
    iwork.resize(stevxworkfactor * n);
    ifail.resize(n);
    // The eigenvectors go straight into the caller's matrix. A block of the
    // last call too small for this one is released first, so the two are not
    // held at once.
    if (eigenvectors.data.capacity() < n * columns) std::vector<double>().swap(eigenvectors.data);
    eigenvectors.resize(nn, static_cast<int>(columns));
  } catch (const std::bad_alloc&) {
    mem.exceeded = true;
    error = true;
    return;
  }

  const int il = 0;
  const int iu = 0;
  const double abstol = 2.0 * dlamch_("S", 1);
  int m = 0;
  int info = 0;
  double nothing = 0.0;  // Z of a matrix with no eigenvalue in the window is never written
  double* z = eigenvectors.data.empty() ? &nothing : eigenvectors.data.data();
  {
    lapacktimer timer;
    dstevx_("V", "V", &nn, diagonal.data(), e.data(), &eigvmin, &eigvmax, &il, &iu, &abstol, &m,
            w.data(), z, &nn, work.data(), iwork.data(), ifail.data(), &info, 1, 1);
  }
  if (info != 0 || m < 0 || static_cast<std::size_t>(m) > columns) {
    error = true;
    return;
  }
  // Keep the M columns found: the block only shrinks, nothing is copied.
  eigenvectors.cols = m;
  eigenvectors.data.resize(n * static_cast<std::size_t>(m));
  toteigvfound = m;
  std::copy(w.begin(), w.begin() + m, diagonal.begin());
}

void d_syev(char uplo, common::statematrix& matrix, std::vector<double>& eigenvalues,
            bool& error) {
  error = false;
  const int n = matrix.rows;
  // An unknown triangle name would reach XERBLA, which stops the process.
  const bool knowntriangle = uplo == 'U' || uplo == 'u' || uplo == 'L' || uplo == 'l';
  if (!knowntriangle || n <= 0 || eigenvalues.size() != static_cast<std::size_t>(n) || matrix.cols != n ||
      matrix.data.size() != static_cast<std::size_t>(n) * static_cast<std::size_t>(n) ||
      n > INT_MAX / 3) {
    error = true;
    return;
  }
  const int lwork = std::max(1, 3 * n - 1);
  std::vector<double> work;
  try {
    work.resize(static_cast<std::size_t>(lwork));
  } catch (const std::bad_alloc&) {
    error = true;
    return;
  }
  int info = 0;
  {
    lapacktimer timer;
    dsyev_("V", &uplo, &n, matrix.data.data(), &n, eigenvalues.data(), work.data(), &lwork, &info,
           1, 1);
  }
  if (info != 0) error = true;
}

void d_stev(std::vector<double>& diagonal, std::vector<double>& subdiagonal,
            common::statematrix& eigenvectors, bool& error) {
  error = false;
  const std::size_t n = diagonal.size();
  if (n == 0 || subdiagonal.size() + 1 != n || eigenvectors.rows != static_cast<int>(n) ||
      eigenvectors.cols != static_cast<int>(n) || eigenvectors.data.size() != n * n ||
      n > static_cast<std::size_t>(INT_MAX / 2)) {
    error = true;
    return;
  }
  const int nn = static_cast<int>(n);
  std::vector<double> work;
  try {
    work.resize(std::max<std::size_t>(1, 2 * (n - 1)));
  } catch (const std::bad_alloc&) {
    error = true;
    return;
  }
  double dummy = 0.0;  // E of a 1 x 1 matrix is never read
  int info = 0;
  {
    lapacktimer timer;
    dstev_("V", &nn, diagonal.data(), subdiagonal.empty() ? &dummy : subdiagonal.data(),
           eigenvectors.data.data(), &nn, work.data(), &info, 1);
  }
  if (info != 0) error = true;
}

}  // namespace diagonalize
