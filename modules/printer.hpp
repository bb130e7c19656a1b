// Reports in the info file: the layer report and the report of the
// self-consistent solution (with the states and batch files).
#pragma once

#include <optional>
#include <vector>

#include "common.hpp"
#include "files.hpp"
#include "layers.hpp"

namespace printer {

// Layer report to `file` (infofile when null) for the first
// min(numlayers, n) layers (all when numlayers is absent).
void printlayerinfo(const layers::layerstack& layerarray,
                    const files::fileobject* file = nullptr,
                    std::optional<int> numlayers = std::nullopt);

// Fermi level, densities, layer populations and the sorted state list in the
// info file; profiles and states in the states file; plot commands in the
// batch file.
void printselfconsistenceinfo(double efc, const std::vector<double>& zarray,
                              const layers::layerstack& layerarray,
                              const common::bandprofiles& potentialprofile,
                              const common::bandprofiles& electronicsigma,
                              const std::vector<double>& donorsigma,
                              const common::bandstates& states,
                              const common::bandenergies& energies,
                              const common::bandcounts& toteigvfound);

}  // namespace printer
