// Three-level optical-pump dynamics: forward Euler integration of the density
// and gas energy of the three lowest L subbands under pumping, phonon,
// roughness, impurity and electron-electron scattering.
//
// A run checks its inputs, sets up its fixed quantities, the start state, the
// file headers and the impurity tables, advances one time step after the
// other and ends with the spectra. Within a step every rate reads only the
// state of the step before, so the channels run side by side, and after the
// update so do the three temperature searches; files::runordered writes
// their records in the order of a one-thread run (its tasks are numbered in
// the order in which a one-thread run calls them).
#include "kinetrio.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <span>
#include <string>

#include "Thermdecay.hpp"
#include "donorkick.hpp"
#include "edgekick.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "latticekick.hpp"
#include "lumextra.hpp"
#include "optics.hpp"
#include "quickclash.hpp"
#include "triostate.hpp"

namespace kinetrio {

namespace {

// Power of 1 W in erg/ps: with it an intensity in W/cm^2 divided by
// common::mevinerg is meV per cm^2 per ps.
constexpr double ergperpsperwatt = 1e-5;
// Relative tolerances of the start gas energies and the gas energies of the
// temperature search (the pump fluxes take the flux tolerance of the
// channels, triostate::flux_relerror).
constexpr double startenergy_relerror = 1e-4;
constexpr double searchenergy_relerror = 1e-8;
// Relative energy error the driver asks of each temperature search.
constexpr double relerror_kteef = 1e-5;
constexpr double conservation_relerror = 1e-6;
// Bracket of the temperature search: from this fraction of the lattice
// temperature to the lattice temperature plus this many kelvin.
constexpr double bracketlow_fraction = 1e-6;
constexpr double brackethigh_kelvin = 500.0;
// Above this start density (cm^-2) the missing depolarization shift matters.
constexpr double depolarization_density = 1e11;
// Half widths of the pump pulse beyond which it is off.
constexpr double pulse_halfwidths = 4.0;
// Largest N3 - N2 seen so far starts below every possible value.
constexpr double n32max_start = -10.0;

// Rate written for a pair without density or flux; its lifetime 1/rate marks a
// lifetime that does not exist.
constexpr double norate = 1e9;
// Bytes per time point of the fifteen level series and the all-channel table.
constexpr double timeseriesbytesperpoint = 15.0 * sizeof(levelvector) + sizeof(levelmatrix);
// Bytes per photon energy of the five spectrum arrays.
constexpr double spectrumbytesperpoint = 5.0 * sizeof(double);

[[noreturn]] void fatal(std::initializer_list<files::item> message) {
  files::writel(common::stderr_unit, message);
  common::exitwitherror();
}

[[noreturn]] void allocationfailure() { fatal({files::allocationfailure}); }

// Header pieces of the three files, in column order.
constexpr const char* threelevelheader[12] = {
    "# Time(ps) ", "N1/NTot ", "N2/Ntot ", "N3/NTot ", "ElectronTemp L1 (K) ",
    "ElectronTemp L2 ", "ElectronTemp L3 ", "DT/T at 1-3 pump frequency ",
    "DT/T at 1-3 transition ", "DT/T at 1-2 transition ", "DT/T at 2-3 transition ",
    "PumpIntensity W/cm^2"};
constexpr const char* timesheader[7] = {"# Time(ps)        ", " Tau 1->2 (ps)    ",
                                        " Tau 1->3         ", " Tau 2->1         ",
                                        " Tau 2->3         ", " Tau 3->1         ",
                                        " Tau 3->2         "};
constexpr const char* dtotheader[6] = {"# HBarOmega(meV), ", "MQW DT/T, ", "MQW DT/T0, ",
                                       "alpha2D_excited Ip max,", "alpha2D_relaxed,",
                                       "alpha2D_excited N3-N2 max"};

files::items headeritems(std::span<const char* const> pieces) {
  return files::items(pieces.begin(), pieces.end());
}

// One record of the stage's files; a value that is not finite stops the run.
void writefinite(const files::fileobject& file, std::string_view format,
                 const files::items& record, std::span<const char* const> header,
                 std::string_view at) {
  relaxationdynamics::writefiniterecord(file, format, record, header, "OpticalPumpDynamics", at);
}

// Lifetime 1/rate. A rate whose inverse is infinite (0, or too small) has no
// lifetime; the times file then shows what it shows for a pair without density
// or flux: 1/norate with rates per carrier, and 0 with total rates, whose real
// lifetimes 1/W lie near 1e-9 ps themselves (1/W is never 0).
double lifetime(double rate) {
  constexpr double nolifetime = totalrates ? 0.0 : 1.0 / norate;
  const double tau = 1.0 / rate;
  return std::isinf(tau) ? nolifetime : tau;
}

// Gas energy of a subband with population n at trial temperature t (K). The
// record that the quadrature hands to the integrand comes back in `at`: its
// quasi-Fermi level is mu(t).
double gasenergy(double n, double dos, double ei, double t, const char* bracketmessage,
                 triostate::energyintegrandparamscopy& at) {
  const double kt = common::kboltzmann * t;
  const double mu = ei + kt * edgekick::logexpxminus1(n / (dos * common::kboltzmann * t));
  at = {mu, t, dos, 0.0};
  const double u = mu + common::kt_cutoff * kt;
  if (!(u > ei)) return 0.0;
  double result = 0.0;
  int ier = 0;
  const triostate::energyintegrandparamscopy& params = at;
  integration::dqags_wrapper([&params](double e) { return energyintegrandcopy(e, params); }, ei,
                             u, 0.0, searchenergy_relerror, result, ier);
  if (ier != 0) fatal({bracketmessage, ier});
  return result;
}

// Per-time state of one quantity of the three levels: [point-1][level-1].
using timeseries = std::vector<levelvector>;

std::span<const double> column(const common::statematrix& m, int s) {
  return std::span<const double>(m.col(s - 1), static_cast<std::size_t>(m.rows));
}

// The streams of the all-channel rates and of the 2-D absorbance at the 1-3
// transition (the channels' pair streams are those of triostate).
constexpr int allchannelstream = 5000;
constexpr int absorbancestream = 6000;

void writestreamheaders() {
  triostate::writepairstreamheaders();
  files::writel(allchannelstream, {"# Not net rates (All channels)"});
  files::writel(allchannelstream, {"# t       12       21       13       31       23       32"});
  files::writel(absorbancestream, {"#Time  Alpha2DExc  Alpha2DRel"});
}

// ---------------------------------------------------------------------------
// The run's fixed quantities and its per-time arrays.

struct runconstants {
  int numtimesteps = 0;
  int timecoincidentcnt = 0;  // time point at or just before the pump maximum
  int numphotonenergies = 0;
  double dt = 0.0;             // time step (ps)
  double nz = 0.0;             // |growth-axis component| of the light direction
  double k = 0.0;              // structures per nz: scales every absorbance
  double omegamax = 0.0;       // end of the photon grid (meV)
  double seriesbytes = 0.0;    // memory of the time series
  double spectrumbytes = 0.0;  // memory of the spectra
  double dos = 0.0;            // 2D density of states of the well's L electrons
  double ntot = 0.0;           // electrons of the three levels, fixed for the run
  levelvector e{};             // level edges from the edge of level 1 (meV)
  double tmcrosssecpump = 0.0, tmcrosssec13 = 0.0, tmcrosssec12 = 0.0, tmcrosssec23 = 0.0;
  levelmatrix ginifin{};  // phonon overlap coefficients of the level pairs
  levelmatrix sumf2if{};  // interface-roughness form factors of the level pairs
};

struct timeseriesset {
  timeseries totsubn, totsubenergy, subef, subeleckt;
  // Change over the step that ends at a point, per channel.
  timeseries deltasubnpump, deltasubnop, deltasubnifr, deltasubniis, deltasubnees;
  timeseries deltasubenergypump, deltasubenergyac, deltasubenergyop, deltasubenergyifr,
      deltasubenergyiis, deltasubenergyees;
  std::vector<levelmatrix> wnumber_singlep;  // all-channel rate per electron (1/ps)
};

// The storage index of the pumped upper level.
constexpr int pl = pumpupperlevel - 1;

// The flux matrices the driver keeps itself: the pump's, set anew in every
// step, and the interface roughness', which keep their values from step to
// step (0 for the run while the channel is excluded).
struct driverfluxes {
  levelmatrix wnumber_pump{};
  levelmatrix wnumber_ifr{};
  levelmatrix wenergy_ifr{};
};

// The largest (N3 - N2)/ntot written so far and its time point (0 while none
// rose above the start value).
struct n32peak {
  double n32max = n32max_start;
  int tn32max = 0;
};

// ---------------------------------------------------------------------------
// Set-up.

// Refuses, before anything is written, the inputs the stage cannot run (the
// time and photon grids follow); fixes the time step and the light direction.
runconstants checkstage(const layers::layerstack& layerarray, const common::bandstates& states,
                        const common::bandenergies& energies, int gewellidx) {
  if (inputdata::getnumreps() != 1)
    fatal({"OpticalPumpDynamics works only with one repetition of the coupled double QW "
           "structure."});
  runconstants run;
  run.dt = inputdata::gettimestep();
  const double stepsratio = inputdata::gettimemax() / run.dt;
  const common::statematrix& lstates = states[common::band_l - 1];
  const common::realvec& lenergies = energies[common::band_l - 1];
  if (lenergies.size() < 3 || lstates.cols < 3)
    fatal({"OpticalPumpDynamics needs three L subbands in the well; found",
           static_cast<int>(lenergies.size())});
  if (gewellidx < 1 || gewellidx > static_cast<int>(layerarray.size()))
    fatal({"OpticalPumpDynamics needs the index of the Ge well layer; got", gewellidx});
  if (!(run.dt > 0.0)) fatal({"OpticalPumpDynamics needs a positive timestep; got", run.dt});
  if (!(stepsratio >= 2.0))
    fatal({"OpticalPumpDynamics needs at least two time points (timemax/timestep); got",
           stepsratio});
  // Light towards -z crosses the wells as its mirror image towards +z does.
  run.nz = std::abs(inputdata::getnormalizedlightpropagationdirection()[2]);
  if (run.nz == 0.0)
    fatal({"OpticalPumpDynamics needs light with a component along the growth axis."});
  if (!(inputdata::getkt() > 0.0))
    fatal({"OpticalPumpDynamics needs a positive lattice temperature t; got", inputdata::gett()});
  if (!(inputdata::getlorentzianbroadening() > 0.0))
    fatal({"OpticalPumpDynamics needs a positive broadening gamma; got",
           inputdata::getlorentzianbroadening()});
  relaxationdynamics::checkpumpinputs("OpticalPumpDynamics", !inputdata::getcwpump());
  run.k = static_cast<double>(inputdata::getnummqw()) / run.nz;
  return run;
}

// The number of time points (refused when the time series would not fit in
// memory) and the point of the pump maximum, which must lie on the grid.
void timegrid(runconstants& run) {
  run.numtimesteps = relaxationdynamics::pointcount(
      inputdata::gettimemax() / run.dt, timeseriesbytesperpoint, "time series", run.seriesbytes);
  // The time point of the pump maximum, tested before it becomes an integer:
  // int(pumptimeoffset/timestep) + 1 must lie in 1 .. numtimesteps.
  const double pumppoint = inputdata::getpumptimeoffset() / run.dt;
  if (!(pumppoint > -1.0 && pumppoint < static_cast<double>(run.numtimesteps)))
    fatal({"OpticalPumpDynamics needs the pump maximum (pumptimeoffset) inside the time grid; "
           "got",
           inputdata::getpumptimeoffset()});
  run.timecoincidentcnt = static_cast<int>(pumppoint) + 1;
}

// The level edges and the photon grid of the spectra up to 30 broadenings
// above the 1-3 transition (two points or none).
void photongrid(runconstants& run, const common::realvec& lenergies) {
  for (int i = 0; i < 3; ++i) run.e[i] = lenergies[i] - lenergies[0];
  const double g = inputdata::getlorentzianbroadening();
  run.omegamax = std::max(0.0, run.e[2] + common::lorentzian_cutoff * g);
  const double photonratio = run.omegamax / (g / common::gamma_resolution);
  run.numphotonenergies =
      relaxationdynamics::pointcount(photonratio, spectrumbytesperpoint, "spectra",
                                     run.spectrumbytes);
  if (run.numphotonenergies == 1)
    fatal({"OpticalPumpDynamics needs at least two photon energies in the spectra."});
}

// The shared tables of the Coulomb channels belong to one run of the stage:
// tables left allocated are refused like a failed allocation.
void requirenotables() {
  if (!triostate::qalfaarray.empty() || !triostate::jifalfaintegrandvector.empty() ||
      !triostate::jifalfaintegrandvectoree.empty() || !triostate::qalfaarrayees.empty() ||
      !triostate::aijfgintegrandvector.empty())
    allocationfailure();
}

// Every per-time array, zero-filled, and the shared tables.
void allocate(const runconstants& run, timeseriesset& s) {
  try {
    const std::size_t n = static_cast<std::size_t>(run.numtimesteps);
    for (timeseries* a :
         {&s.totsubn, &s.totsubenergy, &s.subef, &s.subeleckt, &s.deltasubnpump, &s.deltasubnop,
          &s.deltasubnifr, &s.deltasubniis, &s.deltasubnees, &s.deltasubenergypump,
          &s.deltasubenergyac, &s.deltasubenergyop, &s.deltasubenergyifr,
          &s.deltasubenergyiis, &s.deltasubenergyees})
      a->assign(n, levelvector{});
    s.wnumber_singlep.assign(n, levelmatrix{});
    triostate::allocatetables();
  } catch (const std::bad_alloc&) {
    files::memoryfailure("time series", run.seriesbytes);
  }
}

// The density of states, kept for the flux integrands, and the start state:
// every level at the equilibrium Fermi level and the lattice temperature.
void startstate(runconstants& run, timeseriesset& s, const layers::singlelayer& well,
                double efc, double energy1) {
  run.dos = layers::getmassdos2d(well, 1) * 4.0 / common::pi / common::hbar2overm * 1e16;
  triostate::eintparams.e0 = 0.0;
  triostate::eintparams.dos = run.dos;
  const levelvector& e = run.e;
  for (int i = 0; i < 3; ++i) {
    s.subef[0][i] = efc - energy1;
    s.subeleckt[0][i] = inputdata::getkt();
    const double kt = s.subeleckt[0][i];
    s.totsubn[0][i] = relaxationdynamics::lnonepexp((s.subef[0][i] - e[i]) / kt) * run.dos * kt;
    s.totsubenergy[0][i] = 0.0;
    if (!(common::kt_cutoff * kt + s.subef[0][i] > e[i])) continue;
    const triostate::energyintegrandparamscopy params{s.subef[0][i], kt / common::kboltzmann,
                                                      run.dos, 0.0};
    double result = 0.0;
    int ier = 0;
    integration::dqags_wrapper([&params](double x) { return energyintegrandcopy(x, params); },
                               e[i], s.subef[0][i] + common::kt_cutoff * kt, 0.0,
                               startenergy_relerror, result, ier);
    if (ier != 0)
      files::writel(common::stderr_unit, {"Error while integrating the electron gas energy"});
    s.totsubenergy[0][i] = result;
  }
  run.ntot = s.totsubn[0][0] + s.totsubn[0][1] + s.totsubn[0][2];
  if (!(run.ntot > 0.0) || !std::isfinite(run.ntot))
    fatal({"OpticalPumpDynamics needs electrons in the three L subbands; NTot=", run.ntot});
  if (run.ntot > depolarization_density)
    files::writel(common::stderr_unit,
                  {"Ignoring depolarization effects at this high charge density (", run.ntot,
                   ") is a bad approximation"});
}

// TM cross sections of the pumped transition at the pump photon energy and
// of the three transitions at their own energies (the TE values are unused).
void crosssections(runconstants& run, const std::vector<double>& zarray,
                   const layers::layerstack& layerarray, const common::statematrix& lstates,
                   int wellidx) {
  const levelvector& e = run.e;
  double te = 0.0;
  optics::crosssection(te, run.tmcrosssecpump, e[pl] - e[0], column(lstates, 1),
                       column(lstates, pumpupperlevel), zarray, layerarray, 1, wellidx);
  optics::crosssection(te, run.tmcrosssec13, e[2] - e[0], column(lstates, 1), column(lstates, 3),
                       zarray, layerarray, 1, wellidx, e[2] - e[0]);
  optics::crosssection(te, run.tmcrosssec12, e[1] - e[0], column(lstates, 1), column(lstates, 2),
                       zarray, layerarray, 1, wellidx, e[1] - e[0]);
  optics::crosssection(te, run.tmcrosssec23, e[2] - e[1], column(lstates, 2), column(lstates, 3),
                       zarray, layerarray, 1, wellidx, e[2] - e[1]);
}

// Headers of the three files and the equilibrium row of the first.
void writefileheaders(const runconstants& run, const timeseriesset& s) {
  files::writef(files::threelevelfile(), "(12A)", headeritems(threelevelheader));
  const levelvector& n = s.totsubn[0];
  const levelvector& kt = s.subeleckt[0];
  writefinite(files::threelevelfile(), "(12G18.10)",
              {0.0, n[0] / run.ntot, n[1] / run.ntot, n[2] / run.ntot, kt[0] / common::kboltzmann,
               kt[1] / common::kboltzmann, kt[2] / common::kboltzmann, 0.0, 0.0, 0.0, 0.0, 0.0},
              threelevelheader, "time(ps)=");
  files::writef(files::threeleveltimesfile(), "(7A18)", headeritems(timesheader));
  files::writef(files::threeleveldtotfile(), "(6A)", headeritems(dtotheader));
}

levelmatrix overlapcoefficients(const std::vector<double>& zarray,
                                const common::statematrix& lstates) {
  levelmatrix ginifin{};
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f)
      ginifin[i - 1][f - 1] =
          relaxationdynamics::phonongcoeff(zarray, column(lstates, i), column(lstates, f));
  return ginifin;
}

// The stage's lines on the info file, and the excluded channels on standard
// output as well.
void writestageinfo() {
  const files::fileobject& info = files::infofile();
  files::writef(info, "(\"\")", {});
  files::writef(info, "(\"Three Level Dynamics\")", {});
  if (inputdata::getexcludeop()) {
    files::writel(common::stdout_unit, {"Excluding OP channel from dynamics"});
    files::writef(info, "(\"Excluding OP channel from dynamics\")", {});
  }
  if (inputdata::getexcludeifr()) {
    files::writel(common::stdout_unit, {"Excluding IFR channel from dynamics"});
    files::writef(info, "(\"Excluding IFR channel from dynamics\")", {});
  }
  if (inputdata::getexcludeiis()) {
    files::writel(common::stdout_unit, {"Excluding IIS channel from dynamics"});
    files::writef(info, "(\"Excluding IIS channel from dynamics\")", {});
  }
  if (inputdata::getexcludefastee()) {
    files::writel(common::stdout_unit, {"Excluding FastEE channel from dynamics"});
    files::writef(info, "(\"Excluding FastEE channel from dynamics\")", {});
  }
  files::writef(info, "(\"Screening in Coulomb scattering \",A)", {inputdata::getscreening()});
}

// Interface-roughness form factors of the level pairs: over the interfaces
// of the whole stack, in layer order, the squared band-edge step times the
// two envelopes at the last grid point of the layer before it.
levelmatrix roughnessformfactors(const std::vector<double>& zarray,
                                 const layers::layerstack& layerarray,
                                 const common::statematrix& lstates) {
  const int numlayers = static_cast<int>(layerarray.size());
  std::vector<int> interfacepoint(static_cast<std::size_t>(std::max(0, numlayers - 1)), -1);
  for (int l = 1; l <= numlayers - 1; ++l) {
    int zidxleft = 0, zidxright = 0;
    layers::layerbondarieszindex(layerarray, l, zarray, zidxleft, zidxright);
    interfacepoint[static_cast<std::size_t>(l - 1)] = zidxright;
  }
  levelmatrix sumf2if{};
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f) {
      double sum = 0.0;
      for (int l = 1; l <= numlayers - 1; ++l) {
        const int j = interfacepoint[static_cast<std::size_t>(l - 1)];
        if (j < 1) continue;  // a layer without grid points has no interface point
        const double step = layerarray[static_cast<std::size_t>(l - 1)].edgeenergy[0] -
                            layerarray[static_cast<std::size_t>(l)].edgeenergy[0];
        const double term = step * lstates(j - 1, i - 1) * lstates(j - 1, f - 1);
        sum += term * term;
      }
      sumf2if[i - 1][f - 1] = sum;
    }
  return sumf2if;
}

