// Fast electron-electron scattering between the three levels: the electrons of
// each source level act on a scattered electron as a static screened charge of
// sheet density n_g spread along z like that level's density profile. The
// scheme is the ionized-impurity one with the source-weighted table
// triostate::jifalfaintegrandvectoree (built by
// donorkick::makejifalfaintegrandvector) times n_g, summed over the three
// source levels.
//
// The integrands read their parameters from triostate::wfasteesnintparams
// (number flux) and triostate::wfasteeseintparams (energy flux), the levels
// eesinicnt / eesfincnt / eesourcecnt, the source density nchargedensity and
// the wave numbers kini / kalfa.
#pragma once

#include <array>

namespace quickclash {

// Source-weighted form factor of (eesinicnt, eesfincnt, eesourcecnt) at the
// momentum transfer of scattering angle theta, linearly interpolated on
// triostate::qalfaarray, times nchargedensity. A q below the first grid step
// or at/above the grid end stops the run.
double jifalfaintegrandee(double theta);

// Integrands over the electron energy E (meV) of the number and energy flux.
double weesnintegrand(double e);
double weeseintegrand(double e);

// Number flux (electrons/cm^2/ps) and energy flux (meV/cm^2/ps) from level
// localinicnt (edge inie, quasi-Fermi level inimu, thermal energy inieleckt,
// meV) to level localfincnt caused by the current source level (eesourcecnt,
// nchargedensity, set by the caller). 0 without quadrature when
// inimu + 20 inieleckt is not above max(inie, fine).
double calcwnumber_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt);
double calcwenergy_fastees(double inie, double inimu, double inieleckt, int localinicnt,
                           double fine, double finmu, double fineleckt, int localfincnt);

// Step drivers: fill triostate::wnumber_ees / wenergy_ees (summed over the
// three source levels of sheet densities subn) for all ordered pairs and
// return, per level, timestep x (incoming - outgoing). The number driver
// writes one row per pair i < f on streams 4003, 4004, 4005.
std::array<double, 3> fasteesnumber(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt,
                                    double currenttime);
std::array<double, 3> fasteesenergy(const std::array<double, 3>& e,
                                    const std::array<double, 3>& subn,
                                    const std::array<double, 3>& subef,
                                    const std::array<double, 3>& subeleckt,
                                    double currenttime);

}  // namespace quickclash
