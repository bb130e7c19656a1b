// Shared state of the three-level optical-pump dynamics: the flux matrices of
// the scattering channels, the parameter record types of the flux integrands,
// the q grids and screened form-factor tables of the Coulomb channels, the
// well's dielectric constant and the density of states. The driver
// (kinetrio), the rate modules (latticekick, edgekick, donorkick, quickclash,
// pairclash) and the per-subband temperature search read these variables
// directly.
//
// Integrand parameters are not kept here: every flux routine fills its own
// record and hands it, with the level indices and wave numbers an inner
// integrand needs, down the nest of quadratures with the call. During a time
// step the tables, eps and eintparams are only read and each flux matrix is
// written by its own channel's step driver alone, so any number of flux
// routines and temperature searches may run at once.
//
// Index conventions: a level number i, f, j, g runs 1..3 (levels are the three
// lowest L subbands of the well); storage is 0-based, so the flux W(i, f) lives
// in w[i - 1][f - 1]. The allocatable tables are flat column-major vectors (the
// first index runs fastest); use the *_index helpers below with 1-based
// arguments.
//
// Flux convention shared by all channels: W_N(i, f) in electrons/cm^2/ps and
// W_E(i, f) in meV/cm^2/ps carried from level i to level f; the per-step
// driver of a channel returns, per level, timestep x (incoming - outgoing).
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common.hpp"

namespace triostate {

constexpr int numlevels = 3;

// ---------------------------------------------------------------------------
// Record types (every field 0 by default).

// Phonon fluxes and the driver's pump fluxes.
struct wneintegrandparams {
  double inimu = 0.0;
  double inikt = 0.0;
  double finmu = 0.0;
  double finkt = 0.0;
};

// Elastic channels: interface roughness, ionized impurities, fast e-e.
struct wifrneintegrandparams {
  double inie0 = 0.0;  // edge energy of the initial level (meV)
  double inimu = 0.0;
  double inikt = 0.0;
  double fine0 = 0.0;  // edge energy of the final level (meV)
  double finmu = 0.0;
  double finkt = 0.0;
};
using wiisneintegrandparams = wifrneintegrandparams;
using wfasteesneintegrandparams = wifrneintegrandparams;

// Full electron-electron scattering (levels i, j -> f, g). The integer fields
// are never set or read; the level numbers travel with the call.
struct weesneintegrandparams {
  double inie0i = 0.0;
  double inimui = 0.0;
  double inikti = 0.0;
  int inicnti = 0;
  double fine0f = 0.0;
  double finmuf = 0.0;
  double finktf = 0.0;
  int fincntf = 0;
  double inie0j = 0.0;
  double inimuj = 0.0;
  double iniktj = 0.0;
  int inicntj = 0;
  double fine0g = 0.0;
  int fincntg = 0;
};

// Energy integrals of one level's electron gas: the record the gas-energy
// integrand of the driver and of the per-subband temperature search receives
// with the call.
struct energyintegrandparamscopy {
  double integrandefc = 0.0;         // quasi-Fermi level (meV)
  double electrontemperature = 0.0;  // K
  double dos = 0.0;                  // 2D density of states, 1/(meV cm^2)
  double e0 = 0.0;                   // edge energy (meV)
};

// ---------------------------------------------------------------------------
// Flux matrices (zero at program start).

// [initial-1][final-1][absorption 0 / emission 1][intervalley 0 / intravalley 1]
extern double wenergy_op[3][3][2][2];
extern double wnumber_op[3][3][2][2];
// [initial-1][final-1]
extern double wenergy_iis[3][3];
extern double wnumber_iis[3][3];
// [initial-1][final-1], summed over the source levels
extern double wenergy_ees[3][3];
extern double wnumber_ees[3][3];

// ---------------------------------------------------------------------------
// Run state of the stage: dos (and e0 = 0) are set by the driver on entry and
// read by every flux integrand; nothing writes the record during the time
// steps (the gas-energy integrals take their own records with the call).

extern energyintegrandparamscopy eintparams;

// ---------------------------------------------------------------------------
// Scalars fixed at build time.

constexpr double nqalfa_init = 300.0;
constexpr double nqalfaees_init = 100.0;
constexpr double qalfamaxees_init = 0.05;

extern double nqalfa;       // 300.0: points of qalfaarray (whole part), step divisor
extern double nqalfaees;    // 100.0: points of qalfaarrayees, step divisor
extern double qalfamaxees;  // 0.05: largest q of qalfaarrayees (1/Angstrom)

// Table lengths: the whole parts of nqalfa and nqalfaees.
inline int nq() { return static_cast<int>(nqalfa); }
inline int nqe() { return static_cast<int>(nqalfaees); }

// ---------------------------------------------------------------------------
// Tables and q grids (empty = unallocated). The driver allocates all five
// before its time loop and releases them when it ends.

extern std::vector<double> qalfaarray;                // (nq)
extern std::vector<double> jifalfaintegrandvector;    // (3, 3, nq)
extern std::vector<double> jifalfaintegrandvectoree;  // (3, 3, 3, nq)
extern std::vector<double> qalfaarrayees;             // (nqe)
extern std::vector<double> aijfgintegrandvector;      // (3, 3, 3, 3, nqe)

// 2 m / hbar^2 in 1/(Angstrom^2 meV), from the density of states of the well
// (eintparams.dos = 4 m / (pi hbar^2) in 1/(meV cm^2)): the in-plane wave
// number of an electron E - e0 above its level edge is sqrt(k2factor() (E - e0)).
inline double k2factor() { return 0.25 * eintparams.dos * 1e-16 * (2.0 * common::pi); }

// Flat positions (column-major) from 1-based indices.
inline std::size_t jif_index(int i, int f, int n) {
  return static_cast<std::size_t>((i - 1) + 3 * (f - 1) + 9 * (n - 1));
}
inline std::size_t jifee_index(int i, int f, int s, int n) {
  return static_cast<std::size_t>((i - 1) + 3 * (f - 1) + 9 * (s - 1) + 27 * (n - 1));
}
inline std::size_t aijfg_index(int i, int f, int j, int g, int n) {
  return static_cast<std::size_t>((i - 1) + 3 * (f - 1) + 9 * (j - 1) + 27 * (g - 1) +
                                  81 * (n - 1));
}

// Allocates the five tables (zero-filled) with the current nqalfa/nqalfaees.
void allocatetables();
// Releases the five tables.
void releasetables();
// True while the tables are allocated.
bool tablesallocated();

// ---------------------------------------------------------------------------
// Other scalars (0 at program start).

extern double eps;  // static dielectric constant of the well layer

// Puts every variable back to its program-start value and releases the tables
// (for tests).
void resetstate();

// The ordered pairs (i, f) of two different levels in the order of the loops
// i = 1..3, f = 1..3: the fluxes of a step driver, one task each.
constexpr std::array<std::array<int, 2>, 6> levelpairs = {
    {{1, 2}, {1, 3}, {2, 1}, {2, 3}, {3, 1}, {3, 2}}};

// The step of the flux convention: for each level i, dt times (incoming -
// outgoing) of the flux matrix w[initial - 1][final - 1] (a C array or nested
// std::array), summed over the final level in order 1..3.
template <class matrix>
std::array<double, 3> stepchange(const matrix& w, double dt) {
  std::array<double, 3> change{};
  for (int i = 0; i < 3; ++i) {
    double in = 0.0;
    double out = 0.0;
    for (int f = 0; f < 3; ++f) {
      in += dt * w[f][i];
      out += dt * w[i][f];
    }
    change[static_cast<std::size_t>(i)] = in - out;
  }
  return change;
}

}  // namespace triostate
