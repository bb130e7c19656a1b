#include "electrostatics.hpp"

#include <algorithm>
#include <cmath>

#include "files.hpp"
#include "inputdata.hpp"

namespace electrostatics {

namespace {

[[noreturn]] void fail(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// 1-based layer of every grid point: the caller's table when it fits the
// grid, otherwise looked up here (once per grid point) into `storage`.
std::span<const int> layertable(const layers::layerstack& layerarray,
                                const std::vector<double>& zarray,
                                std::span<const int> layeridx, std::vector<int>& storage) {
  if (layeridx.size() == zarray.size()) return layeridx;
  storage = layers::gridlayerindex(layerarray, zarray);
  return storage;
}

double gridstep(const std::vector<double>& zarray) {
  return zarray.size() >= 2 ? zarray[1] - zarray[0] : 0.0;
}

}  // namespace

void calcelectronicsigma(std::span<double> electronicsigma, std::span<const double> energies,
                         const stateview& states, double ef,
                         const std::vector<double>& zarray,
                         const layers::layerstack& layerarray, int band,
                         std::span<const int> layeridx) {
  std::fill(electronicsigma.begin(), electronicsigma.end(), 0.0);
  const std::size_t n = zarray.size();
  // A view without columns carries no grid extent to compare.
  if (states.cols > 0 && static_cast<std::size_t>(states.rows) != n)
    fail("Wrong dimensions of States and ZArray in calcSigma");
  if (static_cast<std::size_t>(states.cols) != energies.size())
    fail("Wrong dimensions of States and Energies in calcSigma");
  // The result is written at every grid point, so it must have one entry each.
  if (electronicsigma.size() != n)
    fail("Wrong dimensions of ElectronicSigma and ZArray in calcSigma");
  if (states.cols == 0) return;

  std::vector<int> storage;
  const std::span<const int> idx = layertable(layerarray, zarray, layeridx, storage);
  std::vector<double> massdos(n);
  for (std::size_t i = 0; i < n; ++i)
    massdos[i] = layers::getmassdos2d(layerarray[idx[i] - 1], band);

  const double dz = gridstep(zarray);
  const double kt = inputdata::getkt();
  const double deg = common::degbands[band - 1];
  for (int s = 0; s < states.cols; ++s) {
    common::checkstop();
    const double* psi = states.col(s);
    // psi^2-weighted harmonic mean of the layer masses.
    double invmass = 0.0;
    for (std::size_t i = 0; i < n; ++i) invmass += (psi[i] * psi[i] / massdos[i]) * dz;
    const double mass2d = 1.0 / invmass;

    const double x = (ef - energies[s]) / kt;
    double ktlogexp;
    if (x > common::exp_overflow_threshold)
      ktlogexp = ef - energies[s];
    else if (x < -common::exp_overflow_threshold)
      ktlogexp = kt * std::exp(x);
    else
      ktlogexp = kt * std::log(1.0 + std::exp(x));

    const double ns = mass2d * deg / common::pi / 7.61996163e-13 * ktlogexp;
    for (std::size_t i = 0; i < n; ++i) electronicsigma[i] -= ns * (psi[i] * psi[i] * dz);
  }
}

void calcdonorsigma(std::span<double> donorsigma, const common::bandprofiles& potentialprofile,
                    double ef, const std::vector<double>& zarray,
                    const layers::layerstack& layerarray, std::span<const int> layeridx) {
  const std::size_t n = zarray.size();
  for (const auto& column : potentialprofile)
    if (column.size() != n) fail("Wrong dimensions of PotentialProfile and ZArray arrays.");
  // The four band columns are fixed by the array type.
  if (donorsigma.size() != n) fail("Wrong dimensions of DonorSigma and ZArray");

  std::vector<int> storage;
  const std::span<const int> idx = layertable(layerarray, zarray, layeridx, storage);
  const double dz = gridstep(zarray);
  for (std::size_t i = 0; i < n; ++i)
    donorsigma[i] = (1e-8 * layerarray[idx[i] - 1].ndoping) * dz;
  if (inputdata::getcompleteionization()) return;

  const double kt = inputdata::getkt();
  for (std::size_t i = 0; i < n; ++i) {
    double eboundstate = potentialprofile[0][i];
    for (int b = 1; b < common::numbands; ++b)
      eboundstate = std::min(eboundstate, potentialprofile[b][i]);
    const double binding = layerarray[idx[i] - 1].bindingenergy;
    // exp overflow gives a factor of 1, underflow a factor of 0.
    donorsigma[i] *=
        1.0 - 1.0 / (1.0 + 0.5 * std::exp((eboundstate - binding - ef) / kt));
  }
}

void calchartreepotential(std::span<double> hartreepotential,
                          const common::bandprofiles& electronicsigma,
                          std::span<const double> donorsigma, const std::vector<double>& zarray,
                          const layers::layerstack& layerarray, std::span<const int> layeridx) {
  const std::size_t n = zarray.size();
  if (hartreepotential.size() != n) fail("Wrong dimensions of HartreePotential and ZArray arrays.");
  for (const auto& column : electronicsigma)
    if (column.size() != n) fail("Wrong dimensions of ElectronicSigma and ZArray arrays.");
  if (donorsigma.size() != n) fail("Wrong dimensions of DonorSigma and ZArray");
  if (n == 0) return;

  std::vector<int> storage;
  const std::span<const int> idx = layertable(layerarray, zarray, layeridx, storage);
  std::vector<double> totsigma(n);
  for (std::size_t j = 0; j < n; ++j)
    totsigma[j] = electronicsigma[0][j] + electronicsigma[1][j] + electronicsigma[2][j] +
                  electronicsigma[3][j] + donorsigma[j];

  // Field of all charged sheets at point i: the sheets at or left of i count
  // +1, those right of it -1. The direct double sum costs N^2; here the left
  // part is the running prefix sum (the same additions in the same order as the
  // direct sum) and the right part a running suffix sum, so S(i) agrees with the
  // direct sum up to the rounding of the summation order.
  std::vector<double> suffix(n + 1, 0.0);  // suffix[i] = sum over j > i (0-based)
  for (std::size_t j = n; j-- > 0;) suffix[j] = suffix[j + 1] + totsigma[j];
  std::vector<double> field(n);
  double prefix = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    prefix += totsigma[i];
    const double s = prefix - suffix[i + 1];
    field[i] = s * 0.5 / layerarray[idx[i] - 1].eps * common::e2overeps0;
  }

  hartreepotential[0] = 0.0;
  for (std::size_t i = 0; i + 1 < n; ++i)
    hartreepotential[i + 1] =
        hartreepotential[i] + (zarray[i + 1] - zarray[i]) * 1e-8 * field[i];

  const double dz = gridstep(zarray);
  double area = 0.0;
  for (std::size_t i = 0; i < n; ++i) area += hartreepotential[i] * dz;
  const double shift = area / layers::calctotwidth(layerarray);
  for (std::size_t i = 0; i < n; ++i) hartreepotential[i] -= shift;
}

void symmetrizeprofile(std::span<double> profile) {
  const std::size_t n = profile.size();
  // Pairs (i, n-1-i) are averaged from the unchanged input; the middle value
  // of an odd length stays as it is.
  for (std::size_t i = 0; i < n / 2; ++i) {
    const double t = (profile[i] + profile[n - 1 - i]) / 2.0;
    profile[i] = t;
    profile[n - 1 - i] = t;
  }
}

}  // namespace electrostatics
