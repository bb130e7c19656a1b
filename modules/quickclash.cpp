// Fast electron-electron fluxes between the three levels.
#include "quickclash.hpp"

#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "triostate.hpp"

namespace quickclash {

namespace {

// 32 hbar in meV ps.
constexpr double thirtytwohbar = 21.062778048;

[[noreturn]] void sizefailure() {
  files::writel(common::stderr_unit, {"Wrong size of arrays in JifAlfaIntegrandEE"});
  common::exitwitherror();
}

// The angle integral of jifalfaintegrandee at energy e for the record's pair:
// sets kini and kalfa first. Its quadrature code is not examined.
double angleintegral(double e, const triostate::wfasteesneintegrandparams& par) {
  // 2 m / hbar^2 in 1/(Angstrom^2 meV).
  const double c = 0.25 * triostate::eintparams.dos * 1e-16 * 6.283185307179586;
  triostate::kini = std::sqrt((e - par.inie0) * c);
  triostate::kalfa = std::sqrt((e - par.fine0) * c);
  double a = 0.0;
  int ier = 0;
  integration::dqags_wrapper(jifalfaintegrandee, 0.0, 3.141592653589793, 0.0, 1e-6, a, ier);
  return a;
}

// Shared body of the two flux routines; `energy` selects the energy flux.
double fasteesflux(bool energy, double inie, double inimu, double inieleckt, int localinicnt,
                   double fine, double finmu, double fineleckt, int localfincnt) {
  triostate::eesinicnt = localinicnt;
  triostate::eesfincnt = localfincnt;
  const double lower = std::max(inie, fine);
  const double upper = 20.0 * inieleckt + inimu;
  if (!(upper > lower)) return 0.0;
  triostate::wfasteesneintegrandparams& par =
      energy ? triostate::wfasteeseintparams : triostate::wfasteesnintparams;
  par.inie0 = inie;
  par.inimu = inimu;
  par.inikt = inieleckt;
  par.fine0 = fine;
  par.finmu = finmu;
  par.finkt = fineleckt;
  if (!energy) triostate::stopees = 1;
  double integral = 0.0;
  int ier = 0;
  if (energy)
    integration::dqags_wrapper(weeseintegrand, lower, upper, 0.0, 1e-4, integral, ier);
  else
    integration::dqags_wrapper(weesnintegrand, lower, upper, 0.0, 1e-4, integral, ier);
  if (ier != 0) {
    files::writel(common::stderr_unit,
                  {energy ? "Error while integrating the E flux integral in CalcWEnergy_FastEES"
                          : "Error while integrating the N flux integral in CalcWNumber_FastEES"});
    common::exitwitherror();
  }
  const double dos = triostate::eintparams.dos;
  const double r = common::e2overeps0 / triostate::eps;
  return dos * dos * integral * (r * r) / thirtytwohbar;
}

// Shared body of the two step drivers; fills `w` (wnumber_ees or wenergy_ees).
std::array<double, 3> fasteesstep(bool energy, const std::array<double, 3>& e,
                                  const std::array<double, 3>& subn,
                                  const std::array<double, 3>& subef,
                                  const std::array<double, 3>& subeleckt, double (&w)[3][3]) {
  double w3[3][3][3] = {};
  for (int i = 1; i <= 3; ++i) {
    for (int f = 1; f <= 3; ++f) {
      if (f == i) {
        for (int g = 0; g < 3; ++g) w3[i - 1][i - 1][g] = 0.0;
        continue;
      }
      for (int g = 1; g <= 3; ++g) {
        triostate::eesourcecnt = g;
        triostate::nchargedensity = subn[g - 1];
        w3[i - 1][f - 1][g - 1] =
            fasteesflux(energy, e[i - 1], subef[i - 1], subeleckt[i - 1], i, e[f - 1],
                        subef[f - 1], subeleckt[f - 1], f);
      }
    }
  }
  for (auto& row : w)
    for (double& x : row) x = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f) w[i][f] = ((0.0 + w3[i][f][0]) + w3[i][f][1]) + w3[i][f][2];
  return triostate::stepchange(w, inputdata::gettimestep());
}

}  // namespace

