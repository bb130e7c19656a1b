// TM absorption of L subbands that are out of equilibrium with each other:
// every subband has its own quasi-Fermi level and electron temperature. The
// module keeps no state.
#pragma once

#include <span>
#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace lumextra {

// Fills tmspectrum[k] (k < omegaarray.size(); later entries are set to 0) with
// the TM absorption at photon energy omegaarray[k] (meV) of every pair i < f
// of the M = lenergies.size() subbands. Column s-1 of `lstates` is the L
// envelope of subband s; subef and subeleckt hold the quasi-Fermi level and
// kB*Te (meV) of each subband.
void calcexcitedspectrum(std::span<const double> omegaarray, const std::vector<double>& zarray,
                         const layers::layerstack& layerarray,
                         const common::statematrix& lstates, std::span<const double> lenergies,
                         std::span<const double> subef, std::span<const double> subeleckt,
                         std::span<double> tmspectrum);

}  // namespace lumextra