// The screened impurity form factors (and the source-weighted ones of the
// electron-electron channel) of the well.
void buildimpuritytables(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                         const common::bandstates& states, int gewellidx,
                         const std::vector<double>& donorsigma) {
  triostate::eps = layerarray[static_cast<std::size_t>(gewellidx - 1)].eps;
  files::writel(common::stdout_unit, {"Calculating JifAlfaIntegrandVector"});
  double totaldonors = 0.0;
  for (const auto& layer : layerarray) totaldonors += layer.ndoping;
  donorkick::makejifalfaintegrandvector(triostate::qalfaarray, triostate::jifalfaintegrandvector,
                                        triostate::jifalfaintegrandvectoree, zarray, states,
                                        donorsigma, totaldonors);
}

// ---------------------------------------------------------------------------
// One time step: from point p to point c = p + 1 (0-based indices pi, ci).

struct steppoint {
  int c = 0;               // 1-based index of the new point
  std::size_t ci = 0;      // storage index of the new point
  std::size_t pi = 0;      // storage index of the previous point
  double currenttime = 0.0;
  double pumpintensity = 0.0;  // W/cm^2
};

// Pump intensity at time t: the Gaussian pulse within 4 half widths of its
// maximum; with a continuous pump the full intensity after the maximum.
double pumpintensityat(double t) {
  const double t0 = inputdata::getpumptimeoffset();
  const double tp = inputdata::gettppump();
  double intensity = 0.0;
  if (!(std::abs(t - t0) > pulse_halfwidths * tp))
    intensity = inputdata::getipump() * inputdata::gettransmcoefftm() *
                relaxationdynamics::gaussianpulse(t - t0, tp);
  if (inputdata::getcwpump() && t > t0)
    intensity = inputdata::getipump() * inputdata::gettransmcoefftm();
  return intensity;
}

