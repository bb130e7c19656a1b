// Absorption lineshape of the first L intersubband transition of a single Ge
// well with an energy-dependent broadening.
//
// The module keeps the run state of the stage: private copies of the grid, the
// donor densities, the layers and the two envelopes, the energy table, the
// screening table S(q) and the broadening table. Everything else an integrand
// needs (the values of the well, the wave numbers, the donor position, the
// node table of the current transfer) travels with the call: each integrand
// is a lambda over the caller's values, so nested quadratures and concurrent
// table rows share no mutable variable. While the tables are computed the run
// state is only read; each row or wave vector writes its own slot.
#include "lineshape.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "stackmat.hpp"

namespace lineshape {

namespace {

// e2overeps0 * 1e8 / (2 pi hbar2overm), Angstrom^-1.
constexpr double screeningconst =
    common::e2overeps0 * 1e8 / (2.0 * common::pi * common::hbar2overm);
// e2overeps0^2 and 4 pi hbar2overm.
constexpr double e2overeps0squared = common::e2overeps0 * common::e2overeps0;
constexpr double fourpihbar2overm = 4.0 * common::pi * common::hbar2overm;
// pi hbar2overm.
constexpr double pihbar2overm = common::pi * common::hbar2overm;
// Roughness: delta^2 lamda^2 (Angstrom^4) and lamda^2 (Angstrom^2).
constexpr double lamda2 = common::lamda * common::lamda;
constexpr double deltalamda2 = (common::delta * common::delta) * lamda2;
// Steps of the screening table (q_cutoff to 2 kmax) and of the energy table
// (0 to efc + 20 kT).
constexpr double sqtsteps = sqtpoints - 1;
constexpr double gammaesteps = gammaepoints - 1;
// Optical-phonon branches: valleys reached by the intravalley phonon (the
// valley itself) and by the L-L intervalley phonon (the three other L valleys).
constexpr double intravalleydestinations = 1.0;
constexpr double intervalleydestinations = common::degbands[common::band_l - 1] - 1;
// Donor sheet density of one grid slice: ndoping (cm^-3) x dz (Angstrom) x 1e-8 cm/Angstrom.
constexpr double cmperangstrom = 1e-8;
// Below every sampled value of a line: the start of the search for its maximum.
constexpr double spectrumfloor = -1000.0;
// The grid, the donor densities and the two envelopes, copied for the stage.
constexpr double copiedgridarrays = 4.0;
// Bytes per photon energy: the energy and the absorption there.
constexpr double photonbytesperpoint = 2.0 * sizeof(double);

constexpr const char* allocationmessage = "Error while allocating the memory inside ISBLineshape.";
// Tolerances of the form-factor double integrals (inner z', outer z).
constexpr double formfactorabserror = 0.0;
constexpr double formfactorinnerrelerror = 1e-5;
constexpr double formfactorouterrelerror = 1e-2;

// ---- run state -----------------------------------------------------------------------

// Private copies of the run arrays, alive while the stage runs.
std::vector<double> loczarray;
std::vector<double> locdonorsigma;
layers::layerstack loclayerarray;
std::vector<double> loce0state;
std::vector<double> loce1state;

double loce10 = 0.0;
double locefc = 0.0;
int locgewellidx = 0;
double dz = 0.0;
double zleft = 0.0;
double zright = 0.0;

// A donor slice that scatters: its position and its ionised donors per cm^2.
struct donorslice {
  double z;
  double sigma;
};

// Values of the well that every energy uses, looked up once per table from
// the run copies.
struct wellvalues {
  double m = 0.0;       // in-plane density-of-states mass of the L band in the well
  double epsi = 0.0;    // mean static dielectric constant of the barrier before the well and the well
  double kappa2 = 0.0;  // 2 m E10 / hbar2overm, squared wave number of E10
  double halfkappa2 = 0.0;  // m E10 / hbar2overm
  // Roughness matrix elements V0 psi0^2, V0 psi0 psi1, V0 psi1^2 at the left interface.
  double f00 = 0.0;
  double f01 = 0.0;
  double f11 = 0.0;
  double width = 0.0;                     // width of the well (Angstrom)
  double zleftals = 0.0, zrightals = 0.0;  // the barrier layer before the well
  double alloyfactor = 0.0;                // (1 - x) x of that barrier
  // The scattering donor slices of the layers up to the well, in layer and
  // grid order.
  std::vector<donorslice> donorslices;
};

std::array<double, gammaepoints> energyarraygamma{};
double kmax = 0.0;
// No screening (S = 1) until the table is computed.
std::array<double, sqtpoints> unscreened() {
  std::array<double, sqtpoints> s;
  s.fill(1.0);
  return s;
}
std::array<double, sqtpoints> sqt = unscreened();
double sderivative = 0.0;
double gammaarray[gammaepoints][channels][2] = {};

[[noreturn]] void fatal(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// Stops the run with the allocation message and the size when `bytes`
// (counted in floating point, so it cannot wrap) exceed what this process
// can have.
void requirememory(std::string_view what, double bytes) {
  files::requirememory(what, bytes, allocationmessage);
}

// In-plane density-of-states mass of the L band of the well.
double massdos() {
  return layers::getmassdos2d(loclayerarray[static_cast<std::size_t>(locgewellidx - 1)],
                              common::band_l);
}

// Mean static dielectric constant of the barrier before the well and the well.
double epsiavg() {
  const auto w = static_cast<std::size_t>(locgewellidx - 1);
  return (loclayerarray[w - 1].eps + loclayerarray[w].eps) / 2.0;
}

// Nodes of the grid copy, N.
long nodes() { return static_cast<long>(loczarray.size()); }

// Envelope by linear interpolation between the two nodes that enclose x.
double psilinear(const std::vector<double>& psi, double x) {
  const long n = nodes();
  long j = static_cast<long>(x / dz);
  if (j < 1) j = 1;
  if (j > n) j = n;
  long jr = j + 1;
  if (jr > n) jr = n;
  const double left = psi[static_cast<std::size_t>(j - 1)];
  const double right = psi[static_cast<std::size_t>(jr - 1)];
  return left + (right - left) * (x - loczarray[static_cast<std::size_t>(j - 1)]) / dz;
}

// Nearest integer of x, halves away from zero (std::lround for the finite
// coordinates of the grid, without the library call: x - trunc(x) is exact).
long roundhalfaway(double x) {
  const long t = static_cast<long>(x);
  const double frac = x - static_cast<double>(t);
  return t + static_cast<long>(frac >= 0.5) - static_cast<long>(frac <= -0.5);
}

// Envelope at the nearest node (halves away from zero).
std::size_t nearestnode(double x) {
  const long n = nodes();
  long j = roundhalfaway(x / dz);
  if (j < 1) j = 1;
  if (j > n) j = n;
  return static_cast<std::size_t>(j - 1);
}

template <class F>
double integrate(F&& f, double a, double b, double epsabs, double epsrel, int& ier) {
  double result = 0.0;
  integration::dqags_wrapper(f, a, b, epsabs, epsrel, result, ier);
  return result;
}
template <class F>
double integrate(F&& f, double a, double b, double epsabs, double epsrel) {
  int ier = 0;
  return integrate(f, a, b, epsabs, epsrel, ier);
}

// ---- form factors ------------------------------------------------------------------

// Integral over z of psi0(z)^2 times the integral over z' of
// exp(-q |z - z'|) psi(z')^2, psi the envelope `inner`.
double formfactor(const std::vector<double>& inner, double qvalue) {
  auto outer = [&inner, qvalue](double zin) {
    auto innerintegrand = [&inner, qvalue, zin](double smallzprime) {
      const double p = psilinear(inner, smallzprime);
      return std::exp(-std::abs(zin - smallzprime) * qvalue) * (p * p);
    };
    const double innerintegral = integrate(innerintegrand, zleft, zright, formfactorabserror,
                                           formfactorinnerrelerror);
    const double p = psilinear(loce0state, zin);
    return p * p * innerintegral;
  };
  return integrate(outer, zleft, zright, formfactorabserror, formfactorouterrelerror);
}

// ---- broadening integrands -----------------------------------------------------------

// One table energy: its squared in-plane wave number and the parts of the
// momentum transfers that do not depend on the angle.
struct energypoint {
  double ksquare = 0.0;
  double irsbase = 0.0;     // 2 k^2 + kappa^2
  double sqrtk = 0.0;       // k
  double sqrtkprime = 0.0;  // sqrt(k^2 + kappa^2)
  double iisbase = 0.0;     // k^2 + m E10 / hbar2overm
  double iisroot = 0.0;     // sqrt((k^2 + kappa^2) k^2)
};

energypoint energyat(const wellvalues& well, double ksquare) {
  energypoint p;
  p.ksquare = ksquare;
  p.irsbase = 2.0 * ksquare + well.kappa2;
  p.sqrtk = std::sqrt(ksquare);
  p.sqrtkprime = std::sqrt(ksquare + well.kappa2);
  p.iisbase = ksquare + well.halfkappa2;
  p.iisroot = std::sqrt((ksquare + well.kappa2) * ksquare);
  return p;
}

// Momentum transfer within a subband at scattering angle theta.
double qoftheta(const energypoint& e, double theta) {
  return std::sqrt(2.0 * e.ksquare * (1.0 - std::cos(theta)));
}

// Per-row scratch: psi0^2/S(q) - psi1^2 at every node for the current
// intrasubband transfer q, so the z-integrands need no look-up of S per call.
struct scratch {
  std::vector<double> intranode;
};

scratch newscratch() {
  scratch s;
  try {
    s.intranode.assign(loczarray.size(), 0.0);
  } catch (const std::bad_alloc&) {
    fatal(allocationmessage);
  }
  return s;
}

void setintrasubbandq(scratch& s, double qvalue) {
  common::checkstop();
  const double sq = sqtfunction(qvalue);
  for (std::size_t j = 0; j < s.intranode.size(); ++j)
    s.intranode[j] = loce0state[j] * loce0state[j] / sq - loce1state[j] * loce1state[j];
}

// Fixed sum over `points` equally spaced angles from 0 to pi, both ends with
// full weight.
template <class F>
double anglesum(int points, F g) {
  const double dtheta = common::pi / (points - 1);
  double sum = 0.0;
  for (int t = 1; t <= points; ++t) {
    common::checkstop();
    sum += g((t - 1) * dtheta) * dtheta;
  }
  return sum;
}

// z' integrals of the impurity terms for a donor slice at zslice.
double iisintraz(const scratch& s, double qvalue, double zslice) {
  auto f = [&s, qvalue, zslice](double smallzin) {
    return std::exp(-qvalue * std::abs(smallzin - zslice)) * s.intranode[nearestnode(smallzin)];
  };
  return integrate(f, zleft, zright, iisabserrorsmallzint, iisrelerrorsmallzint);
}
double iisintrazapprox(double zslice) {
  auto f = [zslice](double smallzin) {
    const std::size_t j = nearestnode(smallzin);
    const double p0 = loce0state[j], p1 = loce1state[j];
    return (p0 * p0 - p1 * p1) * std::abs(smallzin - zslice);
  };
  return integrate(f, zleft, zright, iisabserrorsmallzint, iisrelerrorsmallzint);
}
double iisinterz(double qtilde, double zslice) {
  auto f = [qtilde, zslice](double smallzin) {
    const std::size_t j = nearestnode(smallzin);
    return std::exp(-qtilde * std::abs(smallzin - zslice)) * loce0state[j] * loce1state[j];
  };
  return integrate(f, zleft, zright, iisabserrorsmallzint, iisrelerrorsmallzint);
}

// z integrals shared by the alloy (barrier layer) and acoustic-phonon (whole
// grid) terms.
double intrasquared(const scratch& s, double a, double b, double epsabs, double epsrel) {
  auto f = [&s](double smallzin) {
    const double d = s.intranode[nearestnode(smallzin)];
    return d * d;
  };
  return integrate(f, a, b, epsabs, epsrel);
}
double intersquared(double a, double b, double epsabs, double epsrel) {
  auto f = [](double smallzin) {
    const std::size_t j = nearestnode(smallzin);
    const double p = loce0state[j] * loce1state[j];
    return p * p;
  };
  return integrate(f, a, b, epsabs, epsrel);
}

// ---- mechanisms at one energy -----------------------------------------------------------

void rowirs(const wellvalues& well, const energypoint& e, scratch&, double& gammaintra,
            double& gammainter) {
  const double m = well.m;
  const double f00 = well.f00, f01 = well.f01, f11 = well.f11;
  auto intra = [&e, f00, f11](double theta) {
    const double qq = qoftheta(e, theta);
    const double d = f00 / sqtfunction(qq) - f11;
    return d * d * std::exp(-qq * qq * lamda2 / 4.0);
  };
  auto inter = [&e](double theta) {
    // max(0, .): rounding must not make the squared transfer negative.
    const double qt =
        std::sqrt(std::max(0.0, e.irsbase - 2.0 * std::cos(theta) * e.sqrtk * e.sqrtkprime));
    return std::exp(-qt * qt * lamda2 / 4.0);
  };
  int ier = 0;
  gammaintra = integrate(intra, 0.0, common::pi, irsabserrorthetaint, irsrelerrorthetaint, ier);
  if (ier != 0)
    files::writel(common::stderr_unit,
                  {"Error while integrating in theta the IRS channel (intra integrand)"});
  gammainter = integrate(inter, 0.0, common::pi, irsabserrorthetaint, irsrelerrorthetaint, ier);
  if (ier != 0)
    files::writel(common::stderr_unit,
                  {"Error while integrating in theta the IRS channel (inter integrand)"});
  gammaintra = m * deltalamda2 / common::hbar2overm * gammaintra;
  gammainter = m * (f01 * f01 * deltalamda2) / common::hbar2overm * gammainter;
}

void rowiis(const wellvalues& well, const energypoint& e, scratch& s, double& gammaintra,
            double& gammainter) {
  const double m = well.m;
  gammaintra = 0.0;
  gammainter = 0.0;
  const double epsi = well.epsi;
  for (const donorslice& slice : well.donorslices) {
    common::checkstop();
    const double zslice = slice.z;
    const double i0 = iisintrazapprox(zslice);
    // The angular integrand at q = 0 (its limit) and at q = q_cutoff.
    const double interpolationleft = (i0 + sderivative) * (i0 + sderivative);
    setintrasubbandq(s, q_cutoff);
    const double ic = iisintraz(s, q_cutoff, zslice);
    const double interpolationright = (ic / q_cutoff) * (ic / q_cutoff);
    auto intratheta = [&](double thetainput) {
      const double qq = qoftheta(e, thetainput);
      if (qq > q_cutoff) {
        setintrasubbandq(s, qq);
        const double v = iisintraz(s, qq, zslice) / qq;
        return v * v;
      }
      return interpolationleft + (interpolationright - interpolationleft) * qq / q_cutoff;
    };
    auto intertheta = [&e, zslice](double thetainput) {
      const double arg = 2.0 * (e.iisbase - std::cos(thetainput) * e.iisroot);
      const double qtilde = std::sqrt(std::max(0.0, arg));
      const double v = iisinterz(qtilde, zslice) / qtilde;
      return v * v;
    };
    gammaintra += 2.0 * anglesum(iisthetaintbin, intratheta) * slice.sigma;
    gammainter += 2.0 *
                  integrate(intertheta, 0.0, common::pi, iisabserrorthetaint,
                            iisrelerrorthetaint) *
                  slice.sigma;
  }
  const double p = m * e2overeps0squared / (epsi * epsi * fourpihbar2overm);
  gammaintra = p * gammaintra;
  gammainter = gammainter * p;
}

void rowlas(const wellvalues& well, const energypoint& e, scratch& s, double& gammaintra,
            double& gammainter) {
  const double m = well.m;
  const double p = inputdata::getkt() * m * (common::xi_ge * common::xi_ge) * common::mevinerg *
                   1e29 / (common::cl_ge * common::hbar2overm);
  gammainter = p * intersquared(zleft, zright, lasabserrorsmallzint, lasrelerrorsmallzint);
  auto intratheta = [&](double thetainput) {
    setintrasubbandq(s, qoftheta(e, thetainput));
    return intrasquared(s, zleft, zright, lasabserrorsmallzint, lasrelerrorsmallzint);
  };
  gammaintra = anglesum(lasthetaintbin, intratheta) * p;
}

void rowops(const wellvalues& well, const energypoint& ep, scratch&, double& gammaintra,
            double& gammainter) {
  const double m = well.m;
  const double l = well.width;
  const double e = common::hbar2overm * ep.ksquare / (2.0 * m);
  struct branch {
    double hbaromega, defpot2, g;
  };
  const branch branches[2] = {
      {common::hbaromega_ge, common::d0_ge * common::d0_ge, intravalleydestinations},
      {common::hbaromegall_ge, common::d0ll_ge * common::d0ll_ge, intervalleydestinations}};
  double intras[2], inters[2];
  for (int b = 0; b < 2; ++b) {
    const double hw = branches[b].hbaromega;
    const double n = inputdata::getboseeinstein(hw, 0.0);
    const double fintra = (e >= hw) ? 2.0 * n + 1.0 : n;
    const double finter = (e + loce10 >= hw) ? 2.0 * n + 1.0 : n;
    const double denom = 2.0 * hw * l * common::massdensity_ge;
    intras[b] = m * (2.0 * branches[b].g * fintra * branches[b].defpot2) * common::m0 * 1e30 /
                denom;
    inters[b] =
        m * (branches[b].g * finter * branches[b].defpot2) * common::m0 * 1e30 / denom;
  }
  gammaintra = intras[0] + intras[1];
  gammainter = inters[1] + inters[0];
}

void rowals(const wellvalues& well, const energypoint& e, scratch& s, double& gammaintra,
            double& gammainter) {
  const double m = well.m;
  const double zleftals = well.zleftals, zrightals = well.zrightals;
  const double xsub = inputdata::getsubstrate();
  double edgeenergysi[common::numbands], edgeenergyge[common::numbands];
  double strainx = 0.0, strainz = 0.0;
  stackmat::calculateedgeenergystrain(edgeenergysi, strainx, strainz, xsub, 0.0);
  stackmat::calculateedgeenergystrain(edgeenergyge, strainx, strainz, xsub, 1.0);
  const double deltae =
      edgeenergysi[common::band_l - 1] - edgeenergyge[common::band_l - 1];
  const double a = stackmat::latticeconstant(xsub);
  const double p =
      2.0 * m * (a * a * a) * (deltae * deltae) * well.alloyfactor / pihbar2overm;
  gammainter =
      p * intersquared(zleftals, zrightals, alsabserrorsmallzint, alsrelerrorsmallzint);
  auto intratheta = [&](double thetainput) {
    setintrasubbandq(s, qoftheta(e, thetainput));
    return intrasquared(s, zleftals, zrightals, alsabserrorsmallzint, alsrelerrorsmallzint);
  };
  gammaintra = anglesum(alsthetaintbin, intratheta) * p;
}

// Half the sum of the row's ten values (the intra values first, then the inter ones).
double rowsum(int ecnt) {
  double s = 0.0;
  for (int kind = 0; kind < 2; ++kind)
    for (int mech = 0; mech < channels; ++mech) s += gammaarray[ecnt - 1][mech][kind];
  return 0.5 * s;
}

// A mechanism at one energy: the values of the well, the energy, the node
// table to work in, and the intra and inter values it returns.
using mechanism = void (*)(const wellvalues&, const energypoint&, scratch&, double&, double&);

// One row of the broadening table: the five mechanisms in table order, the
// row of gammaarray and its record.
void gammarow(const wellvalues& well, int ecnt) {
  common::checkstop();
  const double energy = energyarraygamma[static_cast<std::size_t>(ecnt - 1)];
  const energypoint e = energyat(well, 2.0 * energy * well.m / common::hbar2overm);
  scratch s = newscratch();
  constexpr mechanism mechanisms[channels] = {rowirs, rowiis, rowlas, rowops, rowals};
  auto& row = gammaarray[ecnt - 1];
  for (int mech = 0; mech < channels; ++mech)
    mechanisms[mech](well, e, s, row[mech][0], row[mech][1]);
  files::items rec{energy, rowsum(ecnt)};
  for (int mech = 0; mech < channels; ++mech) {
    rec.emplace_back(row[mech][0]);
    rec.emplace_back(row[mech][1]);
  }
  files::writef(files::lineshapegammaefile(), "(12G18.10)", rec);
}

// Values of the well and the scattering donor slices, from the run copies.
wellvalues lookupwell() {
  const auto w = static_cast<std::size_t>(locgewellidx - 1);
  wellvalues well;
  well.m = massdos();
  well.epsi = epsiavg();
  well.kappa2 = 2.0 * well.m * loce10 / common::hbar2overm;
  well.halfkappa2 = well.m * loce10 / common::hbar2overm;

  // Roughness: the L-band offset at the well and the envelopes at the last
  // node left of its left interface (the first node when the barrier is
  // thinner than one step).
  const double v0 = loclayerarray[w + 1].edgeenergy[common::band_l - 1] -
                    loclayerarray[w].edgeenergy[common::band_l - 1];
  const double zleftinterface = layers::calcstartlayercoord(loclayerarray, locgewellidx);
  long j = static_cast<long>(zleftinterface / dz);
  j = std::clamp(j, 1L, nodes());
  const double p0 = loce0state[static_cast<std::size_t>(j - 1)];
  const double p1 = loce1state[static_cast<std::size_t>(j - 1)];
  well.f00 = v0 * p0 * p0;
  well.f01 = v0 * p0 * p1;
  well.f11 = v0 * p1 * p1;

  well.width = loclayerarray[w].width;
  well.zleftals = layers::calcstartlayercoord(loclayerarray, locgewellidx - 1);
  well.zrightals = layers::calcstartlayercoord(loclayerarray, locgewellidx);
  const double x = loclayerarray[w - 1].x;
  well.alloyfactor = (1.0 - x) * x;

  // Ionised donors of the layers up to the well: the slices at least
  // activationthreshold ionised, of the well itself only the left half.
  try {
    well.donorslices.reserve(loczarray.size());
  } catch (const std::bad_alloc&) {
    fatal(allocationmessage);
  }
  for (int layercnt = 1; layercnt <= locgewellidx; ++layercnt) {
    const layers::singlelayer& layer = loclayerarray[static_cast<std::size_t>(layercnt - 1)];
    if (!(layer.ndoping > 0.0)) continue;
    int zcntleft = -1, zcntright = -1;
    layers::layerbondarieszindex(loclayerarray, layercnt, loczarray, zcntleft, zcntright);
    if (zcntleft < 1 || zcntright < 1) continue;
    if (layercnt == locgewellidx)
      zcntright = static_cast<int>(
          std::lround((static_cast<double>(zcntleft) + static_cast<double>(zcntright)) / 2.0));
    if (zcntleft > zcntright) continue;
    const double n = layer.ndoping * dz * cmperangstrom;
    for (int zcnt = zcntleft; zcnt <= zcntright; ++zcnt) {
      const double sigma = locdonorsigma[static_cast<std::size_t>(zcnt - 1)];
      const double activation = 1.0 - (n - sigma) / n;
      if (!(activation >= activationthreshold)) continue;
      well.donorslices.push_back({loczarray[static_cast<std::size_t>(zcnt - 1)], sigma});
    }
  }
  return well;
}

// Releases the private copies when the stage leaves, normally or not.
struct copiesguard {
  ~copiesguard() { releaserunstate(); }
};

}  // namespace

// ---- screening table -------------------------------------------------------------------

double f0000(double qvalue) { return formfactor(loce0state, qvalue); }

double f0011(double qvalue) { return formfactor(loce1state, qvalue); }

void calculatesqt() {
  const double m = massdos();
  double kfsquare = m * 2.0 * locefc / common::hbar2overm;
  if (kfsquare <= 0.0) {
    files::writel(common::stderr_unit, {"degeneracy conditions not fulfilled: Ef<0"});
    files::writel(common::stderr_unit,
                  {"S(q,T) can not be evalutated correctly inside CalculateSqT(kSquareMax) "
                   "routine"});
    files::writel(common::stderr_unit,
                  {" for the present time I set Kf=0 in the polarizability equation and do "
                   "not exit"});
    kfsquare = 0.0;
  }
  const double epsi = epsiavg();
  // The wave vectors are independent: each task fills its own entry.
  files::runordered(sqtpoints, [m, kfsquare, epsi](std::size_t entry) {
    common::checkstop();
    const int qcnt = static_cast<int>(entry) + 1;
    const double qq = q_cutoff + (2.0 * kmax - q_cutoff) * (qcnt - 1) / sqtsteps;
    const double f0011q = f0011(qq);
    const double f0000q = f0000(qq);
    if (!(f0000q > 0.0)) fatal("Vanishing form factor F0000 in the lineshape screening table");
    const double piq = (qq * qq >= 4.0 * kfsquare) ? 4.0 * kfsquare / (qq * qq) : 1.0;
    const double epsiq = (m * screeningconst * 4.0 / epsi * f0000q * piq) / qq + 1.0;
    sqt[entry] = 1.0 / (1.0 / epsiq - (1.0 / epsiq - 1.0) * f0011q / f0000q);
  });
  sderivative = (sqt[0] - 1.0) / q_cutoff;
}

double sqtfunction(double qin) {
  if (qin <= q_cutoff) return 1.0 + (sqt[0] - 1.0) * qin / q_cutoff;
  const double dq = (2.0 * kmax - q_cutoff) / sqtsteps;
  const double t = (qin - q_cutoff) / dq;
  // At and beyond 2 kmax both nodes are the last one.
  if (!(t < sqtsteps)) return sqt[sqtpoints - 1];
  const long i = t > 0.0 ? static_cast<long>(t) : 0L;
  const double sl = sqt[static_cast<std::size_t>(i)];
  const double sr = sqt[static_cast<std::size_t>(i + 1)];
  return sl + (sr - sl) * (t - static_cast<double>(i));
}

// ---- mechanisms ------------------------------------------------------------------------

namespace {
// A mechanism at the energy of squared wave number ksquare, with the values of
// the well and a node table of its own.
void atenergy(mechanism row, double ksquare, double& gammaintra, double& gammainter) {
  const wellvalues well = lookupwell();
  scratch s = newscratch();
  row(well, energyat(well, ksquare), s, gammaintra, gammainter);
}
}  // namespace

void gammairs(double ksquare, double& gammaintra, double& gammainter) {
  atenergy(rowirs, ksquare, gammaintra, gammainter);
}
void gammaiis(double ksquare, double& gammaintra, double& gammainter) {
  atenergy(rowiis, ksquare, gammaintra, gammainter);
}
void gammalas(double ksquare, double& gammaintra, double& gammainter) {
  atenergy(rowlas, ksquare, gammaintra, gammainter);
}
void gammaops(double ksquare, double& gammaintra, double& gammainter) {
  atenergy(rowops, ksquare, gammaintra, gammainter);
}
void gammaals(double ksquare, double& gammaintra, double& gammainter) {
  atenergy(rowals, ksquare, gammaintra, gammainter);
}

// ---- table, integrand, half width -------------------------------------------------------

void calculategamma() {
  const wellvalues well = lookupwell();
  // Nothing else is shared between energies: one task per row, the rows
  // written in table order.
  files::runordered(gammaepoints,
                    [&well](std::size_t row) { gammarow(well, static_cast<int>(row) + 1); });
}

double mainenergyintegrandfunction(double e, double omega_e10) {
  const double de = energyarraygamma[1] - energyarraygamma[0];
  const double t = e / de;
  // At and past the table end the last row serves on both sides.
  const long i = !(t < gammaesteps) ? gammaepoints - 1 : (t > 0.0 ? static_cast<long>(t) : 0L);
  const long left = i + 1;
  const long right = std::min(i + 2, static_cast<long>(gammaepoints));
  const double gl = rowsum(static_cast<int>(left));
  const double gr = rowsum(static_cast<int>(right));
  const double gammae = gl + (gr - gl) * (t - static_cast<double>(i));
  const double denom = omega_e10 * omega_e10 + gammae * gammae;
  // Zero broadening exactly at the line centre: no width, no contribution.
  const double lorentian = denom > 0.0 ? gammae / denom : 0.0;
  const double kt = inputdata::getkt();
  double fermifunction;
  if (kt > 0.0) {
    fermifunction = 1.0 / (std::exp((e - locefc) / kt) + 1.0);
  } else {  // T = 0: the step of the zero-temperature limit
    fermifunction = e < locefc ? 1.0 : (e == locefc ? 0.5 : 0.0);
  }
  return lorentian * fermifunction;
}

double gethalfwidth(std::span<const double> spectrum, std::span<const double> energyarray) {
  const std::size_t n = std::min(spectrum.size(), energyarray.size());
  if (n == 0) return 0.0;
  double spectrummax = spectrumfloor;
  std::size_t energycntmax = 1;
  for (std::size_t k = 1; k <= n; ++k) {
    if (spectrum[k - 1] > spectrummax) {
      spectrummax = spectrum[k - 1];
      energycntmax = k;
    }
  }
  const double h = spectrummax * 0.5;
  // Without a crossing on a side, that side's edge is the grid end.
  double energyleft = energyarray[0];
  double energyright = energyarray[n - 1];
  for (std::size_t k = 1; k <= energycntmax && k + 1 <= n; ++k) {
    if (h - spectrum[k - 1] > 0.0 && h - spectrum[k] < 0.0)
      energyleft = (energyarray[k - 1] + energyarray[k]) / 2.0;
  }
  for (std::size_t k = energycntmax; k + 1 <= n; ++k) {
    if (h - spectrum[k - 1] < 0.0 && h - spectrum[k] > 0.0)
      energyright = (energyarray[k - 1] + energyarray[k]) / 2.0;
  }
  return (energyright - energyleft) * 0.5;
}

// ---- driver ------------------------------------------------------------------------------

std::vector<double> photonenergies(double e10, double gamma) {
  if (!(gamma > 0.0) || !std::isfinite(gamma))
    fatal("ISBLineshape needs a positive Lorentzian broadening (gamma).");
  double omegamin = e10 - common::lorentzian_cutoff * gamma;
  if (!(omegamin > 0.0)) omegamin = 0.0;
  const double omegamax = e10 + common::lorentzian_cutoff * gamma;
  const double quotient = (omegamax - omegamin) / (gamma / common::gamma_resolution);
  if (!(quotient >= 2.0) || !std::isfinite(quotient))
    fatal("Wrong photon energy range in the lineshape module");
  // The energies and the line at them must fit in memory before the count
  // becomes an integer.
  requirememory("photon energies of the lineshape (gamma)",
                std::trunc(quotient) * photonbytesperpoint);
  const auto sizeomega = static_cast<std::size_t>(quotient);
  const double deltaomega = (omegamax - omegamin) / static_cast<double>(sizeomega - 1);
  std::vector<double> omegaarray;
  try {
    omegaarray.resize(sizeomega);
  } catch (const std::bad_alloc&) {
    fatal(allocationmessage);
  } catch (const std::length_error&) {
    fatal(allocationmessage);
  }
  for (std::size_t i = 1; i <= sizeomega; ++i)
    omegaarray[i - 1] = static_cast<double>(i - 1) * deltaomega + omegamin;
  return omegaarray;
}

void setrunstate(const std::vector<double>& zarray, const std::vector<double>& donorsigma,
                 const layers::layerstack& layerarray, std::span<const double> e0state,
                 std::span<const double> e1state, double e10, double efc, int gewellidx) {
  const std::size_t n = zarray.size();
  if (n < 2 || donorsigma.size() != n) fatal("Wrong size of arrays in ISBLineshape");
  if (e0state.size() != n || e1state.size() != n)
    fatal("ISBLineshape needs the envelopes of the two lowest L states.");
  if (gewellidx < 2 || gewellidx >= static_cast<int>(layerarray.size()))
    fatal("ISBLineshape needs a Ge well with a barrier layer on each side.");
  // The copies, the donor slices and a node table per thread must fit.
  const double pointbytes = copiedgridarrays * sizeof(double) + sizeof(donorslice) +
                            static_cast<double>(common::threadcount()) * sizeof(double);
  requirememory("copies of the grid arrays of the lineshape",
                static_cast<double>(n) * pointbytes +
                    static_cast<double>(layerarray.size()) * sizeof(layers::singlelayer));
  try {
    loczarray = zarray;
    locdonorsigma = donorsigma;
    loclayerarray = layerarray;
    loce0state.assign(e0state.begin(), e0state.end());
    loce1state.assign(e1state.begin(), e1state.end());
  } catch (const std::bad_alloc&) {
    releaserunstate();
    fatal(allocationmessage);
  }
  loce10 = e10;
  locefc = efc;
  locgewellidx = gewellidx;
  zleft = zarray[0];
  dz = zarray[1] - zarray[0];
  zright = zarray[n - 1];
  const double range = common::kt_cutoff * inputdata::getkt() + efc;
  for (int i = 1; i <= gammaepoints; ++i)
    energyarraygamma[static_cast<std::size_t>(i - 1)] = range * (i - 1) / gammaesteps;
  kmax = std::sqrt(massdos() * 2.0 * energyarraygamma[gammaepoints - 1] / common::hbar2overm);
}

void releaserunstate() {
  loczarray = {};
  locdonorsigma = {};
  loclayerarray = {};
  loce0state = {};
  loce1state = {};
}

void isblineshape(const std::vector<double>& zarray, const std::vector<double>& donorsigma,
                  const layers::layerstack& layerarray, std::span<const double> e0state,
                  std::span<const double> e1state, double e10, double efc, int gewellidx) {
  if (inputdata::getnumreps() != 1)
    fatal("ISBLineshape works only with one repetition of the period (only one Ge well).");
  const double kt = inputdata::getkt();
  // An empty or undefined energy range (efc not a number) cannot be tabulated.
  if (!(common::kt_cutoff * kt + efc > 0.0)) fatal("Wrong energy range in the lineshape module");
  // The photon grid is built here, so that a grid that cannot exist stops the
  // run before the costly table.
  const std::vector<double> omegaarray =
      photonenergies(e10, inputdata::getlorentzianbroadening());
  const std::size_t sizeomega = omegaarray.size();
  std::vector<double> resigmazz;
  try {
    resigmazz.resize(sizeomega);
  } catch (const std::bad_alloc&) {
    fatal(allocationmessage);
  }

  copiesguard guard;
  setrunstate(zarray, donorsigma, layerarray, e0state, e1state, e10, efc, gewellidx);

  files::writel(common::stderr_unit,
                {"Calculating the S(q,T) array for the screening function"});
  calculatesqt();
  files::writel(common::stderr_unit, {"Calculating the Gamma(E) array"});
  files::writef(files::lineshapegammaefile(), "(12A)",
                {"#Energy (meV)", " GammaTot (meV)", " GammaIRSintra", " GammaIRSinter",
                 " GammaIISintra", " GammaIISinter", "  GammaLASintra", " GammaLASinter",
                 " GammaOPSintra", " GammaOPSinter", " GammaALSintra", " GammaALSinter"});
  calculategamma();
  // The broadening table is complete: out to the disk before the line.
  files::flushfile(files::lineshapegammaefile());
  files::writel(common::stderr_unit, {"Done"});

  // One task per photon energy; each fills its own entry of resigmazz.
  const double top = common::kt_cutoff * kt + locefc;
  files::runordered(sizeomega, [&](std::size_t point) {
    common::checkstop();
    const double omega_e10 = omegaarray[point] - e10;
    auto integrand = [omega_e10](double e) { return mainenergyintegrandfunction(e, omega_e10); };
    int ier = 0;
    const double resigmazzomega =
        integrate(integrand, 0.0, top, abserrorenergyint, relerrorenergyint, ier);
    if (ier != 0)
      files::writel(common::stderr_unit,
                    {"Error while integrating in energy the broadening parameter (main energy "
                     "integrand)"});
    resigmazz[point] = resigmazzomega;
  });

  const double halfwidth = gethalfwidth(resigmazz, omegaarray);
  files::writel(files::lineshapeabsorptionfile(),
                {"#Total_halfWidth_of_the_absorption_peak=", halfwidth, " (meV)"});
  files::writel(files::lineshapeabsorptionfile(),
                {"#Photon Energy (meV)", " absorption (a.u.)"});
  for (std::size_t i = 0; i < sizeomega; ++i)
    files::writel(files::lineshapeabsorptionfile(), {omegaarray[i], resigmazz[i]});
}

// ---- state access ------------------------------------------------------------------------

void resetlineshape() {
  releaserunstate();
  loce10 = locefc = 0.0;
  locgewellidx = 0;
  dz = zleft = zright = 0.0;
  energyarraygamma = {};
  kmax = 0.0;
  sqt = unscreened();
  sderivative = 0.0;
  for (auto& row : gammaarray)
    for (auto& mech : row) mech[0] = mech[1] = 0.0;
}

double getkmax() { return kmax; }
double getsderivative() { return sderivative; }
const std::array<double, sqtpoints>& getsqt() { return sqt; }
const std::array<double, gammaepoints>& getenergyarraygamma() { return energyarraygamma; }
double getgammaarray(int ecnt, int mechanism, int kind) {
  return gammaarray[ecnt - 1][mechanism - 1][kind - 1];
}

}  // namespace lineshape
