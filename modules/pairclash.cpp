// Full electron-electron fluxes between the three levels.
#include "pairclash.hpp"

#include <cmath>
#include <cstddef>

#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "triostate.hpp"

namespace pairclash {

namespace {

// (e^2 / eps0)^2, hbar (meV s) and 2048 pi 1e12 of the flux prefactor.
constexpr double e2overeps0squared = common::e2overeps0 * common::e2overeps0;
static_assert(e2overeps0squared == 3.2743359219392646e-06);
constexpr double hbarmevs = common::hbar;  // meV s
constexpr double twothousandfortyeightpi = 6433981754551896.0;
// Relative tolerance of the inner integrals of the nest: over the energy of
// electron j, over alfa for the number flux, and over theta. (Over alfa the
// energy flux takes the angle tolerance of the Coulomb channels; over the
// energy of electron i both take the flux tolerance.)
constexpr double nested_relerror = 1e-4;

[[noreturn]] void fatal(const files::items& message) {
  files::writel(common::stderr_unit, message);
  common::exitwitherror();
}

// Shared body of the two energy-j integrands.
double jintegrand(double ej, double ki, const triostate::weesneintegrandparams& par,
                  const eesprocess& p, bool energy) {
  const double c = triostate::k2factor();
  const double kj = std::sqrt(c * (ej - par.inie0j));
  const double k2ij_1 = ki * ki + kj * kj;
  const double k2ij_2 = -(kj * 2.0 * ki);
  double b = 0.0;
  int ier = 0;
  integration::dqags_wrapper(
      [k2ij_1, k2ij_2, &p](double alfa) { return ee_alfaintegrand(alfa, k2ij_1, k2ij_2, p); },
      0.0, common::pi, 0.0, energy ? triostate::angle_relerror : nested_relerror, b, ier);
  if (energy && ier != 0)
    files::writel(common::stderr_unit, {"Error while integrating Alfa angle in WEESEJIntegrand", ier});
  const double fj = inputdata::getfermidirac(ej, par.inimuj, par.iniktj);
  return energy ? ej * b * fj : fj * b;
}

// Shared body of the two energy-i integrands.
double iintegrand(double ei, const triostate::weesneintegrandparams& par, const eesprocess& p,
                  bool energy) {
  const double c = triostate::k2factor();
  const double ki = std::sqrt(c * (ei - par.inie0i));
  const double lower = par.inie0j;
  const double upper = common::kt_cutoff * par.iniktj + par.inimuj;
  double d = 0.0;
  int ier = 0;
  // The limits are used as they come. A range that runs backwards (a level
  // without electrons: kTe = 0, mu below its edge) takes energies below the
  // edge, whose NaN wave numbers make the alfa integrand 0: the integral is 0.
  integration::dqags_wrapper(
      [ki, &par, &p, energy](double ej) { return jintegrand(ej, ki, par, p, energy); }, lower,
      upper, 0.0, nested_relerror, d, ier);
  if (energy) {
    if (ier != 0) {
      files::writel(common::stderr_unit,
                    {"Error while integrating JElectron in WEESEIIntegrand", ier});
      files::writel(common::stdout_unit, {d});
    }
    files::writel(common::stdout_unit,
                  {"(E) ELowBoundary,EUppBoundary,EJIntegral", lower, upper, d});
  } else if (ier != 0) {
    files::writel(common::stderr_unit, {"Error while integrating JElectron in WEESNIIntegrand"});
    files::writel(common::stderr_unit, {"WEESNJIntegral Error:", ier});
  }
  const double fi = inputdata::getfermidirac(ei, par.inimui, par.inikti);
  const double ff = inputdata::getfermidirac(ei, par.finmuf, par.finktf);
  return energy ? ei * d * fi * (1.0 - ff) : fi * d * (1.0 - ff);
}

// Shared body of the two flux routines.
double eesflux(bool energy, double iniei, double inimui, double inieleckti, int localinicnti,
               double iniej, double inimuj, double inielecktj, int localinicntj, double finef,
               double finmuf, double finelecktf, int localfincntf, double fineg,
               int localfincntg) {
  triostate::weesneintegrandparams par;
  par.inie0i = iniei;
  par.inimui = inimui;
  par.inikti = inieleckti;
  par.fine0f = finef;
  par.finmuf = finmuf;
  par.finktf = finelecktf;
  par.inie0j = iniej;
  par.inimuj = inimuj;
  par.iniktj = inielecktj;
  par.fine0g = fineg;
  const double dos = triostate::eintparams.dos;
  eesprocess p;
  p.inicnti = localinicnti;
  p.fincntf = localfincntf;
  p.inicntj = localinicntj;
  p.fincntg = localfincntg;
  p.kfi = std::sqrt((2.0 * dos) * common::pi * inimui * 0.25 * 1e-16);
  p.deltak02 = (iniej + iniei - finef - fineg) * dos * common::pi * 1e-16;
  const double lower = iniei;
  const double upper = common::kt_cutoff * inieleckti + inimui;
  double integral = 0.0;
  int ier = 0;
  // As for electron j, the limits are used as they come.
  integration::dqags_wrapper(
      [&par, &p, energy](double ei) { return iintegrand(ei, par, p, energy); }, lower, upper,
      0.0, triostate::flux_relerror, integral, ier);
  if (ier != 0) {
    if (energy) {
      files::writel(common::stderr_unit,
                    {"Error while integrating the N flux integral in CalcWEnergy_EES"});
      files::writel(common::stderr_unit, {"WEESEIntegral Error:", ier});
    } else {
      files::writel(common::stderr_unit,
                    {"Error while integrating the N flux integral in CalcWNumber_EES"});
      files::writel(common::stderr_unit, {"WEESNIntegral Error:", ier});
    }
  }
  if (energy) files::writel(common::stdout_unit, {"********(E) Integral", integral});
  return dos * dos * dos * integral * e2overeps0squared / hbarmevs / twothousandfortyeightpi;
}

// Sums the process array w4 (i, f, j, g) into the module matrix and returns
// timestep x (incoming - outgoing) per level.
std::array<double, 3> stepresult(const double (&w4)[3][3][3][3], triostate::fluxmatrix& w) {
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f) {
      double sum = 0.0;
      for (int g = 0; g < 3; ++g)
        sum += 0.0 + w4[i][f][0][g] + w4[i][f][1][g] + w4[i][f][2][g];
      w[i][f] = sum;
    }
  return triostate::stepchange(w, inputdata::gettimestep());
}

// The flux of the process (i, j) -> (f, g) of the given levels.
double processflux(bool energy, const std::array<double, 3>& e,
                   const std::array<double, 3>& subef, const std::array<double, 3>& subeleckt,
                   int i, int j, int f, int g) {
  const auto fn = energy ? calcwenergy_ees : calcwnumber_ees;
  return fn(e[i - 1], subef[i - 1], subeleckt[i - 1], i, e[j - 1], subef[j - 1],
            subeleckt[j - 1], j, e[f - 1], subef[f - 1], subeleckt[f - 1], f, e[g - 1], g);
}

// The fluxes of the first `count` processes (i, j, f, g) as concurrent tasks,
// stored at (i, f, j, g) of an array that is 0 elsewhere; then the step
// result of the module matrix w.
std::array<double, 3> stepdrive(bool energy, const std::array<std::array<int, 4>, 12>& processes,
                                std::size_t count, const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt,
                                triostate::fluxmatrix& w) {
  double w4[3][3][3][3] = {};
  files::runordered(count, [&](std::size_t k) {
    const auto [i, j, f, g] = processes[k];
    w4[i - 1][f - 1][j - 1][g - 1] = processflux(energy, e, subef, subeleckt, i, j, f, g);
  });
  return stepresult(w4, w);
}

}  // namespace

