#include "diagonalize.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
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

// Seconds inside the eigen-solvers since the last reset, summed over the
// threads that call them.
std::atomic<double> lapacktime{0.0};

// Adds the wall time of its lifetime to lapacktime.
class lapacktimer {
 public:
  lapacktimer() : start_(std::chrono::steady_clock::now()) {}
  ~lapacktimer() {
    lapacktime.fetch_add(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
  }
  lapacktimer(const lapacktimer&) = delete;
  lapacktimer& operator=(const lapacktimer&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// An N x N block of zeroed memory for DSTEVX's eigenvectors. M is known only
// after the call, so Z must hold N columns; calloc maps a block this large
// lazily (zero pages), so only the M columns DSTEVX writes take memory.
struct zeroblock {
  double* p = nullptr;
  explicit zeroblock(std::size_t count) : p(static_cast<double*>(std::calloc(count, sizeof(double)))) {}
  ~zeroblock() { std::free(p); }
  zeroblock(const zeroblock&) = delete;
  zeroblock& operator=(const zeroblock&) = delete;
};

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

  std::vector<double> e, w, work;
  std::vector<int> iwork, ifail;
  try {
    e.assign(subdiagonal.begin(), subdiagonal.end());
    e.resize(std::max<std::size_t>(1, n - 1));  // DSTEVX may scale E; keep the caller's
    w.resize(n);
    work.resize(5 * n);
    iwork.resize(5 * n);
    ifail.resize(n);
  } catch (const std::bad_alloc&) {
    error = true;
    return;
  }
  zeroblock z(n * n);
  if (z.p == nullptr) {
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
            w.data(), z.p, &nn, work.data(), iwork.data(), ifail.data(), &info, 1, 1);
  }
  if (info != 0 || m < 0 || m > nn) {
    error = true;
    return;
  }
  // Only the eigenvectors found are kept: N x M.
  try {
    eigenvectors.resize(nn, m);
  } catch (const std::bad_alloc&) {
    error = true;
    return;
  }
  std::copy(z.p, z.p + n * static_cast<std::size_t>(m), eigenvectors.data.begin());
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
