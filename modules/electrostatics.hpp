// Charge on the z grid from the subband states, ionised donors, the Hartree
// potential of the net sheet charge and the mirror average of a profile.
#pragma once

#include <span>
#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace electrostatics {

// A read-only view of `cols` consecutive columns of a column-major N x M state
// matrix (one envelope function per column). It lets callers pass all states
// of a band, a range of them, or a single state without copying.
struct stateview {
  const double* data = nullptr;  // first entry of the first column in the view
  int rows = 0;                  // N
  int cols = 0;                  // number of states in the view

  stateview() = default;
  // All columns of `m` (the states found for a band).
  stateview(const common::statematrix& m)  // NOLINT: implicit on purpose
      : data(m.data.data()), rows(m.rows), cols(m.cols) {}
  // Columns s0 .. s0 + ncols - 1 of `m` (0-based, as statematrix::col).
  stateview(const common::statematrix& m, int s0, int ncols)
      : data(m.data.data() + static_cast<std::size_t>(s0) * m.rows), rows(m.rows),
        cols(ncols) {}
  // One state given as a vector of N samples.
  explicit stateview(std::span<const double> psi)
      : data(psi.data()), rows(static_cast<int>(psi.size())), cols(1) {}

  const double* col(int s0) const {
    return data + static_cast<std::size_t>(s0) * rows;
  }
};

// Electron sheet density per grid point (cm^-2, <= 0) of the states in
// `states` of band `band` (1..4) with subband energies `energies` (one per
// column) at the Fermi level `ef` (meV). `electronicsigma` has N entries.
// `layeridx` optionally gives the 1-based layer of every grid point
// (layers::gridlayerindex); when empty the layers are looked up here.
void calcelectronicsigma(std::span<double> electronicsigma, std::span<const double> energies,
                         const stateview& states, double ef,
                         const std::vector<double>& zarray,
                         const layers::layerstack& layerarray, int band,
                         std::span<const int> layeridx = {});

// Ionised-donor sheet density per grid point (cm^-2, >= 0) for the band
// profiles `potentialprofile` ([band-1][i], N each) and Fermi level `ef`.
void calcdonorsigma(std::span<double> donorsigma, const common::bandprofiles& potentialprofile,
                    double ef, const std::vector<double>& zarray,
                    const layers::layerstack& layerarray, std::span<const int> layeridx = {});

// Hartree potential energy of an electron (meV) from the electron sheet
// densities of the four bands and the ionised-donor sheet density, shifted by
// its average over the stack width.
void calchartreepotential(std::span<double> hartreepotential,
                          const common::bandprofiles& electronicsigma,
                          std::span<const double> donorsigma, const std::vector<double>& zarray,
                          const layers::layerstack& layerarray,
                          std::span<const int> layeridx = {});

// Mirror average about the middle: p(i) = (p(i) + p(n+1-i)) / 2.
void symmetrizeprofile(std::span<double> profile);

}  // namespace electrostatics
