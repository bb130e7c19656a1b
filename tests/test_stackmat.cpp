#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "stackmat.hpp"
#include "testsupport.hpp"

namespace {

using tensors = double[3][3][common::numbands][common::maxdegbands];

struct edges {
  double e[common::numbands];
  double strainx, strainz;
};

// The substrate comes first and the layer second; swapping them would turn the compressive Ge case
// into a tensile one.
edges edgesfor(double xsub, double x) {
  edges r{};
  stackmat::calculateedgeenergystrain(r.e, r.strainx, r.strainz, xsub, x);
  return r;
}

// Expands along the first row for one band b and valley v. The determinant does not depend on how
// the valley is oriented, so it tests the principal masses separately from the signs of the
// off-diagonal terms.
double det3(const double (&w)[3][3][common::numbands][common::maxdegbands], int b, int v) {
  auto a = [&](int i, int j) { return w[i][j][b][v]; };
  return a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
         a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
         a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
}

}  // namespace

// Vegard's law between Si (5.43 Angstrom) and Ge (5.6563 Angstrom) with the
// bowing 0.200326 u (1 - u), the bowing added first and the quadratic term
// last: bit for bit the function's value at every composition.
TEST(Stackmat, LatticeConstantOfTheAlloy) {
  EXPECT_EQ(stackmat::latticeconstant(0.0), 5.43);
  EXPECT_DOUBLE_EQ(stackmat::latticeconstant(1.0), 5.6563);
  const auto written = [](double u) {
    return 0.200326 * u * (1.0 - u) + 5.43 + u * u * (5.6563 - 5.43);
  };
  for (int k = 0; k <= 100000; ++k) {
    const double u = k / 100000.0;
    ASSERT_EQ(stackmat::latticeconstant(u), written(u)) << u;
  }
  std::uint64_t state = 12345;
  for (int k = 0; k < 100000; ++k) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    const double u = static_cast<double>(state >> 11) * 0x1.0p-53;
    ASSERT_EQ(stackmat::latticeconstant(u), written(u)) << u;
  }
}

TEST(Stackmat, GeOnSi02Ge08EdgesAndStrainExact) {
  const edges r = edgesfor(0.8, 1.0);
  EXPECT_EQ(r.strainx, -0.008736424871382376);
  EXPECT_EQ(r.strainz, 0.0065639450744682795);
  EXPECT_EQ(r.e[0], 953.3934216445306);
  EXPECT_EQ(r.e[1], 1232.3792077485705);
  EXPECT_EQ(r.e[2], 1033.474398452512);
  EXPECT_EQ(r.e[3], 1182.8102476297295);
}

TEST(Stackmat, UnstrainedLayersHaveTheBareGapTerms) {
  // x = xsub: no strain, no valence offset, Delta2 = Delta4.
  struct row { double x, l, d, g; };
  // Each edge is a gap plus a third of a second term, scaled by 1000: the first L value is 2.01 +
  // 0.014667 = 2.024667, which gives 2024.667.
  const row rows[] = {
      {0.0, 1000.0 * (2.01 + 0.044 / 3.0), 1000.0 * (1.155 + 0.044 / 3.0),
       1000.0 * (4.15 + 0.044 / 3.0)},
      {1.0, 1000.0 * (0.74 + 0.296 / 3.0), 1000.0 * (0.931 + 0.296 / 3.0),
       1000.0 * (0.89 + 0.296 / 3.0)},
  };
  for (const row& c : rows) {
    const edges r = edgesfor(c.x, c.x);
    EXPECT_EQ(r.strainx, 0.0) << c.x;
    EXPECT_EQ(r.strainz, 0.0) << c.x;
    EXPECT_NEAR(r.e[0], c.l, 1e-9) << c.x;
    EXPECT_NEAR(r.e[1], c.d, 1e-9) << c.x;
    EXPECT_EQ(r.e[1], r.e[2]) << c.x;
    EXPECT_NEAR(r.e[3], c.g, 1e-9) << c.x;
  }
  // A middle composition: strain-free too, Delta2 still equals Delta4.
  const edges m = edgesfor(0.37, 0.37);
  EXPECT_EQ(m.strainx, 0.0);
  EXPECT_EQ(m.e[1], m.e[2]);
}

TEST(Stackmat, CompressiveStrainSplitsDeltaTwoToOne) {
  // Ge on Si0.2Ge0.8: Delta2 rises by 2/3, Delta4 drops by 1/3 of the shear term.
  const edges s = edgesfor(0.8, 1.0);
  EXPECT_LT(s.strainx, 0.0);
  EXPECT_GT(s.strainz, 0.0);
  // The difference of +2/3 and -1/3 is one whole shear term: 13 * (0.006564 + 0.008736) * 1000 is
  // about 198.9, the gap between 1232.38 and 1033.47.
  const double shear = 13.0 * (s.strainz - s.strainx) * 1000.0;
  EXPECT_NEAR(s.e[1] - s.e[2], shear, 1e-9);
}

TEST(Stackmat, EdgeCallWritesTheWarningLine) {
  testsupport::stderrcapture cap;
  edgesfor(0.8, 1.0);
  EXPECT_EQ(cap.text(), " WARNING! GE_DEEu HAS BEEN MODIFIED!!\n");
}

