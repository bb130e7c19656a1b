/*
 * Adds up TM absorption over all pairs of L subbands, i below f, on the photon energies given by
 * the caller. Size and input checks run first and end the run on a mismatch. Each pair then gets
 * one oscillator strength summed over valleys and one occupation difference, and a Lorentzian
 * spreads their product over the grid.
 */
#include "lumextra.hpp"

#include <algorithm>
#include <cmath>

#include "files.hpp"
#include "inputdata.hpp"
#include "optics.hpp"
#include "wellpick.hpp"

namespace lumextra {

namespace {

constexpr double absorptionconstant = 0.04585062329401777;  // e2overeps0 / (2 hbarc)

[[noreturn]] void fail(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

}  // namespace

void calcexcitedspectrum(std::span<const double> omegaarray, const std::vector<double>& zarray,
                         const layers::layerstack& layerarray,
                         const common::statematrix& lstates, std::span<const double> lenergies,
                         std::span<const double> subef, std::span<const double> subeleckt,
                         std::span<double> tmspectrum) {
  const int nsub = static_cast<int>(lenergies.size());
  if (nsub < 2) fail("At least 2 L states needed as input inside calcExcitedSpectrum");
  // Every subband needs its own column, whatever the total size says.
  if (static_cast<long long>(lstates.rows) * lstates.cols < nsub || lstates.cols < nsub)
    fail("size(LStates).lt.size(LEnergies) inside calcExcitedSpectrum");
  // The loops take each column as a subband of its own, whereas with several repetitions the
  // optics code groups numrep consecutive states into one block.
  if (inputdata::getnumreps() > 1) fail("getNumReps().gt.1 inside calcExcitedSpectrum");
  optics::requiretwolayers(layerarray);
  if (tmspectrum.size() < omegaarray.size() || static_cast<int>(subef.size()) < nsub ||
      static_cast<int>(subeleckt.size()) < nsub)
    fail("size(TMSpectrum).lt.size(OmegaArray) or fewer SubEf/SubElecKT than LEnergies "
         "inside calcExcitedSpectrum");

  const double gamma = inputdata::getlorentzianbroadening();
  // Pairs accumulate with +=, so old contents must be cleared first.
  std::fill(tmspectrum.begin(), tmspectrum.end(), 0.0);
  const int w = wellpick::getgewellidx(layerarray);
  optics::requiregewell(layerarray, w);
  const layers::singlelayer& well = layerarray[static_cast<std::size_t>(w - 1)];
  const double nrefr = std::sqrt(well.eps);
  files::writel(common::stderr_unit,
                {"Dielectric constant for the evaluation of the optical spectrum", nrefr});
  const double c = absorptionconstant / nrefr;
  const double m = layers::getmassdos2d(well, common::band_l);
  const double lorentzscale = gamma / common::pi;
  const auto column = [&](int s) {
    return std::span<const double>(lstates.col(s - 1), static_cast<std::size_t>(lstates.rows));
  };

  for (int i = 1; i < nsub; ++i) {
    for (int f = i + 1; f <= nsub; ++f) {
      common::checkstop();
      const std::size_t i0 = static_cast<std::size_t>(i - 1), f0 = static_cast<std::size_t>(f - 1);
      const double etr = lenergies[f0] - lenergies[i0];
      double ftm = 0.0;
      // The strength does not depend on the photon energy, so it is summed once per pair, outside
      // the grid loop; te is computed but not used.
      for (int v = 1; v <= common::degbands[common::band_l - 1]; ++v) {
        double te, tm;
        optics::calcvalleyoscstrength(te, tm, common::band_l, v, column(i), column(f), etr,
                                      zarray, layerarray);
        ftm += tm;
      }
      // Each subband enters with its own level and kB*Te. At zero temperature, levels 20 and 5 meV
      // above their subband edges give (20 - 5) * c; swapped, p turns negative and the pair
      // contributes gain.
      const double p = (optics::ktlog1pexp(subef[i0], lenergies[i0], subeleckt[i0]) -
                        optics::ktlog1pexp(subef[f0], lenergies[f0], subeleckt[f0])) *
                       c;
      optics::forpieces(omegaarray.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) {
          const double omega = omegaarray[k];
          const double d = etr - omega;
          // At omega = etr the Lorentzian peaks at 1 / (pi * gamma) and the ratio etr / omega is
          // 1.
          tmspectrum[k] += m * p * lorentzscale / (d * d + gamma * gamma) * ftm * etr / omega;
        }
      });
    }
  }
}

}  // namespace lumextra
