#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common.hpp"
#include "dsort_slatec.hpp"
#include "sorting.hpp"
#include "testsupport.hpp"

namespace {

struct sortcase {
  std::vector<double> keys;
  bool ascending;
  std::vector<double> sortedkeys;
  // Entry p is the 1-based starting position of the key that ends at p: sorting (3, 1, 2) upwards
  // gives 2, 3, 1, because key 1 stood second, key 2 third and key 3 first.
  std::vector<int> sortedindices;
};

// Counting from 1 matches the Fortran program's numbering, so any look-up in the original keys has
// to subtract 1.
std::vector<int> iota1(std::size_t n) {
  std::vector<int> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int>(i) + 1;
  return v;
}

}  // namespace

// Hand-traced outcomes of the quicksort, ties included: (2, 2, 1) shows the
// sort is not stable (a stable sort would give indices 3, 1, 2).
TEST(Sorting, PairsortKnownOrders) {
  const std::vector<sortcase> cases = {
      {{3, 1, 2}, true, {1, 2, 3}, {2, 3, 1}},
      {{3, 1, 2}, false, {3, 2, 1}, {1, 3, 2}},
      {{5, 5}, true, {5, 5}, {1, 2}},
      {{1, 1, 1}, true, {1, 1, 1}, {1, 2, 3}},
      {{2, 2, 1}, true, {1, 2, 2}, {3, 2, 1}},
      {{2, 1, 2}, true, {1, 2, 2}, {2, 1, 3}},
      {{-7.5}, false, {-7.5}, {1}},
      {{-0.25}, true, {-0.25}, {1}},
  };
  for (const auto& c : cases) {
    // The sort works in place, so each case is copied and the index list is built afresh.
    std::vector<double> keys = c.keys;
    std::vector<int> idx = iota1(keys.size());
    sorting::pairsort(keys, idx, c.ascending);
    EXPECT_EQ(keys, c.sortedkeys);
    EXPECT_EQ(idx, c.sortedindices);
  }
}