// Pump fluxes between level 1 and the pumped upper level, from the state at
// p, and the changes they make; the photon energy goes with the electron
// raised.
void pumpchanges(const runconstants& run, timeseriesset& s, const steppoint& at,
                 levelmatrix& wnumber_pump) {
  const levelvector& mu = s.subef[at.pi];
  const levelvector& kt = s.subeleckt[at.pi];
  const levelvector& e = run.e;
  const double enpump = inputdata::getenpump();
  levelmatrix wenergy_pump{};
  wnumber_pump = levelmatrix{};
  for (const auto [i, f] : {std::array<int, 2>{0, pl}, std::array<int, 2>{pl, 0}}) {
    const double u = mu[i] + common::kt_cutoff * kt[i];
    if (!(u > e[i])) continue;
    // The vacancy of the final level at the electron's energy plus or minus
    // the photon energy.
    const double shift = (e[f] - e[i]) >= 0.0 ? std::abs(enpump) : -std::abs(enpump);
    const triostate::wneintegrandparams params{mu[i], kt[i], mu[f] - shift, kt[f]};
    double wn = 0.0, we = 0.0;
    int ier = 0;
    integration::dqags_wrapper([&params](double x) { return latticekick::wnintegrand(x, params); },
                               e[i], u, 0.0, triostate::flux_relerror, wn, ier);
    if (ier != 0)
      files::writel(common::stderr_unit, {"Error while integrating the N flux integral "});
    wnumber_pump[i][f] = wn * run.dos * run.tmcrosssecpump * at.pumpintensity *
                         ergperpsperwatt / common::mevinerg / run.nz / enpump;
    ier = 0;
    integration::dqags_wrapper([&params](double x) { return latticekick::weintegrand(x, params); },
                               e[i], u, 0.0, triostate::flux_relerror, we, ier);
    if (ier != 0)
      files::writel(common::stderr_unit, {"Error while integrating the E flux integral "});
    wenergy_pump[i][f] = run.tmcrosssecpump * (we * run.dos / enpump) * at.pumpintensity *
                         ergperpsperwatt / common::mevinerg / run.nz;
  }
  const double dt = run.dt;
  levelvector& dn = s.deltasubnpump[at.ci];
  levelvector& de = s.deltasubenergypump[at.ci];
  dn = levelvector{};
  de = levelvector{};
  dn[0] = dt * (wnumber_pump[pl][0] - wnumber_pump[0][pl]);
  dn[pl] = dt * (wnumber_pump[0][pl] - wnumber_pump[pl][0]);
  de[0] = dt * (wenergy_pump[pl][0] - wenergy_pump[0][pl]) - dt * wnumber_pump[pl][0] * enpump;
  de[pl] = dt * (wenergy_pump[0][pl] - wenergy_pump[pl][0]) + dt * wnumber_pump[0][pl] * enpump;
}

