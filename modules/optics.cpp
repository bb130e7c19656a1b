#include "optics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "electrostatics.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "wellpick.hpp"

namespace optics {

namespace {

using vec3 = std::array<double, 3>;

constexpr double oscfactor = 0.0002624685132436815;        // 2 / hbar2overm, 1/(meV A^2)
constexpr double crosssecnumerator = 1.378841673340077e-15;  // e2overeps0 hbar2overm 1e-16
constexpr double twohbarc = 0.0394653876;                    // meV cm
constexpr double absorptionconstant = 0.04585062329401777;   // e2overeps0 / (2 hbarc)
constexpr double depolfactor = 2.0 * common::e2overeps0;     // meV cm
static_assert(depolfactor == 0.00361902524);
constexpr double epsfactor = 1.378841673340077e-07;          // e2overeps0 hbar2overm 1e-8
constexpr int maxnumstatestoprint = 200;
constexpr vec3 xpolarizationvector = {1.0, 0.0, 0.0};
constexpr vec3 zpolarizationvector = {0.0, 0.0, 1.0};

// What the photon-energy grids hold per point, for the memory check before
// they are allocated: the grid and the TE and TM spectra; the grid, the two
// dielectric functions and their two resonant parts.
constexpr double realbytes = static_cast<double>(sizeof(double));
constexpr double complexbytes = static_cast<double>(sizeof(std::complex<double>));
constexpr double spectrumbytesperpoint = 3.0 * realbytes;
constexpr double dielectricbytesperpoint = realbytes + 4.0 * complexbytes;
constexpr const char* spectrumgrid =
    "photon-energy grid of the absorption spectra (gamma, maxenergy)";
constexpr const char* dielectricgrid =
    "photon-energy grid of the dielectric function (gamma, maxenergy)";
// Photon energies are counted in 32 bits (the optics file writes the count).
constexpr double maxphotonpoints = 2147483647.0;
constexpr const char* plasmontables =
    "tables of the plasmon frequencies (K^3 Allen lengths for a K x K matrix)";

// Never returns, so code after a failed check may rely on the checked condition.
[[noreturn]] void fail(const files::items& message) {
  files::writel(common::stderr_unit, message);
  common::exitwitherror();
}

[[noreturn]] void failallocation() { fail({files::allocationfailure}); }

// numrep serves both as block length and as divisor; 0 would leave the blocks empty and divide by
// zero.
void requirenumreps(int r) {
  if (r < 1) fail({"The optics needs numrep of at least 1, numrep =", r});
}

// Consecutive texts of a list-directed record follow each other without a
// blank, so the text between the two counts is one item.
void requirelstates(int found, int needed, const char* who) {
  if (found >= needed) return;
  fail({"Only", found, std::string("L states found, but ") + who + " needs at least", needed,
        "(maxenergy may be too low)."});
}

// A state array handed to a grid integral must match the grid; the integral
// routine reports a mismatch with its own message.
void requiregridsize(const std::vector<double>& zarray, std::span<const double> values) {
  if (values.size() != zarray.size()) integration::integratefunction(zarray, values);
}

// Grid step; a grid of fewer than two points has none, and the grid integral
// stops the run with its own message.
double dzof(const std::vector<double>& zarray) {
  if (zarray.size() < 2) integration::integratefunction(zarray, zarray);
  return zarray[1] - zarray[0];
}

// Layer k (1-based) that holds a grid point; a point at or beyond the stack
// end (getlayerindex answers the number of layers plus 1) has none.
int requirelayer(const layers::layerstack& layerarray, int k) {
  // With 5 layers a point past the end arrives here as 6, which would index one past the last
  // layer.
  if (k < 1 || k > static_cast<int>(layerarray.size()))
    fail({"Error: z coordinate outside the layer stack."});
  return k;
}

// Layer of every grid point, each one checked: the sheet densities read the
// layer of every point they are given.
std::vector<int> checkedgridlayers(const layers::layerstack& layerarray,
                                   const std::vector<double>& zarray) {
  std::vector<int> layeridx = layers::gridlayerindex(layerarray, zarray);
  for (const int k : layeridx) requirelayer(layerarray, k);
  return layeridx;
}

// Inverse-mass factors of the dipole integrand of one valley at every grid
// point: a(p) = g(p) * num(p) / w33(p), num = e . (w13, w23, w33).
struct valleyfactors {
  // Each vector has one entry per grid point. The division by w33 is left to valleystrengths; w13
  // and w33 are also kept on their own because the sum-rule integrals in calcdielectricconstant
  // need them.
  std::vector<double> numte, numtm, w13, w33;
};

// Uses the third column of the tensor, the one that couples to motion along z. For e = (0, 0, 1)
// the result is w33 itself, which cancels the later division by w33 and leaves the plain matrix
// element of z.
double project(const vec3& e, const layers::tensor3& w) {
  return e[0] * w[0][2] + e[1] * w[1][2] + e[2] * w[2][2];
}

// With xz set, the TE slot carries the x axis and the TM slot the z axis, as the dielectric
// function needs; otherwise both directions come from the input data.
void polarizations(bool xz, vec3& ete, vec3& etm) {
  if (xz) {
    ete = xpolarizationvector;
    etm = zpolarizationvector;
  } else {
    ete = inputdata::getnormalizedtepolarization();
    etm = inputdata::getnormalizedtmpolarization();
  }
}

// Factors of every valley of `band`, looked up once per layer and spread over
// the grid points of each layer.
std::vector<valleyfactors> bandfactors(int band, const std::vector<double>& zarray,
                                       const layers::layerstack& layerarray,
                                       const std::vector<int>& layeridx, bool xz) {
  vec3 ete, etm;
  polarizations(xz, ete, etm);
  const int nv = common::degbands[band - 1];
  const std::size_t n = zarray.size();
  std::vector<valleyfactors> out(static_cast<std::size_t>(nv));
  for (int v = 1; v <= nv; ++v) {
    valleyfactors& f = out[static_cast<std::size_t>(v - 1)];
    // The tensor depends on layer, band and valley but not on z within a layer, so one lookup per
    // layer replaces one per grid point.
    std::vector<std::array<double, 4>> perlayer(layerarray.size());
    for (std::size_t k = 0; k < layerarray.size(); ++k) {
      const layers::tensor3 w = layers::getinversemasstensor(layerarray[k], band, v);
      perlayer[k] = {project(ete, w), project(etm, w), w[0][2], w[2][2]};
    }
    f.numte.resize(n);
    f.numtm.resize(n);
    f.w13.resize(n);
    f.w33.resize(n);
    for (std::size_t p = 0; p < n; ++p) {
      // Layer numbers start at 1 while perlayer starts at 0, so the number is checked first and
      // then lowered by one.
      const int k = requirelayer(layerarray, layeridx[p]);
      const auto& c = perlayer[static_cast<std::size_t>(k - 1)];
      f.numte[p] = c[0];
      f.numtm[p] = c[1];
      f.w13[p] = c[2];
      f.w33[p] = c[3];
    }
  }
  return out;
}

// g(p) = psi_i(p) * z_p * psi_f(p).
void dipoleproduct(const double* init, const double* fin, const std::vector<double>& zarray,
                   std::vector<double>& g) {
  for (std::size_t p = 0; p < zarray.size(); ++p) g[p] = init[p] * zarray[p] * fin[p];
}

// The two oscillator strengths of one valley from the product g; the sums are
// the rectangle sums of integratefunction, term by term and in the same order.
void valleystrengths(const std::vector<double>& g, const valleyfactors& f, double dz,
                     double etr, double& te, double& tm) {
  double ite = 0.0, itm = 0.0;
  for (std::size_t p = 0; p < g.size(); ++p) {
    ite += g[p] * f.numte[p] / f.w33[p] * dz;
    itm += g[p] * f.numtm[p] / f.w33[p] * dz;
  }
  // The squared integral drops the arbitrary sign of the envelopes, so the strength takes its sign
  // from etr: positive for a higher final state, negative for a lower one, zero for a state with
  // itself.
  te = ite * ite * oscfactor * etr;
  tm = itm * itm * oscfactor * etr;
}

// Checks that the per-band arrays hold what toteigvfound promises.
void checkbandarrays(const std::vector<double>& zarray, const common::bandstates& states,
                     const common::bandenergies& energies,
                     const common::bandcounts& toteigvfound) {
  for (int b = 0; b < common::numbands; ++b) {
    const int cnt = toteigvfound[static_cast<std::size_t>(b)];
    const auto& s = states[static_cast<std::size_t>(b)];
    // More stored states than counted are allowed, fewer are not, because the pair loops index
    // columns and energies right up to the count.
    if (cnt > s.cols || cnt > static_cast<int>(energies[static_cast<std::size_t>(b)].size()))
      fail({"Wrong dimensions of States and Energies in the optics"});
    // A band with a count of 0 may have no first column to point at, so it is skipped. One column
    // is enough, since the columns of a matrix share their row count.
    if (cnt > 0)
      requiregridsize(zarray, std::span<const double>(s.col(0), static_cast<std::size_t>(s.rows)));
  }
}

// Number of photon energies and their spacing in meV; fillgrid turns the pair into the actual
// values.
struct gridplan {
  int n = 0;
  double delta = 0.0;
};

// The photon-energy grid of the spectra and of the dielectric function; the
// arrays of `what`, bytesperpoint per photon energy, must fit the memory.
gridplan plangrid(const common::bandprofiles& potentialprofile, const char* what,
                  double bytesperpoint) {
  const double gamma = inputdata::getlorentzianbroadening();
  if (!(gamma > 0.0))
    fail({"The Lorentzian broadening gamma must be above 0 for the optical spectra, gamma =",
          gamma});
  double lowest = std::numeric_limits<double>::infinity();
  for (const auto& band : potentialprofile)
    for (double v : band) lowest = std::min(lowest, v);
  const double omegamax = std::max(
      0.0, inputdata::getmaxenergy() - lowest + common::lorentzian_cutoff * gamma);
  const double count = std::floor(omegamax / (gamma / common::gamma_resolution));
  files::requirememory(what, count * bytesperpoint);
  if (!(count <= maxphotonpoints))
    fail({std::string("The ") + what + " would have", static_cast<long long>(count),
          "photon energies, more than a 32-bit count holds."});
  gridplan plan;
  plan.n = static_cast<int>(count);
  if (plan.n == 1)
    fail({"The photon-energy grid of the optical spectra would have a single point "
          "(maxenergy is too low)."});
  plan.delta = omegamax / (plan.n - 1);
  return plan;
}

// One array of the grid `what` (all of whose arrays need `bytes`), zeroed piece
// by piece so that a stop is honoured while gigabytes are cleared.
template <class T>
void allocate(std::vector<T>& v, int n, const char* what, double bytes) {
  if (!v.empty()) failallocation();
  try {
    const std::size_t size = static_cast<std::size_t>(std::max(n, 0));
    v.reserve(size);
    forpieces(size, [&](std::size_t, std::size_t end) { v.resize(end); });
  } catch (const std::bad_alloc&) {
    files::memoryfailure(what, bytes);
  }
}

void fillgrid(std::vector<double>& omegaarray, const gridplan& plan) {
  forpieces(omegaarray.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k)
      omegaarray[k] = static_cast<int>(k + 1) * plan.delta;
  });
}

}  // namespace

