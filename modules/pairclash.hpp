// Full electron-electron scattering between the three levels: an electron of
// level i and one of level j scatter into levels f and g, with a two-electron
// form factor tabulated on its own q grid (triostate::qalfaarrayees,
// triostate::aijfgintegrandvector), a statically screened Coulomb interaction
// and a fourfold integral over the two electron energies and two angles:
//   flux routine -> energy of electron i -> energy of electron j
//                -> angle alfa between the two wave vectors -> angle theta.
// Each level of the nest hands its current wave numbers to the next with the
// call, together with the process constants (levels, kfi, deltak02) that the
// flux routine fixes and the flux routine's parameter record. The flux
// routines depend on their arguments and read-only shared state (the table,
// eintparams.dos), so they may run concurrently.
//
// No stage of a run calls this module; the three-level dynamics uses the fast
// approximation of module quickclash.
#pragma once

#include <array>
#include <vector>

#include "common.hpp"
#include "triostate.hpp"

namespace pairclash {

// Fills triostate::qalfaarrayees (dq = qalfamaxees / nqalfaees, as a running
// sum) and the two-electron table (3, 3, 3, 3, nqe) (flat column-major, see
// triostate::aijfg_index) from the L states 1..3 of `states` (band 1): the
// entries (i, i, j, j), j != i, and (i, f, f, i), f != i, each announced by a
// line "1111" or "2222" with i, f, j, g on standard output; every other entry
// is 0. Both arrays must be allocated by the caller.
void makeaijfgintegrandvector(std::vector<double>& aijfgintegrandvector,
                              const std::vector<double>& zarray,
                              const common::bandstates& states);

// Constants of one process (i, j) -> (f, g) that every level of the nest
// needs: the four levels, the Fermi wave number of level i (screening) and the
// change of the edge energies as a squared wave number (1/Angstrom^2).
struct eesprocess {
  int inicnti = 0, fincntf = 0, inicntj = 0, fincntg = 0;
  double kfi = 0.0;
  double deltak02 = 0.0;
};

// Innermost integrand: F^2 / (q s)^2 at q = sqrt(qalfa_2 cos(theta) + qalfa_1),
// with F the interpolated table entry (inicnti, fincntf, inicntj, fincntg) of
// the process and s the screening factor. Writes one line per call on
// standard output. A q outside the grid stops the run.
double ee_thetaintegrand(double theta, double qalfa_1, double qalfa_2, const eesprocess& p);
// Integral over theta at the angle alfa between the two initial wave vectors,
// whose squared relative wave number is k2ij_1 + k2ij_2 cos(alfa).
double ee_alfaintegrand(double alfa, double k2ij_1, double k2ij_2, const eesprocess& p);

// Integrands over the energy of electron j (meV) at the wave number ki of
// electron i: energy and number flux, with the flux routine's record par.
double weesejintegrand(double ej, double ki, const triostate::weesneintegrandparams& par,
                       const eesprocess& p);
double weesnjintegrand(double ej, double ki, const triostate::weesneintegrandparams& par,
                       const eesprocess& p);
// Integrands over the energy of electron i (meV): energy and number flux.
double weeseiintegrand(double ei, const triostate::weesneintegrandparams& par,
                       const eesprocess& p);
double weesniintegrand(double ei, const triostate::weesneintegrandparams& par,
                       const eesprocess& p);

// Energy and number flux of the process (i, j) -> (f, g): for levels i, j and
// f edge energy, quasi-Fermi level, thermal energy (meV) and index; for level
// g edge energy and index. The energy ranges mu + 20 kTe above the edges are
// used as they come; a level without electrons contributes 0.
double calcwenergy_ees(double iniei, double inimui, double inieleckti, int localinicnti,
                       double iniej, double inimuj, double inielecktj, int localinicntj,
                       double finef, double finmuf, double finelecktf, int localfincntf,
                       double fineg, int localfincntg);
double calcwnumber_ees(double iniei, double inimui, double inieleckti, int localinicnti,
                       double iniej, double inimuj, double inielecktj, int localinicntj,
                       double finef, double finmuf, double finelecktf, int localfincntf,
                       double fineg, int localfincntg);

// Step drivers: fill the flux matrix they are handed and return, per level,
// timestep x (incoming - outgoing). The number driver takes the processes
// (i, i) -> (f, f); the energy driver those and the exchange processes
// (i, j) -> (j, i). The time is not used. The process fluxes are computed as
// concurrent tasks (files::runordered), their standard-output and
// standard-error lines kept in process order.
std::array<double, 3> eesenergy(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double currenttime,
                                triostate::fluxmatrix& wenergy);
std::array<double, 3> eesnumber(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double currenttime,
                                triostate::fluxmatrix& wnumber);

}  // namespace pairclash
