// Shared three-level state: program-start values, table sizes, reset.
#include <gtest/gtest.h>

#include "triostate.hpp"

namespace {

TEST(Triostate, StartValuesAndTableSizes) {
  // The state is global and outlives each test, so the start values can be checked only after a
  // reset.
  triostate::resetstate();
  EXPECT_EQ(triostate::nqalfa, 300.0);
  EXPECT_EQ(triostate::nqalfaees, 100.0);
  EXPECT_EQ(triostate::qalfamaxees, 0.05);
  EXPECT_EQ(triostate::eps, 0.0);
  EXPECT_EQ(triostate::eintparams.dos, 0.0);
  EXPECT_FALSE(triostate::tablesallocated());
  EXPECT_TRUE(triostate::aijfgintegrandvector.empty());

  triostate::allocatetables();
  EXPECT_TRUE(triostate::tablesallocated());
  EXPECT_EQ(triostate::qalfaarray.size(), 300u);
  EXPECT_EQ(triostate::jifalfaintegrandvector.size(), 9u * 300u);
  EXPECT_EQ(triostate::jifalfaintegrandvectoree.size(), 27u * 300u);
  EXPECT_EQ(triostate::qalfaarrayees.size(), 100u);
  // Four indices of three levels give 81 combinations per grid point, against 9 and 27 in the
  // tables above; this table uses the 100-point grid.
  EXPECT_EQ(triostate::aijfgintegrandvector.size(), 81u * 100u);
  // The last entry of each table is reached by the 1-based helpers.
  EXPECT_EQ(triostate::jif_index(3, 3, 300), triostate::jifalfaintegrandvector.size() - 1);
  EXPECT_EQ(triostate::jifee_index(3, 3, 3, 300), triostate::jifalfaintegrandvectoree.size() - 1);
  EXPECT_EQ(triostate::aijfg_index(3, 3, 3, 3, 100), triostate::aijfgintegrandvector.size() - 1);
  EXPECT_EQ(triostate::jif_index(2, 1, 1), 1u);  // first index runs fastest

  triostate::releasetables();
  EXPECT_FALSE(triostate::tablesallocated());
  EXPECT_TRUE(triostate::jifalfaintegrandvectoree.empty());
}

TEST(Triostate, TableLengthIsTheWholePartOfTheRealCount) {
  triostate::resetstate();
  // The count is a real number, and the fraction tells truncation from rounding, which would give
  // 301 entries.
  triostate::nqalfa = 300.7;
  triostate::allocatetables();
  EXPECT_EQ(triostate::qalfaarray.size(), 300u);
  // Resetting also puts the default count back, so later tests do not inherit 300.7.
  triostate::resetstate();
  EXPECT_EQ(triostate::nqalfa, 300.0);
}

TEST(Triostate, ResetClearsEveryKind) {
  // One nonzero entry in each kind of state, plus allocated tables, makes a forgotten kind show up
  // after the reset.
  triostate::wnumber_op[2][1][1][0] = 4.0;
  triostate::wenergy_ees[0][2] = 1.0;
  triostate::eintparams.dos = 2.0;
  triostate::eintparams.integrandefc = 3.0;
  triostate::eps = 16.0;
  triostate::allocatetables();
  triostate::resetstate();
  EXPECT_EQ(triostate::wnumber_op[2][1][1][0], 0.0);
  EXPECT_EQ(triostate::wenergy_ees[0][2], 0.0);
  EXPECT_EQ(triostate::eintparams.dos, 0.0);
  EXPECT_EQ(triostate::eintparams.integrandefc, 0.0);
  EXPECT_EQ(triostate::eps, 0.0);
  EXPECT_FALSE(triostate::tablesallocated());
}

}  // namespace
