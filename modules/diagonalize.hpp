// Wrappers of the LAPACK symmetric eigen-solvers. They report failure only
// through `error` and write nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common.hpp"

namespace diagonalize {

// Memory of one d_stevx call: its eigenvector block and DSTEVX's work arrays.
struct blockmemory {
  bool exceeded = false;        // the call stopped: the memory was not there
  std::uint64_t needed = 0;     // bytes the call needs
  std::uint64_t available = 0;  // bytes this process can have (common::availablememory)
};

// Eigenpairs of the symmetric tridiagonal matrix with eigenvalues in
// (eigvmin, eigvmax] (DSTEVX, JOBZ 'V', RANGE 'V', ABSTOL = 2 DLAMCH('S')).
// The eigenvector block is sized from a Sturm count of the window before the
// call (countwindow), so it takes N x M reals and no N x N reservation; when
// it and the work arrays need more than the process can have, nothing is
// allocated and `memory` (if given) says how much they would need.
// On success the first toteigvfound entries of `diagonal` hold the eigenvalues
// ascending and `eigenvectors` is N x toteigvfound. `error` is set for bad
// sizes, for non-finite entries or window ends with eigvmax <= eigvmin, when
// the memory is not there and when DSTEVX fails.
void d_stevx(std::vector<double>& diagonal, const std::vector<double>& subdiagonal,
             double eigvmin, double eigvmax, common::statematrix& eigenvectors,
             int& toteigvfound, bool& error, blockmemory* memory = nullptr);

// Number of eigenvalues DSTEVX finds in (eigvmin, eigvmax], counted in O(N)
// without allocating. `exact` repeats DSTEVX's own count: its scaling of a
// tiny or huge matrix, DSTEBZ's splitting and pivot minimum, the clamp of the
// window to each block's widened Gershgorin interval and DLAEBZ's Sturm
// recurrence. `bound` counts the same way on a window widened at both ends
// by a few rounding errors of the matrix, the pivot minimum and the split
// threshold, without the clamp: since every computed Sturm count is the exact
// count of a matrix that close, it is never below the M of any bisection of
// this matrix, and exceeds `exact` only by eigenvalues that close to a window
// end. d_stevx sizes its block from `bound`. `rejected` is set (and both
// counts are 0) for bad sizes and for a window that is empty once DSTEVX has
// scaled it: DSTEVX would stop the process through XERBLA.
struct windowcount {
  int exact = 0;
  int bound = 0;
  bool rejected = false;
};
windowcount countwindow(const std::vector<double>& diagonal,
                        const std::vector<double>& subdiagonal, double eigvmin,
                        double eigvmax);

// Bytes d_stevx needs for an N x `columns` eigenvector block and DSTEVX's
// work arrays (saturating at the largest 64-bit value).
std::uint64_t stevxbytes(std::size_t n, std::size_t columns);

// Columns of the eigenvector block for a window so counted: the bound, and
// at least one for N = 1, where DSTEVX sets Z(1,1) even when it finds nothing.
std::size_t stevxcolumns(std::size_t n, const windowcount& count);

// All eigenpairs of a dense symmetric N x N column-major matrix (DSYEV).
void d_syev(char uplo, common::statematrix& matrix, std::vector<double>& eigenvalues,
            bool& error);

// All eigenpairs of a symmetric tridiagonal matrix (DSTEV); eigenvectors N x N.
void d_stev(std::vector<double>& diagonal, std::vector<double>& subdiagonal,
            common::statematrix& eigenvectors, bool& error);

// Time spent inside LAPACK eigen-solvers since the last reset (benchmarks).
// Safe to accumulate from several threads.
double lapackseconds();
void resetlapackseconds();

}  // namespace diagonalize