// ---- oscillator strengths, cross sections ---------------------------------------

void calcvalleyoscstrength(double& teoscstrength, double& tmoscstrength, int band,
                           int valleyindex, std::span<const double> initstate,
                           std::span<const double> finalstate, double etr,
                           const std::vector<double>& zarray,
                           const layers::layerstack& layerarray,
                           bool calculatexzcomponentsinsteadoftetm) {
  // Handles one valley of one pair and looks up layer and mass tensor at each grid point.
  // bandfactors and valleystrengths compute the same strengths with the lookups done beforehand
  // for many pairs, so a change to the formula has to be made in both places.
  requiregridsize(zarray, initstate);
  requiregridsize(zarray, finalstate);
  vec3 ete, etm;
  polarizations(calculatexzcomponentsinsteadoftetm, ete, etm);
  const std::size_t n = zarray.size();
  std::vector<double> ate(n), atm(n);
  for (std::size_t p = 0; p < n; ++p) {
    const double g = initstate[p] * zarray[p] * finalstate[p];
    const int k = requirelayer(layerarray, layers::getlayerindex(layerarray, zarray[p]));
    const layers::tensor3 w = layers::getinversemasstensor(
        layerarray[static_cast<std::size_t>(k - 1)], band, valleyindex);
    ate[p] = g * project(ete, w) / w[2][2];
    atm[p] = g * project(etm, w) / w[2][2];
  }
  const double ite = integration::integratefunction(zarray, ate);
  const double itm = integration::integratefunction(zarray, atm);
  teoscstrength = ite * ite * oscfactor * etr;
  tmoscstrength = itm * itm * oscfactor * etr;
}

