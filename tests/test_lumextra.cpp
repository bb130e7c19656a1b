/*
 * Checks the excited-state TM spectrum against physics that can be predicted and against exact
 * stderr text. Boxes come from the shared fixtures, and their grid, layers, L states and energies
 * go to the calculation with one quasi-Fermi level and one kT per subband. One test compares the
 * result with the equilibrium spectrum of the optics module, others look at the sign of gain and
 * loss, the messages of the input checks and the reaction to a stop signal. The calculation also
 * reads run input held globally by inputdata, so the input must be installed before a call and is
 * reset after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cmath>

#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"
#include "lumextra.hpp"
#include "optics.hpp"
#include "fixtures.hpp"
#include "testsupport.hpp"
#include "wellpick.hpp"

namespace {

using fixtures::gebox;
using fixtures::geblock;
using fixtures::makegebox;

// The installed input outlives a test body, so it is cleared here; otherwise a propagation
// direction or numrep set by one test would carry over into the next.
class Lumextra : public ::testing::Test {
 protected:
  void TearDown() override { inputdata::resetinput(); }
};

// Runs the calculation for the lowest ef.size() subbands, so the length of `ef` picks the subband
// count and g must hold at least that many L energies. `extra` makes the output longer than the
// photon grid.
std::vector<double> excited(const gebox& g, const std::vector<double>& omega,
                            const std::vector<double>& ef, const std::vector<double>& kt,
                            std::size_t extra = 0) {
  testsupport::stderrcapture quiet;
  // The buffer starts at 7.0 rather than 0, so an element the calculation fails to write shows up
  // in the comparisons.
  std::vector<double> tm(omega.size() + extra, 7.0);
  const std::vector<double> e(g.energies[0].begin(),
                              g.energies[0].begin() + static_cast<long>(ef.size()));
  lumextra::calcexcitedspectrum(omega, g.zarray, g.layerarray, g.states[0], e, ef, kt, tm);
  return tm;
}

}  // namespace

TEST_F(Lumextra, EquilibriumGasesGiveTheTmSpectrumOfTheLBand) {
  const gebox g = makegebox(geblock(), 3);
  // The level lies 3 meV above the second subband, which gives the two lowest subbands a sizeable
  // population. kT is read from the installed input, so both calculations work at one temperature.
  const double efc = g.energies[0][1] + 3.0, kt = inputdata::getkt();
  std::vector<double> te, tm, omega;
  {
    testsupport::stderrcapture quiet;
    optics::calcopticalspectrum(te, tm, omega, g.zarray, g.layerarray, g.states, g.energies,
                                g.counts, efc, g.profile);
  }
  // The three transitions 1-2, 1-3 and 2-3, each subband at the common level and kT.
  const std::vector<double> ex = excited(g, omega, {efc, efc, efc}, {kt, kt, kt}, 5);
  // The tolerance scales with the largest value of the spectrum. The assertion that this peak is
  // positive keeps two all-zero spectra from passing as equal.
  double peak = 0.0;
  for (double v : tm) peak = std::max(peak, std::abs(v));
  ASSERT_GT(peak, 0.0);
  for (std::size_t k = 0; k < omega.size(); ++k)
    ASSERT_NEAR(ex[k], tm[k], 1e-12 * peak) << omega[k];
  // The five elements beyond the photon grid were filled with 7.0 and must come back as exact
  // zeros.
  for (std::size_t k = omega.size(); k < ex.size(); ++k) EXPECT_EQ(ex[k], 0.0);
}

TEST_F(Lumextra, InvertedPopulationGivesGainAndLightAlongZNothing) {
  inputdata::inputblock b = geblock();
  const gebox g = makegebox(b, 2);
  const double e1 = g.energies[0][0], e2 = g.energies[0][1], etr = e2 - e1;
  // Half the transition energy, the resonance and one and a half times it, so index 1 is the line
  // centre in the checks below.
  const std::vector<double> omega = {0.5 * etr, etr, 1.5 * etr};
  const std::vector<double> kt = {1.0, 3.0};
  // The lower subband is nearly empty, with its level 50 kT below the edge, while the upper one is
  // filled 5 meV deep. The population difference is negative and absorption turns into gain. The
  // next call swaps the roles.
  const std::vector<double> gain = excited(g, omega, {e1 - 50.0, e2 + 5.0}, kt);
  EXPECT_LT(gain[1], 0.0);
  const std::vector<double> loss = excited(g, omega, {e1 + 5.0, e2 - 50.0}, kt);
  EXPECT_GT(loss[1], 0.0);
  EXPECT_GT(loss[1], loss[0]);
  // Quasi-Fermi levels far beyond the range of exp stay finite.
  const std::vector<double> hot = excited(g, omega, {e1 + 5000.0, e2 - 5000.0}, {1.0, 1.0});
  EXPECT_TRUE(std::isfinite(hot[1]) && hot[1] > 0.0);
  // Only the installed direction changes; the states in g are reused. The stack is rebuilt after
  // setinput, and TM must then be exactly 0 even though the populations are those that gave loss
  // above.
  b.lightpropagationdirection = {0.0, 0.0, 1.0};
  {
    testsupport::stderrcapture quiet;
    inputdata::setinput(b);
    inputdata::buildlayerstack(b);
  }
  const std::vector<double> none = excited(g, omega, {e1 + 5.0, e2 - 50.0}, kt);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](double v) { return v == 0.0; }));
}

// Each row spoils one condition and leaves the rest valid, so the message identifies the check
// that fired.
TEST_F(Lumextra, ChecksStopWithTheirMessages) {
  const gebox g = makegebox(geblock(), 3);
  const std::vector<double> omega = {10.0, 20.0};
  std::vector<double> tm(2);
  const std::vector<double> e3(g.energies[0].begin(), g.energies[0].end());
  const std::vector<double> mu3 = {0, 0, 0}, kt3 = {1, 1, 1};
  common::statematrix two;  // 2 columns, more than 3 values in all
  // With rows times 2 values in all, a check on the total size would accept this matrix for 3
  // energies; only a check on the column count rejects it.
  two.resize(g.states[0].rows, 2);
  inputdata::inputblock tworeps = geblock();
  tworeps.numrep = 2;
  inputdata::inputblock onelayer = geblock();
  // A layer of zero thickness is dropped, which leaves a stack of one layer.
  onelayer.a_m[1] = 0.0;
  const gebox one = makegebox(onelayer, 3);

  struct row {
    const char* what;
    const inputdata::inputblock* input;
    const gebox* box;
    const common::statematrix* states;
    std::size_t m;
    std::size_t ntm;
    std::string expect;
  };
  const auto line = [](const char* t) { return files::listrecord({t}) + "\n"; };
  const inputdata::inputblock base = geblock();
  for (const row& r :
       {row{"one subband", &base, &g, &g.states[0], 1, 2,
            line("At least 2 L states needed as input inside calcExcitedSpectrum")},
        row{"too few columns", &base, &g, &two, 3, 2,
            line("size(LStates).lt.size(LEnergies) inside calcExcitedSpectrum")},
        row{"two wells", &tworeps, &g, &g.states[0], 3, 2,
            line("getNumReps().gt.1 inside calcExcitedSpectrum")},
        row{"one layer", &base, &one, &one.states[0], 3, 2,
            line("For the moment, the optics module requires at least two layers (eps and dos "
                 "mass are taken from the guessed Ge well layer index)") +
                line("However other than L band contribute to the optical spectrum and the "
                     "Delta profile may be inverted!")},
        row{"short output", &base, &g, &g.states[0], 3, 1, "size(TMSpectrum).lt."}}) {
    {
      testsupport::stderrcapture quiet;
      // The input is installed afresh for every row, because the previous row, or the box built
      // last, may have left another numrep or stack behind.
      inputdata::setinput(*r.input);
      inputdata::buildlayerstack(*r.input);
    }
    testsupport::stderrcapture cap;
    std::vector<double> out(r.ntm);
    EXPECT_THROW(lumextra::calcexcitedspectrum(
                     omega, r.box->zarray, r.box->layerarray, *r.states,
                     std::span<const double>(e3.data(), r.m), mu3, kt3, out),
                 common::fatalexit)
        << r.what;
    const std::string msg = cap.text();
    // An expectation that ends in a newline is the complete stderr text and is compared exactly.
    // The short-output row holds just a fragment, so it is searched for.
    if (r.expect.back() == '\n')
      EXPECT_EQ(msg, r.expect) << r.what;
    else
      EXPECT_NE(msg.find(r.expect), std::string::npos) << r.what << ": " << msg;
  }
}

TEST_F(Lumextra, StderrHoldsTheWellLookupAndTheRefractiveIndex) {
  const gebox g = makegebox(geblock(), 2);
  std::string lookup;
  {
    testsupport::stderrcapture cap;
    // The lookup text is recorded from a direct call instead of being written out here, so the
    // test pins the order of the lines and not the lookup's wording.
    wellpick::getgewellidx(g.layerarray);
    lookup = cap.text();
  }
  const std::vector<double> omega = {10.0, 20.0}, e(g.energies[0].begin(), g.energies[0].end());
  const std::vector<double> mu = {e[0], e[0]}, kt = {1.0, 1.0};
  std::vector<double> tm(2);
  testsupport::stderrcapture cap;
  lumextra::calcexcitedspectrum(omega, g.zarray, g.layerarray, g.states[0], e, mu, kt, tm);
  // Equality over the whole capture also rules out further lines. The number printed is the
  // refractive index, the square root of eps, although its label speaks of a dielectric constant.
  EXPECT_EQ(cap.text(),
            lookup + files::listrecord({"Dielectric constant for the evaluation of the optical "
                                        "spectrum",
                                        std::sqrt(g.layerarray[0].eps)}) +
                "\n");
}

TEST_F(Lumextra, HonoursAStopWhileItSumsItsLines) {
  // 40 subbands, 780 lines over 1.5 million photon energies: seconds of work
  // after the last line on standard error, which a stop must cut short.
  const gebox g = makegebox(geblock(), 40);
  std::vector<double> omega(1500000);
  // The grid runs from 1e-4 to 150 meV; k + 1 keeps a photon energy of 0 out of it.
  for (std::size_t k = 0; k < omega.size(); ++k) omega[k] = 1e-4 * static_cast<double>(k + 1);
  std::vector<double> tm(omega.size());
  const std::vector<double> mu(40, g.energies[0][0]), kt(40, 1.0);
  EXPECT_EQ(fixtures::stopwhenwritten("Dielectric constant for the evaluation", [&] {
              lumextra::calcexcitedspectrum(omega, g.zarray, g.layerarray, g.states[0],
                                            g.energies[0], mu, kt, tm);
            }),
            SIGTERM);
}
