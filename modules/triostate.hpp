// Shared state of the three-level optical-pump dynamics: the flux matrices of
// the scattering channels, the parameter record types of the flux integrands,
// the q grids and screened form-factor tables of the Coulomb channels, the
// well's dielectric constant and the density of states; with them the
// tolerances the channels share and the numbered pair streams in which they
// report their net rates. The driver (kinetrio), the rate modules
// (latticekick, edgekick, donorkick, quickclash, pairclash) and the
// per-subband temperature search read these variables directly.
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
// A flux matrix of one channel: [initial-1][final-1].
using fluxmatrix = double[3][3];
extern fluxmatrix wenergy_iis;
extern fluxmatrix wnumber_iis;
// Summed over the source levels; filled by the electron-electron step driver
// that the caller hands them to.
extern fluxmatrix wenergy_ees;
extern fluxmatrix wnumber_ees;

// ---------------------------------------------------------------------------
// Run state of the stage: dos (and e0 = 0) are set by the driver on entry and
// read by every flux integrand; nothing writes the record during the time
// steps (the gas-energy integrals take their own records with the call).

extern energyintegrandparamscopy eintparams;

// ---------------------------------------------------------------------------
// Scalars fixed at build time. A point count is a real number: a table holds
// its whole part of entries, while the grid step divides by the real value.

constexpr double nqalfa = 300.0;      // points of qalfaarray and divisor of its step
constexpr double nqalfaees = 100.0;   // points of qalfaarrayees and divisor of its step
constexpr double qalfamaxees = 0.05;  // largest q of qalfaarrayees (1/Angstrom)

// Table lengths of the run: the whole parts of nqalfa and nqalfaees.
constexpr std::size_t nq = static_cast<std::size_t>(nqalfa);
constexpr std::size_t nqe = static_cast<std::size_t>(nqalfaees);

// ---------------------------------------------------------------------------
// Tolerances and thresholds shared by the channels.

// Relative tolerance of the quadrature over the electron energy of every
// flux (absolute tolerance 0).
constexpr double flux_relerror = 1e-4;
// Relative tolerance of the quadrature over the scattering angle inside the
// Coulomb fluxes.
constexpr double angle_relerror = 1e-6;
// A level holding less than this fraction of all electrons counts as empty:
// the temperature search gives it no thermal energy and a quasi-Fermi level
// emptylevel_muoffset (meV) below its edge, and it loses nothing to acoustic
// phonons.
constexpr double emptylevel_fraction = 1e-5;
constexpr double emptylevel_muoffset = 1e-5;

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

// Flat positions (column-major) from 1-based indices, formed in std::size_t.
inline std::size_t jif_index(int i, int f, std::size_t n) {
  return static_cast<std::size_t>((i - 1) + 3 * (f - 1)) + 9 * (n - 1);
}
inline std::size_t jifee_index(int i, int f, int s, std::size_t n) {
  return static_cast<std::size_t>((i - 1) + 3 * (f - 1) + 9 * (s - 1)) + 27 * (n - 1);
}
inline std::size_t aijfg_index(int i, int f, int j, int g, std::size_t n) {
  return static_cast<std::size_t>((i - 1) + 3 * (f - 1) + 9 * (j - 1) + 27 * (g - 1)) +
         81 * (n - 1);
}

// Entries of a table whose grid has `count` points: the whole part of the
// count, 0 for a count below 1 (or NaN).
std::size_t tablelength(double count);
// Allocates the five tables (zero-filled) for grids of `points` and
// `pointsees` points (the run's nqalfa and nqalfaees by default). Tables that
// cannot be held stop the run with the memory message.
void allocatetables(double points = nqalfa, double pointsees = nqalfaees);
// Releases the five tables.
void releasetables();
// True while the tables are allocated.
bool tablesallocated();

// ---------------------------------------------------------------------------
// Other scalars (0 at program start).

extern double eps;  // static dielectric constant of the well layer