// Adds up the strengths of the band's valleys and multiplies them by a line shape at the given
// photon energy, or at the pump energy from the input if none is passed. No occupation enters: the
// result describes one pair of states regardless of filling.
void crosssection(double& tecrosssec, double& tmcrosssec, double etr,
                  std::span<const double> e0state, std::span<const double> e1state,
                  const std::vector<double>& zarray, const layers::layerstack& layerarray,
                  int bandindex, int layerindex, std::optional<double> photonenergy) {
  const double e = photonenergy ? *photonenergy : inputdata::getenpump();
  // Must come before the next line, which uses the index to read the permittivity of the well
  // layer.
  requiregewell(layerarray, layerindex);
  const double nrefr = std::sqrt(layerarray[static_cast<std::size_t>(layerindex - 1)].eps);
  const double c = crosssecnumerator / (nrefr * twohbarc);
  const double gamma = inputdata::getlorentzianbroadening();
  double fte = 0.0, ftm = 0.0;
  for (int v = 1; v <= common::degbands[bandindex - 1]; ++v) {
    double te, tm;
    calcvalleyoscstrength(te, tm, bandindex, v, e0state, e1state, etr, zarray, layerarray);
    fte += te;
    ftm += tm;
  }
  // d equals ((etr - e)^2 + gamma^2) * ((etr + e)^2 + gamma^2), so the shape below is the
  // Lorentzian at etr minus its mirror at -etr. With etr = e = 40 and gamma = 5 that is 1/5 -
  // 5/6425 = 0.1992, close to 1/gamma. The density d stays positive as long as gamma is not zero.
  const double a = etr * etr - e * e + gamma * gamma;
  const double d = a * a + (2.0 * e * gamma) * (2.0 * e * gamma);
  tecrosssec = fte * c * gamma * 2.0 * etr * 2.0 * e / d;
  tmcrosssec = ftm * c * gamma * 2.0 * etr * 2.0 * e / d;
}

// ---- Allen average, depolarisation shift ------------------------------------------

double calcallenaveragevalue_l(int l, int m, const std::vector<double>& zarray,
                               const common::bandstates& states, bool printinfo) {
  const int r = inputdata::getnumreps();
  const common::statematrix& ls = states[common::band_l - 1];
  if (r >= 1) requirelstates(ls.cols, std::max(l, m) * r, "the Allen average");
  const files::fileobject& info = files::infofile();
  if (printinfo)
    files::writef(info, "(A,I3,A,I3)",
                  {"Allen's S_{nm} tensor for the L bands with states", l, " and ", m});
  const auto column = [&](int s) {
    return std::span<const double>(ls.col(s - 1), static_cast<std::size_t>(ls.rows));
  };
  double result = 0.0;
  for (int i = (l - 1) * r + 1; i <= l * r; ++i) {
    if (printinfo) files::writef(info, "(A,I3,A)", {" Considering ", i, " as first state:"});
    double rowsum = 0.0;
    for (int j = (m - 1) * r + 1; j <= m * r; ++j) {
      common::checkstop();
      const double s = integration::calclengthtensorallen(zarray, column(i), column(j), column(j));
      if (printinfo)
        files::writef(info, "(A,I3,A,I3,A,G18.10)", {"  S_{", j, ",", j, "} = ", s});
      rowsum += s;
    }
    if (printinfo)
      files::writef(info, "(A,I10,A,G18.10)",
                    {"Sum_j S_{j,j} using ", i, " as first state = ", rowsum});
    result += rowsum / r;
  }
  if (printinfo) {
    files::writel(info, {});
    files::flushfile(info);
  }
  return result;
}

double calcdepolarizationshiftedenergy_l(double allenaveragevalueij, double etr,
                                         double nisinglewell, double njsinglewell,
                                         double epswell) {
  // A transition of zero energy has no shift, and an upper subband that holds
  // so many more electrons than the lower one that 1 + alpha < 0 has no real
  // shifted energy: both stop the run instead of returning NaN.
  if (etr == 0.0)
    fail({"CalcDepolarizationShiftedEnergy_L needs a nonzero transition energy; Etr=", etr});
  // The 1e-8 turns the Allen length from Angstrom into cm, so that density, length and depolfactor
  // combine to meV and alpha has no unit. A density difference of 2e11, a length of 20 A, epswell
  // = 16 and etr = 40 give alpha = 0.226 and a shifted energy of 40 * sqrt(1.226) = 44.3 meV.
  const double alpha = (nisinglewell - njsinglewell) * depolfactor *
                       (1e-8 * allenaveragevalueij) / epswell / etr;
  // The negated test also catches NaN in alpha. An alpha between -1 and 0 is accepted and moves
  // the line below etr.
  if (!(1.0 + alpha >= 0.0))
    fail({"CalcDepolarizationShiftedEnergy_L has no real shifted energy: 1 + alpha =",
          1.0 + alpha});
  return etr * std::sqrt(1.0 + alpha);
}