void makeaijfgintegrandvector(std::vector<double>& aijfgintegrandvector,
                              const std::vector<double>& zarray,
                              const common::bandstates& states) {
  std::vector<double>& qa = triostate::qalfaarrayees;
  const common::statematrix& psi = states[0];
  const std::size_t n = zarray.size();
  if (qa.empty() || aijfgintegrandvector.size() != 81 * qa.size() || n < 2 || psi.cols < 3 ||
      static_cast<std::size_t>(psi.rows) != n)
    fatal({"Wrong size of arrays in MakeAijfgIntegrandVector"});

  const double dq = triostate::qalfamaxees / triostate::nqalfaees;
  double q = 0.0;
  for (double& x : qa) x = (q += dq);
  const double dz = zarray[1] - zarray[0];
  for (double& x : aijfgintegrandvector) x = 0.0;

  // X(j0) = dz x sum over j of p(j) e^(-q |z_j - z_j0|) with p = psi_f psi_g,
  // by one backward and one forward recursion over the grid instead of the
  // products e^(q z) x (sum of terms with e^(-q z)): the same sums in another
  // order (differences in the last bits only), and finite for any stack width.
  std::vector<double> p(n), x(n), decay(n > 0 ? n - 1 : 0);
  const std::size_t nqe = qa.size();
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f)
      for (int j = 1; j <= 3; ++j)
        for (int g = 1; g <= 3; ++g) {
          if (f == i && g == j && j != i)
            files::writel(common::stdout_unit, {"1111", i, f, j, g});
          else if (j == f && g == i && f != i)
            files::writel(common::stdout_unit, {"2222", i, f, j, g});
          else
            continue;
          const double* psii = psi.col(i - 1);
          const double* psif = psi.col(f - 1);
          const double* psij = psi.col(j - 1);
          const double* psig = psi.col(g - 1);
          for (std::size_t k = 0; k < n; ++k) p[k] = psif[k] * psig[k];
          for (std::size_t m = 1; m <= nqe; ++m) {
            common::checkstop();
            const double qm = qa[m - 1];
            for (std::size_t k = 0; k + 1 < n; ++k)
              decay[k] = std::exp(-qm * (zarray[k + 1] - zarray[k]));
            // Terms at and above j0.
            double above = 0.0;
            for (std::size_t k = n; k-- > 0;) {
              above = (k + 1 < n) ? p[k] + decay[k] * above : p[k];
              x[k] = above;
            }
            // Terms below j0.
            double below = 0.0;
            for (std::size_t k = 0; k < n; ++k) {
              if (k > 0) below = decay[k - 1] * (below + p[k - 1]);
              x[k] = dz * (x[k] + below);
            }
            double a = 0.0;
            for (std::size_t k = 0; k < n; ++k) a += psii[k] * psij[k] * x[k];
            aijfgintegrandvector[triostate::aijfg_index(i, f, j, g, m)] = a;
          }
        }
}

