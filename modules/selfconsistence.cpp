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

namespace {

// What every pass reads and no pass changes.
struct loopsetup {
  const layers::layerstack& layerarray;
  const std::vector<double>& zarray;
  std::vector<int> layeridx;  // layer of every grid point (1-based)
  std::vector<std::array<double, common::numbands>> edges;  // band edges at every grid point
  int maxiterations = 0;
  bool symmetrize = false;
  bool selfconsistent = false;
  bool withexchange = false;
  double elfield = 0.0;    // kV/cm
  double maxenergy = 0.0;  // meV
};

loopsetup setup(const layers::layerstack& layerarray, const std::vector<double>& zarray) {
  loopsetup s{layerarray, zarray, layers::gridlayerindex(layerarray, zarray), {}};
  const std::size_t n = zarray.size();
  s.edges.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 1; b <= common::numbands; ++b)
      s.edges[i][b - 1] = layers::getenergy(layerarray[s.layeridx[i] - 1], b);
  s.maxiterations = inputdata::getmaxiterations();
  s.symmetrize = inputdata::getsymmetrize();
  s.selfconsistent = inputdata::getdoselfconsistence();
  s.withexchange = inputdata::getexchange();
  s.elfield = inputdata::getelectricfield();
  s.maxenergy = inputdata::getmaxenergy();
  return s;
}

// Distance between the potential that built the last profile and the one
// computed from that profile's densities (0 in pass 1).
double distance(const std::vector<double>& mixed, const std::vector<double>& computed) {
  double d = 0.0;
  for (std::size_t i = 0; i < mixed.size(); ++i) d = std::max(d, std::abs(mixed[i] - computed[i]));
  return d;
}

// The fraction m of the computed potential mixed into the last one.
void mixpotential(std::vector<double>& mixed, const std::vector<double>& computed, double m) {
  for (std::size_t i = 0; i < mixed.size(); ++i)
    mixed[i] = (1.0 - m) * mixed[i] + m * computed[i];
}

// Band profiles: edge + mixed potential - field term (kV/cm times Angstrom
// gives meV through 1e6 and 1e-8), mirror-averaged when asked; then the L
// profile of the pass as one block of the iteration-profile file.
void buildprofiles(const loopsetup& s, const std::vector<double>& mixed,
                   common::bandprofiles& potentialprofile, const files::fileobject& iterfile) {
  const std::size_t n = s.zarray.size();
  for (std::size_t i = 0; i < n; ++i)
    for (int b = 0; b < common::numbands; ++b)
      potentialprofile[b][i] =
          (s.edges[i][b] + mixed[i]) - (1e6 * s.elfield) * (1e-8 * s.zarray[i]);
  if (s.symmetrize)
    for (auto& column : potentialprofile) electrostatics::symmetrizeprofile(column);

  for (std::size_t i = 0; i < n; ++i) files::writel(iterfile, {s.zarray[i], potentialprofile[0][i]});
  files::writel(iterfile, {});
  files::flushfile(iterfile);
}

// Schroedinger step, the four bands side by side, or fewer at a time where
// the memory left does not hold them together. The states of every band are
// counted first and the memory they need is checked before any block is
// allocated, so a run that cannot hold them stops at once instead of after the
// solves of the bands that fit.
void schroedingerstep(const loopsetup& s, const common::bandprofiles& potentialprofile,
                      common::bandenergies& energies, common::bandstates& states,
                      common::bandcounts& toteigvfound) {
  const auto band = [](std::size_t k) { return static_cast<int>(k) + 1; };
  std::array<layers::bandhamiltonian, common::numbands> hamiltonians;
  std::array<files::taskmemory, common::numbands> memory;
  memory.fill(layers::hamiltonianmemory(s.zarray.size()));
  const auto hamiltonianname = [&](std::size_t k) {
    return "Hamiltonian of band " + common::trimmedbandname(band(k));
  };
  files::runfitted(memory, hamiltonianname, "Hamiltonians of the bands before it",
                   [&](std::size_t k) {
                     hamiltonians[k] = layers::hamiltonian(s.layerarray, s.zarray,
                                                           potentialprofile, band(k), s.maxenergy);
                     layers::findwindow(hamiltonians[k]);
                   });
  for (std::size_t k = 0; k < common::numbands; ++k)
    memory[k] = layers::statesmemory(hamiltonians[k], states[k]);
  files::runfitted(
      memory, [&](std::size_t k) { return layers::statesname(band(k)); },
      "states of the bands before it", [&](std::size_t k) {
        layers::solvestates(hamiltonians[k], energies[k], states[k], toteigvfound[k], s.zarray);
      });
}