// ---- occupation terms ---------------------------------------------------------------

double ktlog1pexp(double mu, double e, double kt) {
  // Zero temperature limit, handled apart because the next line divides by kt. Levels above mu
  // contribute nothing.
  if (kt == 0.0) return std::max(mu - e, 0.0);
  const double x = (mu - e) / kt;
  const double ex = std::exp(x);
  // A double overflows in exp just above x = 709.78; at kt = 0.1 meV that is already reached about
  // 71 meV below the Fermi level.
  if (std::isfinite(ex)) return kt * std::log(1.0 + ex);
  // exp(x) overflows: ln(1 + e^x) = x + ln(1 + e^-x).
  return (mu - e) + kt * std::log1p(std::exp(-x));
}

// Difference of two ktlog1pexp values, in meV, proportional to the population of the initial
// subband minus that of the final one. At kt = 0 with ef = 10, ei = 0 and efinal = 4 it is 10 - 6
// = 4; with efinal = 40 the final subband is empty and it is 10.
double occupationdifference(double ef, double ei, double efinal, double kt) {
  if (kt == 0.0) return std::max(ef - ei, 0.0) - std::max(ef - efinal, 0.0);
  const double xi = (ef - ei) / kt;
  const double xf = (ef - efinal) / kt;
  const double exi = std::exp(xi);
  const double exf = std::exp(xf);
  // Both exponentials must be finite, otherwise the ratio would become Inf or NaN. The fallback
  // takes the two terms one by one, where ktlog1pexp deals with the overflow itself.
  if (std::isfinite(exi) && std::isfinite(exf))
    return kt * std::log((1.0 + exi) / (1.0 + exf));
  return ktlog1pexp(ef, ei, kt) - ktlog1pexp(ef, efinal, kt);
}

// ---- checks ---------------------------------------------------------------------------

namespace {
[[noreturn]] void failnogewell() {
  fail({"No Ge quantum well found: no layer of the first period has a Ge content above "
        "0.9999, and the optics needs one."});
}
}  // namespace

// Valid indices run from 1 to the number of layers, so 0 and anything past the stack both count as
// no well found.
void requiregewell(const layers::layerstack& layerarray, int gewellidx) {
  if (gewellidx >= 1 && gewellidx <= static_cast<int>(layerarray.size())) return;
  failnogewell();
}

// Counts layers only; it does not look at their composition.
void requiretwolayers(const layers::layerstack& layerarray) {
  if (layerarray.size() >= 2) return;
  files::writel(common::stderr_unit,
                {"For the moment, the optics module requires at least two layers (eps and dos "
                 "mass are taken from the guessed Ge well layer index)"});
  files::writel(common::stderr_unit,
                {"However other than L band contribute to the optical spectrum and the Delta "
                 "profile may be inverted!"});
  common::exitwitherror();
}

void checkopticsinputs(int gewellidx, const common::bandcounts& toteigvfound,
                       const common::bandprofiles& potentialprofile) {
  if (gewellidx < 1) failnogewell();
  const int r = inputdata::getnumreps();
  requirenumreps(r);
  requirelstates(toteigvfound[common::band_l - 1], 3 * r, "the optics (3*numrep)");
  // The dielectric function comes first and needs the most per photon energy.
  plangrid(potentialprofile, dielectricgrid, dielectricbytesperpoint);
}

welldepolarization calcwelldepolarization(const std::vector<double>& zarray,
                                          const layers::layerstack& layerarray,
                                          const common::bandstates& states,
                                          const common::bandenergies& energies, double efc,
                                          double epswell) {
  const int r = inputdata::getnumreps();
  requirenumreps(r);
  const common::statematrix& ls = states[common::band_l - 1];
  const common::realvec& le = energies[common::band_l - 1];
  requirelstates(std::min(ls.cols, static_cast<int>(le.size())), 3 * r,
                 "the optics (3*numrep)");
  const std::vector<int> layeridx = checkedgridlayers(layerarray, zarray);
  welldepolarization d;
  {
    std::vector<double> statesigma;
    try {
      statesigma.resize(zarray.size());
    } catch (const std::bad_alloc&) {
      failallocation();
    }
    // Mean electron sheet density per well of block k (states (k-1)R+1 .. kR).
    const auto blockpopulation = [&](int k) {
      double n = 0.0;
      for (int j = (k - 1) * r + 1; j <= k * r; ++j) {
        common::checkstop();
        electrostatics::calcelectronicsigma(
            statesigma, std::span<const double>(&le[static_cast<std::size_t>(j - 1)], 1),
            electrostatics::stateview(ls, j - 1, 1), efc, zarray, layerarray, common::band_l,
            layeridx);
        double sum = 0.0;
        for (double v : statesigma) sum += v;
        n -= sum / r;
      }
      return n;
    };
    d.n1singlewell = blockpopulation(1);
    d.n2singlewell = blockpopulation(2);
    d.n3singlewell = blockpopulation(3);
  }
  const auto blockenergy = [&](int k) {
    double s = 0.0;
    for (int j = (k - 1) * r + 1; j <= k * r; ++j) s += le[static_cast<std::size_t>(j - 1)];
    return s;
  };
  d.etr12 = (blockenergy(2) - blockenergy(1)) / r;
  d.etr23 = (blockenergy(3) - blockenergy(2)) / r;
  d.allentensor12 = calcallenaveragevalue_l(1, 2, zarray, states, true);
  d.depolenergy12 = calcdepolarizationshiftedenergy_l(d.allentensor12, d.etr12, d.n1singlewell,
                                                      d.n2singlewell, epswell);
  d.allentensor23 = calcallenaveragevalue_l(2, 3, zarray, states, true);
  d.depolenergy23 = calcdepolarizationshiftedenergy_l(d.allentensor23, d.etr23, d.n2singlewell,
                                                      d.n3singlewell, epswell);
  return d;
}