double ee_thetaintegrand(double theta, double qalfa_1, double qalfa_2, const eesprocess& p) {
  const std::vector<double>& qa = triostate::qalfaarrayees;
  const std::size_t nqe = qa.size();
  if (nqe < 2 || triostate::aijfgintegrandvector.size() != 81 * nqe)
    fatal({"Wrong size of arrays in EE_ThetaIntegrand"});
  const double q = std::sqrt(qalfa_2 * std::cos(theta) + qalfa_1);

  // Screening factor. Without a positive Fermi wave number (quasi-Fermi level
  // of the initial level at or below 0) it has no finite value.
  const double kfi = p.kfi;
  if (!(kfi > 0.0))
    fatal({"Error in EE_ThetaIntegrand: no screening for a quasi-Fermi level at or below 0, kFi=",
           kfi});
  const double s0 = 0.125 * triostate::eintparams.dos * 1e-16;
  double s = s0;
  if (q >= 2.0 * kfi) {
    const double r = 2.0 * kfi / q;
    s = s0 * (1.0 - std::sqrt(1.0 - r * r));
  }

  // Form factor: l = int(q / dq); the test on the quotient also stops on q = 0
  // (no table value there) and on NaN.
  const double dq = qa[1] - qa[0];
  const double r = q / dq;
  if (!(r >= 1.0) || r >= static_cast<double>(nqe)) {
    files::writel(common::stderr_unit, {"error in qalfa range, extend table domain, qAlfa=", q});
    files::writel(common::stderr_unit, {"qAlfaMinEES", qa.front()});
    files::writel(common::stderr_unit, {"qAlfaMaxEES", qa.back()});
    common::exitwitherror();
  }
  const auto l = static_cast<std::size_t>(r);
  const double* t = triostate::aijfgintegrandvector.data();
  const double tl = t[triostate::aijfg_index(p.inicnti, p.fincntf, p.inicntj, p.fincntg, l)];
  const double tl1 = t[triostate::aijfg_index(p.inicnti, p.fincntf, p.inicntj, p.fincntg, l + 1)];
  const double ql = qa[l - 1];
  const double ql1 = qa[l];
  const double ff = (q - ql) * (tl1 - tl) / (ql1 - ql) + tl;

  const double result = ff * ff / (q * s) / (q * s);
  files::writel(common::stdout_unit, {"qAlfa,EpsSC,Fijfg,Integrand", q, s, ff, result});
  return result;
}

