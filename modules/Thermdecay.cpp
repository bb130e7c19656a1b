// Module relaxationdynamics: hot two-subband electron gas, its phonon energy
// losses and the two-subband relaxation run.
#include "Thermdecay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "optics.hpp"

namespace relaxationdynamics {

namespace {

// Writes one record to standard error and ends the run. It does not return, so code below a failed
// test may rely on the tested condition.
[[noreturn]] void fail(std::initializer_list<files::item> record) {
  files::writel(common::stderr_unit, record);
  common::exitwitherror();
}

// Integer powers by repeated squaring, as compiled Fortran x**n evaluates them.
double pow3(double x) { return (x * x) * x; }
double pow4(double x) { return (x * x) * (x * x); }
double pow5(double x) { return ((x * x) * (x * x)) * x; }

// Bracket of the temperature search, in units of the lattice temperature.
constexpr double bracketlow = 0.7;
constexpr double brackethigh = 200.0;
// Relative tolerance of the gas-energy quadratures of the temperature search
// and of the start energy of the relaxation run.
constexpr double searchenergy_relerror = 1e-6;
constexpr double startenergy_relerror = 1e-4;

// Energy (meV/cm^2) of the gas of record p in the subband whose edge is
// `edge`: the integral of energyintegrand from the edge up to u, and 0
// without a quadrature when the edge is at or above u. ier is the
// quadrature's code (0 without one).
double subbandenergy(const energyintegrandparams& p, double edge, double u, double relerror,
                     int& ier) {
  ier = 0;
  if (!(u > edge)) return 0.0;
  double energy = 0.0;
  integration::dqags_wrapper([&p](double e) { return energyintegrand(e, p); }, edge, u, 0.0,
                             relerror, energy, ier);
  return energy;
}

// Which bracket evaluation of findteef is running (selects the messages).
enum class bracketpoint { left, right, central };

// Gas energy of both subbands at the trial temperature te; the record its
// quadratures hand to the integrand comes back in `at` (its quasi-Fermi
// level is the one of te). Quadrature failures end the run.
double gasenergy(double ntot, double dos, double e0, double e1, double te, bracketpoint where,
                 energyintegrandparams& at) {
  const double ef = quasifermilevel(ntot, dos, e0, e1, te);
  at = {ef, te, dos, e0};
  const double u = ef + common::kt_cutoff * common::kboltzmann * te;
  static constexpr const char* e0msg[] = {
      "Error while integrating the electron gas energy in the E0 band (initial left braket)",
      "Error while integrating the electron gas energy in the E0 band (initial right braket)",
      "Error while integrating the electron gas energy in the E0 band (central bracket)"};
  static constexpr const char* e1msg[] = {
      "Error while integrating the electron gas energy in the E1 band (initial left braket)",
      "Error while integrating the electron gas energy in the E1 band (initial right braket)",
      "Error while integrating the electron gas energy in the E1 band (central bracket)"};
  const int w = static_cast<int>(where);
  int ier = 0;
  const double elower = subbandenergy(at, e0, u, searchenergy_relerror, ier);
  if (ier != 0) fail({e0msg[w], ier});
  const double eupper = subbandenergy(at, e1, u, searchenergy_relerror, ier);
  if (ier != 0) fail({e1msg[w], ier});
  return elower + eupper;
}

constexpr double ln2 = 0.6931471805599453;

// Material and fit constants of the acoustic-phonon laws and the inverse
// lifetimes (units: meV, cm, s, g, erg, as the formulas combine them).
constexpr double sqrt2 = 1.4142135623730951;
constexpr double hbarsquared = common::hbar * common::hbar;
constexpr double soundspeedsquared = common::soundspeed_ge * common::soundspeed_ge;
static_assert(soundspeedsquared == 1.521e11);
// sqrt(2) hbar v_s: the mean acoustic-phonon energy per Fermi wave number.
constexpr double sqrt2hbarsoundspeed = sqrt2 * common::hbar * common::soundspeed_ge;
// 3 pi xi^2 x 1e-6, the deformation-potential strength of the Daniels law.
constexpr double threepixi2 = 3.0 * common::pi * common::xi_ge * common::xi_ge * 1e-6;
// Below this |x_l - x_e| the factor sinh(x_l - x_e)/(x_l - x_e) is taken as 1.
constexpr double sinhratio_threshold = 1e-6;
// Mass density x 1e-6 (the numerator of the Karpus length elle0).
constexpr double massdensity_e6 = common::massdensity_ge * 1e-6;
// v_s x 1e-12 and 2 v_s x 1e-12 of the Karpus high-temperature laws.
constexpr double soundspeed_e12 = common::soundspeed_ge * 1e-12;
constexpr double twosoundspeed_e12 = 2.0 * common::soundspeed_ge * 1e-12;
// pi^2 hbar2overm: the lowest subband energy of a hard-wall well is this over
// 2 mz w^2.
constexpr double pi2hbar2overm = common::pi * common::pi * common::hbar2overm;
// Fit coefficient of the Karpus low-temperature law.
constexpr double karpuslowt_coefficient = 9.705643788138481e-05;
// zeta(3), zeta(4) and 2 zeta(3)/pi.
constexpr double zeta3 = 1.2020569031;
constexpr double zeta4 = 1.082323233711;
constexpr double twozeta3overpi = 2.0 * zeta3 / common::pi;
// Inverse-lifetime coefficients of the operations that no stage calls: the
// optical-phonon strength K, xi^2 x 1e18, the density-of-states mass they
// assume (m0) and the divisor of the acoustic-phonon rate.
constexpr double opticallifetime_k = 7.135005597220768e-16;
constexpr double xi2_e18 = common::xi_ge * common::xi_ge * 1e18;
constexpr double lifetimemassdos = 0.3446613457;
constexpr double acousticlifetime_divisor = 50999.88160119672;
// Destination valleys of the two optical-phonon channels: the valley itself,
// and the other L valleys.
constexpr int intravalleydestinations = 1;
constexpr int intervalleydestinations = common::degbands[common::band_l - 1] - 1;

// L valleys, and the two spins and four valleys of the gas's density of
// states over the 2 pi of m/(2 pi hbar^2).
constexpr double lvalleys = common::degbands[common::band_l - 1];
constexpr double spins = 2.0;
constexpr double spinvalleyfactor = spins * lvalleys / 2.0;
// Angstrom^-2 in cm^-2.
constexpr double cm2perangstrom2 = 1e16;
// A pump intensity of 1 W/cm^2 delivers 1e-5 erg per ps and cm^2.
constexpr double ergperpsperwatt = 1e-5;
// Column 3 of the relaxation file is Ef - e0 + 3 kTe.
constexpr double kteshown = 3.0;
// The nine time series of the relaxation run.
constexpr int relaxationseriescount = 9;

// Density of states of the L gas of the well (1/(meV cm^2)).
double gasdensityofstates(const layers::singlelayer& well) {
  return layers::getmassdos2d(well, common::band_l) * spinvalleyfactor / common::pi /
         common::hbar2overm * cm2perangstrom2;
}

// Header pieces of the relaxation file, in column order.
constexpr const char* relaxationheader[15] = {"# Time(ps) ",
                                              "QuasiEf-E0(meV) ",
                                              "QuasiEf-E0+3KT_e (meV)",
                                              "ElectronTemp(K) ",
                                              " EnergyGasL(meV/cm^2) ",
                                              "N1/NTot ",
                                              "N2/Ntot ",
                                              "N2carrieraboveLO/Ntot",
                                              " Ntot(cm^-2) ",
                                              "(N1+N2)/Ntot-1 ",
                                              "DepolEAbsorption(meV) ",
                                              "RelTransmChange ",
                                              "PumpRate(meV/ps/cm^2) ",
                                              "OptPhononRate(meV/ps/cm^2) ",
                                              "AcPhononRate(meV/ps/cm^2) "};

}  // namespace

// ---------------------------------------------------------------------------
// Guards shared by the two dynamics stages.

double lnonepexp(double x) {
  // ln(1 + e^x) without overflow. For x = 800 the exponential is infinite, and the second form
  // gives 800 + ln(1 + e^-800) = 800. A NaN argument comes out as NaN.
  const double ex = std::exp(x);
  if (std::isfinite(ex)) return std::log(1.0 + ex);
  return x + std::log1p(std::exp(-x));
}

// Pulse shape with peak value 1: dt = tp gives exp(-ln2) = 0.5 and dt = 2 tp gives 1/16. With tp =
// 0 the pulse is 1 at dt = 0 and 0 elsewhere.
double gaussianpulse(double dt, double tp) {
  if (dt == 0.0) return 1.0;  // the maximum, also where tp^2 is 0
  const double exponent = -ln2 * (dt * dt) / (tp * tp);
  if (!std::isnan(exponent)) return std::exp(exponent);
  // Both squares overflowed or both underflowed: their quotient from the ratio.
  const double r = dt / tp;
  return std::exp(-ln2 * (r * r));
}

// Range checks on the pump inputs; stage is the name put at the front of the messages, and pulsed
// says whether the duration matters to the caller.
void checkpumpinputs(std::string_view stage, bool pulsed) {
  const std::string who(stage);
  const double ipump = inputdata::getipump();
  if (ipump < 0.0) fail({who + " needs a pump intensity ipump of at least 0; got", ipump});
  const double transm = inputdata::gettransmcoefftm();
  if (transm < 0.0)
    fail({who + " needs a transmission coefficient transmcoefftm of at least 0; got", transm});
  const double enpump = inputdata::getenpump();
  // Written as a negated comparison so that a NaN energy is refused too.
  if (!(enpump > 0.0))
    fail({who + " needs a positive pump photon energy enpump; got", enpump});
  const int nummqw = inputdata::getnummqw();
  if (nummqw < 1)
    fail({who + " needs at least one quantum-well structure, nummqw; got", nummqw});
  const double tp = inputdata::gettppump();
  // The duration is tested only when a pulse is used and the pump is on. Its square must be a
  // normal double, which means tp above roughly 1.5e-154, because gaussianpulse divides by tp
  // squared.
  if (pulsed && ipump != 0.0 && !(tp > 0.0 && tp * tp >= std::numeric_limits<double>::min()))
    fail({who + " needs a positive pump duration tppump, long enough for its Gaussian; got",
          tp});
}

// Turns a ratio of times into a number of points by truncation, so 20.7 gives 20. The byte count
// is handed back so that the caller can name it if the allocation itself fails later.
int pointcount(double ratio, double bytesperpoint, std::string_view what, double& bytes) {
  // What the points need, before the count becomes an integer (a NaN ratio
  // fails the memory test).
  bytes = std::trunc(ratio) * bytesperpoint;
  files::requirememory(what, bytes);
  // Converting a double outside the range of int is undefined, so a ratio that large must be
  // stopped before the cast.
  if (!(ratio < static_cast<double>(std::numeric_limits<int>::max())))
    files::memoryfailure(what, bytes);
  return static_cast<int>(ratio);
}

// Only real items are tested; text and integers are passed over. The index returned is also the
// column index in the header, and -1 means that the record is fit to write.
int firstnonfinite(const files::items& record) {
  for (std::size_t k = 0; k < record.size(); ++k)
    if (record[k].k == files::item::kind::real && !std::isfinite(record[k].r))
      return static_cast<int>(k);
  return -1;
}

// Trims a header piece for use in a message: "# Time(ps) " becomes "Time(ps)". A piece of nothing
// but blanks and # signs gives an empty name.
std::string columnname(std::string_view headerpiece) {
  const std::size_t first = headerpiece.find_first_not_of("# ");
  if (first == std::string_view::npos) return "";
  const std::size_t last = headerpiece.find_last_not_of(" ,");
  return std::string(headerpiece.substr(first, last - first + 1));
}

void writefiniterecord(const files::fileobject& file, std::string_view format,
                       const files::items& record, std::span<const char* const> header,
                       std::string_view stage, std::string_view at) {
  // The check comes before the write, so a bad record leaves no partial row in the file. The
  // header needs an entry for each item of the record, in the same order, and item 0 must be the
  // real number reported as the position.
  const int bad = firstnonfinite(record);
  if (bad >= 0)
    fail({"Error in " + std::string(stage) + ": " +
              columnname(header[static_cast<std::size_t>(bad)]) + " is not finite at " +
              std::string(at),
          record[0].r});
  files::writef(file, format, record);
}

// ---------------------------------------------------------------------------
// Electron temperature of the two-subband gas.

double energyintegrand(double e, const energyintegrandparams& p) {
  // Energy above e0 times the constant density of states times the Fermi occupation, which is 1/2
  // at e = integrandefc. Far above that level the exponential may become infinite, and the
  // quotient is then 0. The temperature must not be 0.
  return (e - p.e0) * p.dos /
         (std::exp((e - p.integrandefc) / (common::kboltzmann * p.electrontemperature)) + 1.0);
}

double quasifermilevel(double ntot, double dos, double e0, double e1, double te) {
  // Ntot = dos kTe [ln(1 + y) + ln(1 + a y)], y = exp((Ef - e0)/kTe): a quadratic in y.
  const double kte = common::kboltzmann * te;
  // Boltzmann ratio of the two subbands; it lies between 0 and 1 as long as e1 is not below e0.
  const double a = std::exp((e0 - e1) / kte);
  const double u = ntot / (dos * kte);
  // The density condition becomes (1 + y)(1 + a y) = b, and the positive root is wanted. With a =
  // 1 and b = 4, the formula below gives (sqrt(4 + 12) - 2) / 2 = 1, and indeed (1 + 1)(1 + 1) =
  // 4.
  const double b = std::exp(u);
  if (std::isfinite(b)) {
    double y;
    // For a tiny a the full formula would divide the difference of two nearly equal numbers by 2a,
    // and a = 0 would give 0/0. The condition then reduces to 1 + y = b.
    if (a < common::expzero_threshold)
      y = b - 1.0;  // upper subband left out of the density condition
    else
      y = (std::sqrt((1.0 + a) * (1.0 + a) - 4.0 * a * (1.0 - b)) - (1.0 + a)) / (2.0 * a);
    return e0 + kte * std::log(y);
  }
  // exp(Ntot/(dos kTe)) overflows (a degenerate gas far below its Fermi
  // temperature): the same root in logarithms.
  if (!std::isfinite(u) || !std::isfinite(a))
    fail({"Error in findTeEf: no quasi-Fermi level for the electron temperature", te});
  double lny;
  if (a < common::expzero_threshold) {
    lny = u + std::log1p(-std::exp(-u));
  } else {
    // y = 2 (b - 1) / (S + 1 + a), S = sqrt((1 + a)^2 + 4 a (b - 1)) ~ 2 sqrt(a b).
    const double lns = 0.5 * (std::log(4.0 * a) + u);
    // Check with a = 1 and u = 1000: lns is 0.5 (1.386 + 1000) = 500.693, so lny = 0.693 + 1000 -
    // 500.693 = 500. That satisfies (1 + y)^2 = e^1000 without forming either exponential.
    lny = std::log(2.0) + u - (lns + std::log1p((1.0 + a) * std::exp(-lns)));
  }
  return e0 + kte * lny;
}

void findteef(double ntot, double dos, double e0, double e1, double etarget,
              double relerrortarget, double& ef, double& tel) {
  const double t = inputdata::gett();
  if (!(t > 0.0))
    fail({"Error in findTeEf: the lattice temperature must be above 0 K, T=", t});
  if (!(ntot > 0.0) || !(dos > 0.0) || !std::isfinite(ntot) || !std::isfinite(dos))
    fail({"Error in findTeEf: the electron density and the density of states must be "
          "positive"});
  double tleft = bracketlow * t;
  double tright = brackethigh * t;
  // The last evaluation, whose quasi-Fermi level and temperature are the result.
  energyintegrandparams last;
  double eleft = gasenergy(ntot, dos, e0, e1, tleft, bracketpoint::left, last);
  const double eright = gasenergy(ntot, dos, e0, e1, tright, bracketpoint::right, last);
  if ((eleft - etarget) * (eright - etarget) > 0.0)
    fail({"Error no zero found in the initial search for the bisection interval of findTeEf"});
  // The relative error divides by the target: a zero (or not finite) target
  // energy has no meaningful tolerance.
  if (etarget == 0.0 || !std::isfinite(etarget))
    fail({"Error in findTeEf: the target energy of the electron gas must be finite and "
          "nonzero, Etarget=",
          etarget});
  double relerror = 2.0 * relerrortarget;
  int numiteration = 0;
  while (relerror > relerrortarget) {
    common::checkstop();
    const double tcentral = (tleft + tright) / 2.0;
    const double ecentral =
        gasenergy(ntot, dos, e0, e1, tcentral, bracketpoint::central, last);
    ++numiteration;
    if ((eleft - etarget) * (ecentral - etarget) > 0.0) {
      tleft = tcentral;
      eleft = ecentral;
    } else {
      tright = tcentral;
    }
    relerror = std::fabs((ecentral - etarget) / etarget);
    if (numiteration > common::max_relax_iteration)
      fail({"Convergence not reached in findTeEf;final RelError=", relerror,
            " target RelError", relerrortarget});
  }
  ef = last.integrandefc;
  tel = last.electrontemperature;
}

// ---------------------------------------------------------------------------
// Phonon energy-loss models.

double phonongcoeff(std::span<const double> zarray, std::span<const double> fzarray,
                    std::span<const double> gzarray, phononscatteringparams* product) {
  // Returns 2 pi times the integral of (f g)^2 over z. By Parseval's theorem this equals the
  // integral over all qz of the squared Fourier transform of f g, so no qz quadrature is needed.
  const std::size_t n = zarray.size();
  if (fzarray.size() != n || gzarray.size() != n) fail({"Size mismatch in function GCoeff."});
  // On request the grid and the product f g are copied out in the form phonongintegrand takes.
  // This happens before the early return, so the record is filled for short grids too.
  if (product != nullptr) {
    product->zarray.assign(zarray.begin(), zarray.end());
    product->integrand.resize(n);
    for (std::size_t j = 0; j < n; ++j) product->integrand[j] = fzarray[j] * gzarray[j];
  }
  if (n < 2) return 0.0;
  double sum = 0.0;
  double inj = fzarray[0] * gzarray[0];
  for (std::size_t j = 0; j + 1 < n; ++j) {
    const double innext = fzarray[j + 1] * gzarray[j + 1];
    // Trapezoid rule on the squared product, with each interval's own width, so the grid need not
    // be uniform. A constant product of 2 over a length of 3 adds up to 12.
    sum += (inj * inj + innext * innext) / 2.0 * (zarray[j + 1] - zarray[j]);
    inj = innext;
  }
  return 2.0 * common::pi * sum;
}

double calcw_optical_thischannel(double ef, double electt, double einitial, double efinal,
                                 std::span<const double> initialstate,
                                 std::span<const double> finalstate,
                                 std::span<const double> zarray, bool emissionflag,
                                 double defpot, double homegaeff, int ndest, double dos) {
  if (initialstate.size() != zarray.size() || finalstate.size() != zarray.size())
    fail({"Size mismatch in function CalcP_Optical_ThisChannel"});
  const double gif = phonongcoeff(zarray, initialstate, finalstate);
  const double kte = common::kboltzmann * electt;
  const double s = emissionflag ? 1.0 : -1.0;
  // The final state exists only if the electron still reaches efinal after the exchange. With
  // einitial = 0, efinal = 10 and a phonon of 30, emission needs at least 40; absorption would
  // need only -20, so elow becomes 0.
  const double efinaltilde = efinal + s * homegaeff;
  const double a = std::exp(-s * homegaeff / kte);
  // Gives n + 1 for emission (s = 1) and n for absorption (s = -1), where n is the phonon
  // occupation: n = 0.25 leads to 1.25 and 0.25.
  const double boseterm = inputdata::getboseeinstein(homegaeff, 0.0) + 0.5 + s / 2.0;
  // No phonons to absorb: the rate is 0 whatever the (possibly overflowing)
  // energy integral.
  if (boseterm == 0.0) return 0.0;
  const double elow = std::max(einitial, efinaltilde);
  // Int_Elow^inf f(E) (1 - f(E - s hw)) dE in closed form.
  double integral = kte * a / (a - 1.0) *
                    std::log(1.0 + (a - 1.0) / (1.0 + a * std::exp((elow - ef) / kte)));
  if (!std::isfinite(integral)) {
    // kTe far below the phonon energy: 1 + (a - 1)/(1 + a e^x) = a (1 + e^x)/(1 + a e^x)
    // cancels to 0 (emission, a below the rounding of 1) or a overflows (absorption).
    const double x = (elow - ef) / kte;
    if (emissionflag) {
      // The same logarithm taken apart; it vanishes with a.
      const double lna = -homegaeff / kte;
      // Once a has underflowed to 0 the integral is 0 and the logarithms are not needed.
      integral = a == 0.0 ? 0.0
                          : kte * a / (a - 1.0) * (lna + lnonepexp(x) - lnonepexp(x + lna));
    } else {
      // As a grows, a/(a - 1) tends to 1 and the logarithm to ln(1 + e^-x), which lnonepexp
      // evaluates without overflow.
      integral = kte * lnonepexp(-x);  // a -> infinity
    }
  }
  const double c = dos * dos * ndest * 0.25 * common::hbar * common::mevinerg * 1e18 *
                   (defpot * defpot) * gif / (4.0 * homegaeff * common::massdensity_ge);
  return boseterm * c * integral;
}

double calcp_optical(double ef, double electt, double dos, double e0, double e1,
                     std::span<const double> e0state, std::span<const double> e1state,
                     std::span<const double> zarray) {
  if (e0state.size() != zarray.size() || e1state.size() != zarray.size())
    fail({"Size mismatch in function CalcP_Optical"});
  const double edge[2] = {e0, e1};
  const std::span<const double> envelope[2] = {e0state, e1state};
  double p = 0.0;
  for (int emission = 0; emission <= 1; ++emission)
    for (int intravalley = 0; intravalley <= 1; ++intravalley) {
      const double homegaeff = intravalley == 1 ? common::hbaromega_ge : common::hbaromegall_ge;
      const double defpot = intravalley == 1 ? common::d0_ge : common::d0ll_ge;
      const int ndest = intravalley == 1 ? intravalleydestinations : intervalleydestinations;
      for (int ini = 0; ini <= 1; ++ini)
        for (int fin = 0; fin <= 1; ++fin) {
          const double w = calcw_optical_thischannel(ef, electt, edge[ini], edge[fin],
                                                     envelope[ini], envelope[fin], zarray,
                                                     emission == 1, defpot, homegaeff, ndest,
                                                     dos);
          p = p + (2 * emission - 1) * homegaeff * w;
        }
    }
  return p;
}

double calcp_acoustic_daniels(double electt, double dos, double n0) {
  // No electrons, no power (the limit of the law for n0 -> 0, where its
  // factors would give 0/0).
  if (n0 == 0.0) return 0.0;
  const double kt = inputdata::getkt();
  const double dossinglevalley = dos / lvalleys;
  const double kfermi_lowt = std::sqrt(2.0 * common::pi * n0 / lvalleys);
  const double hbaromega_avg = sqrt2hbarsoundspeed * kfermi_lowt;
  const double x_l = hbaromega_avg / (2.0 * kt);
  const double x_e = hbaromega_avg / (2.0 * common::kboltzmann * electt);
  const double f2 =
      std::fabs(x_l - x_e) <= sinhratio_threshold ? 1.0 : std::sinh(x_l - x_e) / (x_l - x_e);
  const double f1 = x_e * x_l / (std::sinh(x_e) * std::sinh(x_l));
  const double c_np = dossinglevalley * dossinglevalley * threepixi2 * n0 *
                      common::mevinerg * common::hbar *
                      (common::kboltzmann * electt - kt) / common::massdensity_ge *
                      kfermi_lowt;
  return f1 * f2 * c_np;
}

double phonongintegrand(double qz, const phononscatteringparams& product) {
  const std::vector<double>& z = product.zarray;
  const std::vector<double>& in = product.integrand;
  // Uses the common length of the two arrays, so a record with unequal lengths is never read past
  // its end; fewer than two points give 0.
  const std::size_t n = std::min(z.size(), in.size());
  if (n < 2) return 0.0;
  double c = 0.0, s = 0.0;
  for (std::size_t j = 0; j + 1 < n; ++j) {
    c += integration::coslineintegral(qz, z[j], in[j], z[j + 1], in[j + 1]);
    s += integration::sinlineintegral(qz, z[j], in[j], z[j + 1], in[j + 1]);
  }
  // Adding the squares of the cosine and sine parts removes the phase, so the value does not
  // depend on where z = 0 lies.
  return c * c + s * s;
}

void opticalphononinverselifetime(std::span<const double> zarray,
                                  std::span<const double> initstate,
                                  std::span<const double> finalstate, double ein, double efin,
                                  double& oneovertauemission, double& oneovertauabsorption,
                                  double& oneovertauemissionll,
                                  double& oneovertauabsorptionll) {
  oneovertauemission = 0.0;
  oneovertauabsorption = 0.0;
  oneovertauemissionll = 0.0;
  oneovertauabsorptionll = 0.0;
  const double g = phonongcoeff(zarray, initstate, finalstate);
  constexpr double k = opticallifetime_k;
  const double commoncoefficient =
      k * (common::d0_ge * common::d0_ge) / common::hbaromega_ge * g;
  const double commoncoefficientll =
      k * (common::d0ll_ge * common::d0ll_ge) / common::hbaromegall_ge * g;
  const double de = ein - efin;
  const double nop = inputdata::getboseeinstein(common::hbaromega_ge, 0.0);
  const double nll = inputdata::getboseeinstein(common::hbaromegall_ge, 0.0);
  if (de - common::hbaromega_ge > 0.0) oneovertauemission = (nop + 1.0) * commoncoefficient;
  if (de + common::hbaromega_ge > 0.0) oneovertauabsorption = nop * commoncoefficient;
  if (de - common::hbaromegall_ge > 0.0)
    oneovertauemissionll = (nll + 1.0) * commoncoefficientll;
  if (de + common::hbaromegall_ge > 0.0) oneovertauabsorptionll = nll * commoncoefficientll;
}

void acousticphononinverselifetime(std::span<const double> zarray,
                                   std::span<const double> initstate,
                                   std::span<const double> finalstate, double ein, double efin,
                                   double& oneovertau) {
  oneovertau = 0.0;
  if (ein > efin) {
    const double g = phonongcoeff(zarray, initstate, finalstate);
    const double kt = inputdata::getkt();
    oneovertau =
        g * (kt * xi2_e18 * lifetimemassdos * common::mevinerg / acousticlifetime_divisor);
  }
}

double zetadifference3(double x) {
  constexpr double a = 3.55594, b = -0.897394, c = 1.291, d = -0.268498, e = 0.0178437;
  return twozeta3overpi *
         std::atan(a * x + b * (x * x) + c * pow3(x) + d * pow4(x) + e * pow5(x));
}

namespace {

// Quantities shared by the two Karpus forms.
struct karpusterms {
  // kt and t belong to the lattice. The electron temperature enters only plow, so the other terms
  // stay the same while the gas cools.
  double kt, t, ef_lowt, two_m_vs2, elle0, plow;
};

karpusterms karpus(double electt, double dos, double n0) {
  karpusterms k{};
  k.kt = inputdata::getkt();
  k.t = inputdata::gett();
  const double dossinglevalley = dos / lvalleys;
  const double n0singlevalley = n0 / lvalleys;
  k.ef_lowt = n0singlevalley / dossinglevalley;
  k.two_m_vs2 = 2.0 * common::pi * dossinglevalley * hbarsquared * soundspeedsquared;
  k.elle0 = massdensity_e6 / (2.0 * common::pi * common::pi * pow3(dossinglevalley) *
                              hbarsquared * common::mevinerg);
  const double w = k.kt / std::sqrt(4.0 * k.two_m_vs2 * k.ef_lowt);
  const double r = k.kt / k.two_m_vs2;
  k.plow = (karpuslowt_coefficient / k.elle0) * (r * r) * pow3(w) * (2.0 * n0 / 5.0) *
           k.two_m_vs2 * (pow5(electt) / pow5(k.t) - 1.0);
  return k;
}

}  // namespace

double calcp_acoustic_karpus_lowt(double electt, double dos, double n0, double /*qwwidth*/,
                                  double /*massz*/) {
  return karpus(electt, dos, n0).plow;
}

double calcp_acoustic_karpus(double electt, double ef, double dos, double n0, double e0,
                             double qwwidth, double massz, double p_op) {
  const karpusterms k = karpus(electt, dos, n0);
  const double kt = k.kt, t = k.t;
  const double kte = common::kboltzmann * electt;
  const double x = ef - e0;
  const bool boltzmann = x <= -kte;
  const bool fermi = x > kte;
  const double ew = pi2hbar2overm / (2.0 * massz * (qwwidth * qwwidth));
  if (std::sqrt(4.0 * k.two_m_vs2 * k.ef_lowt) >= kt) return k.plow;
  double pf, pb;
  const bool case2 = std::sqrt(4.0 * k.two_m_vs2 * ew) >= kt;
  if (case2) {
    const double r = kt / k.two_m_vs2;
    const double c = soundspeed_e12 / k.elle0 * (r * r);
    pf = 6.0 * zeta4 * n0 * (kt * kt) * c / k.ef_lowt *
         (pow4(electt) / pow4(t) - 1.0);
    pb = 2.0 * c * n0 * kt * (pow3(electt) / pow3(t) - zetadifference3(t / electt));
  } else {
    const double c2 = twosoundspeed_e12 / k.elle0 * kt * std::sqrt(ew) /
                      pow3(std::sqrt(k.two_m_vs2));
    const double a = n0 * k.two_m_vs2 * c2 * ew;
    pf = a / k.ef_lowt * (electt - t) / t;
    pb = a / kt * (electt - t) / electt;
  }
  if (fermi) return pf;
  if (boltzmann) return pb;
  const double p = (pf - pb) * (x + kte) / (2.0 * kte) + pb;
  if (std::fabs(p) > std::fabs(p_op) / 10.0) {
    if (case2)
      files::writel(common::stderr_unit,
                    {"Warning for the interpolation in the intermediate case: "
                     "acoustic_relax_rate/optical_relax_rate=",
                     std::fabs(p) / std::fabs(p_op)});
    else
      files::writel(common::stderr_unit,
                    {"Warning for the interpolation in the intermediate case: acoustic energy "
                     "relaxation rate comparable with the optical energy rate"});
  }
  return p;
}

// ---------------------------------------------------------------------------
// Two-subband relaxation run.

namespace {

// What the run fixes before its first step.
struct relaxationrun {
  int numtimesteps = 0;
  double timestep = 0.0;     // ps
  double seriesbytes = 0.0;  // memory of the time series
  double nz = 0.0;           // |growth-axis component| of the light direction
  int gewellidx = 0;
  double epswell = 0.0;  // static dielectric constant of the well
  double dos = 0.0;      // density of states of the gas
  double e0 = 0.0, e1 = 0.0;  // edges of the two lowest L subbands (meV)
  std::span<const double> psi0, psi1;  // their envelopes
  double t = 0.0;       // lattice temperature (K)
  double kt = 0.0;      // kB T (meV)
  double hwmin = 0.0;   // the smaller optical-phonon energy (meV)
  double ipump = 0.0;   // peak pump intensity (W/cm^2)
  double tppump = 0.0;  // half width of the pulse (ps)
  double timeoffset = 0.0;  // time of the pulse maximum (ps)
  double transm = 0.0;      // transmission of the pump into the active region
  int nummqw = 0;
  double ntot = 0.0;         // electrons of the two subbands, fixed for the run
  double allentensor = 0.0;  // Allen length of subbands 1 and 2 (Angstrom)
  double dn0 = 0.0;          // (N1 - N2) x TM cross section at the start
};

// The time series: entry 0 is the equilibrium state, entry j the state after
// j steps.
struct relaxationseries {
  std::vector<double> n1, n2, dn2overntot, energygasl, elect, quasief, tmcrosssec, eabsorption,
      dtovert;
};

static_assert(sizeof(relaxationseries) == relaxationseriescount * sizeof(std::vector<double>));
// Bytes per time point of the time series.
constexpr double relaxationbytesperpoint =
    static_cast<double>(relaxationseriescount * sizeof(double));

// The powers of one step, meV/(cm^2 ps).
struct steppowers {
  double p_pump = 0.0, p_op = 0.0, p_ac = 0.0;
};

// Refuses, before anything is computed, the inputs the stage cannot run, and
// sizes the time grid against the memory.
relaxationrun checkstage() {
  if (inputdata::getnumreps() != 1)
    fail({"Thermdecay works only with one repetition of the period (only one Ge well)."});
  relaxationrun run;
  run.timestep = inputdata::gettimestep();
  const double ratio = inputdata::gettimemax() / run.timestep;
  if (!(run.timestep > 0.0) || !(ratio >= 1.0))
    fail({"Thermdecay needs a positive timestep and a timemax of at least one timestep."});
  checkpumpinputs("Thermdecay", true);
  run.numtimesteps = pointcount(ratio, relaxationbytesperpoint, "time series", run.seriesbytes);
  return run;
}

// Every time series, zero-filled.
void allocate(const relaxationrun& run, relaxationseries& s) {
  try {
    for (auto* v : {&s.n1, &s.n2, &s.dn2overntot, &s.energygasl, &s.elect, &s.quasief,
                    &s.tmcrosssec, &s.eabsorption, &s.dtovert})
      v->assign(static_cast<std::size_t>(run.numtimesteps), 0.0);
  } catch (const std::bad_alloc&) {
    files::memoryfailure("time series", run.seriesbytes);
  }
}

// The light direction, the well, its two lowest L subbands and the lattice;
// refuses what the run cannot use.
void wellandlattice(relaxationrun& run, const layers::layerstack& layerarray,
                    const common::bandstates& states, const common::bandenergies& energies,
                    int gewellidx) {
  // Light towards -z crosses the wells as its mirror image towards +z does.
  run.nz = std::fabs(inputdata::getnormalizedlightpropagationdirection()[2]);
  if (run.nz == 0.0)
    fail({"Thermdecay needs a light propagation direction with a component along the growth "
          "axis."});
  optics::requiregewell(layerarray, gewellidx);
  run.gewellidx = gewellidx;
  const layers::singlelayer& well = layerarray[static_cast<std::size_t>(gewellidx - 1)];
  run.epswell = well.eps;
  run.dos = gasdensityofstates(well);
  const common::statematrix& lstates = states[common::band_l - 1];
  const common::realvec& lenergies = energies[common::band_l - 1];
  if (lenergies.size() < 2 || lstates.cols < 2)
    fail({"Thermdecay needs at least two L subbands."});
  run.e0 = lenergies[0];
  run.e1 = lenergies[1];
  // The 1-2 transition energy divides the depolarisation shift.
  if (!(run.e1 > run.e0)) fail({"Thermdecay needs two L subbands of different energies."});
  run.psi0 = std::span<const double>(lstates.col(0), static_cast<std::size_t>(lstates.rows));
  run.psi1 = std::span<const double>(lstates.col(1), static_cast<std::size_t>(lstates.rows));

  run.t = inputdata::gett();
  if (!(run.t > 0.0)) fail({"Thermdecay needs a lattice temperature above 0 K, T=", run.t});
  run.ipump = inputdata::getipump();
  // A pump that is on has a resolvable duration (checked with the inputs); one
  // that is off may have any, its Gaussian stays finite.
  run.tppump = inputdata::gettppump();
  run.timeoffset = inputdata::getpumptimeoffset();
  run.transm = inputdata::gettransmcoefftm();
  run.nummqw = inputdata::getnummqw();
  run.kt = common::kboltzmann * run.t;
  run.hwmin = std::min(common::hbaromega_ge, common::hbaromegall_ge);
}

// Populations of the two subbands at entry m for the quasi-Fermi level ef and
// the thermal energy kte.
void populations(const relaxationrun& run, relaxationseries& s, std::size_t m, double ef,
                 double kte) {
  s.n1[m] = run.dos * kte * lnonepexp((ef - run.e0) / kte);
  s.n2[m] = run.dos * kte * lnonepexp((ef - run.e1) / kte);
}

// Fraction of Ntot held by upper-subband electrons able to emit an optical
// phonon: those hwmin or more above e0 when the subbands are closer than
// hwmin, otherwise all of them.
void fractionabovephonon(const relaxationrun& run, relaxationseries& s, std::size_t m, double ef,
                         double kte) {
  if (run.e1 - run.e0 < run.hwmin)
    s.dn2overntot[m] = run.dos * kte * lnonepexp((ef - (run.e0 + run.hwmin)) / kte) / run.ntot;
  else
    s.dn2overntot[m] = s.n2[m] / run.ntot;
}

// The 1-2 line at entry m: the depolarisation-shifted energy for the
// populations of that entry and the TM cross section at the pump photon
// energy.
void absorptionline(const relaxationrun& run, relaxationseries& s, std::size_t m,
                    const std::vector<double>& zarray, const layers::layerstack& layerarray) {
  s.eabsorption[m] = optics::calcdepolarizationshiftedenergy_l(run.allentensor, run.e1 - run.e0,
                                                               s.n1[m], s.n2[m], run.epswell);
  double tecrosssec = 0.0;  // not used further
  optics::crosssection(tecrosssec, s.tmcrosssec[m], s.eabsorption[m], run.psi0, run.psi1, zarray,
                       layerarray, common::band_l, run.gewellidx);
}

// Energy of the gas at the equilibrium Fermi level efc and the lattice
// temperature; a failed quadrature is reported and its value used.
double startgasenergy(const relaxationrun& run, double efc) {
  const energyintegrandparams startgas{efc, run.t, run.dos, run.e0};
  const double u = efc + common::kt_cutoff * common::kboltzmann * run.t;
  const auto subband = [&](double edge) {
    int ier = 0;
    const double energy = subbandenergy(startgas, edge, u, startenergy_relerror, ier);
    if (ier != 0)
      files::writel(common::stderr_unit, {"Error while integrating the electron gas energy"});
    return energy;
  };
  const double elower = subband(run.e0);
  const double eupper = subband(run.e1);
  return elower + eupper;
}

// Entry 0: the gas in equilibrium at the Fermi level efc and the lattice
// temperature, the Allen length and the line of the equilibrium populations.
void startstate(relaxationrun& run, relaxationseries& s, const std::vector<double>& zarray,
                const layers::layerstack& layerarray, const common::bandstates& states,
                double efc) {
  s.quasief[0] = efc;
  s.elect[0] = run.t;
  populations(run, s, 0, efc, run.kt);
  run.ntot = s.n1[0] + s.n2[0];
  if (!(run.ntot > 0.0) || !std::isfinite(run.ntot))
    fail({"Thermdecay needs electrons in the two lowest L subbands, Ntot=", run.ntot});
  run.allentensor = optics::calcallenaveragevalue_l(1, 2, zarray, states, false);
  absorptionline(run, s, 0, zarray, layerarray);
  s.energygasl[0] = startgasenergy(run, efc);
  fractionabovephonon(run, s, 0, efc, run.kt);
  run.dn0 = (s.n1[0] - s.n2[0]) * s.tmcrosssec[0];
}

// The row of entry m: `time` is the start of the step that produced it, the
// other columns the state at its end.
void writerow(const relaxationrun& run, const relaxationseries& s, std::size_t m, double time,
              double conservation, const steppowers& p) {
  const double ef = s.quasief[m] - run.e0;
  const files::items row = {time,
                            ef,
                            ef + kteshown * common::kboltzmann * s.elect[m],
                            s.elect[m],
                            s.energygasl[m],
                            s.n1[m] / run.ntot,
                            s.n2[m] / run.ntot,
                            s.dn2overntot[m],
                            run.ntot,
                            conservation,
                            s.eabsorption[m],
                            s.dtovert[m],
                            p.p_pump,
                            p.p_op,
                            p.p_ac};
  // A state that is not a number ends the run instead of reaching the file.
  writefiniterecord(files::relaxationfile(), "(15G18.10)", row, relaxationheader, "Thermdecay",
                    "time(ps)=");
}

// One explicit Euler step of the gas energy from entry j (time k x timestep)
// to entry j + 1, the new temperature and populations, the line, the
// transmission change and the row; a lost electron balance ends the run after
// the row.
void timestep(const relaxationrun& run, relaxationseries& s, int k, bool dynamical_depolenergy,
              const std::vector<double>& zarray, const layers::layerstack& layerarray) {
  const std::size_t j = static_cast<std::size_t>(k);  // current entry, 0-based
  const double currenttime = k * run.timestep;
  const double g = gaussianpulse(currenttime - run.timeoffset, run.tppump);
  steppowers p;
  p.p_pump = (s.n1[j] - s.n2[j]) * s.tmcrosssec[j] * g * run.ipump * run.transm *
             ergperpsperwatt / common::mevinerg / run.nz;
  p.p_op = calcp_optical(s.quasief[j], s.elect[j], run.dos, run.e0, run.e1, run.psi0, run.psi1,
                         zarray);
  p.p_ac = calcp_acoustic_daniels(s.elect[j], run.dos, s.n1[j]);
  s.energygasl[j + 1] = s.energygasl[j] + run.timestep * (p.p_pump - p.p_op - p.p_ac);
  findteef(run.ntot, run.dos, run.e0, run.e1, s.energygasl[j + 1], common::e_lgas_relerror,
           s.quasief[j + 1], s.elect[j + 1]);
  const double kte = common::kboltzmann * s.elect[j + 1];
  populations(run, s, j + 1, s.quasief[j + 1], kte);
  fractionabovephonon(run, s, j + 1, s.quasief[j + 1], kte);
  if (dynamical_depolenergy) {
    absorptionline(run, s, j + 1, zarray, layerarray);
  } else {
    s.eabsorption[j + 1] = s.eabsorption[0];
    s.tmcrosssec[j + 1] = s.tmcrosssec[0];
  }
  s.dtovert[j + 1] =
      1.0 -
      std::exp(((s.n1[j + 1] - s.n2[j + 1]) * s.tmcrosssec[j + 1] - run.dn0) * run.nummqw / run.nz);
  const double r = (s.n1[j + 1] + s.n2[j + 1] - run.ntot) / run.ntot;
  writerow(run, s, j + 1, currenttime, r, p);
  // A relative error that is not a number fails the test as well.
  if (!(std::fabs(r) < common::numel_relaxation_relerror))
    fail({"Error in the conservation of the N1+N2 electron density with relative error "
          "(N1+N2-Ntot)/Ntot=",
          r});
}

}  // namespace

void thermdecay(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                const common::bandstates& states, const common::bandenergies& energies,
                double efc, bool dynamical_depolenergy, int gewellidx) {
  relaxationrun run = checkstage();
  relaxationseries series;
  allocate(run, series);
  wellandlattice(run, layerarray, states, energies, gewellidx);
  startstate(run, series, zarray, layerarray, states, efc);

  files::writef(files::relaxationfile(), "(15A)",
                files::items(std::begin(relaxationheader), std::end(relaxationheader)));
  writerow(run, series, 0, 0.0, 0.0, steppowers{});
  for (int k = 0; k <= run.numtimesteps - 2; ++k) {
    common::checkstop();
    timestep(run, series, k, dynamical_depolenergy, zarray, layerarray);
  }
}

}  // namespace relaxationdynamics