// ---- absorption spectra -------------------------------------------------------------

void calcopticalspectrum(std::vector<double>& tespectrum, std::vector<double>& tmspectrum,
                         std::vector<double>& omegaarray, const std::vector<double>& zarray,
                         const layers::layerstack& layerarray,
                         const common::bandstates& states,
                         const common::bandenergies& energies,
                         const common::bandcounts& toteigvfound, double efc,
                         const common::bandprofiles& potentialprofile,
                         std::optional<double> depolenergy12,
                         std::optional<double> depolenergy23) {
  files::writel(common::stderr_unit, {"WARNING: CalcOpticalSpectrum very beta version!!"});
  const double kt = inputdata::getkt();
  const double gamma = inputdata::getlorentzianbroadening();
  const gridplan plan = plangrid(potentialprofile, spectrumgrid, spectrumbytesperpoint);
  const double bytes = plan.n * spectrumbytesperpoint;
  allocate(omegaarray, plan.n, spectrumgrid, bytes);
  allocate(tespectrum, plan.n, spectrumgrid, bytes);
  allocate(tmspectrum, plan.n, spectrumgrid, bytes);
  fillgrid(omegaarray, plan);
  requiretwolayers(layerarray);
  checkbandarrays(zarray, states, energies, toteigvfound);

  const int w = wellpick::getgewellidx(layerarray);
  requiregewell(layerarray, w);
  const layers::singlelayer& well = layerarray[static_cast<std::size_t>(w - 1)];
  const double nrefr = std::sqrt(well.eps);
  files::writel(common::stderr_unit,
                {"Dielectric constant for the evaluation of the optical spectrum", nrefr});
  const double c = absorptionconstant / nrefr;
  const int r = inputdata::getnumreps();
  const double lorentzscale = gamma / common::pi;
  const double gamma2 = gamma * gamma;
  const std::size_t npts = omegaarray.size();
  if (zarray.empty()) return;  // no grid, no states
  const double dz = dzof(zarray);
  const std::vector<int> layeridx = layers::gridlayerindex(layerarray, zarray);
  std::vector<double> g(zarray.size());

  for (int b = 1; b <= common::numbands; ++b) {
    const int cnt = toteigvfound[static_cast<std::size_t>(b - 1)];
    if (cnt < 2) continue;
    const common::statematrix& s = states[static_cast<std::size_t>(b - 1)];
    const common::realvec& e = energies[static_cast<std::size_t>(b - 1)];
    const std::vector<valleyfactors> factors = bandfactors(b, zarray, layerarray, layeridx, false);
    const double m = layers::getmassdos2d(well, b);
    for (int i = 1; i <= cnt; ++i) {
      for (int f = i + 1; f <= cnt; ++f) {
        common::checkstop();
        const double ei = e[static_cast<std::size_t>(i - 1)];
        const double ef = e[static_cast<std::size_t>(f - 1)];
        const double etr = ef - ei;
        dipoleproduct(s.col(i - 1), s.col(f - 1), zarray, g);
        double fte = 0.0, ftm = 0.0;
        for (const valleyfactors& vf : factors) {
          double te, tm;
          valleystrengths(g, vf, dz, etr, te, tm);
          fte += te;
          ftm += tm;
        }
        const double p = occupationdifference(efc, ei, ef, kt) * c;
        std::optional<double> shifted;
        if (b == common::band_l && i <= r && r < f && f <= 2 * r && depolenergy12)
          shifted = depolenergy12;
        else if (b == common::band_l && r < i && i <= 2 * r && 2 * r < f && f <= 3 * r &&
                 depolenergy23)
          shifted = depolenergy23;
        forpieces(npts, [&](std::size_t begin, std::size_t end) {
          for (std::size_t k = begin; k < end; ++k) {
            const double omega = omegaarray[k];
            const double d = etr - omega;
            const double line = lorentzscale / (d * d + gamma2) * p;
            const double ratio = etr / omega;
            tespectrum[k] += m * fte * line * ratio;
            double linetm = line, ratiotm = ratio;
            if (shifted) {
              const double ds = *shifted - omega;
              linetm = lorentzscale / (ds * ds + gamma2) * p;
              ratiotm = *shifted / omega;
            }
            tmspectrum[k] += m * linetm * ftm * ratiotm;
          }
        });
      }
    }
  }
}

// ---- dielectric function and oscillator-strength file ---------------------------------

