/*
 * Checks the layer index that getgewellidx returns and the exact text it puts on standard error.
 * Each test gets its stack from the fixture, which passes an input block through setinput and
 * buildlayerstack, and the teardown resets that shared input for the next test. The capture around
 * the call is opened only after the stack is built, so the compared text comes from the call
 * alone.
 */
#include <gtest/gtest.h>

#include <string>

#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"
#include "testsupport.hpp"
#include "wellpick.hpp"

namespace {

// Stack of one pre layer, `numrep` periods of three layers and one post layer.
struct wellfixture : ::testing::Test {
  layers::layerstack build(double prex, std::array<double, 3> periodx, double postx,
                           int numrep = 1) {
    inputdata::inputblock b;
    b.xsub = 0.8;
    b.numrep = numrep;
    b.pre_am[0] = 30.0;
    b.pre_xm[0] = prex;
    b.a_m[0] = 20.0;
    b.a_m[1] = 55.5;
    b.a_m[2] = 20.0;
    b.x_m[0] = periodx[0];
    b.x_m[1] = periodx[1];
    b.x_m[2] = periodx[2];
    b.post_am[0] = 30.0;
    b.post_xm[0] = postx;
    // Swallows what the setup writes; its destructor restores standard error on return, before a
    // test opens its own capture.
    testsupport::stderrcapture quiet;
    inputdata::setinput(b);
    return inputdata::buildlayerstack(b);
  }
  void TearDown() override { inputdata::resetinput(); }
};

std::string notice(const std::string& idx, const std::string& width) {
  return "WARNING! we are assuming that the QW is the layer" + idx + " with width: " + width +
         "\nNOTE! If you find this line more than once, there is a problem...\n"
         "...unless you are NOT simulating a single QW structure \n";
}

}  // namespace

TEST_F(wellfixture, FirstGeLayerOfTheFirstPeriodWithNotice) {
  // The pre and post layers are pure Ge too, but only the period is searched.
  const layers::layerstack s = build(1.0, {0.8, 1.0, 1.0}, 1.0, 2);
  testsupport::stderrcapture cap;
  // Indices count from 1 with the pre layer first, so the period holds layers 2, 3 and 4. Layers 3
  // and 4 both have content 1.0 and the lower index wins.
  EXPECT_EQ(wellpick::getgewellidx(s), 3);
  EXPECT_EQ(cap.text(), notice("         3", "   55.50000000    "));
  // The notice comes with every call.
  testsupport::stderrcapture again;
  EXPECT_EQ(wellpick::getgewellidx(s), 3);
  EXPECT_EQ(again.text(), notice("         3", "   55.50000000    "));
}

TEST_F(wellfixture, NoLayerAboveTheThresholdGivesZeroSilently) {
  // The threshold itself does not count: 0.9999 gives 0, while 0.99991 below gives 3.
  for (const double x : {0.9999, 0.8}) {
    const layers::layerstack s = build(1.0, {0.8, x, 0.8}, 1.0);
    testsupport::stderrcapture cap;
    EXPECT_EQ(wellpick::getgewellidx(s), 0) << x;
    EXPECT_EQ(cap.text(), "") << x;
  }
  const layers::layerstack s = build(0.0, {0.8, 0.99991, 0.8}, 0.0);
  testsupport::stderrcapture cap;
  EXPECT_EQ(wellpick::getgewellidx(s), 3);
}
