// Ionized-impurity fluxes between the three levels and the screened
// form-factor tables of the Coulomb channels.
#include "donorkick.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "triostate.hpp"

namespace donorkick {

namespace {

constexpr double qalfamax = 0.5;                    // end of the q grid (1/Angstrom)
constexpr double twoe2overeps0 = 2.0 * common::e2overeps0;  // 2 e^2 / eps0 (meV cm)
// Exact comparison on purpose: a change to common::e2overeps0 that moves the product by even one
// bit stops the build here.
static_assert(twoe2overeps0 == 0.00361902524);
constexpr int numlevels = triostate::numlevels;

[[noreturn]] void fatal(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// The donor-weighted form factor of one level pair on the q grid.
formfactorrow rowof(int i, int f) {
  const std::vector<double>& qa = triostate::qalfaarray;
  // The table holds 3 x 3 level pairs for each q point, hence 9 values per q. The row starts at
  // its pair's first q point and uses jif_index(1, 1, 2) as the stride, which relies on
  // jif_index(1, 1, 1) being 0. It is built from raw pointers into the global vectors, so these
  // must not be resized while a row is in use.
  if (qa.size() < 2 || triostate::jifalfaintegrandvector.size() != 9 * qa.size())
    fatal("The impurity form-factor table is not built");
  return {qa.data(), qa.size(),
          triostate::jifalfaintegrandvector.data() + triostate::jif_index(i, f, 1),
          triostate::jif_index(1, 1, 2)};
}

// J(q(theta)) of the impurity channel.
inline double interpolate(const formfactorrow& row, double theta, double ki, double ka) {
  return interpolateformfactor(row, theta, ki, ka, false);
}

// f_i x A x (1 - f_f) (lead 1) or E x A x f_i x (1 - f_f) (lead E), with A
// the angle integral of the interpolated form factor at the wave numbers of E.
double impurityintegrand(double e, const triostate::wiisneintegrandparams& par,
                         const formfactorrow& row, bool energy) {
  const double c = triostate::k2factor();
  // Both roots need e at or above the two level energies, otherwise they are NaN. impurityflux
  // ensures this by starting its integral at the higher level.
  const double kini = std::sqrt((e - par.inie0) * c);
  const double kalfa = std::sqrt((e - par.fine0) * c);
  double a = 0.0;
  int ier = 0;
  // The angle quadrature's code is not examined; its value is used as it is.
  integration::dqags_wrapper(
      [&row, kini, kalfa](double theta) { return interpolate(row, theta, kini, kalfa); }, 0.0,
      common::pi, 0.0, triostate::angle_relerror, a, ier);
  const double fi = inputdata::getfermidirac(e, par.inimu, par.inikt);
  const double ff = inputdata::getfermidirac(e, par.finmu, par.finkt);
  if (energy) return e * a * fi * (1.0 - ff);
  return fi * a * (1.0 - ff);
}

// Shared body of the two flux routines.
double impurityflux(bool energy, double inie, double inimu, double inieleckt, int localinicnt,
                    double fine, double finmu, double fineleckt, int localfincnt) {
  // With levels at 5 and 10 the integral starts at 10, where the wave number of the higher level
  // is 0 and that of the lower one belongs to an energy of 5.
  const double lower = std::max(inie, fine);
  const double upper = common::kt_cutoff * inieleckt + inimu;
  // Negated so that a NaN upper limit also gives zero flux. An initial level whose cutoff lies at
  // or below the start of the range returns here, before the table is looked at.
  if (!(upper > lower)) return 0.0;
  const triostate::wiisneintegrandparams record{inie, inimu, inieleckt, fine, finmu, fineleckt};
  const formfactorrow row = rowof(localinicnt, localfincnt);
  double result = 0.0;
  int ier = 0;
  integration::dqags_wrapper(
      [&record, &row, energy](double e) { return impurityintegrand(e, record, row, energy); },
      lower, upper, 0.0, triostate::flux_relerror, result, ier);
  // Unlike the angle integral, whose status is ignored, a nonzero status of the energy integral
  // ends the process.
  if (ier != 0)
    fatal(energy ? "Error while integrating the E flux integral in CalcWEnergy_IIS"
                 : "Error while integrating the N flux integral in CalcWNumber_IIS");
  return triostate::coulombflux(result);
}

// Fills w (initial, final) for all ordered pairs, one concurrent task per
// pair, and returns, per level, timestep x (incoming - outgoing).
std::array<double, 3> stepdriver(bool energy, triostate::fluxmatrix& w,
                                 const std::array<double, 3>& e,
                                 const std::array<double, 3>& subef,
                                 const std::array<double, 3>& subeleckt) {
  constexpr auto& pairs = triostate::levelpairs;
  for (int i = 0; i < numlevels; ++i) w[i][i] = 0.0;
  // Level numbers are 1-based and the arrays 0-based: pair (2, 3) writes w[1][2]. A task writes
  // just the element of its own pair, so the tasks need no lock, but they all read the global
  // form-factor table, which must be filled before and left alone while they run.
  files::runordered(pairs.size(), [&](std::size_t k) {
    const int i = pairs[k][0], f = pairs[k][1];
    w[i - 1][f - 1] = impurityflux(energy, e[i - 1], subef[i - 1], subeleckt[i - 1], i,
                                   e[f - 1], subef[f - 1], subeleckt[f - 1], f);
  });
  return triostate::stepchange(w, inputdata::gettimestep());
}

}  // namespace

// Reports the limits of the global q table, not of a table passed in, so that table must not be
// empty. Does not return.
void qrangefailure(double q, bool withfirstpoint) {
  const std::vector<double>& qa = triostate::qalfaarray;
  files::writel(common::stderr_unit, {"error in qalfa range, extend table domain"});
  files::writel(common::stderr_unit, {"qAlfa", q});
  if (withfirstpoint) files::writel(common::stderr_unit, {"qAlfaMin", qa.front()});
  files::writel(common::stderr_unit, {"qAlfaMax", qa.back()});
  common::exitwitherror();
}

double screeningwavenumber(double totaldonors) {
  std::string key = inputdata::getscreening();
  // A key of blanks gives npos, and npos + 1 wraps to 0, so the whole string is erased. "TF  " has
  // its last non-blank at 1 and is cut from 2 on.
  key.erase(key.find_last_not_of(' ') + 1);
  double qs;
  if (key == "TF") {
    qs = 0.125 * triostate::eintparams.dos * common::e2overeps0 / triostate::eps;
  } else {
    // Taken for any key other than exactly "TF", including an empty one. A negative donor total or
    // a zero kT can make the result NaN or infinite; makejifalfaintegrandvector checks for that.
    qs = std::sqrt(twoe2overeps0 * totaldonors / triostate::eps / inputdata::getkt());
  }
  return qs;
}

void makejifalfaintegrandvector(std::vector<double>& qalfaarray,
                                std::vector<double>& jifalfaintegrandvector,
                                std::vector<double>& jifalfaintegrandvectoree,
                                const std::vector<double>& zarray,
                                const common::bandstates& states,
                                std::span<const double> donorsigma, double totaldonors,
                                double nqalfa) {
  const std::size_t nz = zarray.size();
  const std::size_t nq = qalfaarray.size();
  const common::statematrix& psi = states[common::band_l - 1];
  if (nz < 2 || nq < 1 || static_cast<std::size_t>(psi.rows) != nz || psi.cols < numlevels ||
      donorsigma.size() != zarray.size() || jifalfaintegrandvector.size() != 9 * nq ||
      jifalfaintegrandvectoree.size() != 27 * nq) {
    fatal("Wrong size of arrays in MakeJIfAlfaIntegrandVector");
  }

  const double qs = screeningwavenumber(totaldonors);
  // An infinite value would silently turn the tables into zeros, and a NaN would spread to every
  // computed entry.
  if (!std::isfinite(qs)) {
    files::writel(common::stderr_unit,
                  {"Screening wave number is not finite in MakeJIfAlfaIntegrandVector:", qs});
    common::exitwitherror();
  }

  // The grid starts at dq, not at 0, and ends at qalfamax only if nqalfa equals the size of
  // qalfaarray. For 100 points dq is 0.005 and q runs from 0.005 to about 0.5, up to the rounding
  // of the running sum.
  const double dq = qalfamax / nqalfa;
  double qrun = 0.0;
  for (double& q : qalfaarray) {
    qrun += dq;
    q = qrun;
  }

  // The first step weights all the sums, so the grid must be evenly spaced; it must also ascend,
  // or the decay factors would exceed 1.
  const double dz = zarray[1] - zarray[0];
  // The loops below fill pairs of different levels only, so entries with i equal to f keep this
  // zero.
  std::fill(jifalfaintegrandvector.begin(), jifalfaintegrandvector.end(), 0.0);
  std::fill(jifalfaintegrandvectoree.begin(), jifalfaintegrandvectoree.end(), 0.0);

  std::vector<double> prod(nz);     // psi_i psi_f
  std::vector<double> decay(nz);    // e^(-q (z_(j+1) - z_j))
  std::vector<double> forward(nz);  // sum over j >= j0
  // Computes (1,2), (1,3) and (2,3); the product psi_i psi_f is symmetric, so the reversed pairs
  // are copied at the end of each pass.
  for (int i = 1; i <= 2; ++i) {
    files::writel(common::stdout_unit, {"JAlfa", i});
    for (int f = i + 1; f <= numlevels; ++f) {
      const double* psii = psi.col(i - 1);
      const double* psif = psi.col(f - 1);
      for (std::size_t j = 0; j < nz; ++j) prod[j] = psif[j] * psii[j];
      for (std::size_t n = 1; n <= nq; ++n) {
        common::checkstop();
        const double q = qalfaarray[n - 1];
        // X(j0) = dz sum_j psi_i psi_f e^(-q |z_j - z_j0|), as two running
        // sums carried from point to point by the decay factor of each step:
        // linear in the grid and finite for any stack width. Against the
        // direct double sum only the last bits differ (summation order).
        for (std::size_t j = 0; j + 1 < nz; ++j)
          decay[j] = std::exp(-q * (zarray[j + 1] - zarray[j]));
        forward[nz - 1] = prod[nz - 1];
        // For three points: forward[1] = p1 + d1 p2, then forward[0] = p0 + d0 forward[1]. The
        // decrement inside the condition lets the unsigned index reach 0 without wrapping in the
        // body.
        for (std::size_t j = nz - 1; j-- > 0;) forward[j] = prod[j] + decay[j] * forward[j + 1];
        double backward = 0.0;  // sum over j < j0
        double jd = 0.0;
        double jg[3] = {0.0, 0.0, 0.0};
        for (std::size_t j0 = 0; j0 < nz; ++j0) {
          // Leaves out the point j0 itself, which forward already counts. At j0 = 2 it is d1 (d0
          // p0 + p1).
          if (j0 > 0) backward = decay[j0 - 1] * (backward + prod[j0 - 1]);
          const double x = dz * (forward[j0] + backward);
          const double x2 = x * x;
          // Summed without dz, so donorsigma must hold the donors per grid point; the electron
          // sums in jg are densities and get their dz when stored.
          jd += donorsigma[j0] * x2;
          for (int g = 1; g <= numlevels; ++g) {
            const double pg = psi.col(g - 1)[j0];
            jg[g - 1] += pg * pg * x2;
          }
        }
        // The factor 1e8 takes q from 1/Angstrom to 1/cm, the unit of qs. As q starts above 0, the
        // divisor stays positive even when qs is 0.
        const double s = 1e8 * q + qs;
        const double d = s * s;
        jifalfaintegrandvector[triostate::jif_index(i, f, n)] = jd / d;
        for (int g = 1; g <= numlevels; ++g)
          jifalfaintegrandvectoree[triostate::jifee_index(i, f, g, n)] = jg[g - 1] * dz / d;
      }
      for (std::size_t n = 1; n <= nq; ++n) {
        jifalfaintegrandvector[triostate::jif_index(f, i, n)] =
            jifalfaintegrandvector[triostate::jif_index(i, f, n)];
        for (int g = 1; g <= numlevels; ++g)
          jifalfaintegrandvectoree[triostate::jifee_index(f, i, g, n)] =
              jifalfaintegrandvectoree[triostate::jifee_index(i, f, g, n)];
      }
    }
  }
}

double jifalfaintegrand(double theta, double kini, double kalfa, int iisinicnt, int iisfincnt) {
  return interpolate(rowof(iisinicnt, iisfincnt), theta, kini, kalfa);
}

// Builds the table row anew on each call, whereas the flux routines build it once per integral. e
// must not lie below either level of p.
double wiisnintegrand(double e, const triostate::wiisneintegrandparams& p, int iisinicnt,
                      int iisfincnt) {
  return impurityintegrand(e, p, rowof(iisinicnt, iisfincnt), false);
}

double wiiseintegrand(double e, const triostate::wiisneintegrandparams& p, int iisinicnt,
                      int iisfincnt) {
  return impurityintegrand(e, p, rowof(iisinicnt, iisfincnt), true);
}

double calcwnumber_iis(double inie, double inimu, double inieleckt, int localinicnt,
                       double fine, double finmu, double fineleckt, int localfincnt) {
  return impurityflux(false, inie, inimu, inieleckt, localinicnt, fine, finmu, fineleckt,
                      localfincnt);
}

double calcwenergy_iis(double inie, double inimu, double inieleckt, int localinicnt,
                       double fine, double finmu, double fineleckt, int localfincnt) {
  return impurityflux(true, inie, inimu, inieleckt, localinicnt, fine, finmu, fineleckt,
                      localfincnt);
}

std::array<double, 3> iisnumber(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double currenttime) {
  const std::array<double, 3> result =
      stepdriver(false, triostate::wnumber_iis, e, subef, subeleckt);
  // Must follow stepdriver, which fills wnumber_iis for this step; earlier, the rows would show
  // the previous step's rates.
  triostate::writepairrows(triostate::ionizedimpurity, currenttime,
                           triostate::pairrowsof(triostate::wnumber_iis, inputdata::gettimestep()));
  return result;
}

// Writes no rows: the pair rates stay in wenergy_iis and only the change per level is returned.
std::array<double, 3> iisenergy(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double /*currenttime*/) {
  return stepdriver(true, triostate::wenergy_iis, e, subef, subeleckt);
}

}  // namespace donorkick