namespace {

using cplx = std::complex<double>;

// What both phases read of the L band: its envelopes and energies, the N_L
// states found, the x/z factors of its valleys and the grid step.
struct lband {
  const std::vector<double>& zarray;
  const common::statematrix& states;
  const common::realvec& energies;
  int count;
  const std::vector<valleyfactors>& factors;
  double dz;
};

// Oscillator strengths of the L band with the f-sum rule of every initial
// state: every final state enters the sums, the first maxnumstatestoprint are
// written.
void writeoscstrengthfile(const lband& l) {
  const std::vector<double>& zarray = l.zarray;
  const int nl = l.count;
  const int nv = common::degbands[common::band_l - 1];
  std::vector<double> g(zarray.size()), work(zarray.size());
  const files::fileobject& osc = files::oscstrengthfile();
  const std::string hashes(48, '#');
  files::writef(osc, "(A)", {hashes});
  files::writef(osc, "(A)", {std::string("### Band: ") + std::string(common::bandname[0])});
  files::writef(osc, "(A)", {hashes});
  files::writef(osc, "(A)",
                {"# InitState FinState <psi_i|z|psi_f>(Ang)  Etr(meV)      OscStrength_X     "
                 "OscStrength_Z"});
  for (int i = 1; i <= std::min(nl, maxnumstatestoprint); ++i) {
    common::checkstop();
    std::array<double, common::maxdegbands> sx{}, sz{}, tx{}, tz{};
    const double* psii = l.states.col(i - 1);
    for (int v = 0; v < nv; ++v) {
      const valleyfactors& vf = l.factors[static_cast<std::size_t>(v)];
      for (std::size_t p = 0; p < zarray.size(); ++p)
        work[p] = psii[p] * psii[p] * (vf.w13[p] * vf.w13[p]) / vf.w33[p];
      tx[static_cast<std::size_t>(v)] = integration::integratefunction(zarray, work);
      for (std::size_t p = 0; p < zarray.size(); ++p) work[p] = psii[p] * psii[p] * vf.w33[p];
      tz[static_cast<std::size_t>(v)] = integration::integratefunction(zarray, work);
    }
    for (int f = 1; f <= nl; ++f) {
      common::checkstop();
      const double etr = l.energies[static_cast<std::size_t>(f - 1)] -
                         l.energies[static_cast<std::size_t>(i - 1)];
      dipoleproduct(psii, l.states.col(f - 1), zarray, g);
      const double zif = integration::integratefunction(zarray, g);
      double fxsum = 0.0, fzsum = 0.0;
      for (int v = 0; v < nv; ++v) {
        double fx, fz;
        valleystrengths(g, l.factors[static_cast<std::size_t>(v)], l.dz, etr, fx, fz);
        sx[static_cast<std::size_t>(v)] += fx;
        sz[static_cast<std::size_t>(v)] += fz;
        fxsum += fx;
        fzsum += fz;
      }
      if (f <= maxnumstatestoprint)
        files::writef(osc, "(2I10,4G18.10)", {i, f, zif, etr, fxsum / nv, fzsum / nv});
    }
    double sxt = 0.0, szt = 0.0, txt = 0.0, tzt = 0.0;
    for (int v = 0; v < nv; ++v) {
      sxt += sx[static_cast<std::size_t>(v)];
      szt += sz[static_cast<std::size_t>(v)];
      txt += tx[static_cast<std::size_t>(v)];
      tzt += tz[static_cast<std::size_t>(v)];
    }
    files::writef(osc, "(A,I4,A,G18.10)", {"# Sum rule (j up to", nl, ", X): ", sxt / nv});
    files::writef(osc, "(A,I4,A,G18.10)", {"# Sum rule (j up to", nl, ", Z): ", szt / nv});
    files::writef(osc, "(A,G18.10,A,G18.10,A)",
                  {"# -- Theor. sum rule \\sum_j f_{ij} =", txt / nv, "(X); ", tzt / nv, "(Z)"});
  }
}

// Resonant parts of the dielectric function with only the lowest subband of
// every well filled: the pairs i = 1..R, f = i+1..`bound`, each with strength
// kfac times its valley-summed oscillator strengths; the zz resonance sits at
// `depolenergy` when given.
void adddielectricresonances(std::vector<cplx>& deltaepsxx, std::vector<cplx>& deltaepszz,
                             const std::vector<double>& omegaarray, const lband& l, int r,
                             int bound, double kfac, double gamma,
                             std::optional<double> depolenergy) {
  const int nv = common::degbands[common::band_l - 1];
  std::vector<double> g(l.zarray.size());
  for (int i = 1; i <= r; ++i) {
    for (int f = i + 1; f <= bound; ++f) {
      common::checkstop();
      const double etr = l.energies[static_cast<std::size_t>(f - 1)] -
                         l.energies[static_cast<std::size_t>(i - 1)];
      const double ec = depolenergy ? *depolenergy : etr;
      dipoleproduct(l.states.col(i - 1), l.states.col(f - 1), l.zarray, g);
      double fxs = 0.0, fzs = 0.0;
      for (int v = 0; v < nv; ++v) {
        double fx, fz;
        valleystrengths(g, l.factors[static_cast<std::size_t>(v)], l.dz, etr, fx, fz);
        fxs += fx;
        fzs += fz;
      }
      forpieces(omegaarray.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          const cplx u(omegaarray[k], gamma);
          deltaepsxx[k] += kfac * fxs / (cplx(etr * etr) - u * u);
          deltaepszz[k] += kfac * fzs / (cplx(ec * ec) - u * u);
        }
      });
    }
  }
}

}  // namespace