// Interface-roughness fluxes of the ordered level pairs (side by side), the
// changes they make and the rows of the roughness streams.
void roughnesschanges(const runconstants& run, timeseriesset& s, const steppoint& at,
                      levelmatrix& wnumber_ifr, levelmatrix& wenergy_ifr) {
  const levelvector& mu = s.subef[at.pi];
  const levelvector& kt = s.subeleckt[at.pi];
  const levelvector& e = run.e;
  for (int i = 0; i < 3; ++i) {
    wnumber_ifr[i][i] = 0.0;
    wenergy_ifr[i][i] = 0.0;
  }
  constexpr auto& pairs = triostate::levelpairs;
  files::runordered(pairs.size(), [&](std::size_t k) {
    const int i = pairs[k][0] - 1, f = pairs[k][1] - 1;
    wnumber_ifr[i][f] = edgekick::calcwnumber_ifr(e[i], mu[i], kt[i], e[f], mu[f], kt[f],
                                                  run.sumf2if[i][f], run.dos);
    wenergy_ifr[i][f] = edgekick::calcwenergy_ifr(e[i], mu[i], kt[i], e[f], mu[f], kt[f],
                                                  run.sumf2if[i][f], run.dos);
  });
  const double dt = run.dt;
  s.deltasubnifr[at.ci] = stepchange(wnumber_ifr, dt);
  s.deltasubenergyifr[at.ci] = stepchange(wenergy_ifr, dt);
  triostate::writepairrows(triostate::interfaceroughness, at.currenttime,
                           triostate::pairrowsof(wnumber_ifr, dt));
}

