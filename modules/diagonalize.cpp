#include "diagonalize.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <utility>

// LAPACK (Fortran interface; hidden string lengths per the gfortran ABI).
extern "C" {
void dstebz_(const char* range, const char* order, const int* n, const double* vl,
             const double* vu, const int* il, const int* iu, const double* abstol,
             const double* d, const double* e, int* m, int* nsplit, double* w, int* iblock,
             int* isplit, double* work, int* iwork, int* info, std::size_t rangelen,
             std::size_t orderlen);
void dstein_(const int* n, const double* d, const double* e, const int* m, const double* w,
             const int* iblock, const int* isplit, double* z, const int* ldz, double* work,
             int* iwork, int* ifail, int* info);
double dlanst_(const char* norm, const int* n, const double* d, const double* e,
               std::size_t normlen);
void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda,
            double* w, double* work, const int* lwork, int* info, std::size_t jobzlen,
            std::size_t uplolen);
void dstev_(const char* jobz, const int* n, double* d, double* e, double* z, const int* ldz,
            double* work, int* info, std::size_t jobzlen);
double dlamch_(const char* cmach, std::size_t cmachlen);
}

namespace diagonalize {

namespace {

// DSTEVX's WORK and IWORK hold 5N entries each; the largest order whose
// indices fit LAPACK's 32-bit integers.
constexpr std::size_t stevxworkfactor = 5;
constexpr std::size_t maxorder = static_cast<std::size_t>(INT_MAX) / stevxworkfactor;

// Offsets in IWORK of ISPLIT and of the solvers' own integer work (DSTEVX's
// INDISP and INDIWO, 0-based, in units of N); IBLOCK comes first.
constexpr std::size_t isplitoffset = 1;
constexpr std::size_t iworkoffset = 2;

// DSTEBZ's tolerance when it only counts: every interval counts as converged
// at once, so it costs one Sturm count per block end; M comes from the same
// counts at the window ends as with any tolerance.
constexpr double counttolerance = std::numeric_limits<double>::max();

// IL and IU of DSTEBZ; not referenced for RANGE 'V'.
constexpr int unusedindex = 0;

// a + b and a x b, saturating at the largest 64-bit value.
std::uint64_t addbytes(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
std::uint64_t mulbytes(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b;
}

bool allfinite(const std::vector<double>& v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// W, WORK and IWORK of DSTEVX for an N x N matrix; false when they cannot be
// had (set in win.memory).
bool allocatework(stevxwindow& win) {
  const std::size_t n = win.d.size();
  try {
    win.w.resize(n);
    win.work.resize(stevxworkfactor * n);
    win.iwork.resize(stevxworkfactor * n);
  } catch (const std::bad_alloc&) {
    win.memory.exceeded = true;
    return false;
  }
  return true;
}

// Releases them: between the two steps a window holds only its matrix.
void releasework(stevxwindow& win) {
  std::vector<double>().swap(win.w);
  std::vector<double>().swap(win.work);
  std::vector<int>().swap(win.iwork);
}

// What one LAPACK call of a solve reads and writes. The call runs abandonable
// (common::runabandonable): a stop ends the run while it runs, and the call
// keeps its arrays alive until it returns. The window's arrays are moved in
// for the call and moved back after it.
struct lapackarrays {
  std::vector<double> d, e, w, work, z;
  std::vector<int> iwork, ifail;
  double vl = 0.0;
  double vu = 0.0;
  int m = 0;
  int nsplit = 0;
  int info = 0;
};

// Exchanges the arrays of `a` with those of the window, the block `z` and
// IFAIL: once to hand them to a call, once more to take them back.
void exchangearrays(lapackarrays& a, stevxwindow& win, std::vector<double>& z,
                    std::vector<int>& ifail) {
  a.d.swap(win.d);
  a.e.swap(win.e);
  a.w.swap(win.w);
  a.work.swap(win.work);
  a.iwork.swap(win.iwork);
  a.z.swap(z);
  a.ifail.swap(ifail);
}

template <class lapackcall>
void runonwindow(stevxwindow& win, std::vector<double>& z, std::vector<int>& ifail,
                 lapackarrays& scalars, lapackcall call) {
  auto a = std::make_shared<lapackarrays>(scalars);
  exchangearrays(*a, win, z, ifail);
  common::runabandonable([a, call] { call(*a); });
  exchangearrays(*a, win, z, ifail);
  scalars.m = a->m;
  scalars.nsplit = a->nsplit;
  scalars.info = a->info;
}

// DSTEBZ on the window of `win` with tolerance `abstol`: M, W, IBLOCK and
// ISPLIT. False when it fails or hands back what DSTEIN would refuse through
// XERBLA (or read out of range): M outside 0..N, blocks out of order or
// outside 1..NSPLIT, eigenvalues of one block out of order.
bool stebz(stevxwindow& win, double abstol, int& m) {
  const int n = static_cast<int>(win.d.size());
  const std::size_t un = win.d.size();
  lapackarrays r;
  r.vl = win.vl;
  r.vu = win.vu;
  std::vector<double> noblock;
  std::vector<int> nofailures;
  runonwindow(win, noblock, nofailures, r, [n, un, abstol](lapackarrays& a) {
    const int il = unusedindex;
    const int iu = unusedindex;
    dstebz_("V", "B", &n, &a.vl, &a.vu, &il, &iu, &abstol, a.d.data(), a.e.data(), &a.m,
            &a.nsplit, a.w.data(), a.iwork.data(), a.iwork.data() + isplitoffset * un,
            a.work.data(), a.iwork.data() + iworkoffset * un, &a.info, 1, 1);
  });
  m = r.m;
  const int nsplit = r.nsplit;
  const int* iblock = win.iwork.data();
  const int* isplit = win.iwork.data() + isplitoffset * un;
  if (r.info != 0 || m < 0 || m > n || nsplit < 1 || nsplit > n) return false;
  int end = 0;
  for (int b = 0; b < nsplit; ++b) {
    if (isplit[b] <= end) return false;
    end = isplit[b];
  }
  if (end != n) return false;
  for (int j = 0; j < m; ++j) {
    if (iblock[j] < 1 || iblock[j] > nsplit) return false;
    if (j > 0 && (iblock[j] < iblock[j - 1] ||
                  (iblock[j] == iblock[j - 1] && win.w[j] < win.w[j - 1])))
      return false;
  }
  return true;
}

// DSTEIN: the M eigenvectors of the eigenvalues W into the block `z`
// (N x M); false when it fails.
bool stein(stevxwindow& win, int m, std::vector<double>& z, std::vector<int>& ifail) {
  const int n = static_cast<int>(win.d.size());
  const std::size_t un = win.d.size();
  lapackarrays r;
  r.m = m;
  runonwindow(win, z, ifail, r, [n, un](lapackarrays& a) {
    double nothing = 0.0;  // Z of a window without eigenvalues is never written
    int nofailure = 0;
    dstein_(&n, a.d.data(), a.e.data(), &a.m, a.w.data(), a.iwork.data(),
            a.iwork.data() + isplitoffset * un, a.m > 0 ? a.z.data() : &nothing, &n,
            a.work.data(), a.iwork.data() + iworkoffset * un,
            a.m > 0 ? a.ifail.data() : &nofailure, &a.info);
  });
  return r.info == 0;
}

}  // namespace

std::uint64_t stevxbytes(std::size_t n, std::size_t columns) {
  const std::uint64_t rows = n;
  const std::uint64_t reals = sizeof(double);
  const std::uint64_t ints = sizeof(int);
  // Block Z, then E (a copy the scaling may change), W and WORK reals, IWORK
  // and IFAIL (one per column) integers.
  std::uint64_t bytes = mulbytes(mulbytes(rows, columns), reals);
  const std::uint64_t offdiagonal = rows > 1 ? rows - 1 : 1;
  const std::uint64_t workreals =
      addbytes(addbytes(offdiagonal, rows), mulbytes(stevxworkfactor, rows));
  const std::uint64_t workints = addbytes(mulbytes(stevxworkfactor, rows), columns);
  bytes = addbytes(bytes, mulbytes(workreals, reals));
  bytes = addbytes(bytes, mulbytes(workints, ints));
  return bytes;
}

stevxwindow windowstep(std::vector<double> diagonal, const std::vector<double>& subdiagonal,
                       double eigvmin, double eigvmax) {
  stevxwindow win;
  win.d = std::move(diagonal);
  win.error = true;
  const std::size_t n = win.d.size();
  if (n == 0 || subdiagonal.size() + 1 != n || n > maxorder) return win;
  // A matrix with an infinite or NaN entry has no eigenvalues to count; a
  // window with eigvmax <= eigvmin (or a NaN end) DSTEVX would reject through
  // XERBLA.
  if (!allfinite(win.d) || !allfinite(subdiagonal) || !(eigvmin < eigvmax)) return win;

  win.memory.needed = stevxbytes(n, 0);
  win.memory.available = common::availablememory();
  if (win.memory.needed > win.memory.available) {
    win.memory.exceeded = true;
    return win;
  }
  try {
    win.e.assign(subdiagonal.begin(), subdiagonal.end());
    win.e.resize(std::max<std::size_t>(1, n - 1));
  } catch (const std::bad_alloc&) {
    win.memory.exceeded = true;
    return win;
  }
  win.vl = eigvmin;
  win.vu = eigvmax;

  // DSTEVX answers a 1 x 1 matrix itself, unscaled.
  if (n == 1) {
    win.m = (eigvmin < win.d[0] && eigvmax >= win.d[0]) ? 1 : 0;
    win.error = false;
    return win;
  }

  // DSTEVX scales a matrix whose largest entry lies below rmin or above rmax,
  // and the window with it.
  const int nn = static_cast<int>(n);
  const double safmin = dlamch_("S", 1);
  const double eps = dlamch_("P", 1);
  const double smlnum = safmin / eps;
  const double bignum = 1.0 / smlnum;
  const double rmin = std::sqrt(smlnum);
  const double rmax = std::min(std::sqrt(bignum), 1.0 / std::sqrt(std::sqrt(safmin)));
  const double tnrm = dlanst_("M", &nn, win.d.data(), win.e.data(), 1);
  if (tnrm > 0.0 && tnrm < rmin) {
    win.scaled = true;
    win.sigma = rmin / tnrm;
  } else if (tnrm > rmax) {
    win.scaled = true;
    win.sigma = rmax / tnrm;
  }
  if (win.scaled) {
    for (double& x : win.d) x = win.sigma * x;
    for (std::size_t i = 0; i + 1 < n; ++i) win.e[i] = win.sigma * win.e[i];
    win.vl = eigvmin * win.sigma;
    win.vu = eigvmax * win.sigma;
  }
  // Ends that the scaling rounds together (or to infinities of one sign)
  // leave DSTEBZ no window: it would stop the process through XERBLA.
  if (!(win.vl < win.vu)) return win;

  int m = 0;
  if (!allocatework(win)) return win;
  const bool counted = stebz(win, counttolerance, m);
  releasework(win);
  if (!counted) return win;
  win.m = m;
  win.error = false;
  return win;
}

std::uint64_t windowbytes(const stevxwindow& window) {
  return stevxbytes(window.d.size(), static_cast<std::size_t>(std::max(0, window.m)));
}

void vectorstep(stevxwindow& win, std::vector<double>& eigenvalues,
                common::statematrix& eigenvectors, int& toteigvfound, bool& error,
                blockmemory* memory) {
  error = true;
  toteigvfound = 0;
  blockmemory unused;
  blockmemory& mem = memory != nullptr ? *memory : unused;
  mem = win.memory;
  if (win.error) return;
  const std::size_t n = win.d.size();
  const int nn = static_cast<int>(n);

  // Nothing is allocated when the block and the work arrays need more than
  // the process can have.
  const auto enough = [&](int columns) {
    mem = blockmemory{};
    mem.needed = stevxbytes(n, static_cast<std::size_t>(columns));
    mem.available = common::availablememory();
    mem.exceeded = mem.needed > mem.available;
    return !mem.exceeded;
  };
  if (!enough(win.m)) return;
  if (!allocatework(win)) {
    mem.exceeded = true;
    return;
  }
  // The eigenvalues, and with them the M that sizes the block: the count of
  // the window step is not relied on.
  int m = win.m;
  if (n > 1 && !stebz(win, 2.0 * dlamch_("S", 1), m)) return;
  if (m != win.m && !enough(m)) return;
  // A stop that arrived as DSTEBZ ended is honoured before the block is
  // allocated.
  common::checkstop();
  const auto columns = static_cast<std::size_t>(m);
  std::vector<int> ifail;
  try {
    ifail.resize(columns);
    // The eigenvectors go straight into the caller's matrix. A block of the
    // last call too small for this one is released first, so the two are not
    // held at once.
    if (eigenvectors.data.capacity() < n * columns) std::vector<double>().swap(eigenvectors.data);
    eigenvectors.resize(nn, m);
  } catch (const std::bad_alloc&) {
    mem.exceeded = true;
    return;
  }

  if (n == 1) {
    // DSTEVX's own answer: the entry itself, eigenvector 1.
    if (m == 1) {
      win.w[0] = win.d[0];
      eigenvectors.data[0] = 1.0;
    }
  } else {
    if (!stein(win, m, eigenvectors.data, ifail)) return;

    // DSTEVX's unscaling: multiplied by 1/sigma (not divided by sigma).
    if (win.scaled) {
      const double unscale = 1.0 / win.sigma;
      for (std::size_t j = 0; j < columns; ++j) win.w[j] = unscale * win.w[j];
    }
    // DSTEVX's selection sort: the smallest of W(J..M) to J, swapping the
    // eigenvector columns and the block numbers along.
    int* iblock = win.iwork.data();
    for (std::size_t j = 0; j + 1 < columns; ++j) {
      std::size_t smallest = j;
      double tmp = win.w[j];
      for (std::size_t jj = j + 1; jj < columns; ++jj)
        if (win.w[jj] < tmp) {
          smallest = jj;
          tmp = win.w[jj];
        }
      if (smallest == j) continue;
      win.w[smallest] = win.w[j];
      win.w[j] = tmp;
      std::swap(iblock[smallest], iblock[j]);
      std::swap_ranges(eigenvectors.col(static_cast<int>(smallest)),
                       eigenvectors.col(static_cast<int>(smallest)) + n,
                       eigenvectors.col(static_cast<int>(j)));
    }
  }

  win.w.resize(columns);
  eigenvalues.swap(win.w);
  toteigvfound = m;
  error = false;
}

void d_stevx(std::vector<double>& diagonal, const std::vector<double>& subdiagonal,
             double eigvmin, double eigvmax, common::statematrix& eigenvectors,
             int& toteigvfound, bool& error, blockmemory* memory) {
  stevxwindow win = windowstep(std::move(diagonal), subdiagonal, eigvmin, eigvmax);
  std::vector<double> eigenvalues;
  vectorstep(win, eigenvalues, eigenvectors, toteigvfound, error, memory);
  // The diagonal comes back as DSTEVX leaves it: scaled where it was scaled,
  // its first M entries the eigenvalues.
  diagonal = std::move(win.d);
  if (!error) std::copy(eigenvalues.begin(), eigenvalues.end(), diagonal.begin());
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
  dsyev_("V", &uplo, &n, matrix.data.data(), &n, eigenvalues.data(), work.data(), &lwork, &info,
         1, 1);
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
  dstev_("V", &nn, diagonal.data(), subdiagonal.empty() ? &dummy : subdiagonal.data(),
         eigenvectors.data.data(), &nn, work.data(), &info, 1);
  if (info != 0) error = true;
}

}  // namespace diagonalize