void calcdielectricconstant(std::vector<std::complex<double>>& epsxx,
                            std::vector<std::complex<double>>& epszz,
                            std::vector<double>& omegaarray, const std::vector<double>& zarray,
                            const layers::layerstack& layerarray, double epswell,
                            const common::bandstates& states,
                            const common::bandenergies& energies,
                            const common::bandcounts& toteigvfound,
                            const common::bandprofiles& electronicsigma,
                            const common::bandprofiles& potentialprofile,
                            std::optional<double> depolenergy) {
  files::writel(common::stderr_unit,
                {"Warning! Eps is calculated in the low temperature limit, with only the first "
                 "subband filled."});
  const double gamma = inputdata::getlorentzianbroadening();
  const gridplan plan = plangrid(potentialprofile, dielectricgrid, dielectricbytesperpoint);
  const double bytes = plan.n * dielectricbytesperpoint;
  std::vector<cplx> deltaepsxx, deltaepszz;
  allocate(omegaarray, plan.n, dielectricgrid, bytes);
  allocate(epsxx, plan.n, dielectricgrid, bytes);
  allocate(epszz, plan.n, dielectricgrid, bytes);
  allocate(deltaepsxx, plan.n, dielectricgrid, bytes);
  allocate(deltaepszz, plan.n, dielectricgrid, bytes);
  fillgrid(omegaarray, plan);
  checkbandarrays(zarray, states, energies, toteigvfound);

  const int nl = toteigvfound[common::band_l - 1];
  const int nv = common::degbands[common::band_l - 1];
  const int r = inputdata::getnumreps();
  const std::vector<int> layeridx =
      nl > 0 ? layers::gridlayerindex(layerarray, zarray) : std::vector<int>{};
  const std::vector<valleyfactors> factors =
      nl > 0 ? bandfactors(common::band_l, zarray, layerarray, layeridx, true)
             : std::vector<valleyfactors>{};
  const lband l{zarray,
                states[common::band_l - 1],
                energies[common::band_l - 1],
                nl,
                factors,
                zarray.size() >= 2 ? dzof(zarray) : 0.0};

  writeoscstrengthfile(l);

  double total = 0.0;
  for (const auto& band : electronicsigma)
    for (double v : band) total += v;
  const double n2d = -total / r;
  const double lp = inputdata::getperiodlength();
  const double kfac = n2d * epsfactor / nv / lp;
  const int bound = depolenergy ? 2 * r : nl;
  // With the shifted energy the final states run up to 2R whether found or
  // not; without it they end at the last state found.
  if (depolenergy) requirelstates(nl, bound, "the dielectric function");
  adddielectricresonances(deltaepsxx, deltaepszz, omegaarray, l, r, bound, kfac, gamma,
                          depolenergy);

  double sumxx = 0.0, sumzz = 0.0;
  for (int li = inputdata::getfirstperiodfirstlayer(); li <= inputdata::getfirstperiodlastlayer();
       ++li) {
    const layers::singlelayer& layer = layerarray[static_cast<std::size_t>(li - 1)];
    sumxx += layer.width * layer.eps;
    sumzz += layer.width / layer.eps;
  }
  const double eps0xx = sumxx / lp;
  const double oneovereps0zz = sumzz / lp;
  files::writel(common::stderr_unit, {"Eps0XX=", eps0xx});
  files::writel(common::stderr_unit, {"Eps0ZZ=", 1.0 / oneovereps0zz});
  forpieces(omegaarray.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      epsxx[k] = eps0xx + deltaepsxx[k];
      epszz[k] = 1.0 / (oneovereps0zz - deltaepszz[k] / (epswell * epswell));
    }
  });
}

