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

// Which bracket evaluation of findteef is running (selects the messages).
enum class bracketpoint { left, right, central };

// Gas energy of both subbands at the trial temperature te; the record its
// quadratures hand to the integrand comes back in `at` (its quasi-Fermi
// level is the one of te). Quadrature failures end the run.
double gasenergy(double ntot, double dos, double e0, double e1, double te, bracketpoint where,
                 energyintegrandparams& at) {
  const double ef = quasifermilevel(ntot, dos, e0, e1, te);
  at = {ef, te, dos, e0};
  // The integrand reads the record through this reference, so ef, te, dos and e0 must be in place
  // before the quadratures start.
  const energyintegrandparams& params = at;
  const auto integrand = [&params](double e) { return energyintegrand(e, params); };
  // Energies more than kt_cutoff thermal widths above the quasi-Fermi level are left out of the
  // integrals, because the Fermi tail there is negligible.
  const double u = ef + common::kt_cutoff * common::kboltzmann * te;
  static constexpr const char* e0msg[] = {
      "Error while integrating the electron gas energy in the E0 band (initial left braket)",
      "Error while integrating the electron gas energy in the E0 band (initial right braket)",
      "Error while integrating the electron gas energy in the E0 band (central bracket)"};
  static constexpr const char* e1msg[] = {
      "Error while integrating the electron gas energy in the E1 band (initial left braket)",
      "Error while integrating the electron gas energy in the E1 band (initial right braket)",
      "Error while integrating the electron gas energy in the E1 band (central bracket)"};
  // The enumerator value indexes both message tables, so the order left, right, central must stay
  // the same in the enum and in the tables.
  const int w = static_cast<int>(where);
  double elower = 0.0, eupper = 0.0;
  // A subband edge at or above the cutoff adds nothing and keeps its 0; integrating anyway would
  // run the limits backwards.
  if (u > e0) {
    int ier = 0;
    integration::dqags_wrapper(integrand, e0, u, 0.0, 1e-6, elower, ier);
    if (ier != 0) fail({e0msg[w], ier});
  }
  // The upper subband uses the same integrand, so its energies are also counted from e0. An
  // electron at the edge e1 therefore contributes e1 - e0, not 0.
  if (u > e1) {
    int ier = 0;
    integration::dqags_wrapper(integrand, e1, u, 0.0, 1e-6, eupper, ier);
    if (ier != 0) fail({e1msg[w], ier});
  }
  return elower + eupper;
}