// The channels of a step, in the order a one-thread run takes them.
enum channeltask : std::size_t {
  pumptask,
  acoustictask,
  opticalphonontask,  // number, then energy: the energy fluxes read the number fluxes
  roughnesstask,
  impuritynumbertask,
  impurityenergytask,
  eenumbertask,
  eeenergytask,
  numchanneltasks
};

// Every channel's change of the densities and gas energies over the step,
// from the state at p. The channels run side by side: each writes its own
// changes at c and its own flux matrices, and all read only the state at p,
// the run's constants and the tables.
void channelchanges(const runconstants& run, timeseriesset& s, const steppoint& at,
                    driverfluxes& w) {
  const std::size_t ci = at.ci, pi = at.pi;
  const levelvector& e = run.e;
  const double t = at.currenttime;
  files::runordered(numchanneltasks, [&](std::size_t task) {
    switch (task) {
      case pumptask:
        pumpchanges(run, s, at, w.wnumber_pump);
        break;
      case acoustictask: {
        const levelvector ac =
            latticekick::acusticphononsenergy(s.subeleckt[pi], s.totsubn[pi], run.dos, run.ntot);
        for (int i = 0; i < 3; ++i) s.deltasubenergyac[ci][i] = run.dt * ac[i];
        break;
      }
      case opticalphonontask:
        if (inputdata::getexcludeop()) break;
        s.deltasubnop[ci] = latticekick::opticalphononnumber(e, s.subef[pi], s.subeleckt[pi],
                                                             run.ginifin, run.dos, t);
        s.deltasubenergyop[ci] = latticekick::opticalphononenergy(e, s.subef[pi], s.subeleckt[pi],
                                                                  run.ginifin, run.dos, t);
        break;
      case roughnesstask:
        if (!inputdata::getexcludeifr())
          roughnesschanges(run, s, at, w.wnumber_ifr, w.wenergy_ifr);
        break;
      case impuritynumbertask:
        if (!inputdata::getexcludeiis())
          s.deltasubniis[ci] = donorkick::iisnumber(e, s.subef[pi], s.subeleckt[pi], t);
        break;
      case impurityenergytask:
        if (!inputdata::getexcludeiis())
          s.deltasubenergyiis[ci] = donorkick::iisenergy(e, s.subef[pi], s.subeleckt[pi], t);
        break;
      case eenumbertask:
        if (!inputdata::getexcludefastee())
          s.deltasubnees[ci] = quickclash::fasteesnumber(
              e, s.totsubn[pi], s.subef[pi], s.subeleckt[pi], t, triostate::wnumber_ees);
        break;
      case eeenergytask:
        if (!inputdata::getexcludefastee())
          s.deltasubenergyees[ci] =
              quickclash::fasteesenergy(e, s.totsubn[pi], s.subef[pi], s.subeleckt[pi], t,
                                        triostate::wenergy_ees);
        break;
      default:
        break;
    }
  });
}