namespace {

// The whole matrix, column by column, as one list-directed record.
void writecomplexmatrix(const std::vector<std::vector<std::complex<double>>>& a) {
  const std::size_t k = a.size();
  files::items record;
  record.reserve(k * k);
  for (std::size_t n = 0; n < k; ++n)
    for (std::size_t m = 0; m < k; ++m) record.emplace_back(a[m][n]);
  files::writel(common::stderr_unit, record);
}

using cmatrix = std::vector<std::vector<std::complex<double>>>;

// The K lowest L states the plasmon matrix couples: their envelopes on the
// grid and their energies.
struct lstates {
  const std::vector<double>& zarray;
  const common::statematrix& states;
  const common::realvec& energies;
  int k;
};

std::span<const double> envelopeof(const lstates& l, int s) {
  return std::span<const double>(l.states.col(s - 1), static_cast<std::size_t>(l.states.rows));
}

double energyof(const lstates& l, int s) { return l.energies[static_cast<std::size_t>(s - 1)]; }

// The matrix must be square, 1 <= K, and hold no more states than were found.
void requireplasmonmatrix(const cmatrix& sq, const lstates& l, int found) {
  const int k = l.k;
  bool square = k >= 1;
  for (const auto& row : sq) square = square && static_cast<int>(row.size()) == k;
  if (!square || k > found || k > l.states.cols || k > static_cast<int>(l.energies.size()))
    fail({"Wrong size for the SqPlasmonFrequencies matrix."});
}

// What every pass reads and no pass changes: the sheet density N_n of every
// state, the dipole lengths z_ab and the Allen lengths S(n; m, p), formed once
// with the same values every pass would get. Sizes and indices are in
// std::size_t: K^3 outgrows an int for K > 1290.
struct couplingtables {
  std::size_t k;
  std::vector<double> nsheet, zab, allen;
};

std::size_t pairindex(std::size_t k, int a, int b) {
  return static_cast<std::size_t>(a - 1) * k + static_cast<std::size_t>(b - 1);
}

std::size_t tripleindex(std::size_t k, int n, int m, int p) {
  return pairindex(k, n, m) * k + static_cast<std::size_t>(p - 1);
}

// N_n: minus the grid sum of the sheet density of the single state n at the
// Fermi level efc.
void fillsheetdensities(couplingtables& t, std::vector<double>& work, const lstates& l,
                        const layers::layerstack& layerarray, const std::vector<int>& layeridx,
                        double efc) {
  for (int n = 1; n <= l.k; ++n) {
    common::checkstop();
    electrostatics::calcelectronicsigma(
        work, std::span<const double>(&l.energies[static_cast<std::size_t>(n - 1)], 1),
        electrostatics::stateview(l.states, n - 1, 1), efc, l.zarray, layerarray,
        common::band_l, layeridx);
    double sum = 0.0;
    for (double v : work) sum += v;
    t.nsheet[static_cast<std::size_t>(n - 1)] = -sum;
  }
}

// z_ab = integral of psi_a z psi_b; a z_mn of 0 between two different states
// leaves their coupling undefined and stops the run.
void filldipolelengths(couplingtables& t, std::vector<double>& work, const lstates& l) {
  const std::size_t nz = l.zarray.size();
  for (int a = 1; a <= l.k; ++a) {
    common::checkstop();
    for (int b = 1; b <= l.k; ++b) {
      const std::span<const double> pa = envelopeof(l, a), pb = envelopeof(l, b);
      for (std::size_t j = 0; j < nz; ++j) work[j] = pa[j] * l.zarray[j] * pb[j];
      t.zab[pairindex(t.k, a, b)] = integration::integratefunction(l.zarray, work);
    }
  }
  for (int n = 1; n <= l.k; ++n)
    for (int m = 1; m <= l.k; ++m)
      if (m != n && t.zab[pairindex(t.k, m, n)] == 0.0)
        fail({"Dipole length z_mn is 0 in CalcPlasmonFrequencies, m, n =", m, n});
}

// S(n; m, p) with psi_n as the ground state and psi_m, psi_p as the excited ones.
void fillallenlengths(couplingtables& t, const lstates& l) {
  for (int n = 1; n <= l.k; ++n)
    for (int m = 1; m <= l.k; ++m) {
      common::checkstop();
      for (int p = 1; p <= l.k; ++p)
        t.allen[tripleindex(t.k, n, m, p)] = integration::calclengthtensorallenfaster(
            l.zarray, envelopeof(l, n), envelopeof(l, m), envelopeof(l, p));
    }
}

// The tables, the previous iterate and the grid work array must fit the
// memory (counted in floating point, which cannot wrap); the tables are
// allocated before any of them is filled.
couplingtables makecouplingtables(const lstates& l, const layers::layerstack& layerarray,
                                  double efc) {
  const std::size_t nz = l.zarray.size();
  const double kd = static_cast<double>(l.k);
  const double tablebytes =
      (kd * kd * kd + kd * kd + kd + static_cast<double>(nz)) * realbytes +
      kd * kd * complexbytes;
  files::requirememory(plasmontables, tablebytes);
  couplingtables t{static_cast<std::size_t>(l.k), {}, {}, {}};
  try {
    t.nsheet.resize(t.k);
    t.zab.resize(t.k * t.k);
    t.allen.resize(t.k * t.k * t.k);
  } catch (const std::bad_alloc&) {
    files::memoryfailure(plasmontables, tablebytes);
  }
  const std::vector<int> layeridx = checkedgridlayers(layerarray, l.zarray);
  std::vector<double> work(nz);
  fillsheetdensities(t, work, l, layerarray, layeridx, efc);
  filldipolelengths(t, work, l);
  fillallenlengths(t, l);
  return t;
}

// One pass of the fixed-point iteration: the matrix from the previous
// iterate q at photon energy w, times `factor` = 2 e^2/eps0 / eps1.
void plasmonpass(cmatrix& sq, const cmatrix& q, const lstates& l, const couplingtables& t,
                 double w, double gamma, double factor) {
  const auto u = [](int i) { return static_cast<std::size_t>(i - 1); };
  const auto en = [&l](int s) { return energyof(l, s); };
  for (auto& row : sq) std::fill(row.begin(), row.end(), std::complex<double>(0.0, 0.0));
  for (int n = 1; n <= l.k; ++n) {
    common::checkstop();
    const double nn = t.nsheet[u(n)];
    for (int m = 1; m <= l.k; ++m) {
      if (m == n) continue;
      const std::complex<double> dm(
          (en(m) - en(n)) * (en(m) - en(n)) + q[u(m)][u(n)].real() - w * w,
          q[u(m)][u(n)].imag() + gamma * w);
      for (int p = 1; p <= l.k; ++p) {
        if (p == n) continue;
        const std::complex<double> dp(
            (en(p) - en(n)) * (en(p) - en(n)) + q[u(p)][u(n)].real() - w * w,
            q[u(p)][u(n)].imag() + gamma * w);
        const double s = t.allen[tripleindex(t.k, n, m, p)];
        const double r = s * nn * (en(p) - en(n)) * 1e-8 * t.zab[pairindex(t.k, p, n)] /
                         t.zab[pairindex(t.k, m, n)];
        sq[u(m)][u(n)] += r * dm / dp;
      }
    }
  }
  for (auto& row : sq)
    for (auto& v : row) v *= factor;
}

// Convergence measure: the mean modulus of the change per element.
double meanchange(const cmatrix& q, const cmatrix& sq) {
  const std::size_t k = sq.size();
  double c = 0.0;
  for (std::size_t n = 0; n < k; ++n)
    for (std::size_t m = 0; m < k; ++m) c += std::abs(q[m][n] - sq[m][n]);
  c /= static_cast<double>(k) * static_cast<double>(k);
  return c;
}

}  // namespace

void calcplasmonfrequencies(std::vector<std::vector<std::complex<double>>>& sqplasmonfrequencies,
                            double homega, const std::vector<double>& zarray,
                            const layers::layerstack& layerarray,
                            const common::bandstates& states,
                            const common::bandenergies& energies,
                            const common::bandcounts& toteigvfound, double efc) {
  auto& sq = sqplasmonfrequencies;
  const lstates l{zarray, states[common::band_l - 1], energies[common::band_l - 1],
                  static_cast<int>(sq.size())};
  requireplasmonmatrix(sq, l, toteigvfound[common::band_l - 1]);
  const couplingtables t = makecouplingtables(l, layerarray, efc);

  const double gamma = inputdata::getlorentzianbroadening();
  const double factor = 2.0 * common::e2overeps0 / layerarray[0].eps;
  cmatrix q(t.k, std::vector<std::complex<double>>(t.k));
  for (int pass = 1; pass <= maxplasmonpasses; ++pass) {
    plasmonpass(sq, q, l, t, homega, gamma, factor);
    writecomplexmatrix(sq);
    const double c = meanchange(q, sq);
    files::writel(common::stderr_unit, {"Converg. of SqPlasmonFrequencies:", c});
    q = sq;
    if (c < common::plasmon_conv_threshold) {
      writecomplexmatrix(sq);
      return;
    }
    // A diverging iterate ends in overflow; no later pass can converge.
    if (!std::isfinite(c)) fail({"SqPlasmonFrequencies did not converge, pass", pass});
  }
  fail({"SqPlasmonFrequencies did not converge, pass", maxplasmonpasses});
}

}  // namespace optics
