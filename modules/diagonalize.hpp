// Wrappers of the LAPACK symmetric eigen-solvers. They report failure only
// through `error` and write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.hpp"

namespace diagonalize {

// Memory of one windowed solve: its eigenvector block and the work arrays.
struct blockmemory {
  bool exceeded = false;        // the solve stopped: the memory was not there
  std::uint64_t needed = 0;     // bytes the solve needs
  std::uint64_t available = 0;  // bytes this process can have (common::availablememory)
};

// A windowed solve between its two steps: the matrix as DSTEVX hands it to
// DSTEBZ and DSTEIN (multiplied by sigma where DSTEVX scales a tiny or huge
// matrix, and the window with it) and the number of its eigenvalues in the
// window. DSTEVX's work arrays are held only while a step runs; nothing
// N x M is held before the vector step.
struct stevxwindow {
  std::vector<double> d;     // diagonal (N)
  std::vector<double> e;     // off-diagonal (max(1, N - 1))
  double vl = 0.0;           // window (vl, vu], scaled with the matrix
  double vu = 0.0;
  bool scaled = false;
  double sigma = 1.0;        // the scale factor where scaled
  int m = 0;                 // eigenvalues in the window, as DSTEBZ counts them
  std::vector<double> w;     // W (N), during a step
  std::vector<double> work;  // WORK (5N), during a step
  std::vector<int> iwork;    // IBLOCK (N), ISPLIT (N), the solvers' IWORK (3N), during a step
  bool error = false;        // the window step failed; the vector step only reports it
  blockmemory memory;        // set when the work arrays could not be had
};

// Window step of the eigenpairs with eigenvalues in (eigvmin, eigvmax] of the
// symmetric tridiagonal matrix (DSTEVX, JOBZ 'V', RANGE 'V'): DSTEVX's N = 1
// rule and its scaling, then the number M of eigenvalues in the window from
// DSTEBZ's own Sturm counts (a call that does not refine the eigenvalues, so
// it costs O(N)). Takes the diagonal. `error` is set in the result for bad
// sizes, non-finite entries, eigvmax <= eigvmin, a window that the scaling
// rounds shut (LAPACK would stop the process through XERBLA) and work arrays
// that cannot be had.
stevxwindow windowstep(std::vector<double> diagonal, const std::vector<double>& subdiagonal,
                       double eigvmin, double eigvmax);

// Bytes the vector step of `window` needs (stevxbytes of its N and M).
std::uint64_t windowbytes(const stevxwindow& window);

// Vector step: DSTEBZ's eigenvalues of the window (ORDER 'B', ABSTOL = 2
// DLAMCH('S')), an eigenvector block of exactly the M columns that call
// returns, DSTEIN, the unscaling of the eigenvalues and DSTEVX's final sort,
// so the eigenpairs are those of DSTEVX bit for bit. When the block and the
// work arrays need more than the process can have, no block is allocated and
// `memory` (if given) says how much they would need. On success `eigenvalues`
// holds the toteigvfound eigenvalues ascending and `eigenvectors` is
// N x toteigvfound. `error` is set as by the window step, when the memory is
// not there and when DSTEBZ or DSTEIN fails (eigenvalues or eigenvectors that
// did not converge).
void vectorstep(stevxwindow& window, std::vector<double>& eigenvalues,
                common::statematrix& eigenvectors, int& toteigvfound, bool& error,
                blockmemory* memory = nullptr);

// Both steps: on success the first toteigvfound entries of `diagonal` hold the
// eigenvalues ascending and `eigenvectors` is N x toteigvfound.
void d_stevx(std::vector<double>& diagonal, const std::vector<double>& subdiagonal,
             double eigvmin, double eigvmax, common::statematrix& eigenvectors,
             int& toteigvfound, bool& error, blockmemory* memory = nullptr);

// Bytes a windowed solve holds for an N x `columns` eigenvector block and the
// work arrays (saturating at the largest 64-bit value).
std::uint64_t stevxbytes(std::size_t n, std::size_t columns);

// All eigenpairs of a dense symmetric N x N column-major matrix (DSYEV).
void d_syev(char uplo, common::statematrix& matrix, std::vector<double>& eigenvalues,
            bool& error);

// All eigenpairs of a symmetric tridiagonal matrix (DSTEV); eigenvectors N x N.
void d_stev(std::vector<double>& diagonal, std::vector<double>& subdiagonal,
            common::statematrix& eigenvectors, bool& error);

}  // namespace diagonalize
