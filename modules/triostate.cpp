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

double nqalfa = nqalfa_init;
double nqalfaees = nqalfaees_init;
double qalfamaxees = qalfamaxees_init;

std::vector<double> qalfaarray;
std::vector<double> jifalfaintegrandvector;
std::vector<double> jifalfaintegrandvectoree;
std::vector<double> qalfaarrayees;
std::vector<double> aijfgintegrandvector;

double eps = 0.0;

void allocatetables() {
  // A non-positive count becomes 0 here; a negative int cast to size_t would request a huge table.
  const std::size_t n = static_cast<std::size_t>(nq() > 0 ? nq() : 0);
  const std::size_t ne = static_cast<std::size_t>(nqe() > 0 ? nqe() : 0);
  // assign sets both length and contents, so a repeated call also clears old values. The factors
  // 9, 27 and 81 are the level combinations per q point, matching the strides of the *_index
  // helpers.
  qalfaarray.assign(n, 0.0);
  jifalfaintegrandvector.assign(9 * n, 0.0);
  jifalfaintegrandvectoree.assign(27 * n, 0.0);
  qalfaarrayees.assign(ne, 0.0);
  aijfgintegrandvector.assign(81 * ne, 0.0);
}

void releasetables() {
  // Swapping with an empty temporary gives the memory back, whereas clear() would keep the
  // capacity.
  std::vector<double>().swap(qalfaarray);
  std::vector<double>().swap(jifalfaintegrandvector);
  std::vector<double>().swap(jifalfaintegrandvectoree);
  std::vector<double>().swap(qalfaarrayees);
  std::vector<double>().swap(aijfgintegrandvector);
}

// Judged by qalfaarray alone, so it stays false after allocatetables when nq() is 0.
bool tablesallocated() { return !qalfaarray.empty(); }

void resetstate() {
  std::memset(wenergy_op, 0, sizeof wenergy_op);
  std::memset(wnumber_op, 0, sizeof wnumber_op);
  std::memset(wenergy_iis, 0, sizeof wenergy_iis);
  std::memset(wnumber_iis, 0, sizeof wnumber_iis);
  std::memset(wenergy_ees, 0, sizeof wenergy_ees);
  std::memset(wnumber_ees, 0, sizeof wnumber_ees);
  eintparams = {};
  // Restores the point counts too, so a later allocatetables uses the initial table lengths.
  nqalfa = nqalfa_init;
  nqalfaees = nqalfaees_init;
  qalfamaxees = qalfamaxees_init;
  releasetables();
  eps = 0.0;
}

}  // namespace triostate
