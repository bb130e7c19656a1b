// Fast electron-electron fluxes between the three levels.
#include "quickclash.hpp"

#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "donorkick.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "triostate.hpp"

namespace quickclash {

namespace {

// Marked noreturn, so rowof can call it as a bare statement and go straight on to build its
// result.
[[noreturn]] void sizefailure() {
  files::writel(common::stderr_unit, {"Wrong size of arrays in JifAlfaIntegrandEE"});
  common::exitwitherror();
}

// The source-weighted form factor of one (initial, final, source) triple on
// the q grid, and the source density.
struct sourcerow {
  // Strided view of one triple: the q grid with its length, the triple's first table entry, and
  // the step to its entry at the next q.
  donorkick::formfactorrow table;
  // Sheet density of the source level in cm^-2. It multiplies the interpolated value, so the table
  // itself stays independent of density and one table serves each time step's populations.
  double n;
};

// Levels are 1-based. The size test wants 27 entries per q point, one for each of the 3 x 3 x 3
// level triples, and at least two q points, since linear interpolation needs an interval. The last
// table argument is the index of triple (1,1,1) at the second q point, used as the stride between
// neighbouring q values. The row is built from addresses inside the shared arrays, so these must
// not be resized while it is in use.
sourcerow rowof(int i, int f, int g, double nchargedensity) {
  const std::vector<double>& qa = triostate::qalfaarray;
  if (qa.size() < 2 || triostate::jifalfaintegrandvectoree.size() != 27 * qa.size())
    sizefailure();
  return {{qa.data(), qa.size(),
           triostate::jifalfaintegrandvectoree.data() + triostate::jifee_index(i, f, g, 1),
           triostate::jifee_index(1, 1, 1, 2)},
          nchargedensity};
}

// The interpolated form factor times the source density; a q outside the
// grid stops the run with the message that names the first grid point too.
inline double interpolate(const sourcerow& row, double theta, double kini, double kalfa) {
  // The final true selects the variant of the out-of-grid message that includes the first grid
  // point.
  return donorkick::interpolateformfactor(row.table, theta, kini, kalfa, true) * row.n;
}

// The angle integral of the row's form factor at energy e for the record's
// pair. Its quadrature code is not examined.
double angleintegral(double e, const triostate::wfasteesneintegrandparams& par,
                     const sourcerow& row) {
  // 2 m / hbar^2 in 1/(Angstrom^2 meV).
  const double c = triostate::k2factor();
  // The square roots need e at or above both subband edges. fasteesflux guarantees this by
  // starting its integral at the higher edge; a caller that uses the integrands directly has to
  // keep to it, or a root becomes NaN.
  const double kini = std::sqrt((e - par.inie0) * c);
  const double kalfa = std::sqrt((e - par.fine0) * c);
  double a = 0.0;
  int ier = 0;
  integration::dqags_wrapper(
      [&row, kini, kalfa](double theta) { return interpolate(row, theta, kini, kalfa); }, 0.0,
      common::pi, 0.0, triostate::angle_relerror, a, ier);
  return a;
}

// Occupied initial state times angle integral times empty final state. The factor 1 - ff is Pauli
// blocking: when the final level is full at this energy, ff is near 1 and the contribution
// vanishes. Both occupations are taken at the same e because the collision is elastic for the
// scattered electron.
double numberintegrand(double e, const triostate::wfasteesneintegrandparams& par,
                       const sourcerow& row) {
  const double a = angleintegral(e, par, row);
  const double fi = inputdata::getfermidirac(e, par.inimu, par.inikt);
  const double ff = inputdata::getfermidirac(e, par.finmu, par.finkt);
  return fi * a * (1.0 - ff);
}

// The number integrand weighted with e. The energy is the total electron energy on the scale of
// the level edges, not the kinetic energy above an edge.
double energyintegrand(double e, const triostate::wfasteesneintegrandparams& par,
                       const sourcerow& row) {
  const double a = angleintegral(e, par, row);
  const double fi = inputdata::getfermidirac(e, par.inimu, par.inikt);
  const double ff = inputdata::getfermidirac(e, par.finmu, par.finkt);
  return e * a * fi * (1.0 - ff);
}

// Shared body of the two flux routines; `energy` selects the energy flux.
double fasteesflux(bool energy, double inie, double inimu, double inieleckt, int localinicnt,
                   double fine, double finmu, double fineleckt, int localfincnt,
                   int eesourcecnt, double nchargedensity) {
  // Elastic transfer needs a state in both levels, so the range starts at the higher edge: with
  // inie = 0 and fine = 30 meV, electrons below 30 meV cannot take part.
  const double lower = std::max(inie, fine);
  // Above this energy the initial level is practically empty. With the cutoff of 20, inimu = 10
  // and inieleckt = 25 meV, the range ends at 510 meV, where the occupation is about 2e-9.
  const double upper = common::kt_cutoff * inieleckt + inimu;
  // Written as a negated comparison so that a NaN upper limit also returns 0 here and never
  // reaches the quadrature. The return comes before rowof, so a closed channel does not check the
  // tables.
  if (!(upper > lower)) return 0.0;
  const triostate::wfasteesneintegrandparams par{inie, inimu, inieleckt, fine, finmu, fineleckt};
  const sourcerow row = rowof(localinicnt, localfincnt, eesourcecnt, nchargedensity);
  double integral = 0.0;
  int ier = 0;
  if (energy)
    integration::dqags_wrapper([&](double e) { return energyintegrand(e, par, row); }, lower,
                               upper, 0.0, triostate::flux_relerror, integral, ier);
  else
    integration::dqags_wrapper([&](double e) { return numberintegrand(e, par, row); }, lower,
                               upper, 0.0, triostate::flux_relerror, integral, ier);
  // A failed outer quadrature ends the run, so an unconverged flux cannot enter the populations or
  // energies of the next step.
  if (ier != 0) {
    files::writel(common::stderr_unit,
                  {energy ? "Error while integrating the E flux integral in CalcWEnergy_FastEES"
                          : "Error while integrating the N flux integral in CalcWNumber_FastEES"});
    common::exitwitherror();
  }
  // Both fluxes share this final scaling, since the number and energy integrands differ only in
  // the factor e.
  return triostate::coulombflux(integral);
}

// Shared body of the two step drivers; fills `w` (wnumber_ees or wenergy_ees).
std::array<double, 3> fasteesstep(bool energy, const std::array<double, 3>& e,
                                  const std::array<double, 3>& subn,
                                  const std::array<double, 3>& subef,
                                  const std::array<double, 3>& subeleckt,
                                  triostate::fluxmatrix& w) {
  // One task per (pair, source level), in the order of the loops i, f, g.
  constexpr auto& pairs = triostate::levelpairs;
  constexpr std::size_t numsources = 3;
  // Zeroed because only pairs with different levels get a task. The diagonal entries stay 0 and
  // are copied into w as such below.
  double w3[3][3][3] = {};
  // The task number encodes pair and source: k = 7 gives pair index 7 / 3 = 2 and source level 7 %
  // 3 + 1 = 2. The first index into pairs is 0-based, while the levels stored there are 1-based.
  files::runordered(pairs.size() * numsources, [&](std::size_t k) {
    const int i = pairs[k / numsources][0], f = pairs[k / numsources][1];
    const int g = static_cast<int>(k % numsources) + 1;
    // Each task writes its own element of w3 and otherwise reads shared data, so no locking is
    // needed.
    w3[i - 1][f - 1][g - 1] = fasteesflux(energy, e[i - 1], subef[i - 1], subeleckt[i - 1], i,
                                          e[f - 1], subef[f - 1], subeleckt[f - 1], f, g,
                                          subn[g - 1]);
  });
  // Summed after the tasks, in the fixed order of source levels 1, 2, 3. Floating-point addition
  // depends on order, so adding inside the tasks could make the result vary with scheduling.
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f) w[i][f] = ((0.0 + w3[i][f][0]) + w3[i][f][1]) + w3[i][f][2];
  return triostate::stepchange(w, inputdata::gettimestep());
}

}  // namespace

