// The layer record, lookups along z and the Schroedinger solver of one band.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common.hpp"
#include "diagonalize.hpp"
#include "files.hpp"

namespace layers {

// One layer of the stack: 156 reals, a plain value.
// inversemasstensors[i][j][b][v] is the (i+1, j+1) entry of the inverse-mass
// tensor (1/m0) of valley v+1 of band b+1.
struct singlelayer {
  double width;
  double x;
  double xsub;
  double ndoping;
  double strainx;
  double strainz;
  double edgeenergy[common::numbands];
  double inversemasstensors[3][3][common::numbands][common::maxdegbands];
  double eps;
  double bindingenergy;
};

using layerstack = std::vector<singlelayer>;
using tensor3 = std::array<std::array<double, 3>, 3>;  // [i][j]

void setlayerinputparams(singlelayer& layer, double width, double x, double ndoping);
void calculatelayerparams(singlelayer& layer, double xsub);

double getenergy(const singlelayer& layer, int band);
tensor3 getinversemasstensor(const singlelayer& layer, int band, int valleyindex);
double getmassdos2d(const singlelayer& layer, int band);
double getmassz(const singlelayer& layer, int band);

double calctotwidth(const layerstack& layerarray);
double calcstartlayercoord(const layerstack& layerarray, int layeridx);
int getlayerindex(const layerstack& layerarray, double z);  // 1..n+1
singlelayer getlayer(const layerstack& layerarray, double z);
void layerbondarieszindex(const layerstack& layerarray, int layeridx,
                          const std::vector<double>& zarray, int& zidxleft,
                          int& zidxright);  // 1-based grid indices, or -1, -1
double calctotnumdopants(const layerstack& layerarray, const std::vector<double>& zarray);

// Layer index (1-based) of every grid point, built once after the grid so that
// later stages look layers up in O(1): result[j - 1] = getlayerindex(zarray[j - 1]).
std::vector<int> gridlayerindex(const layerstack& layerarray,
                                const std::vector<double>& zarray);

// Writes the 17 records of one layer to stream `fileunit`.
void printsinglelayerinfo(const singlelayer& layer, int fileunit);

// The finite-difference Hamiltonian of one band on the grid and its eigenvalue
// window (eigvmin, eigvmax]: eigvmin the lowest point of the band's profile
// (maxenergy - 1 when the band lies wholly at or above maxenergy), eigvmax =
// maxenergy. The solve runs in two steps, so that the memory of the states is
// known before any of it is allocated: findwindow, then solvestates.
struct bandhamiltonian {
  int band = 0;
  std::vector<double> diagonal;
  std::vector<double> subdiagonal;
  double eigvmin = 0.0;
  double eigvmax = 0.0;
  diagonalize::stevxwindow window;  // set by findwindow, which takes the matrix
};
// Builds it; stops the run when maxenergy lies at or below every profile.
bandhamiltonian hamiltonian(const layerstack& layerarray, const std::vector<double>& zarray,
                            const common::bandprofiles& potentialprofile, int band,
                            double maxenergy);
// The number of states in the window, counted by the eigen-solver (O(N));
// takes the matrix of `h`. A failure is reported by solvestates.
void findwindow(bandhamiltonian& h);
// Bytes the states of `h` need (eigenvector block and solver work arrays),
// once findwindow has counted them.
std::uint64_t statesbytes(const bandhamiltonian& h);
// "states of band <name>", as the memory messages name them.
std::string statesname(int band);
// The memory of building the Hamiltonian of one band on n grid points and of
// its window step, and what of it stays held (the matrix).
files::taskmemory hamiltonianmemory(std::size_t n);
// The memory of solvestates of `h` after findwindow, its states taking the
// place of `previous` (the band's states of the last pass), and how much
// more is held after it (the growth of the eigenvector block less the matrix
// that the solve releases; it may be less than nothing).
files::taskmemory statesmemory(const bandhamiltonian& h, const common::statematrix& previous);
// Subband energies (ascending) and normalised envelope functions of `h` after
// findwindow; `states` is resized to N x toteigvfound. Consumes the window.
void solvestates(bandhamiltonian& h, std::vector<double>& energies, common::statematrix& states,
                 int& toteigvfound, const std::vector<double>& zarray);

// Subband energies (ascending) and normalised envelope functions of one band in
// the window (VL, maxenergy]; `states` is resized to N x toteigvfound.
void calcstates(std::vector<double>& energies, common::statematrix& states,
                int& toteigvfound, const layerstack& layerarray,
                const std::vector<double>& zarray,
                const common::bandprofiles& potentialprofile, int band,
                double maxenergy, bool isperiodic);

}  // namespace layers
