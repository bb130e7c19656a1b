// Transition moments, cross sections, Allen averages, the depolarisation shift,
// the equilibrium absorption spectra and the dielectric function of the stack,
// with the oscillator-strength file. The module keeps no state.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace optics {

// Runs body(begin, end) over [0, n) in consecutive pieces of at most
// stopcheckpoints indices, with a stop check before each piece: a loop over
// millions of photon energies honours a stop signal without a check per point,
// and every element sees the same operations as in one plain loop.
constexpr std::size_t stopcheckpoints = 65536;
template <class F>
void forpieces(std::size_t n, F&& body) {
  for (std::size_t begin = 0; begin < n; begin += stopcheckpoints) {
    common::checkstop();
    body(begin, std::min(n, begin + stopcheckpoints));
  }
}

// Oscillator strengths of the transition initstate -> finalstate (energy etr,
// meV) in valley `valleyindex` of `band`, for the TE and TM polarisation
// vectors of the input, or for x = (1,0,0) and z = (0,0,1) when
// `calculatexzcomponentsinsteadoftetm` is true (false is the same as absent).
void calcvalleyoscstrength(double& teoscstrength, double& tmoscstrength, int band,
                           int valleyindex, std::span<const double> initstate,
                           std::span<const double> finalstate, double etr,
                           const std::vector<double>& zarray,
                           const layers::layerstack& layerarray,
                           bool calculatexzcomponentsinsteadoftetm = false);

// TE and TM absorption cross sections (cm^2) of the transition e0state ->
// e1state (energy etr, meV) of band `bandindex`, summed over its valleys, at
// `photonenergy` (meV; the pump energy when absent). The refractive index is
// that of layer `layerindex` (1-based; callers pass the Ge well).
void crosssection(double& tecrosssec, double& tmcrosssec, double etr,
                  std::span<const double> e0state, std::span<const double> e1state,
                  const std::vector<double>& zarray, const layers::layerstack& layerarray,
                  int bandindex, int layerindex,
                  std::optional<double> photonenergy = std::nullopt);

// Allen length (Angstrom) between block l and block m of the L subbands
// (block k = L states (k-1)R+1 .. kR, R = numrep), averaged over the wells.
// With printinfo the terms are logged to the info file, which is then flushed.
double calcallenaveragevalue_l(int l, int m, const std::vector<double>& zarray,
                               const common::bandstates& states, bool printinfo = false);

// Transition energy etr (meV) shifted by the depolarisation field of the
// electron sheets nisinglewell (lower) and njsinglewell (upper), cm^-2.
// Stops the run when etr is 0 or the shift has no real value (1 + alpha < 0).
double calcdepolarizationshiftedenergy_l(double allenaveragevalueij, double etr,
                                         double nisinglewell, double njsinglewell,
                                         double epswell);

// Occupation factor of the absorption between two subbands of one electron
// gas: kT ln((1 + exp((ef - ei)/kT)) / (1 + exp((ef - efinal)/kT))) in meV. It is
// the formula itself wherever its exponentials are finite, an overflow-free
// evaluation beyond, and the zero-temperature limit for kT = 0.
double occupationdifference(double ef, double ei, double efinal, double kt);
// kT ln(1 + exp((mu - e)/kT)) (meV), with the same conventions.
double ktlog1pexp(double mu, double e, double kt);

// Checks that the optical part of the run has what it reads, before the
// per-well populations are formed: a Ge well in the first period, numrep at
// least 1, at least 3 numrep L states, gamma above 0 and a photon grid that is
// not a single point, whose arrays fit the memory and whose count fits 32 bits.
// Each failure writes its message on standard error and ends the run.
void checkopticsinputs(int gewellidx, const common::bandcounts& toteigvfound,
                       const common::bandprofiles& potentialprofile);

// Per-well populations of the first three blocks of L subbands, the mean
// transition energies between them, their Allen lengths and depolarised
// energies (the Allen lengths are logged to the info file).
struct welldepolarization {
  double n1singlewell = 0.0, n2singlewell = 0.0, n3singlewell = 0.0;  // cm^-2
  double etr12 = 0.0, etr23 = 0.0;                                    // meV
  double allentensor12 = 0.0, allentensor23 = 0.0;                    // Angstrom
  double depolenergy12 = 0.0, depolenergy23 = 0.0;                    // meV
};
welldepolarization calcwelldepolarization(const std::vector<double>& zarray,
                                          const layers::layerstack& layerarray,
                                          const common::bandstates& states,
                                          const common::bandenergies& energies, double efc,
                                          double epswell);

// TE and TM absorption spectra of all intersubband transitions of the four
// bands at thermal equilibrium, on the photon grid `omegaarray`. The TM lines
// of the L transitions block 1 -> 2 and block 2 -> 3 sit at depolenergy12 and
// depolenergy23 when given. The three vectors must be empty on entry; the run
// stops with the memory message when they would not fit.
void calcopticalspectrum(std::vector<double>& tespectrum, std::vector<double>& tmspectrum,
                         std::vector<double>& omegaarray, const std::vector<double>& zarray,
                         const layers::layerstack& layerarray,
                         const common::bandstates& states,
                         const common::bandenergies& energies,
                         const common::bandcounts& toteigvfound, double efc,
                         const common::bandprofiles& potentialprofile,
                         std::optional<double> depolenergy12 = std::nullopt,
                         std::optional<double> depolenergy23 = std::nullopt);

// Writes the oscillator-strength file of the L band and computes the in-plane
// and growth-axis dielectric functions in the low-temperature limit; the zz
// resonance of the 1 -> 2 transitions sits at `depolenergy` when given. The
// three vectors must be empty on entry; the run stops with the memory message
// when they and the two resonant parts would not fit.
void calcdielectricconstant(std::vector<std::complex<double>>& epsxx,
                            std::vector<std::complex<double>>& epszz,
                            std::vector<double>& omegaarray, const std::vector<double>& zarray,
                            const layers::layerstack& layerarray, double epswell,
                            const common::bandstates& states,
                            const common::bandenergies& energies,
                            const common::bandcounts& toteigvfound,
                            const common::bandprofiles& electronicsigma,
                            const common::bandprofiles& potentialprofile,
                            std::optional<double> depolenergy = std::nullopt);

// Shared with lumextra: ends the run when `gewellidx` names no layer of the
// stack, and when the stack has fewer than two layers.
void requiregewell(const layers::layerstack& layerarray, int gewellidx);
void requiretwolayers(const layers::layerstack& layerarray);

// Squared plasmon frequencies (meV^2) of the coupled L transitions at photon
// energy homega: element [m-1][n-1] of the K x K matrix couples transition
// n -> m; the diagonal stays 0. Fixed-point iteration from 0 until the mean
// change per element is below plasmon_conv_threshold; every pass writes the
// matrix and its convergence measure on standard error. The matrix must be
// square with 1 <= K <= toteigvfound(L). The run stops when the iteration
// has not converged after maxplasmonpasses passes or overflows, on a dipole
// length z_mn = 0, which leaves the coupling undefined, and with the memory
// message when its K^3 table of Allen lengths would not fit.
constexpr int maxplasmonpasses = 1000;
void calcplasmonfrequencies(std::vector<std::vector<std::complex<double>>>& sqplasmonfrequencies,
                            double homega, const std::vector<double>& zarray,
                            const layers::layerstack& layerarray,
                            const common::bandstates& states,
                            const common::bandenergies& energies,
                            const common::bandcounts& toteigvfound, double efc);

}  // namespace optics
