// Interface-roughness fluxes, Bessel I0 and ln(e^x - 1).
#include "edgekick.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "triostate.hpp"

namespace edgekick {

namespace {

// Coefficients of W. J. Cody's CALCI0 (SPECFUN).
constexpr double p[15] = {
    -5.2487866627945699800E-18, -1.5982226675653184646E-14, -2.6843448573468483278E-11,
    -3.0517226450451067446E-08, -2.5172644670688975051E-05, -1.5453977791786851041E-02,
    -7.0935347449210549190E+00, -2.4125195876041896775E+03, -5.9545626019847898221E+05,
    -1.0313066708737980747E+08, -1.1912746104985237192E+10, -8.4925101247114157499E+11,
    -3.2940087627407749166E+13, -5.5050369673018427753E+14, -2.2335582639474375249E+15};
// The leading coefficient of this denominator is an implied 1, so five entries describe degree
// five; the first entry of p, by contrast, belongs to the highest power itself.
constexpr double q[5] = {-3.7277560179962773046E+03, 6.5158506418655165707E+06,
                         -6.5626560740833869295E+09, 3.7604188704092954661E+12,
                         -9.7087946179594019126E+14};
constexpr double pp[8] = {-3.9843750000000000000E-01, 2.9205384596336793945E+00,
                          -2.4708469169133954315E+00, 4.7914889422856814203E-01,
                          -3.7384991926068969150E-03, -2.6801520353328635310E-03,
                          9.9168777670983678974E-05,  -2.1877128189032726730E-06};
constexpr double qq[7] = {-3.1446690275135491500E+01, 8.5539563258012929600E+01,
                          -6.0228002066743340583E+01, 1.3982595353892851542E+01,
                          -1.1151759188741312645E+00, 3.2547697594819615062E-02,
                          -5.5194330231005480228E-04};
// Below this, x^2/4 and e^(-x) - 1 both vanish in the rounding of 1, so 1 serves for either jint.
constexpr double xsmall = 5.55E-17;
constexpr double fiftn = 15.0;
constexpr double two25 = 225.0;
constexpr double rec15 = 6.6666666666666666666E-2;
constexpr double forty = 40.0;
constexpr double exp40 = 2.353852668370199854E17;
constexpr double xmax = 713.986;
// Just under the largest double and finite, so that a later product with 0 gives 0 and not NaN.
constexpr double xinf = 1.79E308;

constexpr double lamda2 = common::lamda * common::lamda;                  // 4900 A^2
constexpr double delta2lamda2 = common::delta * common::delta * lamda2;  // 19600 A^4
// pi^2 / (8 hbar) x 1e-28: Angstrom^2 to cm^2 and seconds to ps.
constexpr double ifrprefactor = 1.8743214933182128e-16;

// Beyond this exponent e^(-a) is no longer a normal double.
constexpr double expnormal_limit = 700.0;

// lead x exp(-lamda^2 (k_i^2 + k_f^2) / 4) x I0(lamda^2 k_i k_f / 2) x f_i x
// (1 - f_f) at E: lead is 1 for the number flux and E for the energy flux.
double roughnessintegrand(double lead, double e, const triostate::wifrneintegrandparams& par) {
  // E must not lie between the two level edges: one squared wave number would then be negative and
  // the root below NaN. The flux routine keeps to this by starting at the higher edge.
  const double c = triostate::k2factor();
  const double k2ini = (e - par.inie0) * c;
  const double k2alfa = (e - par.fine0) * c;
  const double x = std::sqrt(k2ini * k2alfa) * 0.5 * lamda2;
  // a - x equals lamda^2 (k_i - k_f)^2 / 4. With k_i = 0.1 and k_f = 0.05, x is 12.25 and a is
  // 15.3125, a difference of 3.0625.
  const double a = lamda2 * (k2ini + k2alfa) * 0.25;
  const double fi = inputdata::getfermidirac(e, par.inimu, par.inikt);
  const double ff = inputdata::getfermidirac(e, par.finmu, par.finkt);
  // Because x <= a, x stays below xmax here and calci0 cannot saturate.
  if (a <= expnormal_limit) {
    double i0 = 0.0;
    calci0(x, i0, 1);
    return lead * std::exp(-a) * i0 * fi * (1.0 - ff);
  }
  // Far out e^(-a) is subnormal or 0 and I0 saturates at 1.79e308; a >= x, so
  // the scaled form e^(x - a) x e^(-x) I0(x) gives the same product finitely.
  double i0scaled = 0.0;
  calci0(x, i0scaled, 2);
  return lead * std::exp(x - a) * i0scaled * fi * (1.0 - ff);
}

// Shared body of the two flux routines; `integrand` is called as
// integrand(e, record).
template <class integrand>
double ifrflux(integrand f, const char* message, double inie, double inimu, double inieleckt,
               double fine, double finmu, double fineleckt, double sumf2_if, double dos) {
  // Both levels need a real wave number, so the higher edge is the start. Edges 0 and 30 with
  // inimu 5 and inieleckt 10 give the range 30 to 205 meV.
  const double lower = std::max(inie, fine);
  const double upper = common::kt_cutoff * inieleckt + inimu;
  if (!(upper > lower)) return 0.0;
  const triostate::wifrneintegrandparams record{inie, inimu, inieleckt, fine, finmu, fineleckt};
  double result = 0.0;
  int ier = 0;
  // The absolute tolerance is 0, so the relative one alone decides convergence, however small the
  // flux is.
  integration::dqags_wrapper([&](double e) { return f(e, record); }, lower, upper, 0.0,
                             triostate::flux_relerror, result, ier);
  if (ier != 0) {
    files::writel(common::stderr_unit, {message});
    common::exitwitherror();
  }
  // Factors that do not depend on E stay outside the integral, where they cannot affect its
  // relative error.
  return dos * dos * ifrprefactor * delta2lamda2 * sumf2_if * result;
}

}  // namespace

// Works on |x|, as I0 is even, and picks one of two rational fits: in x^2 below 15, in 1/x from 15
// on. The scaled form never goes through e^x at large x, which keeps it finite where I0 itself
// overflows.
void calci0(double arg, double& result, int jint) {
  if (jint != 1 && jint != 2) {
    files::writel(common::stderr_unit, {"Invalid JINT in CALCI0:", jint});
    common::exitwitherror();
  }
  const double x = std::abs(arg);
  if (std::isnan(x)) {
    result = std::numeric_limits<double>::quiet_NaN();
  } else if (x < xsmall) {
    result = 1.0;
  } else if (x < fiftn) {
    // The numerator takes x^2 and the denominator x^2 - 225, so sump must be finished before xx is
    // shifted. Near x = 0 both come to about -2.2336e15 and the quotient is 1.
    double xx = x * x;
    double sump = p[0];
    for (int i = 1; i < 15; ++i) sump = sump * xx + p[i];
    xx = xx - two25;
    const double sumq = ((((xx + q[0]) * xx + q[1]) * xx + q[2]) * xx + q[3]) * xx + q[4];
    result = sump / sumq;
    if (jint == 2) result = result * std::exp(-x);
  } else if (jint == 1 && x > xmax) {
    result = xinf;
  } else {
    // Runs from 0 at x = 15 towards -1/15 for large x, which keeps the fit's variable small.
    const double xx = 1.0 / x - rec15;
    const double sump =
        ((((((pp[0] * xx + pp[1]) * xx + pp[2]) * xx + pp[3]) * xx + pp[4]) * xx + pp[5]) *
             xx +
         pp[6]) *
            xx +
        pp[7];
    const double sumq =
        ((((((xx + qq[0]) * xx + qq[1]) * xx + qq[2]) * xx + qq[3]) * xx + qq[4]) * xx +
         qq[5]) *
            xx +
        qq[6];
    result = sump / sumq;
    if (jint == 2) {
      // Subtracting pp[0] adds 0.3984375, the bulk of the limit 1/sqrt(2 pi) = 0.39894; the
      // quotient supplies just the small remainder.
      result = (result - pp[0]) / std::sqrt(x);
    } else {
      double a, b;
      // Above 698.986, e^40 is split off, because e^x overflows near 709.8 while I0 still fits.
      // For x = 710 the code uses e^670.
      if (x <= xmax - fiftn) {
        a = std::exp(x);
        b = 1.0;
      } else {
        a = std::exp(x - forty);
        b = exp40;
      }
      // b comes last: near xmax, multiplying by it before the division by sqrt(x) would overflow.
      result = ((result * a - pp[0] * a) / std::sqrt(x)) * b;
    }
  }
}

double besi0(double x) {
  double result = 0.0;
  calci0(x, result, 1);
  return result;
}

// expm1 keeps the digits that e^x - 1 would lose for small x. For large x the correction ln(1 -
// e^(-x)) is below rounding, and returning x also avoids overflow.
double logexpxminus1(double x) {
  if (!(x > 0.0)) {
    files::writel(common::stderr_unit, {"Non-positive argument in LogExpXMinus1:", x});
    common::exitwitherror();
  }
  if (x > common::exp_overflow_threshold) return x;
  return std::log(std::expm1(x));
}

// The parameter p hides the coefficient table of the same name in this file.
double wifrnintegrand(double e, const triostate::wifrneintegrandparams& p) {
  return roughnessintegrand(1.0, e, p);
}

// The weight is E itself, not the energy above an edge, so the result depends on the zero of
// energy.
double wifrenergyintegrand(double e, const triostate::wifrneintegrandparams& p) {
  return roughnessintegrand(e, e, p);
}

double calcwnumber_ifr(double inie, double inimu, double inieleckt, double fine,
                       double finmu, double fineleckt, double sumf2_if, double dos) {
  return ifrflux(wifrnintegrand, "Error while integrating the N flux integral in CalcWNumber_IFR",
                 inie, inimu, inieleckt, fine, finmu, fineleckt, sumf2_if, dos);
}

// Uses the same limits, tolerance and prefactor as the number flux, so the two differ by the
// weight E alone.
double calcwenergy_ifr(double inie, double inimu, double inieleckt, double fine,
                       double finmu, double fineleckt, double sumf2_if, double dos) {
  return ifrflux(wifrenergyintegrand,
                 "Error while integrating the N flux integral in CalcWEnergy_IFR", inie, inimu,
                 inieleckt, fine, finmu, fineleckt, sumf2_if, dos);
}

}  // namespace edgekick
