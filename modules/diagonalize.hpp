// Wrappers of the LAPACK symmetric eigen-solvers. They report failure only
// through `error` and write nothing.
#pragma once

#include <vector>

#include "common.hpp"

namespace diagonalize {

// Eigenpairs of the symmetric tridiagonal matrix with eigenvalues in
// (eigvmin, eigvmax] (DSTEVX, JOBZ 'V', RANGE 'V', ABSTOL = 2 DLAMCH('S')).
// On success the first toteigvfound entries of `diagonal` hold the eigenvalues
// ascending and `eigenvectors` is N x toteigvfound (only the eigenpairs found are
// stored). `error` is set for bad sizes,
// for a window with eigvmax <= eigvmin and when DSTEVX fails.
void d_stevx(std::vector<double>& diagonal, const std::vector<double>& subdiagonal,
             double eigvmin, double eigvmax, common::statematrix& eigenvectors,
             int& toteigvfound, bool& error);

// All eigenpairs of a dense symmetric N x N column-major matrix (DSYEV).
void d_syev(char uplo, common::statematrix& matrix, std::vector<double>& eigenvalues,
            bool& error);

// All eigenpairs of a symmetric tridiagonal matrix (DSTEV); eigenvectors N x N.
void d_stev(std::vector<double>& diagonal, std::vector<double>& subdiagonal,
            common::statematrix& eigenvectors, bool& error);

// Time spent inside LAPACK eigen-solvers since the last reset (benchmarks).
double lapackseconds();
void resetlapackseconds();

}  // namespace diagonalize