// Scales the pulse exponent so that the Gaussian falls to one half at a distance tp from its
// centre.
constexpr double ln2 = 0.6931471805599453;
// Bytes per time point of the nine time series of the relaxation run.
constexpr double relaxationbytesperpoint = 9.0 * sizeof(double);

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
  // Finds the electron temperature by bisection: the density stays fixed, each trial temperature
  // gets its own quasi-Fermi level, and the resulting gas energy is compared with etarget.
  const double t = inputdata::gett();
  if (!(t > 0.0))
    fail({"Error in findTeEf: the lattice temperature must be above 0 K, T=", t});
  if (!(ntot > 0.0) || !(dos > 0.0) || !std::isfinite(ntot) || !std::isfinite(dos))
    fail({"Error in findTeEf: the electron density and the density of states must be "
          "positive"});
  // The bracket scales with the lattice temperature: 10 K gives 7 K to 2000 K. It starts below the
  // lattice temperature, so a gas slightly colder than the lattice can still be found.
  double tleft = 0.7 * t;
  double tright = 200.0 * t;
  // The last evaluation, whose quasi-Fermi level and temperature are the result.
  energyintegrandparams last;
  double eleft = gasenergy(ntot, dos, e0, e1, tleft, bracketpoint::left, last);
  const double eright = gasenergy(ntot, dos, e0, e1, tright, bracketpoint::right, last);
  // A positive product means that both ends lie on the same side of the target. A product of 0
  // passes, since one end is then the solution itself and the halving closes in on it.
  if ((eleft - etarget) * (eright - etarget) > 0.0)
    fail({"Error no zero found in the initial search for the bisection interval of findTeEf"});
  // The relative error divides by the target: a zero (or not finite) target
  // energy has no meaningful tolerance.
  if (etarget == 0.0 || !std::isfinite(etarget))
    fail({"Error in findTeEf: the target energy of the electron gas must be finite and "
          "nonzero, Etarget=",
          etarget});
  // Starting at twice a positive tolerance forces at least one pass, so the result comes from a
  // central point and not from the right end evaluated above.
  double relerror = 2.0 * relerrortarget;
  int numiteration = 0;
  while (relerror > relerrortarget) {
    const double tcentral = (tleft + tright) / 2.0;
    const double ecentral =
        gasenergy(ntot, dos, e0, e1, tcentral, bracketpoint::central, last);
    ++numiteration;
    // The central point replaces the end on its own side of the target, which keeps the root
    // inside the bracket. Only the left energy has to follow, because the test never uses the
    // right one.
    if ((eleft - etarget) * (ecentral - etarget) > 0.0) {
      tleft = tcentral;
      eleft = ecentral;
    } else {
      tright = tcentral;
    }
    // Convergence is judged on the energy, not on the width of the temperature interval. For a 10
    // K lattice the bracket starts 1993 K wide and is about 0.002 K wide after 20 halvings.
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
  // Sums sixteen channels: emission or absorption, two phonon branches, and every pairing of
  // initial and final subband, including a subband with itself.
  const double edge[2] = {e0, e1};
  const std::span<const double> envelope[2] = {e0state, e1state};
  double p = 0.0;
  for (int emission = 0; emission <= 1; ++emission)
    for (int intravalley = 0; intravalley <= 1; ++intravalley) {
      // Phonon energy, deformation potential and number of destination valleys belong together and
      // must be switched as a set: one destination for the intravalley branch, three for the
      // other.
      const double homegaeff = intravalley == 1 ? common::hbaromega_ge : common::hbaromegall_ge;
      const double defpot = intravalley == 1 ? common::d0_ge : common::d0ll_ge;
      const int ndest = intravalley == 1 ? 1 : 3;
      for (int ini = 0; ini <= 1; ++ini)
        for (int fin = 0; fin <= 1; ++fin) {
          const double w = calcw_optical_thischannel(ef, electt, edge[ini], edge[fin],
                                                     envelope[ini], envelope[fin], zarray,
                                                     emission == 1, defpot, homegaeff, ndest,
                                                     dos);
          // The factor 2 emission - 1 is +1 for emission and -1 for absorption, so a positive
          // result is power leaving the electron gas. The energy step in thermdecay subtracts it.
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
  // The density of states passed in covers four valleys, and this model works per valley; the
  // density n0 is divided by 4 for the same reason in the next line.
  const double dossinglevalley = dos / 4.0;
  const double kfermi_lowt = std::sqrt(2.0 * common::pi * n0 / 4.0);
  const double hbaromega_avg = 3.630323089664689e-07 * kfermi_lowt;
  const double x_l = hbaromega_avg / (2.0 * kt);
  const double x_e = hbaromega_avg / (2.0 * common::kboltzmann * electt);
  // sinh(d)/d tends to 1 but is 0/0 at d = 0, which happens when the electrons are at the lattice
  // temperature. Below 1e-6 the error of using 1 is about d^2/6, under 2e-13.
  const double f2 =
      std::fabs(x_l - x_e) <= 1e-6 ? 1.0 : std::sinh(x_l - x_e) / (x_l - x_e);
  const double f1 = x_e * x_l / (std::sinh(x_e) * std::sinh(x_l));
  // The temperature difference sets the sign: positive when the electrons are hotter than the
  // lattice, 0 at equal temperatures, negative when they are colder.
  const double c_np = dossinglevalley * dossinglevalley * 5.890486225480862e-05 * n0 *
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
  // All four outputs are cleared first, so a channel whose energy condition fails below reports a
  // rate of exactly 0.
  oneovertauemission = 0.0;
  oneovertauabsorption = 0.0;
  oneovertauemissionll = 0.0;
  oneovertauabsorptionll = 0.0;
  const double g = phonongcoeff(zarray, initstate, finalstate);
  constexpr double k = 7.135005597220768e-16;
  const double commoncoefficient =
      k * (common::d0_ge * common::d0_ge) / common::hbaromega_ge * g;
  const double commoncoefficientll =
      k * (common::d0ll_ge * common::d0ll_ge) / common::hbaromegall_ge * g;
  const double de = ein - efin;
  const double nop = inputdata::getboseeinstein(common::hbaromega_ge, 0.0);
  const double nll = inputdata::getboseeinstein(common::hbaromegall_ge, 0.0);
  // Emission needs a drop larger than the phonon energy, while absorption may also climb by less
  // than it. For a phonon of 30, de = 20 closes emission and opens absorption, and de = -40 closes
  // both.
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
  // Only transitions to a lower level get a rate; equal energies leave it at 0. The rate is
  // proportional to the lattice kT.
  if (ein > efin) {
    const double g = phonongcoeff(zarray, initstate, finalstate);
    const double kt = inputdata::getkt();
    oneovertau =
        g * (kt * 6.25e18 * 0.3446613457 * common::mevinerg / 50999.88160119672);
  }
}

double zetadifference3(double x) {
  constexpr double a = 3.55594, b = -0.897394, c = 1.291, d = -0.268498, e = 0.0178437;
  // The arctangent keeps the size below 0.76525 pi/2, about 1.202. At x = 1 the polynomial is
  // about 3.699 and the result about 1, so the Boltzmann power that subtracts it vanishes when
  // electrons and lattice have the same temperature.
  return 0.7652531920244018 *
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
  const double dossinglevalley = dos / 4.0;
  const double n0singlevalley = n0 / 4.0;
  // Fermi energy of one valley at zero temperature, for a constant density of states: a density of
  // 1e11 with 5e9 states per meV gives 20 meV.
  k.ef_lowt = n0singlevalley / dossinglevalley;
  k.two_m_vs2 = 2.0 * common::pi * dossinglevalley * 4.332427920891706e-25 * 1.521e11;
  k.elle0 = 5.32e-06 / (2.0 * common::pi * common::pi * pow3(dossinglevalley) *
                        4.332427920891706e-25 * common::mevinerg);
  const double w = k.kt / std::sqrt(4.0 * k.two_m_vs2 * k.ef_lowt);
  const double r = k.kt / k.two_m_vs2;
  // The last factor makes the power 0 at equal temperatures and grows with the fifth power of the
  // temperature ratio: electrons at twice the lattice temperature give 32 - 1 = 31.
  k.plow = (9.705643788138481e-05 / k.elle0) * (r * r) * pow3(w) * (2.0 * n0 / 5.0) *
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
  // The position of the quasi-Fermi level relative to e0 picks the statistics: at least one kTe
  // below is Boltzmann, more than one kTe above is Fermi, and between them the two results are
  // blended.
  const bool boltzmann = x <= -kte;
  const bool fermi = x > kte;
  // Energy scale set by the well width; it goes with the inverse square, so halving the width
  // makes it four times larger.
  const double ew = 75206.00683958003 / (2.0 * massz * (qwwidth * qwwidth));
  // This test comes first: when the Fermi-energy scale reaches the lattice kT, the low-temperature
  // law applies whatever the statistics or the well width.
  if (std::sqrt(4.0 * k.two_m_vs2 * k.ef_lowt) >= kt) return k.plow;
  double pf, pb;
  const bool case2 = std::sqrt(4.0 * k.two_m_vs2 * ew) >= kt;
  if (case2) {
    const double r = kt / k.two_m_vs2;
    const double c = 3.8999999999999997e-07 / k.elle0 * (r * r);
    pf = 6.0 * 1.082323233711 * n0 * (kt * kt) * c / k.ef_lowt *
         (pow4(electt) / pow4(t) - 1.0);
    pb = 2.0 * c * n0 * kt * (pow3(electt) / pow3(t) - zetadifference3(t / electt));
  } else {
    // Both powers of this branch are proportional to electt - t, divided by the lattice
    // temperature in the Fermi form and by the electron temperature in the Boltzmann form.
    const double c2 = 7.799999999999999e-07 / k.elle0 * kt * std::sqrt(ew) /
                      pow3(std::sqrt(k.two_m_vs2));
    const double a = n0 * k.two_m_vs2 * c2 * ew;
    pf = a / k.ef_lowt * (electt - t) / t;
    pb = a / kt * (electt - t) / electt;
  }
  if (fermi) return pf;
  if (boltzmann) return pb;
  // Linear in x: x = -kte gives pb, x = 0 the mean of the two, and x = kte gives pf, so the power
  // is continuous at both borders.
  const double p = (pf - pb) * (x + kte) / (2.0 * kte) + pb;
  // The optical power p_op serves only to decide on this warning and to print the ratio; the
  // returned value does not depend on it.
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

void thermdecay(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                const common::bandstates& states, const common::bandenergies& energies,
                double efc, bool dynamical_depolenergy, int gewellidx) {
  if (inputdata::getnumreps() != 1)
    fail({"Thermdecay works only with one repetition of the period (only one Ge well)."});

  const double timestep = inputdata::gettimestep();
  // The division may run before timestep is known to be positive, because a floating-point zero
  // divisor gives an infinity or a NaN and the test that follows rejects the timestep.
  const double ratio = inputdata::gettimemax() / timestep;
  if (!(timestep > 0.0) || !(ratio >= 1.0))
    fail({"Thermdecay needs a positive timestep and a timemax of at least one timestep."});
  checkpumpinputs("Thermdecay", true);
  double seriesbytes = 0.0;
  const int numtimesteps =
      pointcount(ratio, relaxationbytesperpoint, "time series", seriesbytes);

  std::vector<double> n1, n2, dn2overntot, energygasl, elect, quasief, tmcrosssec,
      eabsorption, dtovert;
  try {
    // All series are allocated and zeroed before any physics is done. dtovert[0] is not written
    // later and keeps its 0, as the start is the reference for the transmission change.
    for (auto* v : {&n1, &n2, &dn2overntot, &energygasl, &elect, &quasief, &tmcrosssec,
                    &eabsorption, &dtovert})
      v->assign(static_cast<std::size_t>(numtimesteps), 0.0);
  } catch (const std::bad_alloc&) {
    files::memoryfailure("time series", seriesbytes);
  }

  // Light towards -z crosses the wells as its mirror image towards +z does.
  const double nz = std::fabs(inputdata::getnormalizedlightpropagationdirection()[2]);
  if (nz == 0.0)
    fail({"Thermdecay needs a light propagation direction with a component along the growth "
          "axis."});
  // Must come before the indexing: gewellidx counts layers from 1, and the next line subtracts 1
  // from it.
  optics::requiregewell(layerarray, gewellidx);
  const layers::singlelayer& well = layerarray[static_cast<std::size_t>(gewellidx - 1)];
  const double epswell = well.eps;
  // The factor 4 counts the L valleys; the acoustic models divide by it again to get back to one
  // valley.
  const double dos =
      layers::getmassdos2d(well, common::band_l) * 4.0 / common::pi / common::hbar2overm * 1e16;
  const common::statematrix& lstates = states[common::band_l - 1];
  const common::realvec& lenergies = energies[common::band_l - 1];
  if (lenergies.size() < 2 || lstates.cols < 2)
    fail({"Thermdecay needs at least two L subbands."});
  const double e0 = lenergies[0];
  const double e1 = lenergies[1];
  // The 1-2 transition energy divides the depolarisation shift.
  if (!(e1 > e0)) fail({"Thermdecay needs two L subbands of different energies."});
  // These are views into states, not copies. The phonon functions end the run if their length
  // differs from that of zarray.
  const std::span<const double> psi0(lstates.col(0), static_cast<std::size_t>(lstates.rows));
  const std::span<const double> psi1(lstates.col(1), static_cast<std::size_t>(lstates.rows));

  const double t = inputdata::gett();
  if (!(t > 0.0)) fail({"Thermdecay needs a lattice temperature above 0 K, T=", t});
  const double ipump = inputdata::getipump();
  // A pump that is on has a resolvable duration (checked above); one that is
  // off may have any, its Gaussian stays finite.
  const double tppump = inputdata::gettppump();
  const double kt = common::kboltzmann * t;
  const double hwmin = std::min(common::hbaromega_ge, common::hbaromegall_ge);

  // Captured by reference in fractionabovephonon, which divides by it. The order is therefore
  // populations, then ntot, then the fraction; after the initial state it stays constant.
  double ntot = 0.0;
  // Populations of the two subbands and the fraction able to emit a phonon.
  auto populations = [&](std::size_t m, double ef, double kte) {
    // Integral of the Fermi function over a constant density of states, the same relation
    // quasifermilevel inverts. With its result the two populations should add up to ntot again,
    // which the end of each step checks.
    n1[m] = dos * kte * lnonepexp((ef - e0) / kte);
    n2[m] = dos * kte * lnonepexp((ef - e1) / kte);
  };
  auto fractionabovephonon = [&](std::size_t m, double ef, double kte) {
    // If the subband spacing is below the smaller phonon energy, the electrons above e0 + hwmin in
    // one subband are counted. Otherwise the whole upper subband qualifies: with hwmin = 30, a
    // spacing of 20 takes the first form and 40 the second.
    if (e1 - e0 < hwmin)
      dn2overntot[m] = dos * kte * lnonepexp((ef - (e0 + hwmin)) / kte) / ntot;
    else
      dn2overntot[m] = n2[m] / ntot;
  };

  // Initial (equilibrium) state.
  quasief[0] = efc;
  elect[0] = t;
  populations(0, efc, kt);
  ntot = n1[0] + n2[0];
  if (!(ntot > 0.0) || !std::isfinite(ntot))
    fail({"Thermdecay needs electrons in the two lowest L subbands, Ntot=", ntot});
  // Depends on the envelopes and not on the populations, so one evaluation serves every time step.
  const double allentensor = optics::calcallenaveragevalue_l(1, 2, zarray, states, false);
  eabsorption[0] =
      optics::calcdepolarizationshiftedenergy_l(allentensor, e1 - e0, n1[0], n2[0], epswell);
  double tecrosssec = 0.0;
  optics::crosssection(tecrosssec, tmcrosssec[0], eabsorption[0], psi0, psi1, zarray,
                       layerarray, common::band_l, gewellidx);

  const energyintegrandparams startgas{efc, t, dos, e0};
  const auto integrand = [&startgas](double e) { return energyintegrand(e, startgas); };
  // The starting energy uses the same cutoff and the same zero, e0, as gasenergy. They have to
  // agree, because findteef later compares this energy, advanced in time, with what gasenergy
  // returns.
  const double u = efc + common::kt_cutoff * common::kboltzmann * t;
  double elower = 0.0, eupper = 0.0;
  if (u > e0) {
    int ier = 0;
    integration::dqags_wrapper(integrand, e0, u, 0.0, 1e-4, elower, ier);
    if (ier != 0)
      files::writel(common::stderr_unit, {"Error while integrating the electron gas energy"});
  }
  if (u > e1) {
    int ier = 0;
    integration::dqags_wrapper(integrand, e1, u, 0.0, 1e-4, eupper, ier);
    if (ier != 0)
      files::writel(common::stderr_unit, {"Error while integrating the electron gas energy"});
  }
  energygasl[0] = elower + eupper;
  fractionabovephonon(0, efc, kt);

  const files::fileobject& out = files::relaxationfile();
  files::writef(out, "(15A)",
                files::items(std::begin(relaxationheader), std::end(relaxationheader)));
  auto writerow = [&](std::size_t m, double time, double conservation, double p_pump,
                      double p_op, double p_ac) {
    // The fifteen values must follow the order of relaxationheader, which names the columns in the
    // file and in the error message.
    const files::items row = {time, quasief[m] - e0,
                              quasief[m] - e0 + 3.0 * common::kboltzmann * elect[m], elect[m],
                              energygasl[m], n1[m] / ntot, n2[m] / ntot, dn2overntot[m], ntot,
                              conservation, eabsorption[m], dtovert[m], p_pump, p_op, p_ac};
    // A state that is not a number ends the run instead of reaching the file.
    writefiniterecord(out, "(15G18.10)", row, relaxationheader, "Thermdecay", "time(ps)=");
  };
  writerow(0, 0.0, 0.0, 0.0, 0.0, 0.0);

  const double timeoffset = inputdata::getpumptimeoffset();
  const double transm = inputdata::gettransmcoefftm();
  const int nummqw = inputdata::getnummqw();
  // Starting value of population difference times cross section, the reference for the relative
  // transmission change.
  const double dn0 = (n1[0] - n2[0]) * tmcrosssec[0];
  // Each pass fills entry k + 1 from entry k, so 20 points need k = 0 to 18. With a single point
  // the loop does not run and only the initial row is written.
  for (int k = 0; k <= numtimesteps - 2; ++k) {
    const std::size_t j = static_cast<std::size_t>(k);  // current entry, 0-based
    const double currenttime = k * timestep;
    const double dt = currenttime - timeoffset;
    const double g = gaussianpulse(dt, tppump);
    // The pumped power follows the population difference, so it fades to 0 as the two subbands
    // fill equally. Dividing by nz accounts for the longer path of oblique light through the well.
    const double p_pump = (n1[j] - n2[j]) * tmcrosssec[j] * g * ipump * transm * 1e-5 /
                          common::mevinerg / nz;
    const double p_op = calcp_optical(quasief[j], elect[j], dos, e0, e1, psi0, psi1, zarray);
    const double p_ac = calcp_acoustic_daniels(elect[j], dos, n1[j]);
    // Explicit Euler step: all three powers belong to entry j, so accuracy depends on a timestep
    // short enough for them to change little within it.
    energygasl[j + 1] = energygasl[j] + timestep * (p_pump - p_op - p_ac);
    // The new energy fixes the temperature and quasi-Fermi level, and these fix the populations,
    // so the calls below depend on this one having run first.
    findteef(ntot, dos, e0, e1, energygasl[j + 1], common::e_lgas_relerror, quasief[j + 1],
             elect[j + 1]);
    const double kte = common::kboltzmann * elect[j + 1];
    populations(j + 1, quasief[j + 1], kte);
    fractionabovephonon(j + 1, quasief[j + 1], kte);
    // With the flag set, the transition energy and cross section follow the populations at each
    // step; otherwise the initial values are copied forward so that the later formulas need no
    // special case.
    if (dynamical_depolenergy) {
      eabsorption[j + 1] = optics::calcdepolarizationshiftedenergy_l(
          allentensor, e1 - e0, n1[j + 1], n2[j + 1], epswell);
      optics::crosssection(tecrosssec, tmcrosssec[j + 1], eabsorption[j + 1], psi0, psi1,
                           zarray, layerarray, common::band_l, gewellidx);
    } else {
      eabsorption[j + 1] = eabsorption[0];
      tmcrosssec[j + 1] = tmcrosssec[0];
    }
    // Positive when the wells absorb less than at the start. If the product falls 0.01 below dn0
    // with 10 wells and nz = 0.5, the exponent is -0.2 and the change is 1 - 0.819 = 0.181.
    dtovert[j + 1] =
        1.0 - std::exp(((n1[j + 1] - n2[j + 1]) * tmcrosssec[j + 1] - dn0) * nummqw / nz);
    const double r = (n1[j + 1] + n2[j + 1] - ntot) / ntot;
    // The row is written before the conservation test, so the step that breaks the tolerance is
    // still in the file when the run stops.
    writerow(j + 1, currenttime, r, p_pump, p_op, p_ac);
    // A relative error that is not a number fails the test as well.
    if (!(std::fabs(r) < common::numel_relaxation_relerror))
      fail({"Error in the conservation of the N1+N2 electron density with relative error "
            "(N1+N2-Ntot)/Ntot=",
            r});
  }
}

}  // namespace relaxationdynamics