double jifalfaintegrandee(double theta) {
  const std::vector<double>& qa = triostate::qalfaarray;
  const std::size_t nq = qa.size();
  if (nq < 2 || triostate::jifalfaintegrandvectoree.size() != 27 * nq) sizefailure();
  const double kini = triostate::kini;
  const double kalfa = triostate::kalfa;
  const double q = std::sqrt(kalfa * kalfa + kini * kini - std::cos(theta) * 2.0 * kini * kalfa);
  const double dq = qa[1] - qa[0];
  // l = int(q / dq); the test on the quotient also catches NaN and values
  // beyond the integer range.
  const double r = q / dq;
  if (!(r >= 1.0) || r >= static_cast<double>(nq)) {
    files::writel(common::stderr_unit, {"error in qalfa range, extend table domain"});
    files::writel(common::stderr_unit, {"qAlfa", q});
    files::writel(common::stderr_unit, {"qAlfaMin", qa.front()});
    files::writel(common::stderr_unit, {"qAlfaMax", qa.back()});
    common::exitwitherror();
  }
  const int l = static_cast<int>(r);
  const double* t = triostate::jifalfaintegrandvectoree.data();
  const int i = triostate::eesinicnt;
  const int f = triostate::eesfincnt;
  const int g = triostate::eesourcecnt;
  const double tl = t[triostate::jifee_index(i, f, g, l)];
  const double tl1 = t[triostate::jifee_index(i, f, g, l + 1)];
  const double ql = qa[static_cast<std::size_t>(l - 1)];
  const double ql1 = qa[static_cast<std::size_t>(l)];
  return ((tl1 - tl) * (q - ql) / (ql1 - ql) + tl) * triostate::nchargedensity;
}

double weesnintegrand(double e) {
  const triostate::wfasteesneintegrandparams& par = triostate::wfasteesnintparams;
  const double a = angleintegral(e, par);
  const double fi = inputdata::getfermidirac(e, par.inimu, par.inikt);
  const double ff = inputdata::getfermidirac(e, par.finmu, par.finkt);
  return fi * a * (1.0 - ff);
}

double weeseintegrand(double e) {
  const triostate::wfasteesneintegrandparams& par = triostate::wfasteeseintparams;
  const double a = angleintegral(e, par);
  const double fi = inputdata::getfermidirac(e, par.inimu, par.inikt);
  const double ff = inputdata::getfermidirac(e, par.finmu, par.finkt);
  return e * a * fi * (1.0 - ff);
}

double calcwnumber_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt) {
  return fasteesflux(false, inie, inimu, inieleckt, localinicnt, fine, finmu, fineleckt,
                     localfincnt);
}

double calcwenergy_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt) {
  return fasteesflux(true, inie, inimu, inieleckt, localinicnt, fine, finmu, fineleckt,
                     localfincnt);
}

std::array<double, 3> fasteesnumber(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt,
                                    double currenttime) {
  const std::array<double, 3> result =
      fasteesstep(false, e, subn, subef, subeleckt, triostate::wnumber_ees);
  const double dt = inputdata::gettimestep();
  const auto& w = triostate::wnumber_ees;
  for (int i = 1; i <= 2; ++i) {
    for (int f = i + 1; f <= 3; ++f) {
      const double in = dt * w[f - 1][i - 1];
      const double out = dt * w[i - 1][f - 1];
      files::writel(4000 + i + f, {currenttime, in - out, in, out});
    }
  }
  return result;
}

std::array<double, 3> fasteesenergy(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt,
                                    double /*currenttime*/) {
  return fasteesstep(true, e, subn, subef, subeleckt, triostate::wenergy_ees);
}

}  // namespace quickclash
