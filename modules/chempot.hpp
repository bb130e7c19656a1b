// Fermi level of the stack by charge neutrality (bisection).
#pragma once

#include <span>
#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace chempot {

// The Fermi level (meV) at which the electrons in the subbands of all four
// bands plus the electrons bound on donors equal the donors plus the injected
// carriers, searched by bisection in [efcmin, efcmax]. Only the first
// toteigvfound[b-1] entries of energies[b-1] and columns of states[b-1] are
// read. On failure writes its lines on standard error, sets
// convergenceerror and returns 0. When `numevaluations` is given, it receives
// the number of electron counts the search evaluated.
double calcefc(double efcmin, double efcmax, const common::bandenergies& energies,
               const common::bandstates& states, const common::bandcounts& toteigvfound,
               const std::vector<double>& zarray, const common::bandprofiles& potentialprofile,
               const layers::layerstack& layerarray, bool& convergenceerror,
               int* numevaluations = nullptr);

// N(ef) for each trial level of `efs`, evaluated as calcefc evaluates it
// (tests compare it with the literal grid sums below).
std::vector<double> electroncounts(std::span<const double> efs,
                                   const common::bandenergies& energies,
                                   const common::bandstates& states,
                                   const common::bandcounts& toteigvfound,
                                   const std::vector<double>& zarray,
                                   const common::bandprofiles& potentialprofile,
                                   const layers::layerstack& layerarray);

// The two electron counts of a trial level, summed literally over the grid
// through the electrostatics routines (reference for tests; calcefc uses an
// equivalent evaluation with the trial-independent parts precomputed).
double getionizedelectrons(double ef, const common::bandenergies& energies,
                           const common::bandstates& states,
                           const common::bandcounts& toteigvfound,
                           const std::vector<double>& zarray,
                           const layers::layerstack& layerarray);
double getboundelectrons(double ef, const std::vector<double>& zarray,
                         const layers::layerstack& layerarray,
                         const common::bandprofiles& potentialprofile);

}  // namespace chempot
