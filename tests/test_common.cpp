#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "common.hpp"

using namespace common;

TEST(Common, BandTables) {
  EXPECT_EQ(bandname[0], "L                   ");
  EXPECT_EQ(bandname[1], std::string("Delta2") + std::string(14, ' '));
  for (auto name : bandname) EXPECT_EQ(name.size(), 20u);
  EXPECT_EQ(std::accumulate(degbands.begin(), degbands.end(), 0), 11);
  EXPECT_EQ(band_l, 1);
  EXPECT_EQ(band_gamma, numbands);
}

TEST(Common, Sech) {
  EXPECT_EQ(sech(0.0), 1.0);
  EXPECT_GT(sech(30.0), 0.0);
  EXPECT_LT(sech(30.0), 1e-12);
  EXPECT_EQ(sech(1000.0), 0.0);  // cosh overflows
}

TEST(Common, ExitWithErrorThrowsTheFatalType) {
  EXPECT_THROW(exitwitherror(), fatalexit);
}

// Each material build carries its own values and nothing else differs.
TEST(Common, MaterialSetOfThisBuild) {
  EXPECT_EQ(hbaromega_ge, 37.07);
  if (materialset == "ll270") {
    EXPECT_EQ(hbaromegall_ge, 270.56);
    EXPECT_EQ(d0_ge, 5.5);
    EXPECT_EQ(d0ll_ge, 3.0);
  } else if (materialset == "d0alt") {
    EXPECT_EQ(hbaromegall_ge, 27.56);
    EXPECT_EQ(d0_ge, 55.0);
    EXPECT_EQ(d0ll_ge, 0.3);
    EXPECT_EQ(d0_ge * d0_ge, 3025.0);
  } else {
    EXPECT_EQ(materialset, "standard");
    EXPECT_EQ(hbaromegall_ge, 27.56);
    EXPECT_EQ(d0_ge, 5.5);
    EXPECT_EQ(d0ll_ge, 3.0);
    EXPECT_EQ(d0_ge * d0_ge, 30.25);
  }
}
