// Quicksort of real keys with an optional companion array of integers, in the
// form of the SLATEC routine DSORT (Singleton's algorithm, ACM Algorithm 347).
// The sort is not stable: equal keys come out in the order this algorithm
// produces, which callers (the state list of the report) depend on.
#pragma once

#include <span>

namespace dsort_slatec {

// Sorts dx[0..n-1]. kflag: 2 ascending with dy carried along, 1 ascending,
// -1 descending, -2 descending with dy carried along. n < 1 leaves both arrays
// as they are. Any other kflag, or arrays shorter than n, is a fatal error.
void dsort_slatec(std::span<double> dx, std::span<int> dy, int n, int kflag);

}  // namespace dsort_slatec