TEST(Sorting, AscendingIsTheDefault) {
  std::vector<double> keys = {4, -1, 4, 0, 2};
  std::vector<int> idx = iota1(5);
  std::vector<double> keys2 = keys;
  std::vector<int> idx2 = idx;
  // Both pairs of lists start out equal, so equal results, down to the order of the two 4s, show
  // that leaving out the flag means the same as passing true.
  sorting::pairsort(keys, idx);
  sorting::pairsort(keys2, idx2, true);
  EXPECT_EQ(keys, keys2);
  EXPECT_EQ(idx, idx2);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST(Sorting, SizeMismatchStops) {
  std::vector<double> keys = {1, 2, 3};
  std::vector<int> idx = {1, 2};
  // The capture has to exist before the call, because the message is written to stderr before the
  // exception leaves the sort.
  testsupport::stderrcapture cap;
  EXPECT_THROW(sorting::pairsort(keys, idx), common::fatalexit);
  EXPECT_EQ(cap.text(), " Wrong Array and Indices sizes in pairSort.\n");
}

// A pending stop ends a sort of many states (the state list of the report)
// with its signal.
TEST(Sorting, PendingStopEndsTheSort) {
  std::vector<double> keys(10000);
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<double>((i * 7919) % 10007);
  std::vector<int> idx = iota1(keys.size());
  common::requeststop(SIGTERM);
  int signo = 0;
  try {
    sorting::pairsort(keys, idx);
  } catch (const common::fatalexit& e) {
    signo = e.signal;
  }
  common::clearstop();
  EXPECT_EQ(signo, SIGTERM);
}

// An empty list is simply left alone; an unknown order flag is a fatal error
// with its own message.
TEST(Sorting, EmptyListAndBadFlag) {
  std::vector<double> none;
  std::vector<int> noidx;
  EXPECT_NO_THROW(sorting::pairsort(none, noidx));
  EXPECT_NO_THROW(sorting::pairsort(none, noidx, false));

  // These keys are out of ascending order, so an ascending sort that ran despite a bad flag would
  // show in the check after the loop.
  std::vector<double> keys = {2, 1};
  std::vector<int> idx = {1, 2};
  for (int flag : {0, 3, -3}) {
    // A new capture in each round keeps the text down to the one message for that flag.
    testsupport::stderrcapture cap;
    EXPECT_THROW(dsort_slatec::dsort_slatec(keys, idx, 2, flag), common::fatalexit);
    EXPECT_EQ(cap.text(), " Invalid order flag in dsort_slatec: " + std::to_string(flag) + "\n");
  }
  EXPECT_EQ(keys, (std::vector<double>{2, 1}));  // untouched
}

// Flags 1 and -1 sort the keys only; the companion is neither read nor moved.
TEST(Sorting, KeysOnlyFlags) {
  // The companion values all differ, so any exchange among them would be visible.
  std::vector<double> keys = {3, 1, 2, 1};
  std::vector<int> idx = {9, 8, 7, 6};
  dsort_slatec::dsort_slatec(keys, idx, 4, 1);
  EXPECT_EQ(keys, (std::vector<double>{1, 1, 2, 3}));
  EXPECT_EQ(idx, (std::vector<int>{9, 8, 7, 6}));
  // The keys arrive here already ascending from the previous call, so this one has to turn them
  // round. The companion is empty although the count is 4, which works only as long as keys-only
  // sorting leaves it alone.
  dsort_slatec::dsort_slatec(keys, {}, 4, -1);
  EXPECT_EQ(keys, (std::vector<double>{3, 2, 1, 1}));
}

// Random keys with many ties: sorted, and every index still names its key.
TEST(Sorting, RandomKeysWithTiesKeepTheirIndices) {
  std::mt19937 gen(12345);
  for (int n : {2, 3, 7, 16, 100, 1001, 5000}) {
    // About n/8 distinct values force many ties: for n = 16 the picks run from 0 to 2, so 16 keys
    // share three values. The lower limit of 1 keeps two possible values when n is below 8.
    std::uniform_int_distribution<int> pick(0, std::max(1, n / 8));
    std::vector<double> orig(n);
    for (auto& v : orig) v = 0.5 * pick(gen);
    for (bool asc : {true, false}) {
      std::vector<double> keys = orig;
      std::vector<int> idx = iota1(n);
      sorting::pairsort(keys, idx, asc);
      if (asc) {
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
      } else {
        EXPECT_TRUE(std::is_sorted(keys.rbegin(), keys.rend()));
      }
      // Sorting a copy of the indices must give 1 to n again, which proves that none was lost or
      // doubled.
      std::vector<int> seen = idx;
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, iota1(n));
      for (int p = 0; p < n; ++p) ASSERT_EQ(keys[p], orig[idx[p] - 1]);
    }
  }
}

