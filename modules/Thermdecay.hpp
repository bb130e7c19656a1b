// Module relaxationdynamics: the hot electron gas of the two lowest L subbands
// of one Ge well (one electron temperature, one quasi-Fermi level), its phonon
// energy-loss powers, the overlap coefficient of two envelope functions, and the
// two-subband relaxation run under a Gaussian pump pulse.
//
// Units: energies, kT and Fermi levels in meV; temperatures in K; lengths and
// the z grid in Angstrom; envelopes in Angstrom^-1/2; sheet densities in cm^-2;
// density of states in 1/(meV cm^2) (four L valleys, two spins); powers in
// meV/(cm^2 ps).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "files.hpp"
#include "layers.hpp"

namespace relaxationdynamics {

// ---------------------------------------------------------------------------
// Electron temperature of the two-subband gas.

// Parameters of energyintegrand, handed to it with the call.
struct energyintegrandparams {
  double integrandefc = 0.0;         // quasi-Fermi level (meV)
  double electrontemperature = 0.0;  // K
  double dos = 0.0;                  // 1/(meV cm^2)
  double e0 = 0.0;                   // energy origin, lower subband edge (meV)
};

// (E - e0) dos / (exp((E - Ef)/(kB Te)) + 1), parameters from p.
double energyintegrand(double e, const energyintegrandparams& p);

// Quasi-Fermi level (meV) at which two subbands with edges e0 < e1 and the
// density of states dos hold ntot electrons at temperature te (closed form).
double quasifermilevel(double ntot, double dos, double e0, double e1, double te);

// Electron temperature tel (K) and quasi-Fermi level ef (meV) at which the gas
// of ntot electrons holds the energy etarget (meV/cm^2 counted from e0), by
// bisection on the temperature over [0.7 T, 200 T], T the lattice temperature.
void findteef(double ntot, double dos, double e0, double e1, double etarget,
              double relerrortarget, double& ef, double& tel);

// ---------------------------------------------------------------------------
// Phonon energy-loss models.

// Grid and point-by-point product of two envelopes: the parameters of
// phonongintegrand.
struct phononscatteringparams {
  std::vector<double> zarray;
  std::vector<double> integrand;
};

// Overlap coefficient G = 2 pi Int (f g)^2 dz (1/Angstrom), trapezoidal rule on
// zarray; 0 for fewer than 2 points. Given `product`, also stores the grid and
// f g there (for phonongintegrand).
double phonongcoeff(std::span<const double> zarray, std::span<const double> fzarray,
                    std::span<const double> gzarray, phononscatteringparams* product = nullptr);

// Transition rate density of one optical-phonon process (one channel, emission
// or absorption, from the subband at einitial to the one at efinal).
double calcw_optical_thischannel(double ef, double electt, double einitial, double efinal,
                                 std::span<const double> initialstate,
                                 std::span<const double> finalstate,
                                 std::span<const double> zarray, bool emissionflag,
                                 double defpot, double homegaeff, int ndest, double dos);

// Net optical-phonon energy-loss power of the two-subband gas (both channels,
// emission and absorption, all four subband pairs).
double calcp_optical(double ef, double electt, double dos, double e0, double e1,
                     std::span<const double> e0state, std::span<const double> e1state,
                     std::span<const double> zarray);

// Acoustic-phonon energy-loss power of a gas of sheet density n0 at electt.
double calcp_acoustic_daniels(double electt, double dos, double n0);

// |Fourier transform|^2 at qz of the product of two envelopes (0 for fewer
// than two points).
double phonongintegrand(double qz, const phononscatteringparams& product);

// Optical-phonon inverse lifetimes (intravalley and L-L) between two states.
void opticalphononinverselifetime(std::span<const double> zarray,
                                  std::span<const double> initstate,
                                  std::span<const double> finalstate, double ein, double efin,
                                  double& oneovertauemission, double& oneovertauabsorption,
                                  double& oneovertauemissionll,
                                  double& oneovertauabsorptionll);

// Acoustic-phonon inverse lifetime between two states (0 unless ein > efin).
void acousticphononinverselifetime(std::span<const double> zarray,
                                   std::span<const double> initstate,
                                   std::span<const double> finalstate, double ein, double efin,
                                   double& oneovertau);

// Fit (2 zeta3/pi) arctan(polynomial in x), tending to zeta(3) for large x.
double zetadifference3(double x);

// Acoustic loss power in the Karpus form: low-temperature law, and the law
// classified by Fermi/Boltzmann/intermediate gas (warns on stderr when the
// intermediate blend exceeds a tenth of |p_op|).
double calcp_acoustic_karpus_lowt(double electt, double dos, double n0, double qwwidth,
                                  double massz);
double calcp_acoustic_karpus(double electt, double ef, double dos, double n0, double e0,
                             double qwwidth, double massz, double p_op);

// ---------------------------------------------------------------------------
// Guards shared by the two dynamics stages (this one and module kinetrio).

// ln(1 + e^x), also where e^x overflows.
double lnonepexp(double x);

// The Gaussian pump shape exp(-ln 2 dt^2 / tp^2) at the distance dt (ps) from
// the pump maximum, tp the half width at half maximum: 1 at dt = 0, and never
// NaN where both squares overflow or underflow alike.
double gaussianpulse(double dt, double tp);

// Refuses, before anything is computed, the pump inputs a stage cannot run:
// ipump or transmcoefftm below 0, enpump at or below 0, nummqw below 1 and, for
// a pulsed pump that is on (ipump other than 0), a tppump that is not above 0
// or so short that tppump^2 is not a normal number (0 or subnormal, where the
// exponent of the Gaussian is 0/0 or overflows). `stage` starts the messages.
void checkpumpinputs(std::string_view stage, bool pulsed);

// The number of points int(ratio) (time points, photon energies) once what
// they need, bytes = trunc(ratio) x bytesperpoint, fits in the memory the
// process can have and the count fits an integer; otherwise the run stops with
// the allocation message naming `what` (files::memoryfailure).
int pointcount(double ratio, double bytesperpoint, std::string_view what, double& bytes);

// Index of the first real value of a record that is not finite, or -1.
int firstnonfinite(const files::items& record);

// The quantity a column header names: the header piece without its leading
// "#", blanks and trailing separators.
std::string columnname(std::string_view headerpiece);

// Writes one record of a data file of `stage`, or stops the run when a value
// of it is not finite, naming the quantity (its column header in `header`)
// and where the record stands (`at`, e.g. "time(ps)=", with the record's first
// value).
void writefiniterecord(const files::fileobject& file, std::string_view format,
                       const files::items& record, std::span<const char* const> header,
                       std::string_view stage, std::string_view at);

// ---------------------------------------------------------------------------
// Two-subband relaxation run: writes the relaxation file ".Thermdecay.dat".
void thermdecay(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                const common::bandstates& states, const common::bandenergies& energies,
                double efc, bool dynamical_depolenergy, int gewellidx);

}  // namespace relaxationdynamics