// This and the two integrands below build and check the row on each call, whereas the flux routine
// builds it once for a whole integral.
double jifalfaintegrandee(double theta, double kini, double kalfa, int eesinicnt, int eesfincnt,
                          int eesourcecnt, double nchargedensity) {
  return interpolate(rowof(eesinicnt, eesfincnt, eesourcecnt, nchargedensity), theta, kini,
                     kalfa);
}

double weesnintegrand(double e, const triostate::wfasteesneintegrandparams& p, int eesinicnt,
                      int eesfincnt, int eesourcecnt, double nchargedensity) {
  return numberintegrand(e, p, rowof(eesinicnt, eesfincnt, eesourcecnt, nchargedensity));
}

double weeseintegrand(double e, const triostate::wfasteesneintegrandparams& p, int eesinicnt,
                      int eesfincnt, int eesourcecnt, double nchargedensity) {
  return energyintegrand(e, p, rowof(eesinicnt, eesfincnt, eesourcecnt, nchargedensity));
}

double calcwnumber_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt,
                           int eesourcecnt, double nchargedensity) {
  return fasteesflux(false, inie, inimu, inieleckt, localinicnt, fine, finmu, fineleckt,
                     localfincnt, eesourcecnt, nchargedensity);
}

double calcwenergy_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt,
                           int eesourcecnt, double nchargedensity) {
  return fasteesflux(true, inie, inimu, inieleckt, localinicnt, fine, finmu, fineleckt,
                     localfincnt, eesourcecnt, nchargedensity);
}

std::array<double, 3> fasteesnumber(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt, double currenttime,
                                    triostate::fluxmatrix& wnumber) {
  const std::array<double, 3> result = fasteesstep(false, e, subn, subef, subeleckt, wnumber);
  // Must follow fasteesstep, which fills wnumber; earlier, the rows would show the matrix as the
  // caller handed it in.
  triostate::writepairrows(triostate::electronelectron, currenttime,
                           triostate::pairrowsof(wnumber, inputdata::gettimestep()));
  return result;
}

// The time is unnamed because this driver writes no rows; the parameter keeps the signature equal
// to that of fasteesnumber.
std::array<double, 3> fasteesenergy(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt,
                                    double /*currenttime*/, triostate::fluxmatrix& wenergy) {
  return fasteesstep(true, e, subn, subef, subeleckt, wenergy);
}

}  // namespace quickclash
