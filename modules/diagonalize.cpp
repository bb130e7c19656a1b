#include "diagonalize.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstddef>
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

double lapacktime = 0.0;  // seconds inside the eigen-solvers since the last reset

// Adds the wall time of its lifetime to lapacktime.
class lapacktimer {
 public:
  lapacktimer() : start_(std::chrono::steady_clock::now()) {}
  ~lapacktimer() {
    lapacktime += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }
  lapacktimer(const lapacktimer&) = delete;
  lapacktimer& operator=(const lapacktimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Number of eigenvalues of the tridiagonal matrix (d, e) below x: the negative
// pivots of the LDL^T factorisation of T - x, with tiny pivots replaced by
// -pivmin as LAPACK does.
int sturmcount(const std::vector<double>& d, const std::vector<double>& e, double x,
               double pivmin) {
  int count = 0;
  double q = d[0] - x;
  for (std::size_t j = 0;; ++j) {
    if (std::fabs(q) < pivmin) q = -pivmin;
    if (q < 0.0) ++count;
    if (j + 1 == d.size()) break;
    q = d[j + 1] - x - e[j] * e[j] / q;
  }
  return count;
}

// An upper bound of the number of eigenvalues DSTEVX returns for (vl, vu]: the
// Sturm count over the window widened on both sides by far more than the
// rounding error of any Sturm count (a few ulps of the matrix norm), so an
// eigenvalue at a window end that LAPACK's own count puts inside is counted
// too. Inputs on which the count is not meaningful give n.
int windowbound(const std::vector<double>& d, const std::vector<double>& e, double vl,
                double vu) {
  const int n = static_cast<int>(d.size());
  double tnorm = 0.0;
  double emax2 = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double below = i > 0 ? std::fabs(e[i - 1]) : 0.0;
    const double above = i + 1 < d.size() ? std::fabs(e[i]) : 0.0;
    tnorm = std::max(tnorm, std::fabs(d[i]) + below + above);
    emax2 = std::max(emax2, above * above);
  }
  // Outside this range LAPACK rescales the matrix first; count everything.
  if (!(tnorm < 1e150) || (tnorm > 0.0 && tnorm < 1e-100) || !std::isfinite(vl) ||
      !std::isfinite(vu))
    return n;
  const double safmin = std::numeric_limits<double>::min();
  const double pivmin = safmin * std::max(1.0, emax2);
  const double widen = 1024.0 * std::numeric_limits<double>::epsilon() * tnorm + 64.0 * pivmin;
  const int bound = sturmcount(d, e, vu + widen, pivmin) - sturmcount(d, e, vl - widen, pivmin);
  return std::clamp(bound, 0, n);
}

}  // namespace

double lapackseconds() { return lapacktime; }
void resetlapackseconds() { lapacktime = 0.0; }

void d_stevx(std::vector<double>& diagonal, const std::vector<double>& subdiagonal,
             double eigvmin, double eigvmax, common::statematrix& eigenvectors,
             int& toteigvfound, bool& error) {
  error = false;
  toteigvfound = 0;
  const std::size_t n = diagonal.size();
  if (n == 0 || subdiagonal.size() + 1 != n || n > static_cast<std::size_t>(INT_MAX / 5)) {
    error = true;
    return;
  }
  // DSTEVX would reject a window with eigvmax <= eigvmin (or NaN ends) through
  // XERBLA, which stops the process; report it as a failed call instead.
  if (!(eigvmin < eigvmax)) {
    error = true;
    return;
  }
  const int nn = static_cast<int>(n);

  // Only the eigenvectors that can be found are stored: N x (bound + margin).
  constexpr int margin = 2;
  const int cols = std::min(nn, windowbound(diagonal, subdiagonal, eigvmin, eigvmax) + margin);

  std::vector<double> e, w, work;
  std::vector<int> iwork, ifail;
  try {
    e.assign(subdiagonal.begin(), subdiagonal.end());
    e.resize(std::max<std::size_t>(1, n - 1));  // DSTEVX may scale E; keep the caller's
    w.resize(n);
    work.resize(5 * n);
    iwork.resize(5 * n);
    ifail.resize(n);
    eigenvectors.resize(nn, cols);
  } catch (const std::bad_alloc&) {
    error = true;
    return;
  }

  const int il = 0;
  const int iu = 0;
  const double abstol = 2.0 * dlamch_("S", 1);
  int m = 0;
  int info = 0;
  {
    lapacktimer timer;
    dstevx_("V", "V", &nn, diagonal.data(), e.data(), &eigvmin, &eigvmax, &il, &iu, &abstol, &m,
            w.data(), eigenvectors.data.data(), &nn, work.data(), iwork.data(), ifail.data(),
            &info, 1, 1);
  }
  if (m < 0 || m > cols) {  // cannot happen: cols bounds every count LAPACK can make
    error = true;
    m = std::clamp(m, 0, cols);
  }
  eigenvectors.cols = m;
  eigenvectors.data.resize(n * static_cast<std::size_t>(m));
  toteigvfound = m;
  if (error || info != 0) {
    error = true;
    return;
  }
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
