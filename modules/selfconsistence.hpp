// Schroedinger-Poisson iteration of the four conduction bands.
#pragma once

#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace selfconsistence {

// Runs the self-consistent loop (or one pass when doselfconsistence is off).
// On entry hartreepotential holds the starting potential (N values) and
// potentialprofile[b-1], electronicsigma[b-1] and donorsigma must have N
// entries, N = zarray.size(); otherwise "Wrong size of arrays in
// doSelfConsistence" ends the run. energies, states and toteigvfound are
// (re)sized here: energies[b-1] holds toteigvfound[b-1] values and states[b-1]
// is N x toteigvfound[b-1]. On return every array belongs to the last completed
// pass, except hartreepotential, which is the potential computed from that
// pass's densities (unchanged in single-pass mode).
void doselfconsistence(std::vector<double>& hartreepotential,
                       common::bandprofiles& potentialprofile,
                       common::bandprofiles& electronicsigma, std::vector<double>& donorsigma,
                       const layers::layerstack& layerarray, const std::vector<double>& zarray,
                       common::bandenergies& energies, common::bandstates& states,
                       common::bandcounts& toteigvfound, double& efc, bool verbose = false);

// Step control of the loop: the distances of the two previous passes, the
// count of consecutive direction changes and the step limit T (meV).
struct stepcontrol {
  double olddistance = 0.0;
  double olderdistance = 0.0;
  int oscillcnt = 0;
  double threshold = common::iterstep_start_threshold;
};

// What one pass does with its distance d.
struct passdecision {
  bool leave = false;   // leave the loop at the start of this pass
  double mixing = 1.0;  // fraction of the new potential mixed in (when not leaving)
};

// Oscillation control, exit tests and mixing fraction of pass c (1, 2, ...)
// with distance d; updates ctl.oscillcnt and ctl.threshold (not the stored
// distances, which the loop shifts at the end of a complete pass).
passdecision decidepass(stepcontrol& ctl, int c, double d, int maxiterations);

}  // namespace selfconsistence
