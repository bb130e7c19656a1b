// Local exchange-correlation potential (Hedin-Lundqvist) of the L electrons.
#pragma once

#include <span>
#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace exchange {

// Exchange-correlation potential energy (meV, <= 0) per grid point from the
// L-band sheet density electronicsigma[0] (cm^-2, <= 0); the other bands are
// not read. 0 where the L density is 0 (the limit of the expression).
// Writes a one-line warning on standard error on its first call in a run.
// `layeridx` optionally gives the 1-based layer of every grid point.
void calcexchangepotential(std::span<double> exchangepotential,
                           const common::bandprofiles& electronicsigma,
                           const std::vector<double>& zarray,
                           const layers::layerstack& layerarray,
                           std::span<const int> layeridx = {});

// Test support: forget that the warning was written.
void resetwarning();

}  // namespace exchange