// The order of ties against the published Fortran form of the algorithm,
// compiled with gfortran, on random keys with many ties.
TEST(Sorting, TieOrderMatchesTheFortranAlgorithm) {
  if (!testsupport::havegfortran()) GTEST_SKIP() << "gfortran not available";
  // The program reads n, the flag and the keys, and prints the final indices one per line. A
  // descending sort negates the keys before and after, so its ties follow the ascending path. The
  // larger part of each split is stacked and the smaller handled first, which keeps the depth
  // logarithmic and within the 21 slots. Insertion has no lower bound check, so a segment starting
  // at 1 is always partitioned instead; later segments have a key no larger in front of them to
  // stop the shift.
  const std::string source = R"(
program tieorder
  implicit none
  integer :: n, i, kflag
  double precision, allocatable :: dx(:)
  integer, allocatable :: dy(:)
  read (*, *) n, kflag
  allocate (dx(n), dy(n))
  read (*, *) (dx(i), i = 1, n)
  do i = 1, n
    dy(i) = i
  end do
  call isort(dx, dy, n, kflag)
  do i = 1, n
    write (*, '(I0)') dy(i)
  end do
contains
  subroutine isort(dx, dy, n, kflag)
    integer :: n, kflag
    double precision :: dx(*)
    integer :: dy(*)
    double precision :: r, t, tt
    integer :: ty, tty
    integer :: i, ij, j, k, kk, l, m, nn
    integer :: il(21), iu(21)
    nn = n
    kk = abs(kflag)
    if (kflag <= -1) then
      do i = 1, nn
        dx(i) = -dx(i)
      end do
    end if
    m = 1
    i = 1
    j = nn
    r = 0.375d0
110 if (i == j) go to 150
    if (r <= 0.5898437d0) then
      r = r + 3.90625d-2
    else
      r = r - 0.21875d0
    end if
120 k = i
    ij = i + int((j - i)*r)
    t = dx(ij)
    ty = dy(ij)
    if (dx(i) > t) then
      dx(ij) = dx(i)
      dx(i) = t
      t = dx(ij)
      dy(ij) = dy(i)
      dy(i) = ty
      ty = dy(ij)
    end if
    l = j
    if (dx(j) < t) then
      dx(ij) = dx(j)
      dx(j) = t
      t = dx(ij)
      dy(ij) = dy(j)
      dy(j) = ty
      ty = dy(ij)
      if (dx(i) > t) then
        dx(ij) = dx(i)
        dx(i) = t
        t = dx(ij)
        dy(ij) = dy(i)
        dy(i) = ty
        ty = dy(ij)
      end if
    end if
130 l = l - 1
    if (dx(l) > t) go to 130
140 k = k + 1
    if (dx(k) < t) go to 140
    if (k <= l) then
      tt = dx(l)
      dx(l) = dx(k)
      dx(k) = tt
      tty = dy(l)
      dy(l) = dy(k)
      dy(k) = tty
      go to 130
    end if
    if (l - i > j - k) then
      il(m) = i
      iu(m) = l
      i = k
      m = m + 1
    else
      il(m) = k
      iu(m) = j
      j = l
      m = m + 1
    end if
    go to 160
150 m = m - 1
    if (m == 0) go to 190
    i = il(m)
    j = iu(m)
160 if (j - i >= 1) go to 120
    if (i == 1) go to 110
    i = i - 1
170 i = i + 1
    if (i == j) go to 150
    t = dx(i + 1)
    ty = dy(i + 1)
    if (dx(i) <= t) go to 170
    k = i
180 dx(k + 1) = dx(k)
    dy(k + 1) = dy(k)
    k = k - 1
    if (t < dx(k)) go to 180
    dx(k + 1) = t
    dy(k + 1) = ty
    go to 170
190 if (kflag <= -1) then
      do i = 1, nn
        dx(i) = -dx(i)
      end do
    end if
  end subroutine isort
end program tieorder
)";
  testsupport::tempdir dir;
  const std::string exe = testsupport::compilefortran(dir.path.string(), source);
  ASSERT_FALSE(exe.empty());
  std::mt19937 gen(777);
  for (int n : {5, 40, 333, 2000}) {
    std::uniform_int_distribution<int> pick(0, n / 5);
    std::vector<double> keys(n);
    // Multiples of 0.25 up to 100 need at most five significant digits, so the stream's default
    // precision of six passes them to the program exactly. A finer step or a larger range could
    // round keys and create ties that the C++ side does not have.
    for (auto& v : keys) v = 0.25 * pick(gen);
    for (int kflag : {2, -2}) {
      std::ostringstream in;
      in << n << ' ' << kflag << '\n';
      for (double v : keys) in << v << '\n';
      const auto res = testsupport::runprogram({exe}, dir.path.string(), in.str());
      ASSERT_EQ(res.status, 0) << res.err;
      std::vector<int> expected;
      for (const auto& line : testsupport::splitlines(res.out)) expected.push_back(std::stoi(line));

      std::vector<double> mine = keys;
      std::vector<int> idx = iota1(n);
      // The sign of the flag carries the direction, so 2 maps to ascending and -2 to descending.
      sorting::pairsort(mine, idx, kflag > 0);
      EXPECT_EQ(idx, expected) << "n = " << n << ", kflag = " << kflag;
    }
  }
}