double ee_alfaintegrand(double alfa, double k2ij_1, double k2ij_2, const eesprocess& p) {
  const double k2 = k2ij_1 + k2ij_2 * std::cos(alfa);
  const double d = p.deltak02;
  const double qalfa_1 = 0.5 * k2 + 0.25 * d;
  const double qalfa_2 = -(0.5 * std::sqrt(k2) * std::sqrt(k2 + d));
  // Also 0 for a NaN k2 (an energy below its level's edge).
  if (!(k2 + d > 0.0)) return 0.0;
  double result = 0.0;
  int ier = 0;
  const auto theta = [qalfa_1, qalfa_2, &p](double t) {
    return ee_thetaintegrand(t, qalfa_1, qalfa_2, p);
  };
  integration::dqags_wrapper(theta, 0.0, common::pi, 0.0, nested_relerror, result, ier);
  return result;
}

double weesejintegrand(double ej, double ki, const triostate::weesneintegrandparams& par,
                       const eesprocess& p) {
  return jintegrand(ej, ki, par, p, true);
}
double weesnjintegrand(double ej, double ki, const triostate::weesneintegrandparams& par,
                       const eesprocess& p) {
  return jintegrand(ej, ki, par, p, false);
}
double weeseiintegrand(double ei, const triostate::weesneintegrandparams& par,
                       const eesprocess& p) {
  return iintegrand(ei, par, p, true);
}
double weesniintegrand(double ei, const triostate::weesneintegrandparams& par,
                       const eesprocess& p) {
  return iintegrand(ei, par, p, false);
}

double calcwenergy_ees(double iniei, double inimui, double inieleckti, int localinicnti,
                       double iniej, double inimuj, double inielecktj, int localinicntj,
                       double finef, double finmuf, double finelecktf, int localfincntf,
                       double fineg, int localfincntg) {
  return eesflux(true, iniei, inimui, inieleckti, localinicnti, iniej, inimuj, inielecktj,
                 localinicntj, finef, finmuf, finelecktf, localfincntf, fineg, localfincntg);
}

double calcwnumber_ees(double iniei, double inimui, double inieleckti, int localinicnti,
                       double iniej, double inimuj, double inielecktj, int localinicntj,
                       double finef, double finmuf, double finelecktf, int localfincntf,
                       double fineg, int localfincntg) {
  return eesflux(false, iniei, inimui, inieleckti, localinicnti, iniej, inimuj, inielecktj,
                 localinicntj, finef, finmuf, finelecktf, localfincntf, fineg, localfincntg);
}

std::array<double, 3> eesenergy(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double /*currenttime*/,
                                triostate::fluxmatrix& wenergy) {
  // The processes of the loops i, j, f, g with a flux of their own: (i, i) ->
  // (f, f), f != i, and the exchange (i, j) -> (j, i), j != i.
  std::array<std::array<int, 4>, 12> processes{};
  std::size_t count = 0;
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j)
      for (int f = 1; f <= 3; ++f)
        for (int g = 1; g <= 3; ++g)
          if (j == i ? (g == f && f != i) : (f == j && g == i)) processes[count++] = {i, j, f, g};
  return stepdrive(true, processes, count, e, subef, subeleckt, wenergy);
}

std::array<double, 3> eesnumber(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double /*currenttime*/,
                                triostate::fluxmatrix& wnumber) {
  // The processes (i, i) -> (f, f), f != i, in the order of the loops i, f.
  std::array<std::array<int, 4>, 12> processes{};
  std::size_t count = 0;
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f)
      if (f != i) processes[count++] = {i, i, f, f};
  return stepdrive(false, processes, count, e, subef, subeleckt, wnumber);
}

}  // namespace pairclash
