// Fast electron-electron scattering between the three levels: the electrons of
// each source level act on a scattered electron as a static screened charge of
// sheet density n_g spread along z like that level's density profile. The
// scheme is the ionized-impurity one with the source-weighted table
// triostate::jifalfaintegrandvectoree (built by
// donorkick::makejifalfaintegrandvector) times n_g, summed over the three
// source levels.
//
// The integrands take their parameters with the call: the energy integrands
// the flux routine's record, the levels (initial eesinicnt, final eesfincnt,
// source eesourcecnt) and the source density nchargedensity (cm^-2); the angle
// integrand the wave numbers kini, kalfa (1/Angstrom), the levels and the
// source density. The flux routines depend on their arguments and read-only
// shared state (the tables, eps, eintparams.dos), so they may run
// concurrently.
#pragma once

#include <array>

#include "triostate.hpp"

namespace quickclash {

// Source-weighted form factor of (eesinicnt, eesfincnt, eesourcecnt) at the
// momentum transfer of scattering angle theta between the wave numbers kini
// and kalfa, linearly interpolated on triostate::qalfaarray, times
// nchargedensity. A q below the first grid step or at/above the grid end stops
// the run.
double jifalfaintegrandee(double theta, double kini, double kalfa, int eesinicnt, int eesfincnt,
                          int eesourcecnt, double nchargedensity);

// Integrands over the electron energy E (meV) of the number and energy flux,
// with the record p of the flux.
double weesnintegrand(double e, const triostate::wfasteesneintegrandparams& p, int eesinicnt,
                      int eesfincnt, int eesourcecnt, double nchargedensity);
double weeseintegrand(double e, const triostate::wfasteesneintegrandparams& p, int eesinicnt,
                      int eesfincnt, int eesourcecnt, double nchargedensity);

// Number flux (electrons/cm^2/ps) and energy flux (meV/cm^2/ps) from level
// localinicnt (edge inie, quasi-Fermi level inimu, thermal energy inieleckt,
// meV) to level localfincnt caused by the source level eesourcecnt of sheet
// density nchargedensity (cm^-2). 0 without quadrature when
// inimu + 20 inieleckt is not above max(inie, fine).
double calcwnumber_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt,
                           int eesourcecnt, double nchargedensity);
double calcwenergy_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt,
                           int eesourcecnt, double nchargedensity);

// Step drivers: fill the flux matrix they are handed (the driver hands them
// triostate::wnumber_ees / wenergy_ees), summed over the three source levels
// of sheet densities subn, for all ordered pairs and return, per level,
// timestep x (incoming - outgoing). The number driver writes one row per pair
// i < f on the electron-electron pair streams (triostate::writepairrows). The
// 18 fluxes (6 pairs x 3 source levels) are computed as concurrent tasks
// (files::runordered); each driver writes only its own matrix, so the drivers
// may run beside the other channels' step drivers.
std::array<double, 3> fasteesnumber(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt, double currenttime,
                                    triostate::fluxmatrix& wnumber);
std::array<double, 3> fasteesenergy(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt, double currenttime,
                                    triostate::fluxmatrix& wenergy);

}  // namespace quickclash