// Forward Euler update of every level (changes added in channel order); a
// gas cannot hold less energy than all its electrons at the level edge.
void eulerupdate(const runconstants& run, timeseriesset& s, const steppoint& at) {
  const std::size_t ci = at.ci, pi = at.pi;
  for (int i = 0; i < 3; ++i) {
    double& n = s.totsubn[ci][i];
    double& energy = s.totsubenergy[ci][i];
    n = s.totsubn[pi][i] + s.deltasubnpump[ci][i] + s.deltasubnop[ci][i] +
        s.deltasubnifr[ci][i] + s.deltasubniis[ci][i] + s.deltasubnees[ci][i];
    energy = s.totsubenergy[pi][i] + s.deltasubenergypump[ci][i] + s.deltasubenergyac[ci][i] +
             s.deltasubenergyop[ci][i] + s.deltasubenergyifr[ci][i] +
             s.deltasubenergyiis[ci][i] + s.deltasubenergyees[ci][i];
    if (n < 0.0) {
      n = 0.0;
      energy = 0.0;
    }
    if (n == 0.0) energy = 0.0;
    if (n > 0.0 && n * run.e[i] > energy) energy = n * run.e[i];
  }
}

// All-channel transfer rates of the state at p per electron of the initial
// level at c (or the total rates), and their row of the all-channel stream.
void allchannelrates(timeseriesset& s, const steppoint& at, const driverfluxes& driver) {
  const levelvector& n = s.totsubn[at.ci];
  levelmatrix& sp = s.wnumber_singlep[at.ci];
  for (int i = 0; i < 3; ++i)
    for (int f = 0; f < 3; ++f) {
      if (f == i) continue;
      const auto& op = triostate::wnumber_op[i][f];
      const double w = (op[0][0] + op[1][0]) + (op[0][1] + op[1][1]) + driver.wnumber_ifr[i][f] +
                       triostate::wnumber_iis[i][f] + triostate::wnumber_ees[i][f] +
                       driver.wnumber_pump[i][f];
      if constexpr (totalrates)
        sp[i][f] = w;
      else
        sp[i][f] = (n[i] > 0.0 && w > 0.0) ? w / n[i] : norate;
    }
  files::writel(allchannelstream, {at.currenttime, sp[0][1], sp[1][0], sp[0][2], sp[2][0],
                                   sp[1][2], sp[2][1]});
}

// Conservation check of the electrons and the renormalisation to ntot.
void renormalise(const runconstants& run, timeseriesset& s, const steppoint& at) {
  levelvector& n = s.totsubn[at.ci];
  double sum = 0.0;
  for (int i = 0; i < 3; ++i) sum += n[i];
  const double relerror = std::abs(sum - run.ntot) / run.ntot;
  if (relerror >= conservation_relerror)
    files::writel(common::stderr_unit,
                  {"Error in the conservation of the N1+N2+N3 electron density with relative "
                   "error (N1+N2+N3-Ntot)/Ntot=",
                   relerror});
  if (!(sum > 0.0))
    fatal({"OpticalPumpDynamics lost every electron of the three levels at time",
           at.currenttime});
  for (int i = 0; i < 3; ++i) n[i] = n[i] * (run.ntot / sum);
}

