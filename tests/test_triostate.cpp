// Shared three-level state: program-start values, table sizes, reset, and
// the numbered pair streams of the channels.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "common.hpp"
#include "files.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace {

// The state is global and outlives a single test, so it is reset before the start values are read;
// otherwise they would depend on which test ran earlier in the process.
TEST(Triostate, StartValuesAndTableSizes) {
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
  // Each factor of three stands for one three-level index: 9 = 3 * 3, 27 = 3 * 3 * 3 and 81 = 3 *
  // 3 * 3 * 3, times the number of points of the table.
  EXPECT_EQ(triostate::jifalfaintegrandvector.size(), 9u * 300u);
  EXPECT_EQ(triostate::jifalfaintegrandvectoree.size(), 27u * 300u);
  EXPECT_EQ(triostate::qalfaarrayees.size(), 100u);
  EXPECT_EQ(triostate::aijfgintegrandvector.size(), 81u * 100u);
  // The last entry of each table is reached by the 1-based helpers.
  EXPECT_EQ(triostate::jif_index(3, 3, 300), triostate::jifalfaintegrandvector.size() - 1);
  // With all indices at their upper ends the offset is the size minus one, here 27 * 300 - 1 =
  // 8099.
  EXPECT_EQ(triostate::jifee_index(3, 3, 3, 300), triostate::jifalfaintegrandvectoree.size() - 1);
  EXPECT_EQ(triostate::aijfg_index(3, 3, 3, 3, 100), triostate::aijfgintegrandvector.size() - 1);
  EXPECT_EQ(triostate::jif_index(2, 1, 1), 1u);  // first index runs fastest

  triostate::releasetables();
  EXPECT_FALSE(triostate::tablesallocated());
  EXPECT_TRUE(triostate::jifalfaintegrandvectoree.empty());
}

TEST(Triostate, TableLengthIsTheWholePartOfTheRealCount) {
  EXPECT_EQ(triostate::tablelength(300.7), 300u);
  EXPECT_EQ(triostate::tablelength(1.0), 1u);
  // None of these holds a whole point, so the length is 0. NaN is listed because ordered
  // comparisons with it are false and converting it to an integer is undefined.
  for (double none : {0.999, 0.0, -4.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(triostate::tablelength(none), 0u) << none;
  triostate::resetstate();
  // The first count sizes qalfaarray and the jif tables, the second the aijfg table, where 2.5
  // becomes 2 and gives 81 * 2 = 162 entries.
  triostate::allocatetables(300.7, 2.5);
  EXPECT_EQ(triostate::qalfaarray.size(), 300u);
  EXPECT_EQ(triostate::jifalfaintegrandvectoree.size(), 27u * 300u);
  EXPECT_EQ(triostate::aijfgintegrandvector.size(), 81u * 2u);
  triostate::resetstate();
}

TEST(Triostate, TablesThatCannotBeHeldStopWithTheMemoryMessage) {
  triostate::resetstate();
  for (double points : {1e30, std::numeric_limits<double>::infinity()}) {
    // Each round needs a capture of its own, since the first text() call ends it and later calls
    // return the stored text.
    testsupport::stderrcapture cap;
    EXPECT_THROW(triostate::allocatetables(points), common::fatalexit) << points;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test that leaves the rest of the message open.
    EXPECT_EQ(cap.text().rfind(" Error while allocating the memory.\n", 0), 0u) << cap.text();
    EXPECT_FALSE(triostate::tablesallocated());
  }
  // A whole part beyond any table index, asked for on its own.
  testsupport::stderrcapture cap;
  EXPECT_THROW(triostate::tablelength(1e300), common::fatalexit);
  EXPECT_EQ(cap.text().rfind(" Error while allocating the memory.\n", 0), 0u) << cap.text();
}

TEST(Triostate, PairStreamsOfTheChannels) {
  // Base + i + f for the pairs 1-2, 1-3, 2-3.
  EXPECT_EQ(triostate::pairstream(triostate::opticalphonon, 1, 2), 1003);
  // The three pairs have the sums 3, 4 and 5, so they never share a stream within a channel; here
  // 1100 + 1 + 3 = 1104.
  EXPECT_EQ(triostate::pairstream(triostate::opticalphononemission, 1, 3), 1104);
  EXPECT_EQ(triostate::pairstream(triostate::opticalphononintervalley, 2, 3), 1405);
  EXPECT_EQ(triostate::pairstream(triostate::interfaceroughness, 1, 2), 2003);
  EXPECT_EQ(triostate::pairstream(triostate::ionizedimpurity, 2, 3), 3005);
  EXPECT_EQ(triostate::pairstream(triostate::electronelectron, 1, 3), 4004);

  // Rows of a flux matrix: the net transfer into the lower level over the
  // step, then its incoming and outgoing parts.
  const triostate::fluxmatrix w = {{0.0, 2.0, 3.0}, {5.0, 0.0, 7.0}, {11.0, 13.0, 0.0}};
  // A quarter is a power of two, so the products are exact and the rows can be compared with
  // EXPECT_EQ.
  const double dt = 0.25;
  const triostate::pairrows rows = triostate::pairrowsof(w, dt);
  // Element [i][f] holds the flux from level i+1 to level f+1. For the pair 1-2 that gives 0.25 *
  // 5 = 1.25 incoming, 0.25 * 2 = 0.5 outgoing and 0.75 net.
  const double expected[3][3] = {{dt * 5.0 - dt * 2.0, dt * 5.0, dt * 2.0},
                                 {dt * 11.0 - dt * 3.0, dt * 11.0, dt * 3.0},
                                 {dt * 13.0 - dt * 7.0, dt * 13.0, dt * 7.0}};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(rows[k].net, expected[k][0]) << k;
    EXPECT_EQ(rows[k].incoming, expected[k][1]) << k;
    EXPECT_EQ(rows[k].outgoing, expected[k][2]) << k;
  }

  // The headers of every stream, then one list-directed row per stream.
  testsupport::tempdir dir;
  const auto cwd = std::filesystem::current_path();
  // The streams appear as fort.<unit> in the current directory, so the test moves into the
  // temporary one before the first write.
  std::filesystem::current_path(dir.path);
  triostate::writepairstreamheaders();
  triostate::writepairrows(triostate::ionizedimpurity, 1.5, rows);
  // The streams have to be closed before they are read back, and the old directory restored before
  // dir is removed.
  files::resetfiles();
  std::filesystem::current_path(cwd);
  // Stream 3004 is 3000 + 1 + 3, so it must carry rows[1], the pair 1-3: net 2.0, incoming 2.75,
  // outgoing 0.75.
  EXPECT_EQ(testsupport::readfile(dir.file("fort.3004")),
            " # Ionized Impurity Net Rate 3-1, incomming(3->1) outgoing(1->3)\n"
            " # t                          W3->1-W1->3               W3->1                     "
            "W1->3\n" +
                files::listrecord({1.5, rows[1].net, rows[1].incoming, rows[1].outgoing}) +
                "\n");
  EXPECT_EQ(testsupport::splitlines(testsupport::readfile(dir.file("fort.1205")))[0],
            " # Optical Phonon ABSORPTION Net Rate 3-2, incomming(3->2) outgoing(2->3)");
  // No row was written for this channel, so its stream holds the two header lines alone.
  EXPECT_EQ(testsupport::splitlines(testsupport::readfile(dir.file("fort.4003"))).size(), 2u);
}

TEST(Triostate, ResetClearsEveryKind) {
  // Nonzero values go into arrays of different rank, a struct and a scalar, so that the zeros read
  // after the reset can only come from the reset.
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
