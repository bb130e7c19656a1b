// Three-level dynamics: the per-subband temperature search, the flux
// convention of the step changes, and short driver runs on a small
// Ge / SiGe / Ge stack checking the three files and the numbered streams.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common.hpp"
#include "edgekick.hpp"
#include "files.hpp"
#include "fixtures.hpp"
#include "inputdata.hpp"
#include "kinetrio.hpp"
#include "testsupport.hpp"
#include "triostate.hpp"

namespace fs = std::filesystem;

namespace {

constexpr double kb = 0.086173423;

// Population and gas energy of a 2D Fermi gas (edge ei, density of states
// dos) at mu and T, with an independent fine Simpson rule for the energy
// (integrated to 40 kT above mu, beyond the stage's own cut-off).
struct gasstate {
  double n, e;
};
gasstate fermigas(double dos, double ei, double mu, double t) {
  const double kt = kb * t;
  gasstate g{};
  g.n = dos * kt * std::log1p(std::exp((mu - ei) / kt));
  const double top = mu + 40.0 * kt;
  const int m = 200000;
  const double h = (top - ei) / m;
  double sum = 0.0;
  for (int j = 0; j <= m; ++j) {
    const double x = ei + j * h;
    const double w = (j == 0 || j == m) ? 1.0 : (j % 2 ? 4.0 : 2.0);
    sum += w * x / (std::exp((x - mu) / kt) + 1.0);
  }
  g.e = dos * sum * h / 3.0;
  return g;
}

constexpr double testdos = 2.0e11;  // states per meV per cm^2

struct KinetrioSearch : ::testing::Test {
  void SetUp() override {
    triostate::resetstate();
    inputdata::inputblock b;
    b.t = 300.0;
    inputdata::setinput(b);
  }
  void TearDown() override {
    inputdata::resetinput();
    triostate::resetstate();
  }
};

TEST_F(KinetrioSearch, RoundTripOfDensityAndGasEnergy) {
  struct tcase {
    double ei, mu, t;
  };
  const tcase cases[] = {{0.0, -20.0, 300.0}, {0.0, 5.0, 100.0},  {12.5, 10.0, 450.0},
                         {3.0, 30.0, 200.0},  {0.0, -15.0, 40.0}, {25.0, 26.0, 700.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "ei=" << c.ei << " mu=" << c.mu << " T=" << c.t);
    const gasstate g = fermigas(testdos, c.ei, c.mu, c.t);
    double ef = 0.0, ktel = 0.0;
    kinetrio::findsinglesubbandkteef(g.n, 3.0 * g.n, testdos, c.ei, g.e, 1e-5, ef, ktel);
    // The chemical potential of the found temperature reproduces the
    // population exactly, and the gas energy within the requested error.
    const gasstate back = fermigas(testdos, c.ei, ef, ktel / kb);
    EXPECT_NEAR(back.n / g.n, 1.0, 1e-9);
    EXPECT_NEAR(back.e / g.e, 1.0, 2e-5);
    // The level and thermal energy returned belong to one evaluation: the
    // level is mu(T) of that temperature.
    EXPECT_DOUBLE_EQ(ef, c.ei + ktel * edgekick::logexpxminus1(g.n / (testdos * ktel)));
    // The search writes no shared state (the searches of a step run side by side).
    EXPECT_EQ(triostate::eintparams.integrandefc, 0.0);
    EXPECT_EQ(triostate::eintparams.electrontemperature, 0.0);
    EXPECT_EQ(triostate::eintparams.dos, 0.0);
    // Non-degenerate and moderately degenerate gases pin the temperature.
    if (c.mu - c.ei < 3.0 * kb * c.t) {
      EXPECT_NEAR(ktel / (kb * c.t), 1.0, 2e-4);
      EXPECT_NEAR(ef, c.mu, 2e-3 * kb * c.t);
    }
  }
}

TEST_F(KinetrioSearch, LowPopulationTestIsStrict) {
  // (A population far below the density of states times kT would put the
  // cut-off mu + 20 kT only a few kT above the edge.)
  const double ntot = 1e16;
  const gasstate g = fermigas(testdos, 4.0, -40.0, 300.0);
  double ef = 7.0, ktel = 7.0;
  triostate::eintparams.integrandefc = 123.0;
  constexpr double fraction = triostate::emptylevel_fraction;
  kinetrio::findsinglesubbandkteef(0.999999 * fraction * ntot, ntot, testdos, 4.0, g.e, 1e-5, ef,
                                   ktel);
  EXPECT_EQ(ktel, 0.0);
  EXPECT_EQ(ef, 4.0 - triostate::emptylevel_muoffset);
  EXPECT_EQ(triostate::eintparams.integrandefc, 123.0);  // record untouched
  // Exactly the threshold fraction of the total is a population of its own.
  const double n = fraction * ntot;
  const double mu = 4.0 + kb * 300.0 * std::log(std::expm1(n / (testdos * kb * 300.0)));
  const gasstate h = fermigas(testdos, 4.0, mu, 300.0);
  kinetrio::findsinglesubbandkteef(n, ntot, testdos, 4.0, h.e, 1e-5, ef, ktel);
  EXPECT_NEAR(ktel / (kb * 300.0), 1.0, 1e-3);
}

TEST_F(KinetrioSearch, TargetBelowTheDegenerateEnergyIsReportedAndGoesOn) {
  const double n = 4e11, ei = 2.0, et = 1e11;
  const double eft0 = n / testdos + ei;
  const double egast0 = 0.5 * testdos * (eft0 * eft0 - ei * ei);
  double ef = 0.0, ktel = 1.0;
  testsupport::stderrcapture cap;
  kinetrio::findsinglesubbandkteef(n, 2.0 * n, testdos, ei, et, 1e-5, ef, ktel);
  const std::string err = cap.text();
  EXPECT_EQ(err,
            " Inconsistent input parameter values when calling the  subroutine "
            "findSingleSubbandKTeEf\n" +
                files::listrecord({"ETarget=", et, " EGasT0=", egast0}) + "\n" +
                files::listrecord({"For subband E(i)=", ei, "at Ni/Ntot=", 0.5}) + "\n");
  EXPECT_EQ(ef, eft0);
  EXPECT_EQ(ktel, 0.0);
}

TEST_F(KinetrioSearch, ZeroToleranceGivesTheUpperBracketEnd) {
  const gasstate g = fermigas(testdos, 0.0, 0.0, 300.0);
  double ef = 0.0, ktel = 0.0;
  kinetrio::findsinglesubbandkteef(g.n, g.n, testdos, 0.0, g.e, 0.0, ef, ktel);
  EXPECT_DOUBLE_EQ(ktel, kb * 800.0);
}

TEST_F(KinetrioSearch, TargetOutsideTheBracketEndsTheRun) {
  const gasstate g = fermigas(testdos, 0.0, -10.0, 300.0);
  double ef = 0.0, ktel = 0.0;
  testsupport::stderrcapture cap;
  EXPECT_THROW(
      kinetrio::findsinglesubbandkteef(g.n, g.n, testdos, 0.0, 100.0 * g.e, 1e-5, ef, ktel),
      common::fatalexit);
  EXPECT_EQ(cap.text(),
            " Error no zero found in the initial search for the bisection interval of "
            "findTeEf\n" +
                files::listrecord({"For subband E(i)=", 0.0, "at Ni/Ntot=", 1.0}) + "\n");
}

TEST_F(KinetrioSearch, NoElectronsAtAllIsRefused) {
  double ef = 0.0, ktel = 0.0;
  testsupport::stderrcapture cap;
  EXPECT_THROW(kinetrio::findsinglesubbandkteef(0.0, 0.0, testdos, 0.0, 1.0, 1e-5, ef, ktel),
               common::fatalexit);
  EXPECT_NE(cap.text().find("positive population"), std::string::npos);
}

TEST(KinetrioFlux, StepChangeIsTimestepTimesIncomingMinusOutgoing) {
  kinetrio::levelmatrix w{};
  w[0] = {0.0, 2.0, 3.0};  // out of level 1
  w[1] = {5.0, 0.0, 7.0};
  w[2] = {11.0, 13.0, 0.0};
  const double dt = 0.25;
  const kinetrio::levelvector d = kinetrio::stepchange(w, dt);
  EXPECT_DOUBLE_EQ(d[0], dt * ((5.0 + 11.0) - (2.0 + 3.0)));
  EXPECT_DOUBLE_EQ(d[1], dt * ((2.0 + 13.0) - (5.0 + 7.0)));
  EXPECT_DOUBLE_EQ(d[2], dt * ((3.0 + 7.0) - (11.0 + 13.0)));
  // Particles only move between the levels.
  EXPECT_NEAR(d[0] + d[1] + d[2], 0.0, 1e-12);
  // A diagonal entry moves nothing.
  kinetrio::levelmatrix diag{};
  diag[1][1] = 9.0;
  const kinetrio::levelvector z = kinetrio::stepchange(diag, dt);
  EXPECT_EQ(z[0], 0.0);
  EXPECT_EQ(z[1], 0.0);
  EXPECT_EQ(z[2], 0.0);
}

// ---------------------------------------------------------------------------
// Driver runs.

// Captures standard output (file descriptor 1) while it lives.
class stdoutcapture {
 public:
  stdoutcapture() {
    std::fflush(stdout);
    saved_ = dup(1);
    std::FILE* f = std::tmpfile();
    fd_ = dup(fileno(f));
    std::fclose(f);
    dup2(fd_, 1);
  }
  ~stdoutcapture() { stop(); }
  std::string text() {
    stop();
    std::string s;
    lseek(fd_, 0, SEEK_SET);
    char buf[4096];
    ssize_t r;
    while ((r = read(fd_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(r));
    return s;
  }

 private:
  void stop() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  int fd_ = -1;
};

// Ge 50 A / SiGe 15 A / Ge 50 A with donors in the barrier; the envelopes are
// the hard-wall box states of the fixture (any orthonormal set serves here).
inputdata::inputblock dwblock() {
  inputdata::inputblock b;
  b.xsub = 0.9;
  b.x_m[0] = 1.0;
  b.x_m[1] = 0.8;
  b.x_m[2] = 1.0;
  b.a_m[0] = 50.0;
  b.a_m[1] = 15.0;
  b.a_m[2] = 50.0;
  b.d_m[1] = 1e17;
  b.numrep = 1;
  b.dz = 2.5;
  b.t = 30.0;
  b.gamma = 2.0;
  b.maxenergy = 150.0;
  b.lightpropagationdirection = {1.0, 0.0, 1.0};
  b.threeleveldynamics = true;
  b.enpump = 20.0;
  b.tppump = 0.02;
  b.pumptimeoffset = 0.02;
  b.ipump = 1e6;
  b.transmcoefftm = 1.0;
  b.nummqw = 1;
  b.timestep = 0.01;
  b.timemax = 0.05;  // 5 time points
  b.screening = "TF   ";
  return b;
}

// The box states with levels 1 and 2 mixed by 30 degrees, so that every pair
// of the three levels (also 1-3) has a dipole moment.
fixtures::gebox mixedbox(const inputdata::inputblock& b) {
  fixtures::gebox box = fixtures::makegebox(b, 3);
  const double c = std::cos(common::pi / 6.0), s = std::sin(common::pi / 6.0);
  for (int j = 0; j < box.states[0].rows; ++j) {
    const double p1 = box.states[0](j, 0), p2 = box.states[0](j, 1);
    box.states[0](j, 0) = c * p1 + s * p2;
    box.states[0](j, 1) = -s * p1 + c * p2;
  }
  return box;
}

struct rundata {
  std::string err, out;
  std::vector<std::string> three, times, dtot, info;
};

class KinetrioRun : public ::testing::Test {
 protected:
  void SetUp() override {
    files::resetfiles();
    triostate::resetstate();
    old_ = fs::current_path();
    fs::current_path(dir_.path);
  }
  void TearDown() override {
    files::resetfiles();
    triostate::resetstate();
    inputdata::resetinput();
    fs::current_path(old_);
  }
  rundata run(const inputdata::inputblock& b, double efcoffset) {
    fixtures::gebox box = mixedbox(b);
    std::vector<double> donorsigma(box.zarray.size(), 0.0);
    for (std::size_t j = 0; j < box.zarray.size(); ++j)
      if (box.zarray[j] >= b.a_m[0] && box.zarray[j] < b.a_m[0] + b.a_m[1])
        donorsigma[j] = b.d_m[1] * b.dz * 1e-8;
    files::openfiles("t");
    rundata r;
    {
      testsupport::stderrcapture cap;
      stdoutcapture out;
      bool fatal = false;
      try {
        kinetrio::opticalpumpdynamics(box.zarray, box.layerarray, box.states, box.energies,
                                      box.e(1) + efcoffset, 1, donorsigma);
      } catch (const common::fatalexit&) {
        fatal = true;
      }
      EXPECT_TRUE(files::flushall());
      r.out = out.text();
      r.err = cap.text();
      EXPECT_FALSE(fatal) << r.err;
    }
    r.three = testsupport::splitlines(testsupport::readfile("t.3LevelDynamics.dat"));
    r.times = testsupport::splitlines(testsupport::readfile("t.3LevelDynamicsTimes.dat"));
    r.dtot = testsupport::splitlines(testsupport::readfile("t.3LevelDynamicsDTOT.dat"));
    r.info = testsupport::splitlines(testsupport::readfile("t.info.dat"));
    return r;
  }
  static std::vector<double> numbers(const std::string& line) {
    std::vector<double> v;
    std::size_t pos = 0;
    while (pos < line.size()) {
      std::size_t used = 0;
      try {
        v.push_back(std::stod(line.substr(pos), &used));
      } catch (...) {
        break;
      }
      pos += used;
    }
    return v;
  }
  static std::vector<std::string> stream(int n) {
    return testsupport::splitlines(testsupport::readfile("fort." + std::to_string(n)));
  }
  testsupport::tempdir dir_;
  fs::path old_;
};

const std::string threeheader =
    "# Time(ps) N1/NTot N2/Ntot N3/NTot ElectronTemp L1 (K) ElectronTemp L2 ElectronTemp L3 "
    "DT/T at 1-3 pump frequency DT/T at 1-3 transition DT/T at 1-2 transition DT/T at 2-3 "
    "transition PumpIntensity W/cm^2";
const std::string timesheader =
    "# Time(ps)         Tau 1->2 (ps)     Tau 1->3          Tau 2->1          Tau 2->3       "
    "   Tau 3->1          Tau 3->2         ";
const std::string dtotheader =
    "# HBarOmega(meV), MQW DT/T, MQW DT/T0, alpha2D_excited Ip max,alpha2D_relaxed,"
    "alpha2D_excited N3-N2 max";

TEST_F(KinetrioRun, AllChannelsExcludedWithoutPumpKeepsTheDensities) {
  inputdata::inputblock b = dwblock();
  b.ipump = 0.0;
  b.excludeop = b.excludeifr = b.excludeiis = b.excludefastee = true;
  b.screening = "Deb  ";
  const rundata r = run(b, 8.0);

  ASSERT_EQ(r.three.size(), 6u);
  EXPECT_EQ(r.three[0], threeheader);
  ASSERT_EQ(r.times.size(), 5u);
  EXPECT_EQ(r.times[0], timesheader);
  EXPECT_EQ(r.dtot[0], dtotheader);
  const std::vector<double> first = numbers(r.three[1]);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[0], 0.0);
  EXPECT_NEAR(first[4], 30.0, 1e-6);  // every level starts at the lattice temperature
  EXPECT_NEAR(first[1] + first[2] + first[3], 1.0, 2e-10);  // 10 digits each
  for (int c = 2; c <= 5; ++c) {
    const std::vector<double> row = numbers(r.three[static_cast<std::size_t>(c)]);
    ASSERT_EQ(row.size(), 12u);
    EXPECT_NEAR(row[0], (c - 1) * 0.01, 1e-12);
    for (int i = 1; i <= 3; ++i) EXPECT_NEAR(row[i], first[i], 1e-9);
    EXPECT_EQ(row[11], 0.0);  // no pump
  }
  // The info lines of the stage, in order.
  const std::vector<std::string> infotail(r.info.end() - 7, r.info.end());
  EXPECT_EQ(infotail, (std::vector<std::string>{
                          "", "Three Level Dynamics", "Excluding OP channel from dynamics",
                          "Excluding IFR channel from dynamics",
                          "Excluding IIS channel from dynamics",
                          "Excluding FastEE channel from dynamics",
                          "Screening in Coulomb scattering Deb  "}));
  EXPECT_EQ(r.out.rfind(" Excluding OP channel from dynamics\n"
                        " Excluding IFR channel from dynamics\n"
                        " Excluding IIS channel from dynamics\n"
                        " Excluding FastEE channel from dynamics\n"
                        " Calculating JifAlfaIntegrandVector\n",
                        0),
            0u);
  // Standard output after the table builder: one line per step (number of
  // points, step index, time), then the two points the spectra use.
  std::string steplines;
  for (int c = 2; c <= 5; ++c) steplines += files::listrecord({5, c, (c - 1) * 0.01}) + "\n";
  steplines += files::listrecord({"TimeCnt Pump  max", 3}) + "\n";
  const std::size_t at = r.out.find(steplines);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(at + steplines.size(), 18), " TimeCnt N3-N2 max");
  EXPECT_EQ(r.out.find('\n', at + steplines.size()), r.out.size() - 1);
  // The start density lies above 1e11 per cm^2: the depolarization warning
  // is the stage's first line on standard error.
  EXPECT_EQ(r.err.rfind(" Ignoring depolarization effects at this high charge density (", 0), 0u)
      << r.err;
  EXPECT_NE(r.err.find(") is a bad approximation\n"), std::string::npos);
  // Streams of excluded channels hold only their headers.
  EXPECT_EQ(stream(2003),
            (std::vector<std::string>{
                " # Interface Roughness Net Rate 2-1, incomming(2->1) outgoing(1->2)",
                " # t                          W2->1-W1->2               W2->1                "
                "     W1->2"}));
  EXPECT_EQ(stream(1105)[0],
            " # Optical Phonon EMISSION Net Rate 3-2, incomming(3->2) outgoing(2->3)");
  EXPECT_EQ(stream(3004)[0], " # Ionized Impurity Net Rate 3-1, incomming(3->1) outgoing(1->3)");
  EXPECT_EQ(stream(1003)[0], " # Optical Phonon Net Rate 2-1, incomming(2->1) outgoing(1->2)");
  EXPECT_EQ(stream(4005)[0],
            " # Electron-Electron Net Rate 3-2, incomming(3->2) outgoing(2->3)");
  EXPECT_EQ(stream(1204)[0],
            " # Optical Phonon ABSORPTION Net Rate 3-1, incomming(3->1) outgoing(1->3)");
  EXPECT_EQ(stream(1303)[0],
            " # Optical Phonon INTRAVALLEY Net Rate 2-1, incomming(2->1) outgoing(1->2)");
  EXPECT_EQ(stream(1405)[1],
            " # t                          W3->2-W2->3               W3->2                "
            "     W2->3");
  EXPECT_EQ(stream(1404)[0],
            " # Optical Phonon INTERVALLEY Net Rate 3-1, incomming(3->1) outgoing(1->3)");
  EXPECT_EQ(stream(6000)[0], " #Time  Alpha2DExc  Alpha2DRel");
  const std::vector<std::string> s5000 = stream(5000);
  ASSERT_EQ(s5000.size(), 6u);
  EXPECT_EQ(s5000[0], " # Not net rates (All channels)");
  EXPECT_EQ(s5000[1], " # t       12       21       13       31       23       32");
  for (std::size_t c = 2; c < s5000.size(); ++c) {
    const std::vector<double> row = numbers(s5000[c]);
    ASSERT_EQ(row.size(), 7u);
    const std::vector<double> lifetimes = numbers(r.times[c - 1]);
    ASSERT_EQ(lifetimes.size(), 7u);
    for (int k = 1; k < 7; ++k) {
      // No flux at all: the pair has no lifetime. Rates per carrier show 1e9
      // and the lifetime 1e-9; total rates show the rate 0, and the lifetime 0
      // (1/0 once wrote Infinity).
      if constexpr (kinetrio::totalrates) {
        EXPECT_EQ(row[static_cast<std::size_t>(k)], 0.0);
        EXPECT_EQ(lifetimes[static_cast<std::size_t>(k)], 0.0);
      } else {
        EXPECT_EQ(row[static_cast<std::size_t>(k)], 1e9);
        EXPECT_DOUBLE_EQ(lifetimes[static_cast<std::size_t>(k)], 1e-9);
      }
    }
  }
}

TEST_F(KinetrioRun, AChannelExcludedInALaterRunAddsNoRate) {
  // A run with every channel leaves fluxes behind; a later run of the stage
  // in the same process that excludes every channel and does not pump has
  // no transfer at all, whatever the earlier run computed.
  inputdata::inputblock b = dwblock();
  b.ipump = 1e4;
  run(b, 8.0);
  files::resetfiles();
  b.ipump = 0.0;
  b.excludeop = b.excludeifr = b.excludeiis = b.excludefastee = true;
  run(b, 8.0);
  const std::vector<std::string> s5000 = stream(5000);
  ASSERT_EQ(s5000.size(), 6u);
  for (std::size_t c = 2; c < s5000.size(); ++c) {
    const std::vector<double> row = numbers(s5000[c]);
    ASSERT_EQ(row.size(), 7u);
    for (std::size_t k = 1; k < 7; ++k) EXPECT_EQ(row[k], kinetrio::totalrates ? 0.0 : 1e9) << k;
  }
}

TEST_F(KinetrioRun, PumpOnlyMovesElectronsOfThePumpedPair) {
  inputdata::inputblock b = dwblock();
  b.excludeop = b.excludeifr = b.excludeiis = b.excludefastee = true;
  fixtures::gebox box = mixedbox(b);
  b.enpump = (kinetrio::pumpupperlevel == 3 ? box.e(3) : box.e(2)) - box.e(1);
  const rundata r = run(b, 8.0);
  ASSERT_EQ(r.three.size(), 6u);
  const std::vector<double> first = numbers(r.three[1]);
  const std::vector<double> peak = numbers(r.three[3]);  // t = 0.02, the pulse maximum
  EXPECT_DOUBLE_EQ(peak[11], 1e6);
  const std::size_t upper = static_cast<std::size_t>(kinetrio::pumpupperlevel);
  const std::size_t spectator = upper == 3 ? 2 : 3;
  EXPECT_LT(peak[1], first[1]);
  EXPECT_GT(peak[upper], first[upper]);
  EXPECT_EQ(peak[spectator], first[spectator]);
  EXPECT_EQ(r.err.find("conservation"), std::string::npos);
  EXPECT_NE(r.out.find(" TimeCnt Pump  max           3\n"), std::string::npos);
}

TEST_F(KinetrioRun, PumpIntensityColumnOfGaussianAndCwPulses) {
  struct pcase {
    const char* what;
    double tppump, pumptimeoffset;
    bool cw;
    std::vector<double> intensity;  // column 12 of the rows of points 1..5
  };
  const pcase cases[] = {
      // Beyond 4 tp from the centre nothing pumps; at the centre the full value.
      {"gaussian", 0.002, 0.02, false, {0.0, 0.0, 1e6, 0.0, 0.0}},
      // Within 4 tp: 1/16 of the peak one time step (two half widths) away.
      {"wide gaussian", 0.005, 0.02, false, {0.0, 62500.0, 1e6, 62500.0, 1e6 / 65536.0}},
      // A proper width whose pulse falls between the points: never pumped.
      {"between points", 0.001, 0.025, false, {0.0, 0.0, 0.0, 0.0, 0.0}},
      // Continuous pumping from the first point after the offset on.
      {"cw", 0.002, 0.02, true, {0.0, 0.0, 1e6, 1e6, 1e6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files::resetfiles();
    triostate::resetstate();
    inputdata::inputblock b = dwblock();
    b.excludeop = b.excludeifr = b.excludeiis = b.excludefastee = true;
    b.tppump = c.tppump;
    b.pumptimeoffset = c.pumptimeoffset;
    b.cwpump = c.cw;
    b.enpump = 5.0;
    const rundata r = run(b, 8.0);
    ASSERT_EQ(r.three.size(), 6u);
    for (std::size_t j = 0; j < 5; ++j)
      EXPECT_NEAR(numbers(r.three[j + 1])[11], c.intensity[j], 1e-9 * c.intensity[j])
          << "point " << j + 1;  // 10 digits in the file
    EXPECT_EQ(r.three[3].find("NaN"), std::string::npos);
  }
}

TEST_F(KinetrioRun, FullRunWritesCompleteFilesAndStreamsWithoutNaN) {
  // Fermi level between levels 2 and 3 at 77 K: all three levels populated.
  inputdata::inputblock b = dwblock();
  b.a_m[0] = b.a_m[2] = 100.0;
  b.a_m[1] = 20.0;
  b.t = 77.0;
  b.ipump = 1e4;
  const fixtures::gebox box = mixedbox(b);
  b.enpump = box.e(3) - box.e(1);
  const rundata r = run(b, 10.0);
  EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
  ASSERT_EQ(r.three.size(), 6u);
  ASSERT_EQ(r.times.size(), 5u);
  ASSERT_GT(r.dtot.size(), 2u);
  for (std::size_t j = 1; j < r.three.size(); ++j) EXPECT_EQ(numbers(r.three[j]).size(), 12u);
  for (std::size_t j = 1; j < r.times.size(); ++j) EXPECT_EQ(numbers(r.times[j]).size(), 7u);
  for (std::size_t j = 1; j < r.dtot.size(); ++j) EXPECT_EQ(numbers(r.dtot[j]).size(), 6u);
  const std::vector<double> last = numbers(r.three.back());
  EXPECT_NEAR(last[1] + last[2] + last[3], 1.0, 1e-9);
  // Every stream: 2 header lines per channel stream, then one row per step.
  std::vector<int> streamnumbers = {5000, 6000};
  for (int base : {1000, 1100, 1200, 1300, 1400, 2000, 3000, 4000})
    for (int p = 3; p <= 5; ++p) streamnumbers.push_back(base + p);
  for (int n : streamnumbers) {
    SCOPED_TRACE(n);
    const std::vector<std::string> s = stream(n);
    const std::size_t headers = n == 6000 ? 1 : 2;
    ASSERT_GE(s.size(), headers + 4);
    for (std::size_t j = headers; j < s.size(); ++j) EXPECT_FALSE(numbers(s[j]).empty());
  }
  EXPECT_EQ(stream(2005).size(), 6u);
  // The first step starts from equilibrium (one Fermi level and temperature):
  // detailed balance makes the net transfer of every channel that holds both
  // directions of a process vanish against its gross rates.
  // (The intervalley channel has no process in the build whose intervalley
  // phonon energy, 270.56 meV, lies far above the level spacings.)
  std::vector<int> twoway = {1000, 1300, 2000, 3000, 4000};
  if (common::hbaromegall_ge < 100.0) twoway.push_back(1400);
  for (int base : twoway)
    for (int p = 3; p <= 5; ++p) {
      SCOPED_TRACE(base + p);
      const std::vector<double> row = numbers(stream(base + p)[2]);
      ASSERT_EQ(row.size(), 4u);
      EXPECT_GT(row[2], 0.0);
      EXPECT_LE(std::abs(row[1]), 1e-9 * std::max(row[2], row[3]));
    }
  for (const std::string name : {"t.3LevelDynamics.dat", "t.3LevelDynamicsTimes.dat",
                                 "t.3LevelDynamicsDTOT.dat", "fort.5000", "fort.6000",
                                 "fort.1003", "fort.2004", "fort.3005", "fort.4003"}) {
    const std::string text = testsupport::readfile(name);
    EXPECT_EQ(text.find("NaN"), std::string::npos) << name;
  }
  EXPECT_NE(r.out.find(" Calculating JifAlfaIntegrandVector\n"), std::string::npos);
  EXPECT_NE(r.out.find(" TimeCnt N3-N2 max"), std::string::npos);
  EXPECT_FALSE(triostate::tablesallocated());  // released on return
}

using testsupport::threads;

// Everything a run of the stage leaves, in a directory of its own: every file
// by name, then standard output and error; and whether it ended fatally.
struct runrecords {
  std::map<std::string, std::string> texts;
  bool fatal = false;
};

runrecords runinsubdirectory(const std::string& sub, const inputdata::inputblock& b,
                             double efcoffset, int numthreads) {
  const fs::path here = fs::current_path();
  fs::create_directory(sub);
  fs::current_path(sub);
  files::resetfiles();
  triostate::resetstate();
  fixtures::gebox box = mixedbox(b);
  const std::vector<double> donorsigma(box.zarray.size(), 0.0);
  files::openfiles("t");
  runrecords r;
  {
    const threads use(numthreads);
    testsupport::stderrcapture cap;
    stdoutcapture out;
    try {
      kinetrio::opticalpumpdynamics(box.zarray, box.layerarray, box.states, box.energies,
                                    box.e(1) + efcoffset, 1, donorsigma);
    } catch (const common::fatalexit& e) {
      r.fatal = e.signal == 0;  // exit status 1, not a stop by a signal
    }
    EXPECT_TRUE(files::flushall());
    r.texts["<stdout>"] = out.text();
    r.texts["<stderr>"] = cap.text();
  }
  files::resetfiles();
  for (const auto& entry : fs::directory_iterator("."))
    r.texts[entry.path().filename().string()] = testsupport::readfile(entry.path().string());
  fs::current_path(here);
  return r;
}

TEST_F(KinetrioRun, FatalErrorInAConcurrentChannelEndsTheRunAsOnOneThread) {
  // A gas this hot reaches wave numbers beyond the end of the impurity q grid
  // in the first step: the impurity number fluxes stop the run while the
  // electron-electron fluxes after them may be running on other threads.
  inputdata::inputblock b = dwblock();
  b.t = 3000.0;
  const runrecords one = runinsubdirectory("one", b, 8.0, 1);
  const runrecords several = runinsubdirectory("several", b, 8.0, 4);
  EXPECT_TRUE(one.fatal);
  EXPECT_TRUE(several.fatal);
  const std::string& err = one.texts.at("<stderr>");
  EXPECT_NE(err.find(" error in qalfa range, extend table domain\n qAlfa"), std::string::npos)
      << err;
  // The step stopped in the impurity channel: the electron-electron streams
  // hold their headers only, the roughness streams the row of the step.
  EXPECT_EQ(testsupport::splitlines(one.texts.at("fort.4003")).size(), 2u);
  EXPECT_EQ(testsupport::splitlines(one.texts.at("fort.2003")).size(), 3u);
  ASSERT_EQ(several.texts.size(), one.texts.size());
  for (const auto& [name, text] : one.texts) {
    const auto it = several.texts.find(name);
    ASSERT_NE(it, several.texts.end()) << name;
    EXPECT_TRUE(it->second == text) << name << " differs:\n" << it->second << "\n" << text;
  }
}

TEST_F(KinetrioRun, OpenCasesAreRefusedBeforeAnyRecord) {
  struct rcase {
    const char* what;
    void (*edit)(inputdata::inputblock&);
  };
  const rcase cases[] = {
      {"one repetition", [](inputdata::inputblock& b) { b.numrep = 2; }},
      {"timestep", [](inputdata::inputblock& b) { b.timestep = 0.0; }},
      {"two time points", [](inputdata::inputblock& b) { b.timemax = 0.015; }},
      {"growth axis", [](inputdata::inputblock& b) { b.lightpropagationdirection = {1, 0, 0}; }},
      {"lattice temperature", [](inputdata::inputblock& b) { b.t = 0.0; }},
      {"enpump", [](inputdata::inputblock& b) { b.enpump = 0.0; }},
      {"enpump", [](inputdata::inputblock& b) { b.enpump = -20.0; }},
      {"gamma", [](inputdata::inputblock& b) { b.gamma = 0.0; }},
      {"ipump", [](inputdata::inputblock& b) { b.ipump = -1.0; }},
      {"transmcoefftm", [](inputdata::inputblock& b) { b.transmcoefftm = -0.5; }},
      {"nummqw", [](inputdata::inputblock& b) { b.nummqw = 0; }},
      // A pulsed pump of no width once fired only where a time point equalled
      // the pump maximum exactly; a width whose square underflows is the same.
      {"tppump", [](inputdata::inputblock& b) { b.tppump = 0.0; }},
      {"tppump", [](inputdata::inputblock& b) { b.tppump = 1e-300; }},
      {"tppump", [](inputdata::inputblock& b) { b.tppump = -0.02; }},
      {"pumptimeoffset", [](inputdata::inputblock& b) { b.pumptimeoffset = 1.0; }},
      {"pumptimeoffset", [](inputdata::inputblock& b) { b.pumptimeoffset = -0.011; }},
      // Far outside the grid: tested before the quotient becomes an integer.
      {"pumptimeoffset", [](inputdata::inputblock& b) { b.pumptimeoffset = 1e12; }},
      {"Error while allocating the memory.", [](inputdata::inputblock& b) { b.timemax = 1e12; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inputdata::inputblock b = dwblock();
    c.edit(b);
    fixtures::gebox box = mixedbox(b);
    std::vector<double> donorsigma(box.zarray.size(), 0.0);
    testsupport::stderrcapture cap;
    EXPECT_THROW(kinetrio::opticalpumpdynamics(box.zarray, box.layerarray, box.states,
                                               box.energies, box.e(1) + 8.0, 1, donorsigma),
                 common::fatalexit);
    EXPECT_NE(cap.text().find(c.what), std::string::npos);
    EXPECT_FALSE(triostate::tablesallocated());
    EXPECT_FALSE(fs::exists("fort.1003"));
  }
}

}  // namespace
