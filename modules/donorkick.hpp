// Ionized-impurity scattering between the three levels: the screened Coulomb
// form-factor tables on the q grid (built once per run, also used by the fast
// electron-electron channel) and the number and energy fluxes that
// interpolate in them inside a double integral over energy and angle.
//
// The tables and the q grid are those of triostate (flat column-major, see
// triostate::jif_index / jifee_index). The integrands take their parameters
// with the call: the energy integrands the flux routine's record and the
// level pair, the angle integrand the wave numbers and the level pair. The
// flux routines depend on their arguments and on read-only shared state (the
// tables, eps, eintparams.dos), so they may run concurrently.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "common.hpp"
#include "triostate.hpp"

namespace donorkick {

// Fills the q grid (entry n = n x 0.5 / nqalfa, as a running sum) and the
// donor-weighted table jifalfaintegrandvector (3, 3, nq) and the
// level-density-weighted table jifalfaintegrandvectoree (3, 3, 3, nq) for the
// L states 1..3 of `states` (band 1). `donorsigma` is the ionized-donor sheet
// density per grid point (cm^-2), `totaldonors` the doping sum (cm^-3) that
// sets the Debye screening, `nqalfa` the divisor of the grid step (the run's
// by default). The tables must be allocated by the caller (nq =
// qalfaarray.size() points). Writes "JAlfa" 1 and 2 on standard output.
// Screening: getscreening() "TF" Thomas-Fermi, "Deb" Debye; reads
// triostate::eintparams.dos and triostate::eps.
void makejifalfaintegrandvector(std::vector<double>& qalfaarray,
                                std::vector<double>& jifalfaintegrandvector,
                                std::vector<double>& jifalfaintegrandvectoree,
                                const std::vector<double>& zarray,
                                const common::bandstates& states,
                                std::span<const double> donorsigma, double totaldonors,
                                double nqalfa = triostate::nqalfa);

// Screening wave number qs (1/cm) of the table build for the current input.
double screeningwavenumber(double totaldonors);

// A row of a screened form-factor table on the q grid qa of nq points:
// entry n (1-based) at t[stride (n - 1)].
struct formfactorrow {
  const double* qa;
  std::size_t nq;
  const double* t;
  std::size_t stride;
};

// Writes the range message of a momentum transfer q outside the q grid (with
// the grid's first point too when `withfirstpoint`) and stops the run.
[[noreturn]] void qrangefailure(double q, bool withfirstpoint);

// The row's form factor at the momentum transfer q = |k_alfa - k_ini| of
// scattering angle theta between the wave numbers kini and kalfa
// (1/Angstrom), linearly interpolated on the grid. A q below the first grid
// step or at or above the grid end stops the run (qrangefailure).
inline double interpolateformfactor(const formfactorrow& row, double theta, double kini,
                                    double kalfa, bool withfirstpoint) {
  const double q = std::sqrt(kalfa * kalfa + kini * kini - std::cos(theta) * 2.0 * kini * kalfa);
  const double dq = row.qa[1] - row.qa[0];
  // l = int(q / dq) must lie in 1 .. nq - 1; the test on the quotient also
  // catches NaN and values beyond the integer range.
  const double ratio = q / dq;
  if (!(ratio >= 1.0) || ratio >= static_cast<double>(row.nq)) qrangefailure(q, withfirstpoint);
  const auto l = static_cast<std::size_t>(ratio);
  const double tl = row.t[row.stride * (l - 1)];
  const double tl1 = row.t[row.stride * l];
  const double ql = row.qa[l - 1];
  const double ql1 = row.qa[l];
  return (q - ql) * (tl1 - tl) / (ql1 - ql) + tl;
}

// Form factor J(q) of the pair (iisinicnt, iisfincnt) at the momentum
// transfer q = |k_alfa - k_ini| of scattering angle theta between the wave
// numbers kini and kalfa (1/Angstrom), linearly interpolated in
// triostate::jifalfaintegrandvector. A q below the first grid step or at/above
// the grid end stops the run.
double jifalfaintegrand(double theta, double kini, double kalfa, int iisinicnt, int iisfincnt);

// Integrands over the electron energy E (meV) of the number and energy flux
// from level iisinicnt to level iisfincnt, with the record p of the flux.
double wiisnintegrand(double e, const triostate::wiisneintegrandparams& p, int iisinicnt,
                      int iisfincnt);
double wiiseintegrand(double e, const triostate::wiisneintegrandparams& p, int iisinicnt,
                      int iisfincnt);

// Number flux (electrons/cm^2/ps) and energy flux (meV/cm^2/ps) from level
// localinicnt (edge inie, quasi-Fermi level inimu, thermal energy inieleckt,
// meV) to level localfincnt. 0 without quadrature when inimu + 20 inieleckt is
// not above max(inie, fine).
double calcwnumber_iis(double inie, double inimu, double inieleckt, int localinicnt,
                       double fine, double finmu, double fineleckt, int localfincnt);
double calcwenergy_iis(double inie, double inimu, double inieleckt, int localinicnt,
                       double fine, double finmu, double fineleckt, int localfincnt);

// Step drivers: fill triostate::wnumber_iis / wenergy_iis for all ordered
// pairs and return, per level, timestep x (incoming - outgoing). The number
// driver writes one row per pair i < f on the ionized-impurity pair streams
// (triostate::writepairrows). The six
// fluxes are computed as concurrent tasks (files::runordered); each driver
// writes only its own matrix, so the drivers may run beside the other
// channels' step drivers.
std::array<double, 3> iisnumber(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double currenttime);
std::array<double, 3> iisenergy(const std::array<double, 3>& e,
                                const std::array<double, 3>& subef,
                                const std::array<double, 3>& subeleckt, double currenttime);

}  // namespace donorkick
