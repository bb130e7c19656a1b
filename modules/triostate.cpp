// Definitions of the shared three-level state.
#include "triostate.hpp"

#include <cstring>

namespace triostate {

double wenergy_op[3][3][2][2] = {};
double wnumber_op[3][3][2][2] = {};
double wenergy_iis[3][3] = {};
double wnumber_iis[3][3] = {};
double wenergy_ees[3][3] = {};
double wnumber_ees[3][3] = {};

energyintegrandparamscopy eintparams;
wneintegrandparams weintparams, wnintparams;
wifrneintegrandparams wifreintparams, wifrnintparams;
wiisneintegrandparams wiiseintparams, wiisnintparams;
wfasteesneintegrandparams wfasteeseintparams, wfasteesnintparams;
weesneintegrandparams weeseintparams, weesnintparams;

double nqalfa = nqalfa_init;
double nqalfaees = nqalfaees_init;
double qalfamaxees = qalfamaxees_init;

std::vector<double> qalfaarray;
std::vector<double> jifalfaintegrandvector;
std::vector<double> jifalfaintegrandvectoree;
std::vector<double> qalfaarrayees;
std::vector<double> aijfgintegrandvector;

double eps = 0.0;
double kini = 0.0, kalfa = 0.0;
int iisinicnt = 0, iisfincnt = 0;
int eesinicnt = 0, eesfincnt = 0;
int eesourcecnt = 0;
double nchargedensity = 0.0;
int eesinicnti = 0, eesfincntf = 0, eesinicntj = 0, eesfincntg = 0;
double deltak02 = 0.0, kfi = 0.0, ki = 0.0, kj = 0.0, k2ij = 0.0, k2ij_1 = 0.0, k2ij_2 = 0.0,
       qalfa_1 = 0.0, qalfa_2 = 0.0;
int stopiis = 0, stopees = 0;
double besselparamx = 0.0, currenttime = 0.0, totaldonorsigma = 0.0, jdebug1 = 0.0,
       jdebug2 = 0.0, jdebug3 = 0.0, jdebug4 = 0.0, qalfaminees = 0.0;

void allocatetables() {
  const std::size_t n = static_cast<std::size_t>(nq() > 0 ? nq() : 0);
  const std::size_t ne = static_cast<std::size_t>(nqe() > 0 ? nqe() : 0);
  qalfaarray.assign(n, 0.0);
  jifalfaintegrandvector.assign(9 * n, 0.0);
  jifalfaintegrandvectoree.assign(27 * n, 0.0);
  qalfaarrayees.assign(ne, 0.0);
  aijfgintegrandvector.assign(81 * ne, 0.0);
}

void releasetables() {
  std::vector<double>().swap(qalfaarray);
  std::vector<double>().swap(jifalfaintegrandvector);
  std::vector<double>().swap(jifalfaintegrandvectoree);
  std::vector<double>().swap(qalfaarrayees);
  std::vector<double>().swap(aijfgintegrandvector);
}

bool tablesallocated() { return !qalfaarray.empty(); }

void resetstate() {
  std::memset(wenergy_op, 0, sizeof wenergy_op);
  std::memset(wnumber_op, 0, sizeof wnumber_op);
  std::memset(wenergy_iis, 0, sizeof wenergy_iis);
  std::memset(wnumber_iis, 0, sizeof wnumber_iis);
  std::memset(wenergy_ees, 0, sizeof wenergy_ees);
  std::memset(wnumber_ees, 0, sizeof wnumber_ees);
  eintparams = {};
  weintparams = wnintparams = {};
  wifreintparams = wifrnintparams = {};
  wiiseintparams = wiisnintparams = {};
  wfasteeseintparams = wfasteesnintparams = {};
  weeseintparams = weesnintparams = {};
  nqalfa = nqalfa_init;
  nqalfaees = nqalfaees_init;
  qalfamaxees = qalfamaxees_init;
  releasetables();
  eps = 0.0;
  kini = kalfa = 0.0;
  iisinicnt = iisfincnt = 0;
  eesinicnt = eesfincnt = 0;
  eesourcecnt = 0;
  nchargedensity = 0.0;
  eesinicnti = eesfincntf = eesinicntj = eesfincntg = 0;
  deltak02 = kfi = ki = kj = k2ij = k2ij_1 = k2ij_2 = qalfa_1 = qalfa_2 = 0.0;
  stopiis = stopees = 0;
  besselparamx = currenttime = totaldonorsigma = 0.0;
  jdebug1 = jdebug2 = jdebug3 = jdebug4 = qalfaminees = 0.0;
}

}  // namespace triostate
