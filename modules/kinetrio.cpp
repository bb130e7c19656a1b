// Three-level optical-pump dynamics: forward Euler integration of the density
// and gas energy of the three lowest L subbands under pumping, phonon,
// roughness, impurity and electron-electron scattering.
#include "kinetrio.hpp"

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

// Static storage of the stage (not reset on entry).
double n32max = -10.0;
levelmatrix wnumber_ifr{};
levelmatrix wenergy_ifr{};

constexpr double ergpermev = 1.60217646e-15;
constexpr double relerror_kteef = 1e-5;
constexpr double conservation_relerror = 1e-6;
constexpr double emptylevel_fraction = 1e-5;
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

[[noreturn]] void allocationfailure() { fatal({"Error while allocating the memory."}); }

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

// Writes one record of a data file, or stops the run when a value of it is not
// finite, naming the quantity (its column header) and where the record stands
// (`at`, e.g. "time(ps)=", with the record's first value).
void writefinite(const files::fileobject& file, std::string_view format,
                 const files::items& record, std::span<const char* const> header,
                 const char* at) {
  const int bad = relaxationdynamics::firstnonfinite(record);
  if (bad >= 0)
    fatal({"Error in OpticalPumpDynamics: " +
               relaxationdynamics::columnname(header[static_cast<std::size_t>(bad)]) +
               " is not finite at " + at,
           record[0].r});
  files::writef(file, format, record);
}

// Lifetime 1/rate. A rate whose inverse is not finite (0, or too small) has no
// lifetime; the times file then shows what it shows for a pair without density
// or flux: 1/norate with rates per carrier, and 0 with total rates, whose real
// lifetimes 1/W lie near 1e-9 ps themselves (1/W is never 0).
double lifetime(double rate) {
  constexpr double nolifetime = totalrates ? 0.0 : 1.0 / norate;
  const double tau = 1.0 / rate;
  return std::isfinite(tau) ? tau : nolifetime;
}

// Gas energy of a subband with population n at trial temperature t (K); fills
// eintparams with mu(t) and t.
double gasenergy(double n, double dos, double ei, double t, const char* bracketmessage) {
  const double kt = common::kboltzmann * t;
  const double mu = ei + kt * edgekick::logexpxminus1(n / (dos * common::kboltzmann * t));
  triostate::eintparams.electrontemperature = t;
  triostate::eintparams.integrandefc = mu;
  const double u = mu + common::kt_cutoff * kt;
  if (!(u > ei)) return 0.0;
  double result = 0.0;
  int ier = 0;
  integration::dqags_wrapper(energyintegrandcopy, ei, u, 0.0, 1e-8, result, ier);
  if (ier != 0) fatal({bracketmessage, ier});
  return result;
}

// Per-time state of one quantity of the three levels: [point-1][level-1].
using timeseries = std::vector<levelvector>;

std::span<const double> column(const common::statematrix& m, int s) {
  return std::span<const double>(m.col(s - 1), static_cast<std::size_t>(m.rows));
}

constexpr const char* channeltitles[8] = {
    "Optical Phonon",           "Optical Phonon EMISSION",    "Optical Phonon ABSORPTION",
    "Optical Phonon INTRAVALLEY", "Optical Phonon INTERVALLEY", "Interface Roughness",
    "Ionized Impurity",         "Electron-Electron"};
constexpr int channelbases[8] = {1000, 1100, 1200, 1300, 1400, 2000, 3000, 4000};
constexpr const char* pairtitles[3] = {" Net Rate 2-1, incomming(2->1) outgoing(1->2)",
                                       " Net Rate 3-1, incomming(3->1) outgoing(1->3)",
                                       " Net Rate 3-2, incomming(3->2) outgoing(2->3)"};
constexpr const char* columnlines[3] = {
    "# t                          W2->1-W1->2               W2->1                     W1->2",
    "# t                          W3->1-W1->3               W3->1                     W1->3",
    "# t                          W3->2-W2->3               W3->2                     W2->3",
};

