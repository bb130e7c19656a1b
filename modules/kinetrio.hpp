// Three-level optical-pump dynamics of the three lowest L subbands of a
// coupled double quantum well: per-subband electron temperature search and
// the time-stepping driver with its output files and diagnostic streams.
//
// Build variants (configure-time options):
//  * VORBANEX_PUMP12: the pump drives the 1-2 transition instead of 1-3;
//  * VORBANEX_TOTALRATES: the all-channel table holds total rates W instead of
//    rates per carrier of the initial level.
#pragma once

#include <array>
#include <vector>

#include "common.hpp"
#include "layers.hpp"
#include "triostate.hpp"

namespace kinetrio {

using levelvector = std::array<double, 3>;
using levelmatrix = std::array<std::array<double, 3>, 3>;  // [initial-1][final-1]

// Upper level of the pumped transition in this build.
#if defined(VORBANEX_PUMP12)
constexpr int pumpupperlevel = 2;
#else
constexpr int pumpupperlevel = 3;
#endif
#if defined(VORBANEX_TOTALRATES)
constexpr bool totalrates = true;
#else
constexpr bool totalrates = false;
#endif

// Gas-energy integrand of one subband at energy e (meV): occupation at the
// quasi-Fermi level and temperature of p, times (e - p.e0) times p.dos.
double energyintegrandcopy(double e, const triostate::energyintegrandparamscopy& p);

// Electron temperature and quasi-Fermi level of one subband (edge ei, density
// of states dos) holding n electrons per cm^2 with gas energy etarget
// (meV/cm^2): bisection on the temperature to the relative energy error
// relerrortarget. ntot is the population of all subbands (low-population test
// and messages). Results: ef (meV) and ktel = kB*Te (meV). Writes no shared
// state, so the searches of several subbands may run at once.
void findsinglesubbandkteef(double n, double ntot, double dos, double ei, double etarget,
                            double relerrortarget, double& ef, double& ktel);

// Change of each level over one step of length dt through a channel with flux
// matrix w (w[i-1][f-1] from level i to level f): dt x (incoming - outgoing),
// each sum accumulated in increasing f.
levelvector stepchange(const levelmatrix& w, double dt);

// Runs the three-level dynamics on the converged electronic structure and
// writes its three files, info lines, stdout lines and numbered streams.
void opticalpumpdynamics(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                         const common::bandstates& states, const common::bandenergies& energies,
                         double efc, int gewellidx, const std::vector<double>& donorsigma);

}  // namespace kinetrio
