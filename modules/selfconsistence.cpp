#include "selfconsistence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "chempot.hpp"
#include "electrostatics.hpp"
#include "exchange.hpp"
#include "files.hpp"
#include "inputdata.hpp"

namespace selfconsistence {

passdecision decidepass(stepcontrol& ctl, int c, double d, int maxiterations) {
  passdecision dec;
  // Oscillation control: count consecutive changes of direction of the
  // distance; the fourth one with a distance not above the previous damps T.
  if (c > 2) {
    if ((ctl.olddistance - ctl.olderdistance) * (d - ctl.olddistance) < 0.0) {
      ++ctl.oscillcnt;
      if (ctl.oscillcnt > common::oscillations_num - 1 && d <= ctl.olddistance) {
        ctl.oscillcnt = 0;
        ctl.threshold *= common::oscillations_damping;
      }
    } else {
      ctl.oscillcnt = 0;
    }
  }
  // Exit tests only from pass 6 on: at least five complete passes.
  if (c > 5) {
    if (d < common::conv_dist_threshold || c > maxiterations) {
      dec.leave = true;
      return dec;
    }
  }
  // Mixing: the whole new potential when it is within the step limit (and the
  // limit shrinks), otherwise a fraction so that no point moves by more than T.
  if (c == 1) {
    dec.mixing = 1.0;
  } else if (d < ctl.threshold) {
    dec.mixing = 1.0;
    ctl.threshold *= common::convergence_damping;
    ctl.oscillcnt = 0;
  } else {
    dec.mixing = ctl.threshold / d;
  }
  return dec;
}

void doselfconsistence(std::vector<double>& hartreepotential,
                       common::bandprofiles& potentialprofile,
                       common::bandprofiles& electronicsigma, std::vector<double>& donorsigma,
                       const layers::layerstack& layerarray, const std::vector<double>& zarray,
                       common::bandenergies& energies, common::bandstates& states,
                       common::bandcounts& toteigvfound, double& efc, bool verbose) {
  const bool internalverbose = verbose;
  const std::size_t n = hartreepotential.size();

  // energies and states are sized by the solver (only the states found are
  // stored), so their extents are not checked.
  bool sizesok = true;
  for (const auto& column : potentialprofile) sizesok = sizesok && column.size() == n;
  sizesok = sizesok && zarray.size() == n;
  sizesok = sizesok && donorsigma.size() == zarray.size();
  for (const auto& column : electronicsigma) sizesok = sizesok && column.size() == zarray.size();
  if (!sizesok) {
    files::writel(common::stderr_unit, {"Wrong size of arrays in doSelfConsistence"});
    common::exitwitherror();
  }

  files::writel(common::stderr_unit, {"Note that GEQCLBENDING is DEactivated."});

  // Work arrays of the whole call.
  std::vector<double> mixedhartreepotential = hartreepotential;
  std::vector<double> newhartreepotential = hartreepotential;
  std::vector<double> exchangepotential(n, 0.0);

  const files::fileobject& iterfile = files::iterprofilesfile();
  files::checkopen(iterfile);

  // Layer of every grid point and the band edges there, looked up once.
  const std::vector<int> layeridx = layers::gridlayerindex(layerarray, zarray);
  std::vector<std::array<double, common::numbands>> edges(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 1; b <= common::numbands; ++b)
      edges[i][b - 1] = layers::getenergy(layerarray[layeridx[i] - 1], b);

  const int maxiterations = inputdata::getmaxiterations();
  const bool symmetrize = inputdata::getsymmetrize();
  const bool selfconsistent = inputdata::getdoselfconsistence();
  const bool withexchange = inputdata::getexchange();
  const double elfield = inputdata::getelectricfield();
  const double maxenergy = inputdata::getmaxenergy();

  stepcontrol ctl;
  int c = 0;
  double d = 0.0;
  while (true) {
    ++c;
    if (internalverbose && c % 9 == 0)
      files::writef(common::stderr_unit, "(A,I10,A,G18.10)",
                    {"Schroedinger-Poisson step:", c, "; Threshold:", ctl.threshold});

    // Distance between the potential that built the last profile and the one
    // computed from that profile's densities (0 in pass 1).
    d = 0.0;
    for (std::size_t i = 0; i < n; ++i)
      d = std::max(d, std::abs(mixedhartreepotential[i] - newhartreepotential[i]));

    const passdecision dec = decidepass(ctl, c, d, maxiterations);
    if (dec.leave) break;
    const double m = dec.mixing;
    for (std::size_t i = 0; i < n; ++i)
      mixedhartreepotential[i] = (1.0 - m) * mixedhartreepotential[i] + m * newhartreepotential[i];

    // Band profiles: edge + mixed potential - field term (kV/cm times Angstrom
    // gives meV through 1e6 and 1e-8).
    for (std::size_t i = 0; i < n; ++i)
      for (int b = 0; b < common::numbands; ++b)
        potentialprofile[b][i] =
            (edges[i][b] + mixedhartreepotential[i]) - (1e6 * elfield) * (1e-8 * zarray[i]);
    if (symmetrize)
      for (auto& column : potentialprofile) electrostatics::symmetrizeprofile(column);

    for (std::size_t i = 0; i < n; ++i) files::writel(iterfile, {zarray[i], potentialprofile[0][i]});
    files::writel(iterfile, {});
    files::flushfile(iterfile);

    // Schroedinger step, the four bands side by side. The states of every
    // band are counted first and the memory they need is checked before any
    // block is allocated, so a run that cannot hold them stops at once instead
    // of after the solves of the bands that fit.
    std::array<layers::bandhamiltonian, common::numbands> hamiltonians;
    files::runordered(common::numbands, [&](std::size_t k) {
      hamiltonians[k] = layers::hamiltonian(layerarray, zarray, potentialprofile,
                                            static_cast<int>(k) + 1, maxenergy);
      layers::findwindow(hamiltonians[k]);
    });
    layers::checkstatesmemory(hamiltonians);
    files::runordered(common::numbands, [&](std::size_t k) {
      layers::solvestates(hamiltonians[k], energies[k], states[k], toteigvfound[k], zarray);
    });

    bool convergenceerror = false;
    efc = chempot::calcefc(common::efc_minstart, common::efc_maxstart, energies, states,
                           toteigvfound, zarray, potentialprofile, layerarray, convergenceerror);
    if (convergenceerror) {
      files::writel(common::stderr_unit, {"Error while searching for Efc."});
      common::exitwitherror();
    }

    files::runordered(common::numbands, [&](std::size_t k) {
      electrostatics::calcelectronicsigma(electronicsigma[k], energies[k],
                                          electrostatics::stateview(states[k]), efc, zarray,
                                          layerarray, static_cast<int>(k) + 1, layeridx);
    });
    electrostatics::calcdonorsigma(donorsigma, potentialprofile, efc, zarray, layerarray,
                                   layeridx);

    if (!selfconsistent) break;

    electrostatics::calchartreepotential(newhartreepotential, electronicsigma, donorsigma, zarray,
                                         layerarray, layeridx);
    if (withexchange) {
      exchange::calcexchangepotential(exchangepotential, electronicsigma, zarray, layerarray,
                                      layeridx);
      for (std::size_t i = 0; i < n; ++i) newhartreepotential[i] += exchangepotential[i];
    }
    if (symmetrize) electrostatics::symmetrizeprofile(newhartreepotential);

    ctl.olderdistance = ctl.olddistance;
    ctl.olddistance = d;
  }

  if (c > maxiterations) {
    const std::string rule(45, '=');
    files::writef(common::stderr_unit, "(A)", {rule});
    files::writef(common::stderr_unit, "(A)", {"WARNING!! MAX CONVERGENCE ITERATIONS REACHED."});
    files::writef(common::stderr_unit, "(A,G18.10)", {"  Current Distance:               ", d});
    files::writef(common::stderr_unit, "(A,G18.10)",
                  {"  Convergence Threshold Distance: ", common::conv_dist_threshold});
    files::writef(common::stderr_unit, "(A,G18.10)",
                  {"  Current max step Distance:      ", ctl.threshold});
    files::writef(common::stderr_unit, "(A)", {rule});
  }

  hartreepotential = newhartreepotential;
}

}  // namespace selfconsistence
