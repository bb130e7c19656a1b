#include "dsort_slatec.hpp"

#include <cstddef>
#include <string>

#include "common.hpp"
#include "files.hpp"

namespace dsort_slatec {

namespace {

[[noreturn]] void fail(const std::string& message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// Ascending sort of xs[0..n-1]; with carry, ys moves with xs. Indices below
// are 1-based like the published algorithm.
template <bool carry>
void quicksort(double* xs, int* ys, int n) {
  auto x = [xs](int k) -> double& { return xs[k - 1]; };
  auto y = [ys](int k) -> int& { return ys[k - 1]; };
  // The larger part of every partition is pushed and the smaller one is sorted
  // next, so at most log2(n) segments are pending; 64 entries cover any n.
  int il[64];
  int iu[64];
  int m = 1;
  int i = 1;
  int j = n;
  double r = 0.375;
  if (i == j) return;
  if (r <= 0.5898437) {
    r = r + 0.0390625;
  } else {
    r = r - 0.21875;
  }

  for (;;) {
    // A sort of many keys honours a stop between its partitions.
    common::checkstop();
    if (j - i >= 1) {
      // Partition [i, j] around the key at i + trunc((j - i) r), after putting
      // the smallest of the first, middle and last key first and the largest
      // last, so both scans stop at the segment ends.
      int k = i;
      const int ij = i + static_cast<int>((j - i) * r);
      double t = x(ij);
      int ty = carry ? y(ij) : 0;
      if (x(i) > t) {
        x(ij) = x(i);
        x(i) = t;
        t = x(ij);
        if constexpr (carry) {
          y(ij) = y(i);
          y(i) = ty;
          ty = y(ij);
        }
      }
      int l = j;
      if (x(j) < t) {
        x(ij) = x(j);
        x(j) = t;
        t = x(ij);
        if constexpr (carry) {
          y(ij) = y(j);
          y(j) = ty;
          ty = y(ij);
        }
        if (x(i) > t) {
          x(ij) = x(i);
          x(i) = t;
          t = x(ij);
          if constexpr (carry) {
            y(ij) = y(i);
            y(i) = ty;
            ty = y(ij);
          }
        }
      }
      for (;;) {
        do {
          --l;
        } while (x(l) > t);
        do {
          ++k;
        } while (x(k) < t);
        if (k > l) break;
        const double tt = x(l);
        x(l) = x(k);
        x(k) = tt;
        if constexpr (carry) {
          const int tty = y(l);
          y(l) = y(k);
          y(k) = tty;
        }
      }
      if (l - i > j - k) {
        il[m - 1] = i;
        iu[m - 1] = l;
        i = k;
      } else {
        il[m - 1] = k;
        iu[m - 1] = j;
        j = l;
      }
      ++m;
      continue;
    }
    // A segment of one key is in place: take the next pending one.
    --m;
    if (m == 0) return;
    i = il[m - 1];
    j = iu[m - 1];
  }
}

}  // namespace

void dsort_slatec(std::span<double> dx, std::span<int> dy, int n, int kflag) {
  if (n < 1) return;  // nothing to sort
  const int kk = kflag < 0 ? -kflag : kflag;
  if (kk != 1 && kk != 2) fail("Invalid order flag in dsort_slatec: " + std::to_string(kflag));
  const auto un = static_cast<std::size_t>(n);
  if (dx.size() < un || (kk == 2 && dy.size() < un))
    fail("Arrays shorter than the number of keys in dsort_slatec.");

  // A descending sort is the ascending sort of the negated keys.
  if (kflag < 0)
    for (std::size_t i = 0; i < un; ++i) dx[i] = -dx[i];
  if (kk == 2) {
    quicksort<true>(dx.data(), dy.data(), n);
  } else {
    quicksort<false>(dx.data(), nullptr, n);
  }
  if (kflag < 0)
    for (std::size_t i = 0; i < un; ++i) dx[i] = -dx[i];
}

}  // namespace dsort_slatec
