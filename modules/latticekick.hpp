// Phonon terms of the three-level dynamics: number and energy fluxes carried
// by optical phonons between every ordered pair of levels (both Ge channels,
// emission and absorption), the per-step changes of each level's sheet
// density and gas energy, and each level's energy-loss rate to acoustic
// phonons.
//
// Fluxes are integrals over the energy E (meV) of the electron in the initial
// level of f_i(E) (1 - f_f(E - s hw)), s = +1 for emission and -1 for
// absorption; the integrands take their parameters as a record
// (triostate::wneintegrandparams), which the driver also fills for its pump
// fluxes. The flux routines depend on their arguments alone; the step drivers
// fill triostate::wnumber_op and triostate::wenergy_op.
//
// Arrays are per level, [level - 1]; ginifin[i - 1][f - 1] is the overlap
// coefficient G (1/Angstrom) of levels i and f.
#pragma once

#include <array>

#include "triostate.hpp"

namespace latticekick {

using levelvector = std::array<double, 3>;
using levelmatrix = std::array<std::array<double, 3>, 3>;

// Two level edges closer than this (meV) are one level: its transitions move
// no electron, and their energy flux is the phonon energy they exchange.
constexpr double samelevel_distance = 1e-8;
// True when the edges inie and fine are one level (the one rule of both
// flux routines).
bool samelevel(double inie, double fine);

// f(E; inimu, inikt) (1 - f(E; finmu, finkt)), fields of p.
double wnintegrand(double e, const triostate::wneintegrandparams& p);
// f(E; inimu, inikt) E (1 - f(E; finmu, finkt)), fields of p.
double weintegrand(double e, const triostate::wneintegrandparams& p);

// Number flux (electrons/cm^2/ps) from the initial level (edge inie,
// quasi-Fermi level inimu, thermal energy inieleckt, meV) to the final level
// for one process (emission 1, anything else absorption) and one channel
// (intrav 1 intravalley, anything else L-L intervalley). 0 for a level with
// itself, and 0 without quadrature when the energy range is empty.
double wnumberopthischannel(double inie, double inimu, double inieleckt, double fine,
                            double finmu, double fineleckt, double ginifin, int emission,
                            int intrav, double dos);
// Energy flux (meV/cm^2/ps) of the same process: between two levels the energy
// (absolute axis) electrons take out of the initial level; within one level
// +hw per emission and -hw per absorption times the number of transitions.
double wenergyopthischannel(double inie, double inimu, double inieleckt, double fine,
                            double finmu, double fineleckt, double ginifin, int emission,
                            int intrav, double dos);

// Fills triostate::wnumber_op, writes the rows of the five optical-phonon
// pair streams (triostate::pairchannels) for time currenttime (ps) and
// returns each level's density change over one time step (cm^-2). The 36 process fluxes are computed as
// concurrent tasks (files::runordered); the drivers write only their own
// matrix, so they may run beside the other channels' step drivers.
levelvector opticalphononnumber(const levelvector& e, const levelvector& subef,
                                const levelvector& subeleckt, const levelmatrix& ginifin,
                                double dos, double currenttime);
// Fills triostate::wenergy_op and returns each level's gas-energy change over
// one time step (meV/cm^2). Reads triostate::wnumber_op as opticalphononnumber
// left it, so it is called after it. currenttime is not used.
levelvector opticalphononenergy(const levelvector& e, const levelvector& subef,
                                const levelvector& subeleckt, const levelmatrix& ginifin,
                                double dos, double currenttime);

// Each level's rate of gas-energy change by acoustic phonons (meV/cm^2/ps, not
// multiplied by a time step): minus its loss power when it holds more than
// triostate::emptylevel_fraction x ntot electrons, else 0.
levelvector acusticphononsenergy(const levelvector& subeleckt, const levelvector& totsubn,
                                 double dos, double ntot);
// Acoustic energy-loss power of a gas of density n0 (cm^-2) at electron
// temperature electt (K): the law of relaxationdynamics::calcp_acoustic_daniels.
double calcwenergye0_ac(double electt, double dos, double n0);

}  // namespace latticekick
