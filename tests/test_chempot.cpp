#include <gtest/gtest.h>

#include <cmath>

#include "chempot.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "fixtures.hpp"
#include "testsupport.hpp"

namespace {

using common::statematrix;
using layers::singlelayer;

singlelayer makelayer(double width, double mass, double ndoping, double binding = 0.0) {
  singlelayer l{};
  l.width = width;
  l.ndoping = ndoping;
  l.eps = 16.0;
  l.bindingenergy = binding;
  for (int b = 0; b < common::numbands; ++b)
    for (int v = 0; v < common::maxdegbands; ++v)
      for (int k = 0; k < 3; ++k) l.inversemasstensors[k][k][b][v] = 1.0 / mass;
  return l;
}

using fixtures::inputguard;

// A 200 Angstrom box at dz 1 with `m` sine states per band in `bands`.
struct fixture {
  layers::layerstack stack;
  std::vector<double> z;
  common::bandenergies energies;
  common::bandstates states;
  common::bandcounts counts{0, 0, 0, 0};
  common::bandprofiles profile;

  explicit fixture(layers::layerstack s) : stack(std::move(s)) {
    const double width = layers::calctotwidth(stack);
    for (int i = 1; i < width; ++i) z.push_back(i);
    for (int b = 0; b < 4; ++b) {
      states[b].resize(static_cast<int>(z.size()), 0);
      profile[b].assign(z.size(), 0.0);
    }
  }
  void setband(int band, const std::vector<double>& e) {
    const int n = static_cast<int>(z.size());
    const int m = static_cast<int>(e.size());
    const double width = layers::calctotwidth(stack);
    energies[band - 1] = e;
    counts[band - 1] = m;
    statematrix& s = states[band - 1];
    s.resize(n, m);
    for (int k = 0; k < m; ++k) {
      double norm = 0.0;
      for (int i = 0; i < n; ++i) {
        s(i, k) = std::sin((k + 1) * common::pi * z[i] / width);
        norm += s(i, k) * s(i, k);
      }
      for (int i = 0; i < n; ++i) s(i, k) /= std::sqrt(norm);
    }
  }
  // Evaluations of the electron count made by the last search.
  mutable int evaluations = -1;
  double search(double lo, double hi, bool& err) const {
    return chempot::calcefc(lo, hi, energies, states, counts, z, profile, stack, err,
                            &evaluations);
  }
};

// L-band states per meV and cm^2 of one valley-summed subband of mass m.
double dos(double mass) { return mass * 4 / common::pi / 7.61996163e-13; }

std::string line(const files::items& it) { return files::listrecord(it) + "\n"; }

// Every midpoint of halving h of [-5000, 5000] is -5000 + k 10000 / 2^h with k odd.
bool ismidpointofhalving(double efc, int h) {
  const double k = (efc + 5000.0) * std::ldexp(1.0, h) / 10000.0;
  return k == std::floor(k) && std::fmod(k, 2.0) == 1.0;
}

}  // namespace

// One subband and fully ionised donors: D = dos kT ln(1 + exp((ef - E0)/kT))
// has a closed-form root; the search takes 2 + 37 evaluations and returns the
// 37th midpoint.
TEST(CalcEfc, ClosedFormLevelWithStandardBracket) {
  inputguard in(10.0);
  const double kt = inputdata::getkt();
  const double donors = 1e12;
  fixture f({makelayer(200.0, 0.3, donors / (1e-8 * 199.0))});
  const double e0 = 37.5;
  f.setband(1, {e0});
  bool err = true;
  const double efc = f.search(common::efc_minstart, common::efc_maxstart, err);
  EXPECT_FALSE(err);
  const double total = layers::calctotnumdopants(f.stack, f.z);
  const double root = e0 + kt * std::log(std::expm1(total / (dos(0.3) * kt)));
  EXPECT_NEAR(efc, root, 2e-7);
  EXPECT_EQ(f.evaluations, 39);
  EXPECT_TRUE(ismidpointofhalving(efc, 37));
}

// Without donors the target is 0: the residual test is skipped and the
// bisection, never moving its left end, returns the last midpoint.
TEST(CalcEfc, ZeroTargetReturnsTheLastMidpoint) {
  inputguard in(10.0);
  fixture f({makelayer(200.0, 0.3, 0.0)});
  f.setband(1, {10.0});
  bool err = true;
  testsupport::stderrcapture cap;
  const double efc = f.search(common::efc_minstart, common::efc_maxstart, err);
  EXPECT_EQ(cap.text(), "");
  EXPECT_FALSE(err);
  EXPECT_EQ(efc, -5000.0 + 10000.0 / std::ldexp(1.0, 37));
  EXPECT_EQ(f.evaluations, 39);
}

