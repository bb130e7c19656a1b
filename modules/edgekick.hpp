// Interface-roughness scattering between two levels of the three-level model
// (Gaussian roughness of height delta and correlation length lamda), with the
// modified Bessel function I0 it needs and ln(e^x - 1) for the per-subband
// temperature search.
//
// The integrands take their parameters as a record that the flux routine
// fills; the density of states comes from triostate::eintparams.dos. The flux
// routines depend on their arguments and that read-only state alone, so they
// may run concurrently.
#pragma once

#include "triostate.hpp"

namespace edgekick {

// I0(x) for jint 1, e^(-|x|) I0(x) for jint 2 (Cody's rational Chebyshev
// approximations). For jint 1 and |x| > 713.986 the result is 1.79e308.
// A NaN argument gives NaN; any other jint stops the run.
void calci0(double arg, double& result, int jint);
// I0(x).
double besi0(double x);
// ln(e^x - 1) for x > 0; x itself for x > 50. A non-positive x stops the run.
double logexpxminus1(double x);

// Integrands over the electron energy E (meV) of the number and energy flux.
double wifrnintegrand(double e, const triostate::wifrneintegrandparams& p);
double wifrenergyintegrand(double e, const triostate::wifrneintegrandparams& p);

// Number flux (electrons/cm^2/ps) and energy flux (meV/cm^2/ps) from the
// initial level (edge inie, quasi-Fermi level inimu, thermal energy inieleckt,
// meV) to the final level, for the pair's interface form factor sumf2_if and
// density of states dos (1/(meV cm^2)). 0 without quadrature when
// inimu + 20 inieleckt is not above max(inie, fine).
double calcwnumber_ifr(double inie, double inimu, double inieleckt, double fine,
                       double finmu, double fineleckt, double sumf2_if, double dos);
double calcwenergy_ifr(double inie, double inimu, double inieleckt, double fine,
                       double finmu, double fineleckt, double sumf2_if, double dos);

}  // namespace edgekick
