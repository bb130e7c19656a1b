/*
 * Turns the Ge fraction of a layer and of its substrate into material data: strained band edges in
 * meV, inverse mass tensors, permittivity and donor binding energy. The lattice constants of the
 * two compositions give the strain, which shifts and splits the edges. The masses follow a
 * separate path, from a polynomial fit in the sum and difference of the compositions to one tensor
 * per valley. The functions share no mutable state and can be called in any order.
 */
#include "stackmat.hpp"

#include <algorithm>

#include "files.hpp"

namespace stackmat {

namespace {

// Linear interpolation between the Si (x = 0) and Ge (x = 1) values.
double lin(double psi, double pge, double x) { return psi * (1.0 - x) + pge * x; }

// Fit coefficients of the Delta masses: [mass component][power of D][power of S],
// mass component 0 longitudinal, 1 and 2 transverse.
constexpr double d2_w[3][3][2] = {
    {{0.918, 0.018728}, {0.082821, -0.000393}, {-0.0043862, 0.0044249}},
    {{0.19749, 0.0028281}, {-0.0011543, 0.0007992}, {0.0009767, 0.000375}},
    {{0.19749, 0.0028281}, {-0.0011543, 0.0007992}, {0.0009767, 0.000375}}};
// Unlike the Delta2 table, the two transverse rows differ here, so averaging them later does
// change the values.
constexpr double d4_w[3][3][2] = {
    {{0.91793, 0.018794}, {0.015733, -0.0080541}, {0.0005307, -0.0008887}},
    {{0.19748, 0.0028421}, {0.0049877, -0.0034829}, {-0.0007336, 0.0001538}},
    {{0.19744, 0.0028605}, {0.014813, -0.0034666}, {-0.00125, 0.0001288}}};

// Quadratic in d, with coefficients linear in s. For the longitudinal Delta2 mass of Ge on Si, s =
// 1 and d = 1 give 0.936728 + 0.082428 + 0.0000387, about 1.019.
double fitmass(const double (&w)[3][2], double s, double d) {
  return w[0][0] + w[0][1] * s + (w[1][0] + w[1][1] * s) * d +
         (w[2][0] + w[2][1] * s) * (d * d);
}

// Masses of the L and Gamma valleys (m0), independent of composition.
constexpr double ml = 1.59;
constexpr double mt = 0.093;
constexpr double mgamma = 0.038;

}  // namespace

// Gives the pure values at u = 0 and u = 1 and bends slightly below the straight line between
// them: u = 0.5 gives about 5.5367, against a midpoint of 5.5432.
double latticeconstant(double u) {
  constexpr double si_a0 = 5.43;
  constexpr double ge_a0 = 5.6563;
  return si_a0 + 0.200326 * u * (1.0 - u) + (ge_a0 - si_a0) * (u * u);
}

void calculateedgeenergystrain(double (&edgeenergy)[common::numbands], double& strainx,
                               double& strainz, double xsub, double xmat) {
  constexpr double si_c11 = 1.675, ge_c11 = 1.315;
  constexpr double si_c12 = 0.65, ge_c12 = 0.494;
  constexpr double si_so = 0.044, ge_so = 0.296;
  constexpr double si_deeu = 8.7;
  constexpr double si_dac_av = 1.72, ge_dac_av = 1.31;
  constexpr double si_lac_av = -3.14, ge_lac_av = -2.78;
  constexpr double si_gac_av = 12.0, ge_gac_av = -10.06;
  constexpr double si_g_eg = 4.15, ge_g_eg = 0.89;
  constexpr double twothirds = 0.6666666666666666;
  constexpr double onethird = 0.3333333333333333;

  files::writel(common::stderr_unit, {"WARNING! GE_DEEu HAS BEEN MODIFIED!!"});
  const double ge_deeu = 13.0;
  const double x = xmat;

  // In-plane strain of a layer forced onto the substrate's lattice, negative when compressed. Ge
  // on Si gives 5.43 / 5.6563 - 1, about -0.040, and the elastic response below then stretches z
  // by about +0.030.
  strainx = latticeconstant(xsub) / latticeconstant(x) - 1.0;
  const double c11 = lin(si_c11, ge_c11, x);
  const double c12 = lin(si_c12, ge_c12, x);
  strainz = -(2.0 * strainx * c12 / c11);
  const double tr = 2.0 * strainx + strainz;

  const double so = lin(si_so, ge_so, x);
  const double d_eeu = lin(si_deeu, ge_deeu, x);
  const double dac_av = lin(si_dac_av, ge_dac_av, x);
  const double lac_av = lin(si_lac_av, ge_lac_av, x);
  const double gac_av = lin(si_gac_av, ge_gac_av, x);
  const double g_eg = lin(si_g_eg, ge_g_eg, x);
  const double d_eg = 1.155 - 0.43 * x + 0.206 * (x * x);
  const double l_eg = 2.01 - 1.27 * x;
  // Average valence-band energy of the strained layer relative to the substrate.
  const double ev_avg = (0.47 - 0.06 * xsub) * (x - xsub);

  // The gaps count from the top of the valence band, so a third of the spin-orbit splitting refers
  // them to the valence average. The L edge moves only with the volume change tr; the factor 1000
  // turns eV into meV.
  edgeenergy[common::band_l - 1] = 1000.0 * (l_eg + so / 3.0 + lac_av * tr) + 1000.0 * ev_avg;
  // The weights 2/3 here and -1/3 for Delta4 cancel over two and four valleys, so strain splits
  // the edges without moving their mean. For Ge on Si, Delta2 ends about 13 x 0.070 eV, or 911
  // meV, above Delta4.
  edgeenergy[common::band_d2 - 1] =
      1000.0 * (d_eg + so / 3.0 + dac_av * tr + twothirds * d_eeu * (strainz - strainx)) +
      1000.0 * ev_avg;
  edgeenergy[common::band_d4 - 1] =
      1000.0 * (d_eg + so / 3.0 + dac_av * tr - onethird * d_eeu * (strainz - strainx)) +
      1000.0 * ev_avg;
  edgeenergy[common::band_gamma - 1] =
      1000.0 * (g_eg + so / 3.0 + gac_av * tr) + 1000.0 * ev_avg;
}

deltamasses calculatedeltamasses(double xsub, double xmat) {
  const double s = xmat + xsub;
  // Positive when the layer is richer in Ge than the substrate; the sign matters through the fit's
  // linear term.
  const double d = xmat - xsub;
  return {fitmass(d2_w[0], s, d), fitmass(d2_w[1], s, d), fitmass(d2_w[2], s, d),
          fitmass(d4_w[0], s, d), fitmass(d4_w[1], s, d), fitmass(d4_w[2], s, d)};
}

// Fills only the valleys each band has: four for L and Delta4, two for Delta2, one for Gamma. The
// remaining valley slots keep what the caller put there.
void calculateinversemasstensors(
    double (&inversemasstensors)[3][3][common::numbands][common::maxdegbands], double xsub,
    double xmat) {
  const deltamasses m = calculatedeltamasses(xsub, xmat);

  files::writel(common::stderr_unit, {"debug here L valley Ge-rich masses"});
  files::writel(common::stderr_unit, {"now using Quorvath PRB 97 155127 (2018)"});

  auto& w = inversemasstensors;
  auto setdiagonal = [&w](int b, int v, double wx, double wy, double wz) {
    // Clears the whole tensor first, since the caller's array may hold old off-diagonal values.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) w[i][j][b][v] = 0.0;
    w[0][0][b][v] = wx;
    w[1][1][b][v] = wy;
    w[2][2][b][v] = wz;
  };

  // L valleys: long axis along s/sqrt(3), W = (1/mt) I + (1/ml - 1/mt) n n^T.
  // The off-diagonal magnitude (1/mt - 1/ml)/3 is formed as (ml - mt)/(3 ml mt).
  constexpr int axes[4][3] = {{1, 1, 1}, {-1, 1, 1}, {1, -1, 1}, {1, 1, -1}};
  const double ldiag = (2.0 / mt + 1.0 / ml) / 3.0;
  const double loff = (ml - mt) / (3.0 * ml * mt);
  const int bl = common::band_l - 1;
  // An axis and its opposite give the same tensor, so four axes cover the L valleys. For axis
  // (-1,1,1) the xy element is +3.375 and the yz element -3.375, with 7.378 on the diagonal.
  for (int v = 0; v < 4; ++v)
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        w[i][j][bl][v] = (i == j) ? ldiag : -(axes[v][i] * axes[v][j]) * loff;

  // Delta2 valleys along z.
  const double mt2 = (m.md2t1 + m.md2t2) / 2.0;
  for (int v = 0; v < 2; ++v)
    setdiagonal(common::band_d2 - 1, v, 1.0 / mt2, 1.0 / mt2, 1.0 / m.md2l);

  // Delta4 valleys: 1 and 2 along x, 3 and 4 along y.
  const double mt4 = (m.md4t1 + m.md4t2) / 2.0;
  for (int v = 0; v < 2; ++v)
    setdiagonal(common::band_d4 - 1, v, 1.0 / m.md4l, 1.0 / mt4, 1.0 / mt4);
  for (int v = 2; v < 4; ++v)
    setdiagonal(common::band_d4 - 1, v, 1.0 / mt4, 1.0 / m.md4l, 1.0 / mt4);

  // Gamma valley, isotropic.
  setdiagonal(common::band_gamma - 1, 0, 1.0 / mgamma, 1.0 / mgamma, 1.0 / mgamma);
}

// Squares a quadratic fit, giving 11.70 at x = 0 and 16.08 at x = 1.
double calculateeps(double x) {
  const double n = 3.42 + 0.37 * x + 0.22 * (x * x);
  return n * n;
}

// The first line falls faster with x than the second, so if they cross, the Si-based line applies
// below the crossing and the Ge-based one above it.
double calculatebindingenergy(double x) {
  return std::min(common::binding_ge + 91.80000305175781 * (1.0 - x),
                  common::binding_si - 26.0 * x);
}

}  // namespace stackmat
