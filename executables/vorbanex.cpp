// vorbanex: the stage driver of one run. Reads the input block on standard
// input and writes the run's data files; exit status 0 after a complete run,
// 1 after a fatal error.
#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <cmath>
#include <complex>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "integration.hpp"
#include "kinetrio.hpp"
#include "layers.hpp"
#include "lineshape.hpp"
#include "optics.hpp"
#include "printer.hpp"
#include "Thermdecay.hpp"
#include "selfconsistence.hpp"
#include "wellpick.hpp"

namespace {

// The optical part of the run is not optional in any build.
constexpr bool dooptics = true;

// Local date as CCYYMMDD and time as hhmmss.sss.
void currentdatetime(std::string& date, std::string& time) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::time_t secs = tv.tv_sec;
  struct tm local;
  localtime_r(&secs, &local);
  char d[64], t[64];
  std::snprintf(d, sizeof d, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  std::snprintf(t, sizeof t, "%02d%02d%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  date = d;
  time = t;
}

// The run header of the info file: asterisks, the date and time, asterisks.
void writerunheader() {
  const auto& info = files::infofile();
  std::string date, time;
  currentdatetime(date, time);
  files::writef(info, "(\"*******************************************************\")", {});
  files::writef(info, "(\"Symulation date and time \",2A12)", {date, time});
  files::writef(info, "(\"*******************************************************\")", {});
}

// The layer report and the optics need a light direction: a zero vector has
// none (its normalised form is NaN) and would fill them with NaN.
void checklightdirection() {
  const auto light = inputdata::getnormalizedlightpropagationdirection();
  if (!std::isfinite(light[0]) || !std::isfinite(light[1]) || !std::isfinite(light[2]) ||
      (light[0] == 0.0 && light[1] == 0.0 && light[2] == 0.0)) {
    files::writel(common::stderr_unit,
                  {"The light propagation direction lightpropagationdirection gives no "
                   "direction: it is the zero vector."});
    common::exitwitherror();
  }
}

// The depolarised E12 and E23 energies of one well, with the lattice
// temperature and the populations of the subbands, into the info file.
void writedepolarizedenergies(const optics::welldepolarization& d) {
  const auto& info = files::infofile();
  const double t = inputdata::gett();
  const std::string stars(43, '*');
  const auto depolarizedline = [&](const char* pair, double energy, const char* lower,
                                   double nlower, const char* upper, double nupper) {
    files::writef(info, "(A,G18.10,A,G18.10,A,G18.10,A,G18.10,A)",
                  {std::string("Depolarized ") + pair + " energy=_", energy, "_(meV) at T=_", t,
                   std::string("_(K) with ") + lower + "=_", nlower,
                   std::string("_cm^-2 and ") + upper + "=_", nupper, "_cm^-2."});
  };
  files::writel(info, {});
  files::writel(info, {stars});
  depolarizedline("E12", d.depolenergy12, "N1SingleWell", d.n1singlewell, "N2SingleWell",
                  d.n2singlewell);
  files::writel(info, {stars});
  files::writel(info, {});
  files::writel(info, {stars});
  depolarizedline("E23", d.depolenergy23, "N2SingleWell", d.n2singlewell, "N3SingleWell",
                  d.n3singlewell);
  files::writel(info, {stars});
}

// The TM and TE absorption spectra into the optics file: an empty record, the
// number of photon energies, then energy, TM and TE absorption per row.
void writeopticsfile(const std::vector<double>& omegaarrayalpha,
                     const std::vector<double>& tmspectrum,
                     const std::vector<double>& tespectrum) {
  const auto& optfile = files::opticsfile();
  files::writel(optfile, {""});
  files::writef(optfile, "(A,I10)", {"#", static_cast<int>(omegaarrayalpha.size())});
  for (std::size_t i = 0; i < omegaarrayalpha.size(); ++i)
    files::writef(optfile, "(3G18.10)", {omegaarrayalpha[i], tmspectrum[i], tespectrum[i]});
}

// A file whose last record is written goes out to the disk at once, so that a
// disk filling up later cuts only the file being written then. (The loop's
// iteration profiles, the states file and the lineshape's broadening table
// are written out by their writers.)
void finished(std::initializer_list<const files::fileobject*> done) {
  for (const files::fileobject* f : done) files::flushfile(*f);
}

void run() {
  std::vector<double> zarray;
  std::vector<layers::singlelayer> layerarray;

  // The input block, the output files, the layer stack and the grid.
  inputdata::readinput(zarray, layerarray);
  checklightdirection();

  writerunheader();
  printer::printlayerinfo(layerarray);

  // The run arrays; the stages size the per-band arrays to what they find.
  const std::size_t n = zarray.size();
  common::bandprofiles potentialprofile, electronicsigma;
  for (auto& column : potentialprofile) column.assign(n, 0.0);
  std::vector<double> hartreepotential(n, 0.0);
  common::bandenergies energies;
  common::bandstates states;
  for (auto& column : electronicsigma) column.assign(n, 0.0);
  std::vector<double> donorsigma(n, 0.0);
  common::bandcounts toteigvfound{};
  double efc = 0.0;

  // The self-consistent Schroedinger-Poisson solution and its report.
  files::writel(common::stderr_unit, {"Starting self-consistence..."});
  selfconsistence::doselfconsistence(hartreepotential, potentialprofile, electronicsigma,
                                     donorsigma, layerarray, zarray, energies, states,
                                     toteigvfound, efc, true);
  files::writel(common::stderr_unit, {"Printing self-consistence info..."});
  printer::printselfconsistenceinfo(efc, zarray, layerarray, potentialprofile, electronicsigma,
                                    donorsigma, states, energies, toteigvfound);
  finished({&files::batchstatesfile()});

  if (!dooptics) return;

  // The optics needs a Ge well, numrep >= 1, enough L states and a usable
  // photon grid: stop with a message before reading anything not computed.
  const int gewellidx = wellpick::getgewellidx(layerarray);
  optics::checkopticsinputs(gewellidx, toteigvfound, potentialprofile);
  const double epswell = layerarray[static_cast<std::size_t>(gewellidx - 1)].eps;

  // Per-well populations, bare and depolarised transition energies.
  const optics::welldepolarization d =
      optics::calcwelldepolarization(zarray, layerarray, states, energies, efc, epswell);
  writedepolarizedenergies(d);
  finished({&files::infofile()});

  // The dielectric function writes the oscillator strengths; its arrays are
  // not read again.
  files::writel(common::stderr_unit, {"Starting optics..."});
  {
    std::vector<std::complex<double>> epsxx, epszz;
    std::vector<double> omegaarrayeps;
    optics::calcdielectricconstant(epsxx, epszz, omegaarrayeps, zarray, layerarray, epswell,
                                   states, energies, toteigvfound, electronicsigma,
                                   potentialprofile, d.depolenergy12);
  }
  finished({&files::oscstrengthfile()});

  files::writel(common::stderr_unit, {"Writing optics info..."});
  {
    std::vector<double> tespectrum, tmspectrum, omegaarrayalpha;
    optics::calcopticalspectrum(tespectrum, tmspectrum, omegaarrayalpha, zarray, layerarray,
                                states, energies, toteigvfound, efc, potentialprofile,
                                d.depolenergy12, d.depolenergy23);
    writeopticsfile(omegaarrayalpha, tmspectrum, tespectrum);
  }
  finished({&files::opticsfile()});

  // The optional stages, each when its key is set.
  if (inputdata::getthermdecay()) {
    files::writel(common::stderr_unit, {"Starting ISB relaxation..."});
    relaxationdynamics::thermdecay(zarray, layerarray, states, energies, efc,
                                   inputdata::getdynamical_depolenergy(), gewellidx);
    finished({&files::relaxationfile()});
  }

  // The lineshape of the two lowest L subbands (the optics checks above
  // guarantee at least three L states).
  if (inputdata::getisblineshape()) {
    files::writel(common::stderr_unit, {"Starting ISB lineshape calculation..."});
    const common::statematrix& lstates = states[common::band_l - 1];
    const common::realvec& lenergies = energies[common::band_l - 1];
    const std::span<const double> psi1(lstates.col(0), n), psi2(lstates.col(1), n);
    lineshape::isblineshape(zarray, donorsigma, layerarray, psi1, psi2,
                            lenergies[1] - lenergies[0], efc - lenergies[0], gewellidx);
    finished({&files::lineshapeabsorptionfile()});
  }

  if (inputdata::getthreeleveldynamics()) {
    files::writel(common::stderr_unit, {"Starting three level dynamics calculation..."});
    kinetrio::opticalpumpdynamics(zarray, layerarray, states, energies, efc, gewellidx,
                                  donorsigma);
  }
}

// Standard input, output and error closed by whoever started the run are
// opened on /dev/null first, so no data file takes their descriptor (and its
// records do not mix with messages).
void openclosedstandardstreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != -1 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// Ends a run that a fatal error (signo 0) or a stop signal cut short: every
// file is written out and closed, and a stopped run ends by its signal, as its
// sender expects.
int endrun(int signo) {
  if (signo != 0) files::reportstop(signo);
  files::closeall();
  if (signo != 0) {
    // A SIGPIPE stop comes from a failed write, and the signal may be blocked
    // in the mask this process inherited; unblock it so that it is delivered.
    std::signal(signo, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signo);
  }
  return 1;
}

// Ends a run that an exception other than a fatal error cut short: one line
// on standard error, then every file written out.
int failedrun(const std::string& message) {
  try {
    files::writel(common::stderr_unit, {message});
  } catch (const common::fatalexit& stop) {
    return endrun(stop.signal);  // a stop signal arrived as well
  }
  return endrun(0);
}

}  // namespace

int main() {
  openclosedstandardstreams();
  common::installstophandlers();
  integration::installgslhandler();
  try {
    // The threads are fitted to an address-space limit before anything is
    // read; a limit that leaves no room even for one stops the run here.
    if (const std::uint64_t need = common::threadshortfall(); need != 0)
      files::memoryfailure("work space of one thread", static_cast<double>(need));
    run();
  } catch (const common::fatalexit& stop) {
    return endrun(stop.signal);
  } catch (const std::bad_alloc&) {
    return failedrun(std::string(files::allocationfailure));
  } catch (const std::exception& e) {
    return failedrun(std::string("Error: the run failed: ") + e.what());
  } catch (...) {
    return failedrun("Error: the run failed with an unknown exception.");
  }
  // Every output file is written out and closed; a failed write or close is an
  // error of the run.
  return files::closeall() ? 0 : 1;
}
