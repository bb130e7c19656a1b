#include <gtest/gtest.h>

#include "printer.hpp"
#include "testsupport.hpp"

// ---- layer report -----------------------------------------------------------

#include <functional>
#include <string>
#include <vector>

#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"

namespace layerreporttest {

// Three layers (50, 100, 50) of a single period on Si0.2Ge0.8, line half width
// 5 meV, light along z.
struct stackfixture : ::testing::Test {
  layers::layerstack stack;
  testsupport::tempdir dir;

  void SetUp() override {
    inputdata::inputblock b;
    b.xsub = 0.8;
    b.numrep = 1;
    b.a_m[0] = 50.0;
    b.a_m[1] = 100.0;
    b.a_m[2] = 50.0;
    b.x_m = {0.8, 1.0, 0.8};
    b.d_m[1] = 1e17;
    b.gamma = 5.0;
    b.lightpropagationdirection = {0.0, 0.0, 1.0};
    testsupport::stderrcapture quiet;
    inputdata::setinput(b);
    stack = inputdata::buildlayerstack(b);
  }
  void TearDown() override {
    files::resetfiles();
    inputdata::resetinput();
  }

  // Lines written to a fresh file by `writer`, read back while the file is
  // still open (so they are on disk only if the writer flushed them).
  std::vector<std::string> report(const std::function<void(const files::fileobject&)>& writer) {
    files::fileobject f;
    files::opensinglefile(f, 70, dir.file("report.txt"));
    writer(f);
    return testsupport::splitlines(testsupport::readfile(dir.file("report.txt")));
  }

  // The 17 lines of printsinglelayerinfo for layer i.
  std::vector<std::string> block(int i) {
    files::fileobject f;
    files::opensinglefile(f, 71, dir.file("block.txt"));
    layers::printsinglelayerinfo(stack[static_cast<std::size_t>(i - 1)], 71);
    files::closefile(f);
    return testsupport::splitlines(testsupport::readfile(dir.file("block.txt")));
  }

  // The whole report for the first n layers.
  std::vector<std::string> expected(int n) {
    const std::string zero = "   0.000000000    ", one = "   1.000000000    ";
    std::vector<std::string> lines = {"Period length (angstrom):   200.0000000    "};
    for (int i = 1; i <= n; ++i) {
      lines.push_back(" *** Layer            " + std::to_string(i));
      for (const std::string& l : block(i)) lines.push_back(l);
    }
    lines.push_back("HWHM (meV) used in optics:    5.000000000    ");
    lines.push_back("# Light propagation direction INSIDE the active region: " + zero + zero + one);
    lines.push_back("# TE polarization vector INSIDE the active region     : " + one + zero + zero);
    lines.push_back("# TM polarization vector INSIDE the active region     : " + zero + zero + zero);
    return lines;
  }
};

TEST_F(stackfixture, ReportOfThreeLayersIsFiftyNineFlushedRecords) {
  const std::vector<std::string> lines =
      report([&](const files::fileobject& f) { printer::printlayerinfo(stack, &f); });
  EXPECT_EQ(lines.size(), 59u);
  EXPECT_EQ(lines, expected(3));
  ASSERT_EQ(block(1).size(), 17u);
}

TEST_F(stackfixture, NumLayersLimitsTheBlocks) {
  struct row { int numlayers, blocks; };
  for (const row r : {row{0, 0}, row{2, 2}, row{3, 3}, row{10, 3}}) {
    const std::vector<std::string> lines = report(
        [&](const files::fileobject& f) { printer::printlayerinfo(stack, &f, r.numlayers); });
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(5 + 18 * r.blocks)) << r.numlayers;
    EXPECT_EQ(lines, expected(r.blocks)) << r.numlayers;
  }
}

TEST_F(stackfixture, DefaultTargetIsTheInfoFile) {
  files::opensinglefile(files::infofile(), 51, dir.file("run.info.dat"));
  printer::printlayerinfo(stack);
  EXPECT_EQ(testsupport::splitlines(testsupport::readfile(dir.file("run.info.dat"))),
            expected(3));
}

TEST_F(stackfixture, ClosedTargetStopsTheRun) {
  files::fileobject closed;
  closed.name = std::string("never-opened.dat") + std::string(184, ' ');
  testsupport::stderrcapture cap;
  EXPECT_THROW(printer::printlayerinfo(stack, &closed), common::fatalexit);
  EXPECT_EQ(cap.text(), " Trying to write on a closed file: " + closed.name + "\n");
}

}  // namespace layerreporttest

// ---- report of the self-consistent solution ---------------------------------