TEST(Stackmat, DeltaMassFit) {
  const stackmat::deltamasses m = stackmat::calculatedeltamasses(0.8, 1.0);
  EXPECT_DOUBLE_EQ(m.md2l, 0.9682762648);
  EXPECT_EQ(m.md2t1, 0.2027035);
  EXPECT_EQ(m.md2t2, 0.2027035);
  // x = xsub = 0: D = S = 0, every mass is its constant coefficient.
  const stackmat::deltamasses z = stackmat::calculatedeltamasses(0.0, 0.0);
  EXPECT_EQ(z.md2l, 0.918);
  EXPECT_EQ(z.md4l, 0.91793);
  EXPECT_EQ(z.md4t1, 0.19748);
  EXPECT_EQ(z.md4t2, 0.19744);
}

TEST(Stackmat, InverseMassTensors) {
  const double sentinel = -12345.0;
  tensors w;
  // Filling every slot with a value no mass can give lets the end of the test tell unwritten slots
  // from written ones.
  for (auto& a : w)
    for (auto& b : a)
      for (auto& c : b)
        for (double& d : c) d = sentinel;
  testsupport::stderrcapture cap;
  stackmat::calculateinversemasstensors(w, 0.8, 1.0);
  EXPECT_EQ(cap.text(),
            " debug here L valley Ge-rich masses\n"
            " now using Quorvath PRB 97 155127 (2018)\n");

  // L valleys: the same diagonal, off-diagonal signs -s_i s_j.
  const int s[4][3] = {{1, 1, 1}, {-1, 1, 1}, {1, -1, 1}, {1, 1, -1}};
  // For a valley along (1, 1, 1) the diagonal is (2/mt + 1/ml)/3 = 7.3781 and the off-diagonal
  // size is (1/mt - 1/ml)/3 = 3.3746. Valley 1 has s = (-1, 1, 1), so its xy term is positive and
  // its yz term negative.
  const double ml = 1.59, mt = 0.093;
  for (int v = 0; v < 4; ++v) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(w[i][i][0][v], 7.378102387232027);
      for (int j = 0; j < 3; ++j)
        if (i != j) {
          EXPECT_EQ(w[i][j][0][v], -s[v][i] * s[v][j] * 3.3745857848109826);
        }
    }
    const double trace = w[0][0][0][v] + w[1][1][0][v] + w[2][2][0][v];
    EXPECT_NEAR(trace, 3 * 7.378102387232027, 1e-13);
    EXPECT_NEAR(det3(w, 0, v), 1.0 / (ml * mt * mt), 1e-9);
  }

  // Delta2 along z, Delta4 valleys 1-2 along x and 3-4 along y, Gamma isotropic.
  const stackmat::deltamasses m = stackmat::calculatedeltamasses(0.8, 1.0);
  // The two transverse masses are averaged before inversion, so both transverse directions get the
  // same entry.
  const double mt2 = (m.md2t1 + m.md2t2) / 2.0, mt4 = (m.md4t1 + m.md4t2) / 2.0;
  // Indexed by band, valley and axis. The L row stays empty because those tensors are not diagonal
  // and were checked above.
  const double diag[4][4][3] = {
      {},
      {{1 / mt2, 1 / mt2, 1 / m.md2l}, {1 / mt2, 1 / mt2, 1 / m.md2l}},
      {{1 / m.md4l, 1 / mt4, 1 / mt4}, {1 / m.md4l, 1 / mt4, 1 / mt4},
       {1 / mt4, 1 / m.md4l, 1 / mt4}, {1 / mt4, 1 / m.md4l, 1 / mt4}},
      {{26.315789473684212, 26.315789473684212, 26.315789473684212}}};
  for (int b = 1; b < 4; ++b)
    for (int v = 0; v < common::degbands[b]; ++v)
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
          EXPECT_EQ(w[i][j][b][v], i == j ? diag[b][v][i] : 0.0) << b << v << i << j;

  // Slots of valleys that do not exist are left alone.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // Delta2 fills two valley slots and Gamma one, while L and Delta4 use all four.
      EXPECT_EQ(w[i][j][1][2], sentinel);
      EXPECT_EQ(w[i][j][1][3], sentinel);
      for (int v = 1; v < 4; ++v) EXPECT_EQ(w[i][j][3][v], sentinel);
    }
}

TEST(Stackmat, LTensorsDoNotDependOnComposition) {
  tensors a, b;
  stackmat::calculateinversemasstensors(a, 0.0, 0.0);
  stackmat::calculateinversemasstensors(b, 0.8, 0.3);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int v = 0; v < 4; ++v) EXPECT_EQ(a[i][j][0][v], b[i][j][0][v]);
}

TEST(Stackmat, DielectricConstantAndBindingEnergy) {
  EXPECT_DOUBLE_EQ(stackmat::calculateeps(0.0), 11.6964);
  EXPECT_DOUBLE_EQ(stackmat::calculateeps(1.0), 16.0801);
  EXPECT_EQ(stackmat::calculatebindingenergy(0.0), 45.5);
  EXPECT_EQ(stackmat::calculatebindingenergy(0.6), 29.9);
  EXPECT_EQ(stackmat::calculatebindingenergy(1.0), 13.0);
  // Near pure Ge the first law is the smaller one (crossing at x = 59.3/65.8).
  EXPECT_EQ(stackmat::calculatebindingenergy(0.95), 13.0 + 91.80000305175781 * (1.0 - 0.95));
}