// Sets every flux matrix to 0: a run of the stage starts from no flux, so a
// channel it excludes contributes nothing to its all-channel rates.
void clearfluxes();

// Puts every variable back to its program-start value and releases the tables
// (for tests).
void resetstate();

// The ordered pairs (i, f) of two different levels in the order of the loops
// i = 1..3, f = 1..3: the fluxes of a step driver, one task each.
constexpr std::array<std::array<int, 2>, 6> levelpairs = {
    {{1, 2}, {1, 3}, {2, 1}, {2, 3}, {3, 1}, {3, 2}}};

// 32 hbar in meV ps.
constexpr double thirtytwohbar = 21.062778048;
// A Coulomb flux (ionized impurities, fast electron-electron) from its
// double integral over energy and angle: dos^2 (e^2 / (eps0 eps))^2 / (32 hbar)
// times the integral, with dos and eps of the stage.
inline double coulombflux(double integral) {
  const double coulomb = common::e2overeps0 / eps;
  return eintparams.dos * eintparams.dos * integral * (coulomb * coulomb) / thirtytwohbar;
}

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

// ---------------------------------------------------------------------------
// Numbered diagnostic streams of the channels: one stream per pair of levels
// i < f, number base + i + f (base + 3 for the pair 1-2, base + 4 for 1-3,
// base + 5 for 2-3), each row the net transfer into the lower level over one
// step, its incoming part from the upper level and its outgoing part to it.

enum pairchannel : std::size_t {
  opticalphonon,             // all four optical-phonon processes together
  opticalphononemission,
  opticalphononabsorption,
  opticalphononintravalley,
  opticalphononintervalley,
  interfaceroughness,
  ionizedimpurity,
  electronelectron,
  numpairchannels
};

struct pairstreamchannel {
  int base;
  const char* title;
};
constexpr std::array<pairstreamchannel, numpairchannels> pairchannels = {{
    {1000, "Optical Phonon"},
    {1100, "Optical Phonon EMISSION"},
    {1200, "Optical Phonon ABSORPTION"},
    {1300, "Optical Phonon INTRAVALLEY"},
    {1400, "Optical Phonon INTERVALLEY"},
    {2000, "Interface Roughness"},
    {3000, "Ionized Impurity"},
    {4000, "Electron-Electron"},
}};

// The pairs (i, f), i < f, of the streams, in the order of their rows.
constexpr std::array<std::array<int, 2>, 3> streampairs = {{{1, 2}, {1, 3}, {2, 3}}};

// Stream number of the pair (i, f) of a channel.
constexpr int pairstream(pairchannel channel, int i, int f) {
  return pairchannels[channel].base + i + f;
}

// One row of a pair stream, after the time (cm^-2 over the step).
struct pairrow {
  double net;       // incoming - outgoing
  double incoming;  // from the upper level
  double outgoing;  // to the upper level
};
using pairrows = std::array<pairrow, 3>;  // in the order of streampairs

// The rows of a channel with flux matrix w[initial - 1][final - 1] over a
// step dt: dt W(f, i) - dt W(i, f), dt W(f, i), dt W(i, f).
template <class matrix>
pairrows pairrowsof(const matrix& w, double dt) {
  pairrows rows{};
  for (std::size_t k = 0; k < streampairs.size(); ++k) {
    const int i = streampairs[k][0] - 1, f = streampairs[k][1] - 1;
    const double in = dt * w[f][i];
    const double out = dt * w[i][f];
    rows[k] = {in - out, in, out};
  }
  return rows;
}

// Writes the rows of one step of a channel: to each pair's stream the time
// (ps) and the pair's row, in the order of streampairs.
void writepairrows(pairchannel channel, double currenttime, const pairrows& rows);
// Writes the two header lines of every pair stream, channel by channel: the
// titles of the three streams, then their column lines.
void writepairstreamheaders();

}  // namespace triostate