// A bracket of two neighbouring doubles still wider than the resolution cannot
// be halved: the search stops without evaluating the rounded midpoint and
// returns the last level it evaluated (here efcmin, since no midpoint was),
// not the midpoint, which rounds to efcmax for this pair.
TEST(CalcEfc, BracketOfNeighbouringDoublesReturnsTheLastEvaluatedLevel) {
  inputguard in(10.0);
  fixture f({makelayer(200.0, 0.3, 0.0)});  // no states, no donors: N = 0 = target
  const double lo = std::nextafter(1e12, 2e12);
  const double hi = std::nextafter(lo, 2e12);
  ASSERT_GE(hi - lo, common::efc_absres);
  ASSERT_EQ((lo + hi) / 2.0, hi);
  bool err = true;
  testsupport::stderrcapture cap;
  EXPECT_EQ(f.search(lo, hi, err), lo);
  EXPECT_FALSE(err);
  EXPECT_EQ(cap.text(), "");
  EXPECT_EQ(f.evaluations, 2);
}

TEST(CalcEfc, TargetNotBracketed) {
  inputguard in(10.0);
  const double nd = 1e12 / (1e-8 * 199.0);
  struct caseinfo {
    const char* name;
    std::vector<double> lstates;
  };
  const caseinfo cases[] = {
      {"no states: too few electrons even at efcmax", {}},
      {"state far below efcmin: too many electrons already", {-7000.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f({makelayer(200.0, 0.3, nd)});
    f.setband(1, c.lstates);
    const double total = layers::calctotnumdopants(f.stack, f.z);
    const auto n = chempot::electroncounts(std::vector<double>{-5000.0, 5000.0}, f.energies,
                                           f.states, f.counts, f.z, f.profile, f.stack);
    bool err = false;
    testsupport::stderrcapture cap;
    EXPECT_EQ(f.search(common::efc_minstart, common::efc_maxstart, err), 0.0);
    EXPECT_TRUE(err);
    EXPECT_EQ(cap.text(), line({"Left: ", n[0]}) + line({"Right: ", n[1]}) +
                              line({"Total Number of electrons:", total}));
  }
}

// A bracket narrower than the resolution is not bisected: the result is
// efcmin when its count is within the relative residual, otherwise the search
// reports the residual. At 0.01 K a level 9e-8 meV off the root in the
// Boltzmann tail misses the target by far more than 1e-6.
TEST(CalcEfc, BracketBelowResolution) {
  struct caseinfo {
    double t;
    double donors;
    bool fails;
  };
  const caseinfo cases[] = {{10.0, 1e12, false}, {0.01, 1e8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    inputguard in(c.t);
    const double kt = inputdata::getkt();
    fixture f({makelayer(200.0, 0.3, c.donors / (1e-8 * 199.0))});
    f.setband(1, {20.0});
    const double total = layers::calctotnumdopants(f.stack, f.z);
    const double root = 20.0 + kt * std::log(std::expm1(total / (dos(0.3) * kt)));
    const double lo = root - 9e-8, hi = root + 0.5e-8;
    bool err = !c.fails;
    testsupport::stderrcapture cap;
    const double efc = f.search(lo, hi, err);
    const std::string text = cap.text();
    EXPECT_EQ(f.evaluations, 2);
    EXPECT_EQ(err, c.fails);
    if (c.fails) {
      const double nlo = chempot::electroncounts(std::vector<double>{lo}, f.energies, f.states,
                                                 f.counts, f.z, f.profile, f.stack)[0];
      EXPECT_GT(std::abs(nlo - total) / total, 1e-6);
      EXPECT_EQ(efc, 0.0);
      EXPECT_EQ(text, line({"Target Number of electrons: ", total}) +
                          line({"Found  Number of electrons: ", nlo}));
    } else {
      EXPECT_EQ(efc, lo);
      EXPECT_EQ(text, "");
    }
  }
}

// The search evaluates the count with the trial-independent parts computed
// once; it agrees with the literal grid sums up to the summation order.
TEST(CalcEfc, PrecomputedCountMatchesTheGridSums) {
  for (bool complete : {true, false}) {
    SCOPED_TRACE(complete);
    inputguard in(30.0, complete);
    fixture f({makelayer(60.0, 0.2, 0.0, 20.0), makelayer(80.0, 0.34, 3e18, 13.0),
               makelayer(60.0, 0.5, 1e17, 45.0)});
    f.setband(1, {-40.0, -12.0, 5.0, 60.0});
    f.setband(2, {3.0, 90.0});
    f.setband(4, {-300.0});
    for (int b = 0; b < 4; ++b)
      for (std::size_t i = 0; i < f.z.size(); ++i)
        f.profile[b][i] = 10.0 * b + 0.1 * f.z[i] - 50.0 * std::sin(f.z[i] / 30.0);
    const std::vector<double> efs = {-5000.0, -200.0, -30.0, 0.0, 7.5, 40.0, 5000.0};
    const auto fast = chempot::electroncounts(efs, f.energies, f.states, f.counts, f.z,
                                              f.profile, f.stack);
    for (std::size_t k = 0; k < efs.size(); ++k) {
      const double ion = chempot::getionizedelectrons(efs[k], f.energies, f.states, f.counts,
                                                      f.z, f.stack);
      const double bound = chempot::getboundelectrons(efs[k], f.z, f.stack, f.profile);
      if (complete) {
        EXPECT_EQ(bound, 0.0);
      }
      EXPECT_NEAR(fast[k], ion + bound, 1e-12 * std::abs(ion + bound) + 1e-300) << efs[k];
    }
  }
}
