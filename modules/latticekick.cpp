// Optical- and acoustic-phonon terms of the three-level dynamics.
#include "latticekick.hpp"

#include <algorithm>
#include <cmath>

#include "Thermdecay.hpp"
#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "triostate.hpp"

namespace latticekick {

namespace {

// Phonon energy, deformation potential and number of destination valleys of
// one optical-phonon channel.
struct channel {
  double homegaeff;
  double defpot;
  double ndest;
};

channel channelof(int intrav) {
  if (intrav == 1) return {common::hbaromega_ge, common::d0_ge, 1.0};
  return {common::hbaromegall_ge, common::d0ll_ge, 3.0};
}

// Limits, phonon occupation and strength of one process.
struct process {
  double s;             // +1 emission, -1 absorption
  double homegaeff;
  double elow, eupp;    // integration range in the initial level
  double strength;      // boseterm x prefactor
};

process processof(double inie, double inimu, double inieleckt, double fine, double ginifin,
                  int emission, int intrav, double dos) {
  const channel ch = channelof(intrav);
  process p;
  p.s = emission == 1 ? 1.0 : -1.0;
  p.homegaeff = ch.homegaeff;
  // Lowest energy in the initial level from which the final level is reached.
  const double finetilde = fine + p.s * ch.homegaeff;
  p.elow = std::max(inie, finetilde);
  p.eupp = inimu + common::kt_cutoff * inieleckt;
  const double boseterm = inputdata::getboseeinstein(ch.homegaeff, 0.0) + 0.5 + p.s / 2.0;
  const double prefactor = (dos * dos) * ch.ndest * 0.25 * common::hbar * common::mevinerg *
                           1e18 * (ch.defpot * ch.defpot) * ginifin /
                           (4.0 * ch.homegaeff * common::massdensity_ge);
  p.strength = boseterm * prefactor;
  return p;
}

[[noreturn]] void fail(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// The processes of one step, in the order of the loops initial level,
// final level, channel (intervalley, intravalley), then absorption before
// emission: one task each.
constexpr std::size_t processcount = 3 * 3 * 2 * 2;
struct processindex {
  int i, f, intrav, emission;  // storage indices 0..2, 0..2, 0..1, 0..1
};
constexpr processindex processat(std::size_t k) {
  const int n = static_cast<int>(k);
  return {n / 12, (n / 4) % 3, (n / 2) % 2, n % 2};
}

// The flux of every process through `routine` (wnumberopthischannel or
// wenergyopthischannel), one concurrent task each, into the flux matrix
// w[i][f][emission][intrav].
template <class fluxroutine>
void processfluxes(fluxroutine routine, const levelvector& e, const levelvector& subef,
                   const levelvector& subeleckt, const levelmatrix& ginifin, double dos,
                   double (&w)[3][3][2][2]) {
  files::runordered(processcount, [&](std::size_t k) {
    const processindex x = processat(k);
    w[x.i][x.f][x.emission][x.intrav] =
        routine(e[x.i], subef[x.i], subeleckt[x.i], e[x.f], subef[x.f], subeleckt[x.f],
                ginifin[x.i][x.f], x.emission, x.intrav, dos);
  });
}

// Channel index c (0 intervalley, 1 intravalley) -> phonon energy.
constexpr double channelenergy[2] = {common::hbaromegall_ge, common::hbaromega_ge};

// The processes [p0, p1] (0 absorption, 1 emission) and channels [c0, c1]
// (0 intervalley, 1 intravalley) that each optical-phonon stream sums.
struct streamkind {
  triostate::pairchannel channel;
  int p0, p1, c0, c1;
};
constexpr streamkind streamkinds[5] = {
    {triostate::opticalphonon, 0, 1, 0, 1},
    {triostate::opticalphononemission, 1, 1, 0, 1},
    {triostate::opticalphononabsorption, 0, 0, 0, 1},
    {triostate::opticalphononintravalley, 0, 1, 1, 1},
    {triostate::opticalphononintervalley, 0, 1, 0, 0}};

// The rows of one stream over a step dt: for each pair (i, f), i < f, the net
// transfer into i, its incoming part from f and its outgoing part to f, of
// the stream's processes and channels.
triostate::pairrows opticalphononrows(const streamkind& k, const double (&w)[3][3][2][2],
                                      double dt) {
  triostate::pairrows rows{};
  for (std::size_t n = 0; n < triostate::streampairs.size(); ++n) {
    const int i = triostate::streampairs[n][0] - 1, f = triostate::streampairs[n][1] - 1;
    double win = 0.0, wout = 0.0;
    for (int c = k.c0; c <= k.c1; ++c)
      for (int p = k.p0; p <= k.p1; ++p) {
        win += w[f][i][p][c];
        wout += w[i][f][p][c];
      }
    rows[n] = {dt * (win - wout), dt * win, dt * wout};
  }
  return rows;
}

}  // namespace

bool samelevel(double inie, double fine) { return std::abs(inie - fine) < samelevel_distance; }

double wnintegrand(double e, const triostate::wneintegrandparams& p) {
  return inputdata::getfermidirac(e, p.inimu, p.inikt) *
         (1.0 - inputdata::getfermidirac(e, p.finmu, p.finkt));
}

double weintegrand(double e, const triostate::wneintegrandparams& p) {
  return inputdata::getfermidirac(e, p.inimu, p.inikt) * e *
         (1.0 - inputdata::getfermidirac(e, p.finmu, p.finkt));
}

double wnumberopthischannel(double inie, double inimu, double inieleckt, double fine,
                            double finmu, double fineleckt, double ginifin, int emission,
                            int intrav, double dos) {
  if (samelevel(inie, fine)) return 0.0;
  const process p = processof(inie, inimu, inieleckt, fine, ginifin, emission, intrav, dos);
  if (!(p.eupp > p.elow)) return 0.0;
  // The shifted final quasi-Fermi level makes the vacancy factor that of the
  // final level at E - s hw.
  const triostate::wneintegrandparams par{inimu, inieleckt, finmu + p.s * p.homegaeff,
                                          fineleckt};
  double result = 0.0;
  int ier = 0;
  integration::dqags_wrapper([&par](double e) { return wnintegrand(e, par); }, p.elow, p.eupp,
                             0.0, triostate::flux_relerror, result, ier);
  if (ier != 0) fail("Error while integrating the N flux integral in WNumberOPThisChannel");
  return p.strength * result;
}

double wenergyopthischannel(double inie, double inimu, double inieleckt, double fine,
                            double finmu, double fineleckt, double ginifin, int emission,
                            int intrav, double dos) {
  const process p = processof(inie, inimu, inieleckt, fine, ginifin, emission, intrav, dos);
  if (!(p.eupp > p.elow)) return 0.0;
  const triostate::wneintegrandparams par{inimu, inieleckt, finmu + p.s * p.homegaeff,
                                          fineleckt};
  double result = 0.0;
  int ier = 0;
  if (!samelevel(inie, fine)) {
    // Between two levels: the energy electrons take out of the initial level.
    integration::dqags_wrapper([&par](double e) { return weintegrand(e, par); }, p.elow,
                               p.eupp, 0.0, triostate::flux_relerror, result, ier);
    if (ier != 0)
      fail("Error while integrating the E flux integral in WEnergyOPThisChannel");
    return p.strength * result;
  }
  // Within one level: the phonon energy times the number of transitions, +hw
  // per emission and -hw per absorption.
  integration::dqags_wrapper([&par](double e) { return wnintegrand(e, par); }, p.elow, p.eupp,
                             0.0, triostate::flux_relerror, result, ier);
  if (ier != 0) fail("Error while integrating the E flux integral WEnergyOPThisChannel");
  return p.strength * p.s * p.homegaeff * result;
}

levelvector opticalphononnumber(const levelvector& e, const levelvector& subef,
                                const levelvector& subeleckt, const levelmatrix& ginifin,
                                double dos, double currenttime) {
  auto& w = triostate::wnumber_op;
  processfluxes(wnumberopthischannel, e, subef, subeleckt, ginifin, dos, w);

  const double dt = inputdata::gettimestep();
  levelvector result{};
  for (int i = 0; i < 3; ++i) {
    double nout = 0.0, nin = 0.0;
    for (int f = 0; f < 3; ++f)
      for (int c = 0; c < 2; ++c)
        for (int p = 0; p < 2; ++p) {
          nout += dt * w[i][f][p][c];
          nin += dt * w[f][i][p][c];
        }
    result[i] = nin - nout;
  }
  for (const streamkind& k : streamkinds)
    triostate::writepairrows(k.channel, currenttime, opticalphononrows(k, w, dt));
  return result;
}

levelvector opticalphononenergy(const levelvector& e, const levelvector& subef,
                                const levelvector& subeleckt, const levelmatrix& ginifin,
                                double dos, double /*currenttime*/) {
  auto& we = triostate::wenergy_op;
  const auto& wn = triostate::wnumber_op;
  processfluxes(wenergyopthischannel, e, subef, subeleckt, ginifin, dos, we);

  const double dt = inputdata::gettimestep();
  levelvector result{};
  for (int i = 0; i < 3; ++i) {
    double eout = 0.0, ein = 0.0;
    for (int f = 0; f < 3; ++f)
      for (int c = 0; c < 2; ++c) {
        const double hw = channelenergy[c];
        eout += dt * we[i][f][0][c];
        if (f == i) {
          eout += dt * we[i][i][1][c];
        } else {
          // An electron arriving by absorption brings its energy plus hw, one
          // arriving by emission its energy minus hw.
          ein += dt * (hw * wn[f][i][0][c] + we[f][i][0][c]);
          eout += dt * we[i][f][1][c];
          ein += dt * (-hw * wn[f][i][1][c] + we[f][i][1][c]);
        }
      }
    result[i] = ein - eout;
  }
  return result;
}

levelvector acusticphononsenergy(const levelvector& subeleckt, const levelvector& totsubn,
                                 double dos, double ntot) {
  levelvector result{};
  // A level without thermal energy (the empty state of the temperature
  // search) has no acoustic loss; the loss law would give 0/0 there.
  for (int s = 0; s < 3; ++s)
    if (totsubn[s] > triostate::emptylevel_fraction * ntot && subeleckt[s] > 0.0)
      result[s] = -calcwenergye0_ac(subeleckt[s] / common::kboltzmann, dos, totsubn[s]);
  return result;
}

// The same law as the acoustic loss of the two-subband gas.
double calcwenergye0_ac(double electt, double dos, double n0) {
  return relaxationdynamics::calcp_acoustic_daniels(electt, dos, n0);
}

}  // namespace latticekick