// Temperature and quasi-Fermi level of each level at c, the three searches
// side by side.
void temperatures(const runconstants& run, timeseriesset& s, const steppoint& at) {
  const levelvector& n = s.totsubn[at.ci];
  const double total = n[0] + n[1] + n[2];
  files::runordered(3, [&](std::size_t i) {
    findsinglesubbandkteef(n[i], total, run.dos, run.e[i], s.totsubenergy[at.ci][i],
                           relerror_kteef, s.subef[at.ci][i], s.subeleckt[at.ci][i]);
  });
}

// Transmission changes at c against the start, the absorbance stream, the
// rows of the populations and lifetime files, and the largest N3 - N2.
void writesteprecords(const runconstants& run, const timeseriesset& s, const steppoint& at,
                      n32peak& peak) {
  const double k = run.k, ntot = run.ntot;
  const double n1 = s.totsubn[at.ci][0], n2 = s.totsubn[at.ci][1], n3 = s.totsubn[at.ci][2];
  const double n01 = s.totsubn[0][0], n02 = s.totsubn[0][1], n03 = s.totsubn[0][2];
  const double pump = run.tmcrosssecpump;
  const double dtovertpump = 1.0 - std::exp(k * ((n1 - n3) * pump - (n01 - n03) * pump));
  const double alpha2dexc = (n1 - n3) * run.tmcrosssec13;
  const double alpha2drel = (n01 - n03) * run.tmcrosssec13;
  const double dtovert13 = std::exp(k * (alpha2drel - alpha2dexc)) - 1.0;
  files::writel(absorbancestream, {at.currenttime, alpha2dexc, alpha2drel});
  const double s12 = run.tmcrosssec12, s23 = run.tmcrosssec23;
  const double dtovert12 = std::exp(k * ((n01 - n02) * s12 - (n1 - n2) * s12)) - 1.0;
  // This one is 1 - exp: opposite in sign to the other two for a small change.
  const double dtovert23 = 1.0 - std::exp(k * ((n02 - n03) * s23 - (n2 - n3) * s23));

  const levelvector& kt = s.subeleckt[at.ci];
  writefinite(files::threelevelfile(), "(12G18.10)",
              {at.currenttime, n1 / ntot, n2 / ntot, n3 / ntot, kt[0] / common::kboltzmann,
               kt[1] / common::kboltzmann, kt[2] / common::kboltzmann, dtovertpump, dtovert13,
               dtovert12, dtovert23, at.pumpintensity},
              threelevelheader, "time(ps)=");
  if (n3 / ntot - n2 / ntot > peak.n32max) {
    peak.n32max = n3 / ntot - n2 / ntot;
    peak.tn32max = at.c;
  }
  const levelmatrix& sp = s.wnumber_singlep[at.ci];
  writefinite(files::threeleveltimesfile(), "(7G18.10)",
              {at.currenttime, lifetime(sp[0][1]), lifetime(sp[0][2]), lifetime(sp[1][0]),
               lifetime(sp[1][2]), lifetime(sp[2][0]), lifetime(sp[2][1])},
              timesheader, "time(ps)=");
}

void timestep(const runconstants& run, timeseriesset& s, int c, driverfluxes& w,
              n32peak& peak) {
  steppoint at;
  at.c = c;
  at.ci = static_cast<std::size_t>(c - 1);
  at.pi = at.ci - 1;
  at.currenttime = (c - 1) * run.dt;
  files::writel(common::stdout_unit, {run.numtimesteps, c, at.currenttime});
  at.pumpintensity = pumpintensityat(at.currenttime);
  channelchanges(run, s, at, w);
  eulerupdate(run, s, at);
  allchannelrates(s, at, w);
  renormalise(run, s, at);
  temperatures(run, s, at);
  writesteprecords(run, s, at, peak);
}

// ---------------------------------------------------------------------------
// After the last step: the absorption spectra at the pump maximum, at the
// largest N3 - N2 and at equilibrium, and the transmission change of the
// sample between the first and the last.
void spectra(const runconstants& run, const timeseriesset& s, const std::vector<double>& zarray,
             const layers::layerstack& layerarray, const common::statematrix& lstates,
             int tn32max) {
  const int numphotonenergies = run.numphotonenergies;
  std::vector<double> omegaarray, tmspectrumequ, tmspectrumexc, tmspectrumexc2, dtovert;
  try {
    const std::size_t n = static_cast<std::size_t>(std::max(0, numphotonenergies));
    for (std::vector<double>* a :
         {&omegaarray, &tmspectrumequ, &tmspectrumexc, &tmspectrumexc2, &dtovert})
      a->assign(n, 0.0);
  } catch (const std::bad_alloc&) {
    files::memoryfailure("spectra", run.spectrumbytes);
  }
  for (int m = 1; m <= numphotonenergies; ++m)
    omegaarray[static_cast<std::size_t>(m - 1)] = m * run.omegamax / (numphotonenergies - 1);
  files::writel(common::stdout_unit, {"TimeCnt Pump  max", run.timecoincidentcnt});
  files::writel(common::stdout_unit, {"TimeCnt N3-N2 max", tn32max});
  // A run whose N3 - N2 never rose above the start value keeps the equilibrium.
  const int pointexc2 = tn32max >= 1 ? tn32max : 1;
  const auto spectrum = [&](int point, std::vector<double>& result) {
    const std::size_t q = static_cast<std::size_t>(point - 1);
    lumextra::calcexcitedspectrum(omegaarray, zarray, layerarray, lstates, run.e, s.subef[q],
                                  s.subeleckt[q], result);
  };
  spectrum(run.timecoincidentcnt, tmspectrumexc);
  spectrum(pointexc2, tmspectrumexc2);
  spectrum(1, tmspectrumequ);
  const double k = run.k;
  for (int m = 0; m < numphotonenergies; ++m) {
    common::checkstop();
    const std::size_t q = static_cast<std::size_t>(m);
    dtovert[q] = 1.0 - std::exp(k * (tmspectrumexc[q] - tmspectrumequ[q]));
    const double dtovert0 = std::exp(k * (tmspectrumequ[q] - tmspectrumexc[q])) - 1.0;
    writefinite(files::threeleveldtotfile(), "(6G16.8)",
                {omegaarray[q], dtovert[q], dtovert0, tmspectrumexc[q], tmspectrumequ[q],
                 tmspectrumexc2[q]},
                dtotheader, "HBarOmega(meV)=");
  }
}

}  // namespace