// Fermi level of the pass by charge neutrality; stops the run when the
// search fails.
double fermilevel(const loopsetup& s, const common::bandenergies& energies,
                  const common::bandstates& states, const common::bandcounts& toteigvfound,
                  const common::bandprofiles& potentialprofile) {
  bool convergenceerror = false;
  const double efc =
      chempot::calcefc(common::efc_minstart, common::efc_maxstart, energies, states,
                       toteigvfound, s.zarray, potentialprofile, s.layerarray, convergenceerror);
  if (convergenceerror) {
    files::writel(common::stderr_unit, {"Error while searching for Efc."});
    common::exitwitherror();
  }
  return efc;
}

// Electron sheet densities of the four bands (side by side) and the ionised
// donors at the Fermi level efc.
void densities(const loopsetup& s, const common::bandenergies& energies,
               const common::bandstates& states, const common::bandprofiles& potentialprofile,
               double efc, common::bandprofiles& electronicsigma, std::vector<double>& donorsigma) {
  files::runordered(common::numbands, [&](std::size_t k) {
    electrostatics::calcelectronicsigma(electronicsigma[k], energies[k],
                                        electrostatics::stateview(states[k]), efc, s.zarray,
                                        s.layerarray, static_cast<int>(k) + 1, s.layeridx);
  });
  electrostatics::calcdonorsigma(donorsigma, potentialprofile, efc, s.zarray, s.layerarray,
                                 s.layeridx);
}

// The potential of the densities: Hartree, plus exchange when on,
// mirror-averaged when asked.
void newpotential(const loopsetup& s, const common::bandprofiles& electronicsigma,
                  const std::vector<double>& donorsigma, std::vector<double>& exchangepotential,
                  std::vector<double>& computed) {
  electrostatics::calchartreepotential(computed, electronicsigma, donorsigma, s.zarray,
                                       s.layerarray, s.layeridx);
  if (s.withexchange) {
    exchange::calcexchangepotential(exchangepotential, electronicsigma, s.zarray, s.layerarray,
                                    s.layeridx);
    for (std::size_t i = 0; i < computed.size(); ++i) computed[i] += exchangepotential[i];
  }
  if (s.symmetrize) electrostatics::symmetrizeprofile(computed);
}

void warnmaxiterations(double d, double threshold) {
  const std::string rule(45, '=');
  files::writef(common::stderr_unit, "(A)", {rule});
  files::writef(common::stderr_unit, "(A)", {"WARNING!! MAX CONVERGENCE ITERATIONS REACHED."});
  files::writef(common::stderr_unit, "(A,G18.10)", {"  Current Distance:               ", d});
  files::writef(common::stderr_unit, "(A,G18.10)",
                {"  Convergence Threshold Distance: ", common::conv_dist_threshold});
  files::writef(common::stderr_unit, "(A,G18.10)",
                {"  Current max step Distance:      ", threshold});
  files::writef(common::stderr_unit, "(A)", {rule});
}

}  // namespace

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

  const loopsetup s = setup(layerarray, zarray);

  stepcontrol ctl;
  int c = 0;
  double d = 0.0;
  while (true) {
    common::checkstop();
    ++c;
    if (internalverbose && c % 9 == 0)
      files::writef(common::stderr_unit, "(A,I10,A,G18.10)",
                    {"Schroedinger-Poisson step:", c, "; Threshold:", ctl.threshold});

    d = distance(mixedhartreepotential, newhartreepotential);
    const passdecision dec = decidepass(ctl, c, d, s.maxiterations);
    if (dec.leave) break;
    mixpotential(mixedhartreepotential, newhartreepotential, dec.mixing);
    buildprofiles(s, mixedhartreepotential, potentialprofile, iterfile);

    schroedingerstep(s, potentialprofile, energies, states, toteigvfound);
    efc = fermilevel(s, energies, states, toteigvfound, potentialprofile);
    densities(s, energies, states, potentialprofile, efc, electronicsigma, donorsigma);

    if (!s.selfconsistent) break;

    newpotential(s, electronicsigma, donorsigma, exchangepotential, newhartreepotential);
    ctl.olderdistance = ctl.olddistance;
    ctl.olddistance = d;
  }

  if (c > s.maxiterations) warnmaxiterations(d, ctl.threshold);

  hartreepotential = newhartreepotential;
}

}  // namespace selfconsistence