void writestreamheaders() {
  for (int k = 0; k < 8; ++k) {
    for (int p = 0; p < 3; ++p)
      files::writel(channelbases[k] + 3 + p,
                    {std::string("# ") + channeltitles[k] + pairtitles[p]});
    for (int p = 0; p < 3; ++p) files::writel(channelbases[k] + 3 + p, {columnlines[p]});
  }
  files::writel(5000, {"# Not net rates (All channels)"});
  files::writel(5000, {"# t       12       21       13       31       23       32"});
  files::writel(6000, {"#Time  Alpha2DExc  Alpha2DRel"});
}

}  // namespace

double energyintegrandcopy(double e) {
  const auto& p = triostate::eintparams;
  return inputdata::getfermidirac(e, p.integrandefc, common::kboltzmann * p.electrontemperature) *
         (e - p.e0) * p.dos;
}

void findsinglesubbandkteef(double n, double ntot, double dos, double ei, double etarget,
                            double relerrortarget, double& ef, double& ktel) {
  if (n < emptylevel_fraction * ntot) {
    ktel = 0.0;
    ef = ei - 1e-5;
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
  triostate::eintparams.e0 = 0.0;
  triostate::eintparams.dos = dos;
  const double tl = inputdata::gett();
  double tleft = 1e-6 * tl;
  double tright = tl + 500.0;
  double eleft = gasenergy(
      n, dos, ei, tleft,
      "Error while integrating the electron gas energy in the subband (initial left braket)");
  const double eright = gasenergy(
      n, dos, ei, tright,
      "Error while integrating the electron gas energy in the subband (initial right braket)");
  if ((eleft - etarget) * (eright - etarget) > 0.0) {
    files::writel(common::stderr_unit,
                  {"Error no zero found in the initial search for the bisection interval of "
                   "findTeEf"});
    fatal({"For subband E(i)=", ei, "at Ni/Ntot=", n / ntot});
  }
  double relerror = 2.0 * relerrortarget;
  int numiteration = 0;
  while (relerror > relerrortarget) {
    const double tcentral = 0.5 * (tleft + tright);
    const double ecentral = gasenergy(
        n, dos, ei, tcentral,
        "Error while integrating the electron gas energy in the subband (central braket)");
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
  ef = triostate::eintparams.integrandefc;
  ktel = common::kboltzmann * triostate::eintparams.electrontemperature;
}

levelvector stepchange(const levelmatrix& w, double dt) { return triostate::stepchange(w, dt); }

void resetstate() {
  n32max = -10.0;
  wnumber_ifr = {};
  wenergy_ifr = {};
}

void opticalpumpdynamics(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                         const common::bandstates& states, const common::bandenergies& energies,
                         double efc, int gewellidx, const std::vector<double>& donorsigma) {
  // ---- A. Set-up --------------------------------------------------------------------
  if (inputdata::getnumreps() != 1)
    fatal({"OpticalPumpDynamics works only with one repetition of the coupled double QW "
           "structure."});
  const double dtinput = inputdata::gettimestep();
  const double stepsratio = inputdata::gettimemax() / dtinput;

  // Conditions the stage relies on; refused here, before anything is written.
  const common::statematrix& lstates = states[common::band_l - 1];
  const common::realvec& lenergies = energies[common::band_l - 1];
  if (lenergies.size() < 3 || lstates.cols < 3)
    fatal({"OpticalPumpDynamics needs three L subbands in the well; found", static_cast<int>(
                                                                                 lenergies.size())});
  if (gewellidx < 1 || gewellidx > static_cast<int>(layerarray.size()))
    fatal({"OpticalPumpDynamics needs the index of the Ge well layer; got", gewellidx});
  if (!(dtinput > 0.0)) fatal({"OpticalPumpDynamics needs a positive timestep; got", dtinput});
  if (!(stepsratio >= 2.0))
    fatal({"OpticalPumpDynamics needs at least two time points (timemax/timestep); got",
           stepsratio});
  // Light towards -z crosses the wells as its mirror image towards +z does.
  const double nz = std::abs(inputdata::getnormalizedlightpropagationdirection()[2]);
  if (nz == 0.0)
    fatal({"OpticalPumpDynamics needs light with a component along the growth axis."});
  if (!(inputdata::getkt() > 0.0))
    fatal({"OpticalPumpDynamics needs a positive lattice temperature t; got", inputdata::gett()});
  if (!(inputdata::getlorentzianbroadening() > 0.0))
    fatal({"OpticalPumpDynamics needs a positive broadening gamma; got",
           inputdata::getlorentzianbroadening()});
  relaxationdynamics::checkpumpinputs("OpticalPumpDynamics", !inputdata::getcwpump());

  // What the time series need, before the count becomes an integer.
  const double seriesbytes = std::trunc(stepsratio) * timeseriesbytesperpoint;
  relaxationdynamics::requirememory(seriesbytes, "time series");
  if (!(stepsratio < static_cast<double>(std::numeric_limits<int>::max())))
    relaxationdynamics::memoryfailure(seriesbytes, "time series");
  const int numtimesteps = static_cast<int>(stepsratio);
  // The time point of the pump maximum, tested before it becomes an integer:
  // int(pumptimeoffset/timestep) + 1 must lie in 1 .. numtimesteps.
  const double pumppoint = inputdata::getpumptimeoffset() / dtinput;
  if (!(pumppoint > -1.0 && pumppoint < static_cast<double>(numtimesteps)))
    fatal({"OpticalPumpDynamics needs the pump maximum (pumptimeoffset) inside the time grid; "
           "got",
           inputdata::getpumptimeoffset()});
  const int timecoincidentcnt = static_cast<int>(pumppoint) + 1;
  // Photon grid of the spectra (needs two points or none).
  levelvector e{};
  for (int i = 0; i < 3; ++i) e[i] = lenergies[i] - lenergies[0];
  const double g = inputdata::getlorentzianbroadening();
  const double omegamax = std::max(0.0, e[2] + common::lorentzian_cutoff * g);
  const double deltaomega = g / common::gamma_resolution;
  const double photonratio = omegamax / deltaomega;
  const double spectrumbytes = std::trunc(photonratio) * spectrumbytesperpoint;
  relaxationdynamics::requirememory(spectrumbytes, "spectra");
  if (!(photonratio < static_cast<double>(std::numeric_limits<int>::max())))
    relaxationdynamics::memoryfailure(spectrumbytes, "spectra");
  const int numphotonenergies = static_cast<int>(photonratio);
  if (numphotonenergies == 1)
    fatal({"OpticalPumpDynamics needs at least two photon energies in the spectra."});

  // A3: per-time arrays and the shared tables.
  if (!triostate::qalfaarray.empty() || !triostate::jifalfaintegrandvector.empty() ||
      !triostate::jifalfaintegrandvectoree.empty() || !triostate::qalfaarrayees.empty() ||
      !triostate::aijfgintegrandvector.empty())
    allocationfailure();
  struct tablerelease {
    ~tablerelease() { triostate::releasetables(); }
  };
  timeseries totsubn, totsubenergy, subef, subeleckt;
  timeseries deltasubnpump, deltasubnop, deltasubnifr, deltasubniis, deltasubnees;
  timeseries deltasubenergypump, deltasubenergyac, deltasubenergyop, deltasubenergyifr,
      deltasubenergyiis, deltasubenergyees;
  std::vector<levelmatrix> wnumber_singlep;
  tablerelease releaseguard;
  try {
    const std::size_t n = static_cast<std::size_t>(numtimesteps);
    for (timeseries* a : {&totsubn, &totsubenergy, &subef, &subeleckt, &deltasubnpump,
                          &deltasubnop, &deltasubnifr, &deltasubniis, &deltasubnees,
                          &deltasubenergypump, &deltasubenergyac, &deltasubenergyop,
                          &deltasubenergyifr, &deltasubenergyiis, &deltasubenergyees})
      a->assign(n, levelvector{});
    wnumber_singlep.assign(n, levelmatrix{});
    triostate::allocatetables();
  } catch (const std::bad_alloc&) {
    relaxationdynamics::memoryfailure(seriesbytes, "time series");
  }

  // A4, A5.
  const double dos = layers::getmassdos2d(layerarray[static_cast<std::size_t>(gewellidx - 1)], 1) *
                     4.0 / 3.141592653589793 / 7619.96163 * 1e16;
  triostate::eintparams.e0 = 0.0;
  triostate::eintparams.dos = dos;

  // A6: all levels start at the equilibrium Fermi level and lattice temperature.
  for (int i = 0; i < 3; ++i) {
    subef[0][i] = efc - lenergies[0];
    subeleckt[0][i] = inputdata::getkt();
    const double kt = subeleckt[0][i];
    totsubn[0][i] = relaxationdynamics::lnonepexp((subef[0][i] - e[i]) / kt) * dos * kt;
    if (common::kt_cutoff * kt + subef[0][i] > e[i]) {
      triostate::eintparams.integrandefc = subef[0][i];
      triostate::eintparams.electrontemperature = kt / 0.086173423;
      double result = 0.0;
      int ier = 0;
      integration::dqags_wrapper(energyintegrandcopy, e[i], subef[0][i] + common::kt_cutoff * kt,
                                 0.0, 1e-4, result, ier);
      if (ier != 0)
        files::writel(common::stderr_unit, {"Error while integrating the electron gas energy"});
      totsubenergy[0][i] = result;
    } else {
      totsubenergy[0][i] = 0.0;
    }
  }

  // A7.
  const double ntot = totsubn[0][0] + totsubn[0][1] + totsubn[0][2];
  if (!(ntot > 0.0) || !std::isfinite(ntot))
    fatal({"OpticalPumpDynamics needs electrons in the three L subbands; NTot=", ntot});
  if (ntot > 1e11)
    files::writel(common::stderr_unit,
                  {"Ignoring depolarization effects at this high charge density (", ntot,
                   ") is a bad approximation"});

  // A8: cross sections.
  const int wellidx = gewellidx;
  double tecrosssecpump = 0.0, tmcrosssecpump = 0.0, tecrosssec13 = 0.0, tmcrosssec13 = 0.0;
  double tecrosssec12 = 0.0, tmcrosssec12 = 0.0, tecrosssec23 = 0.0, tmcrosssec23 = 0.0;
  optics::crosssection(tecrosssecpump, tmcrosssecpump, e[pumpupperlevel - 1] - e[0],
                       column(lstates, 1), column(lstates, pumpupperlevel), zarray, layerarray, 1,
                       wellidx);
  optics::crosssection(tecrosssec13, tmcrosssec13, e[2] - e[0], column(lstates, 1),
                       column(lstates, 3), zarray, layerarray, 1, wellidx, e[2] - e[0]);
  optics::crosssection(tecrosssec12, tmcrosssec12, e[1] - e[0], column(lstates, 1),
                       column(lstates, 2), zarray, layerarray, 1, wellidx, e[1] - e[0]);
  optics::crosssection(tecrosssec23, tmcrosssec23, e[2] - e[1], column(lstates, 2),
                       column(lstates, 3), zarray, layerarray, 1, wellidx, e[2] - e[1]);

  // A9: file headers and the equilibrium row.
  files::writef(files::threelevelfile(), "(12A)", headeritems(threelevelheader));
  writefinite(files::threelevelfile(), "(12G18.10)",
              {0.0, totsubn[0][0] / ntot, totsubn[0][1] / ntot, totsubn[0][2] / ntot,
               subeleckt[0][0] / 0.086173423, subeleckt[0][1] / 0.086173423,
               subeleckt[0][2] / 0.086173423, 0.0, 0.0, 0.0, 0.0, 0.0},
              threelevelheader, "time(ps)=");
  files::writef(files::threeleveltimesfile(), "(7A18)", headeritems(timesheader));
  files::writef(files::threeleveldtotfile(), "(6A)", headeritems(dtotheader));

  // A10: phonon overlap coefficients.
  levelmatrix ginifin{};
  for (int i = 1; i <= 3; ++i)
    for (int f = 1; f <= 3; ++f)
      ginifin[i - 1][f - 1] =
          relaxationdynamics::phonongcoeff(zarray, column(lstates, i), column(lstates, f));

  // A11: info-file and standard-output lines.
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

  // A12: interface-roughness form factors from the band-edge steps.
  levelmatrix sumf2if{};
  const int numlayers = static_cast<int>(layerarray.size());
  std::vector<int> interfacepoint(static_cast<std::size_t>(std::max(0, numlayers - 1)), -1);
  for (int l = 1; l <= numlayers - 1; ++l) {
    int zidxleft = 0, zidxright = 0;
    layers::layerbondarieszindex(layerarray, l, zarray, zidxleft, zidxright);
    interfacepoint[static_cast<std::size_t>(l - 1)] = zidxright;
  }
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

  // A13: screened impurity form factors.
  triostate::eps = layerarray[static_cast<std::size_t>(gewellidx - 1)].eps;
  files::writel(common::stdout_unit, {"Calculating JifAlfaIntegrandVector"});
  double totaldonors = 0.0;
  for (const auto& layer : layerarray) totaldonors += layer.ndoping;
  donorkick::makejifalfaintegrandvector(triostate::qalfaarray, triostate::jifalfaintegrandvector,
                                        triostate::jifalfaintegrandvectoree, zarray, states,
                                        donorsigma, totaldonors);

  // A14.
  writestreamheaders();

  // ---- B. Time loop -----------------------------------------------------------------
  int tn32max = 0;
  const double k = static_cast<double>(inputdata::getnummqw()) / nz;
  constexpr int pl = pumpupperlevel - 1;  // storage index of the pumped upper level
  for (int c = 2; c <= numtimesteps; ++c) {
    const std::size_t ci = static_cast<std::size_t>(c - 1);
    const std::size_t pi = ci - 1;
    const double dt = inputdata::gettimestep();
    const double currenttime = (c - 1) * inputdata::gettimestep();
    files::writel(common::stdout_unit, {numtimesteps, c, currenttime});

    // B2: pump intensity.
    const double t0 = inputdata::getpumptimeoffset();
    const double tp = inputdata::gettppump();
    double pumpintensity = 0.0;
    if (!(std::abs(currenttime - t0) > 4.0 * tp))
      pumpintensity = inputdata::getipump() * inputdata::gettransmcoefftm() *
                      relaxationdynamics::gaussianpulse(currenttime - t0, tp);
    if (inputdata::getcwpump() && currenttime > t0)
      pumpintensity = inputdata::getipump() * inputdata::gettransmcoefftm();

    // B3: pump fluxes between level 1 and the pumped upper level.
    levelmatrix wnumber_pump{}, wenergy_pump{};
    const double enpump = inputdata::getenpump();
    for (const auto [i, f] : {std::array<int, 2>{0, pl}, std::array<int, 2>{pl, 0}}) {
      const double u = subef[pi][i] + common::kt_cutoff * subeleckt[pi][i];
      if (!(u > e[i])) continue;
      const double s = (e[f] - e[i]) >= 0.0 ? std::abs(enpump) : -std::abs(enpump);
      const triostate::wneintegrandparams params{subef[pi][i], subeleckt[pi][i],
                                                 subef[pi][f] - s, subeleckt[pi][f]};
      double wn = 0.0, we = 0.0;
      int ier = 0;
      integration::dqags_wrapper(
          [&params](double x) { return latticekick::wnintegrand(x, params); }, e[i], u, 0.0,
          1e-4, wn, ier);
      if (ier != 0)
        files::writel(common::stderr_unit, {"Error while integrating the N flux integral "});
      wnumber_pump[i][f] = wn * dos * tmcrosssecpump * pumpintensity * 1e-5 / ergpermev / nz /
                           enpump;
      ier = 0;
      integration::dqags_wrapper(
          [&params](double x) { return latticekick::weintegrand(x, params); }, e[i], u, 0.0,
          1e-4, we, ier);
      if (ier != 0)
        files::writel(common::stderr_unit, {"Error while integrating the E flux integral "});
      wenergy_pump[i][f] =
          tmcrosssecpump * (we * dos / enpump) * pumpintensity * 1e-5 / ergpermev / nz;
    }

    // B4: pump changes; the photon energy goes with the electron raised.
    deltasubnpump[ci] = levelvector{};
    deltasubenergypump[ci] = levelvector{};
    deltasubnpump[ci][0] = dt * (wnumber_pump[pl][0] - wnumber_pump[0][pl]);
    deltasubnpump[ci][pl] = dt * (wnumber_pump[0][pl] - wnumber_pump[pl][0]);
    deltasubenergypump[ci][0] =
        dt * (wenergy_pump[pl][0] - wenergy_pump[0][pl]) - dt * wnumber_pump[pl][0] * enpump;
    deltasubenergypump[ci][pl] =
        dt * (wenergy_pump[0][pl] - wenergy_pump[pl][0]) + dt * wnumber_pump[0][pl] * enpump;

    // B5: acoustic phonons (always on).
    {
      const levelvector ac =
          latticekick::acusticphononsenergy(subeleckt[pi], totsubn[pi], dos, ntot);
      for (int i = 0; i < 3; ++i) deltasubenergyac[ci][i] = dt * ac[i];
    }

    // B6: optical phonons.
    if (inputdata::getexcludeop()) {
      deltasubnop[ci] = levelvector{};
      deltasubenergyop[ci] = levelvector{};
    } else {
      deltasubnop[ci] =
          latticekick::opticalphononnumber(e, subef[pi], subeleckt[pi], ginifin, dos, currenttime);
      deltasubenergyop[ci] =
          latticekick::opticalphononenergy(e, subef[pi], subeleckt[pi], ginifin, dos, currenttime);
    }

    // B7: interface roughness.
    if (inputdata::getexcludeifr()) {
      deltasubnifr[ci] = levelvector{};
      deltasubenergyifr[ci] = levelvector{};
    } else {
      for (int i = 0; i < 3; ++i)
        for (int f = 0; f < 3; ++f) {
          if (f == i) {
            wnumber_ifr[i][i] = 0.0;
            wenergy_ifr[i][i] = 0.0;
            continue;
          }
          wnumber_ifr[i][f] =
              edgekick::calcwnumber_ifr(e[i], subef[pi][i], subeleckt[pi][i], e[f], subef[pi][f],
                                        subeleckt[pi][f], sumf2if[i][f], dos);
          wenergy_ifr[i][f] =
              edgekick::calcwenergy_ifr(e[i], subef[pi][i], subeleckt[pi][i], e[f], subef[pi][f],
                                        subeleckt[pi][f], sumf2if[i][f], dos);
        }
      deltasubnifr[ci] = stepchange(wnumber_ifr, dt);
      deltasubenergyifr[ci] = stepchange(wenergy_ifr, dt);
      for (const auto [i, f] : {std::array<int, 2>{0, 1}, std::array<int, 2>{0, 2},
                                std::array<int, 2>{1, 2}})
        files::writel(2000 + (i + 1) + (f + 1),
                      {currenttime, dt * wnumber_ifr[f][i] - dt * wnumber_ifr[i][f],
                       dt * wnumber_ifr[f][i], dt * wnumber_ifr[i][f]});
    }

    // B8: ionized impurities.
    if (inputdata::getexcludeiis()) {
      deltasubniis[ci] = levelvector{};
      deltasubenergyiis[ci] = levelvector{};
    } else {
      deltasubniis[ci] = donorkick::iisnumber(e, subef[pi], subeleckt[pi], currenttime);
      deltasubenergyiis[ci] = donorkick::iisenergy(e, subef[pi], subeleckt[pi], currenttime);
    }

    // B9: fast electron-electron scattering.
    if (inputdata::getexcludefastee()) {
      deltasubnees[ci] = levelvector{};
      deltasubenergyees[ci] = levelvector{};
    } else {
      deltasubnees[ci] =
          quickclash::fasteesnumber(e, totsubn[pi], subef[pi], subeleckt[pi], currenttime);
      deltasubenergyees[ci] =
          quickclash::fasteesenergy(e, totsubn[pi], subef[pi], subeleckt[pi], currenttime);
    }

    // B10: Euler update.
    for (int i = 0; i < 3; ++i) {
      totsubn[ci][i] = totsubn[pi][i] + deltasubnpump[ci][i] + deltasubnop[ci][i] +
                       deltasubnifr[ci][i] + deltasubniis[ci][i] + deltasubnees[ci][i];
      totsubenergy[ci][i] = totsubenergy[pi][i] + deltasubenergypump[ci][i] +
                            deltasubenergyac[ci][i] + deltasubenergyop[ci][i] +
                            deltasubenergyifr[ci][i] + deltasubenergyiis[ci][i] +
                            deltasubenergyees[ci][i];
      if (totsubn[ci][i] < 0.0) {
        totsubn[ci][i] = 0.0;
        totsubenergy[ci][i] = 0.0;
      }
      if (totsubn[ci][i] == 0.0) totsubenergy[ci][i] = 0.0;
      if (totsubn[ci][i] > 0.0 && totsubn[ci][i] * e[i] > totsubenergy[ci][i])
        totsubenergy[ci][i] = totsubn[ci][i] * e[i];
    }

    // B11: all-channel rates of the state at p.
    for (int i = 0; i < 3; ++i)
      for (int f = 0; f < 3; ++f) {
        if (f == i) continue;
        const double w =
            (triostate::wnumber_op[i][f][0][0] + triostate::wnumber_op[i][f][1][0]) +
            (triostate::wnumber_op[i][f][0][1] + triostate::wnumber_op[i][f][1][1]) +
            wnumber_ifr[i][f] + triostate::wnumber_iis[i][f] + triostate::wnumber_ees[i][f] +
            wnumber_pump[i][f];
        if constexpr (totalrates)
          wnumber_singlep[ci][i][f] = w;
        else
          wnumber_singlep[ci][i][f] =
              (totsubn[ci][i] > 0.0 && w > 0.0) ? w / totsubn[ci][i] : norate;
      }
    const levelmatrix& sp = wnumber_singlep[ci];
    files::writel(5000,
                  {currenttime, sp[0][1], sp[1][0], sp[0][2], sp[2][0], sp[1][2], sp[2][1]});

    // B12, B13: conservation check and renormalisation.
    double s = 0.0;
    for (int i = 0; i < 3; ++i) s += totsubn[ci][i];
    const double relerror = std::abs(s - ntot) / ntot;
    if (relerror >= conservation_relerror)
      files::writel(common::stderr_unit,
                    {"Error in the conservation of the N1+N2+N3 electron density with relative "
                     "error (N1+N2+N3-Ntot)/Ntot=",
                     relerror});
    if (!(s > 0.0))
      fatal({"OpticalPumpDynamics lost every electron of the three levels at time", currenttime});
    for (int i = 0; i < 3; ++i) totsubn[ci][i] = totsubn[ci][i] * (ntot / s);

    // B14: temperatures and quasi-Fermi levels.
    const double srenorm = totsubn[ci][0] + totsubn[ci][1] + totsubn[ci][2];
    for (int i = 0; i < 3; ++i)
      findsinglesubbandkteef(totsubn[ci][i], srenorm, dos, e[i], totsubenergy[ci][i],
                             relerror_kteef, subef[ci][i], subeleckt[ci][i]);

    // B15: transmission changes.
    const double n1 = totsubn[ci][0], n2 = totsubn[ci][1], n3 = totsubn[ci][2];
    const double n01 = totsubn[0][0], n02 = totsubn[0][1], n03 = totsubn[0][2];
    const double dtovertpump =
        1.0 - std::exp(k * ((n1 - n3) * tmcrosssecpump - (n01 - n03) * tmcrosssecpump));
    const double alpha2dexc = (n1 - n3) * tmcrosssec13;
    const double alpha2drel = (n01 - n03) * tmcrosssec13;
    const double dtovert13 = std::exp(k * (alpha2drel - alpha2dexc)) - 1.0;
    files::writel(6000, {currenttime, alpha2dexc, alpha2drel});
    const double dtovert12 =
        std::exp(k * ((n01 - n02) * tmcrosssec12 - (n1 - n2) * tmcrosssec12)) - 1.0;
    const double dtovert23 =
        1.0 - std::exp(k * ((n02 - n03) * tmcrosssec23 - (n2 - n3) * tmcrosssec23));

    // B16 - B18.
    writefinite(files::threelevelfile(), "(12G18.10)",
                {currenttime, n1 / ntot, n2 / ntot, n3 / ntot, subeleckt[ci][0] / 0.086173423,
                 subeleckt[ci][1] / 0.086173423, subeleckt[ci][2] / 0.086173423, dtovertpump,
                 dtovert13, dtovert12, dtovert23, pumpintensity},
                threelevelheader, "time(ps)=");
    if (n3 / ntot - n2 / ntot > n32max) {
      n32max = n3 / ntot - n2 / ntot;
      tn32max = c;
    }
    writefinite(files::threeleveltimesfile(), "(7G18.10)",
                {currenttime, lifetime(sp[0][1]), lifetime(sp[0][2]), lifetime(sp[1][0]),
                 lifetime(sp[1][2]), lifetime(sp[2][0]), lifetime(sp[2][1])},
                timesheader, "time(ps)=");
  }

  // ---- C. Spectra -------------------------------------------------------------------
  std::vector<double> omegaarray, tmspectrumequ, tmspectrumexc, tmspectrumexc2, dtovert;
  try {
    const std::size_t n = static_cast<std::size_t>(std::max(0, numphotonenergies));
    for (std::vector<double>* a :
         {&omegaarray, &tmspectrumequ, &tmspectrumexc, &tmspectrumexc2, &dtovert})
      a->assign(n, 0.0);
  } catch (const std::bad_alloc&) {
    relaxationdynamics::memoryfailure(spectrumbytes, "spectra");
  }
  for (int m = 1; m <= numphotonenergies; ++m)
    omegaarray[static_cast<std::size_t>(m - 1)] = m * omegamax / (numphotonenergies - 1);
  files::writel(common::stdout_unit, {"TimeCnt Pump  max", timecoincidentcnt});
  files::writel(common::stdout_unit, {"TimeCnt N3-N2 max", tn32max});
  // A run whose N3 - N2 never rose above the start value keeps the equilibrium.
  const int pointexc2 = tn32max >= 1 ? tn32max : 1;
  const auto spectrum = [&](int point, std::vector<double>& result) {
    const std::size_t q = static_cast<std::size_t>(point - 1);
    lumextra::calcexcitedspectrum(omegaarray, zarray, layerarray, lstates, e, subef[q],
                                  subeleckt[q], result);
  };
  spectrum(timecoincidentcnt, tmspectrumexc);
  spectrum(pointexc2, tmspectrumexc2);
  spectrum(1, tmspectrumequ);
  for (int m = 0; m < numphotonenergies; ++m) {
    const std::size_t q = static_cast<std::size_t>(m);
    dtovert[q] = 1.0 - std::exp(k * (tmspectrumexc[q] - tmspectrumequ[q]));
    const double dtovert0 = std::exp(k * (tmspectrumequ[q] - tmspectrumexc[q])) - 1.0;
    writefinite(files::threeleveldtotfile(), "(6G16.8)",
                {omegaarray[q], dtovert[q], dtovert0, tmspectrumexc[q], tmspectrumequ[q],
                 tmspectrumexc2[q]},
                dtotheader, "HBarOmega(meV)=");
  }
  // The per-time arrays go out of scope here; the guard releases the shared tables.
}

}  // namespace kinetrio