double energyintegrandcopy(double e, const triostate::energyintegrandparamscopy& p) {
  return inputdata::getfermidirac(e, p.integrandefc, common::kboltzmann * p.electrontemperature) *
         (e - p.e0) * p.dos;
}

void findsinglesubbandkteef(double n, double ntot, double dos, double ei, double etarget,
                            double relerrortarget, double& ef, double& ktel) {
  if (n < triostate::emptylevel_fraction * ntot) {
    ktel = 0.0;
    ef = ei - triostate::emptylevel_muoffset;
    return;
  }
  const double eft0 = n / dos + ei;
  const double egast0 = 0.5 * dos * (eft0 * eft0 - ei * ei);
  if (egast0 > etarget) {
    files::writel(common::stderr_unit,
                  {"Inconsistent input parameter values when calling the  subroutine "
                   "findSingleSubbandKTeEf"});
    files::writel(common::stderr_unit, {"ETarget=", etarget, " EGasT0=", egast0});
    files::writel(common::stderr_unit, {"For subband E(i)=", ei, "at Ni/Ntot=", n / ntot});
    ef = eft0;
    ktel = 0.0;
    return;
  }
  // Without electrons (a stack whose total is 0 as well) the chemical
  // potential is the logarithm of 0: refuse instead of producing NaN.
  if (!(n > 0.0) || !(dos > 0.0))
    fatal({"findSingleSubbandKTeEf needs a positive population and density of states; Ni=", n});
  const double tl = inputdata::gett();
  double tleft = bracketlow_fraction * tl;
  double tright = tl + brackethigh_kelvin;
  // The last evaluation, whose quasi-Fermi level and temperature are the result.
  triostate::energyintegrandparamscopy last;
  double eleft = gasenergy(
      n, dos, ei, tleft,
      "Error while integrating the electron gas energy in the subband (initial left braket)",
      last);
  const double eright = gasenergy(
      n, dos, ei, tright,
      "Error while integrating the electron gas energy in the subband (initial right braket)",
      last);
  if ((eleft - etarget) * (eright - etarget) > 0.0) {
    files::writel(common::stderr_unit,
                  {"Error no zero found in the initial search for the bisection interval of "
                   "findTeEf"});
    fatal({"For subband E(i)=", ei, "at Ni/Ntot=", n / ntot});
  }
  double relerror = 2.0 * relerrortarget;
  int numiteration = 0;
  while (relerror > relerrortarget) {
    common::checkstop();
    const double tcentral = 0.5 * (tleft + tright);
    const double ecentral = gasenergy(
        n, dos, ei, tcentral,
        "Error while integrating the electron gas energy in the subband (central braket)", last);
    if ((eleft - etarget) * (ecentral - etarget) > 0.0) {
      tleft = tcentral;
      eleft = ecentral;
    } else {
      tright = tcentral;
    }
    relerror = std::abs((ecentral - etarget) / etarget);
    ++numiteration;
    if (numiteration > common::max_relax_iteration)
      fatal({"Convergence not reached in findSingleSubbandKTeEf; final RelError=", relerror,
             " target RelError", relerrortarget});
  }
  ef = last.integrandefc;
  ktel = common::kboltzmann * last.electrontemperature;
}

levelvector stepchange(const levelmatrix& w, double dt) { return triostate::stepchange(w, dt); }

void opticalpumpdynamics(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                         const common::bandstates& states, const common::bandenergies& energies,
                         double efc, int gewellidx, const std::vector<double>& donorsigma) {
  runconstants run = checkstage(layerarray, states, energies, gewellidx);
  timegrid(run);
  photongrid(run, energies[common::band_l - 1]);
  const common::statematrix& lstates = states[common::band_l - 1];

  // The shared tables are released however the stage ends.
  struct tablerelease {
    ~tablerelease() { triostate::releasetables(); }
  };
  requirenotables();
  triostate::clearfluxes();
  timeseriesset series;
  tablerelease releaseguard;
  allocate(run, series);

  startstate(run, series, layerarray[static_cast<std::size_t>(gewellidx - 1)], efc,
             energies[common::band_l - 1][0]);
  crosssections(run, zarray, layerarray, lstates, gewellidx);
  writefileheaders(run, series);
  run.ginifin = overlapcoefficients(zarray, lstates);
  writestageinfo();
  run.sumf2if = roughnessformfactors(zarray, layerarray, lstates);
  buildimpuritytables(zarray, layerarray, states, gewellidx, donorsigma);
  writestreamheaders();

  driverfluxes fluxes;
  n32peak peak;
  for (int c = 2; c <= run.numtimesteps; ++c) {
    common::checkstop();
    timestep(run, series, c, fluxes, peak);
  }

  spectra(run, series, zarray, layerarray, lstates, peak.tn32max);
  // The per-time arrays go out of scope here; the guard releases the shared tables.
}

}  // namespace kinetrio
