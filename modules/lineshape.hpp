// Absorption line of the transition between the two lowest L subbands of a
// single Ge well, with a broadening Gamma(E) that depends on the in-plane
// kinetic energy E: the static screening table S(q) of the lowest subband, the
// five broadening mechanisms (interface roughness, ionized donors, acoustic and
// optical phonons, alloy disorder), the table of Gamma(E), the line and its
// half width, and the two output files.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "common.hpp"
#include "layers.hpp"

namespace lineshape {

// Wave vectors of the screening table and energies of the broadening table.
constexpr int sqtpoints = 100;
constexpr int gammaepoints = 300;
// Single-precision 2e-4 widened to double; every comparison uses this value.
constexpr double q_cutoff = 0.00019999999494757503;

// Mechanism indices of gammaarray (second index) and the two kinds (third).
constexpr int irs = 1;
constexpr int iis = 2;
constexpr int las = 3;
constexpr int ops = 4;
constexpr int als = 5;
constexpr int channels = 5;
constexpr int intra = 1;
constexpr int inter = 2;

// Angular points of the fixed sums over [0, pi] (both ends full weight, so
// the step is pi over one fewer).
constexpr int thetapoints = 200;
constexpr int iisthetaintbin = thetapoints;
constexpr int alsthetaintbin = thetapoints;
constexpr int lasthetaintbin = thetapoints;

// Quadrature tolerances (all absolute tolerances are 0).
constexpr double irsabserrorthetaint = 0.0;
constexpr double irsrelerrorthetaint = 1e-6;
constexpr double iisabserrorthetaint = 0.0;
constexpr double iisrelerrorthetaint = 1e-3;
constexpr double iisabserrorsmallzint = 0.0;
constexpr double iisrelerrorsmallzint = 1e-5;
constexpr double lasabserrorsmallzint = 0.0;
constexpr double lasrelerrorsmallzint = 1e-5;
constexpr double alsabserrorsmallzint = 0.0;
constexpr double alsrelerrorsmallzint = 1e-5;
constexpr double abserrorenergyint = 0.0;
constexpr double relerrorenergyint = 1e-4;
constexpr double activationthreshold = 0.1;

// The stage: Gamma(E) table and its file, the line around e10 and its file.
// e0state and e1state are the envelopes of the two lowest L states (N values
// each), e10 their energy difference, efc the Fermi level above the lowest one.
void isblineshape(const std::vector<double>& zarray, const std::vector<double>& donorsigma,
                  const layers::layerstack& layerarray, std::span<const double> e0state,
                  std::span<const double> e1state, double e10, double efc, int gewellidx);

// Screening table S(q) on sqtpoints wave vectors from q_cutoff to 2 kmax, and
// its slope next to q = 0. Warns (three lines) when efc <= 0 and then S = 1.
// The wave vectors are computed as concurrent tasks (common::threadcount()).
void calculatesqt();
// S at qin by linear interpolation in the table (qin beyond 2 kmax: the last value).
double sqtfunction(double qin);

// Form factors F0000(q) and F0011(q) of the two envelopes (double integrals over z).
double f0000(double qvalue);
double f0011(double qvalue);

// One row of the broadening table per energy of energyarraygamma: fills
// gammaarray and writes the row to the Gamma(E) file. The rows are computed as
// concurrent tasks; rows and messages come out in table order.
void calculategamma();

// The five mechanisms at the energy of squared in-plane wave number ksquare
// (Angstrom^-2), in meV: intra and inter values.
void gammairs(double ksquare, double& gammaintra, double& gammainter);
void gammaiis(double ksquare, double& gammaintra, double& gammainter);
void gammalas(double ksquare, double& gammaintra, double& gammainter);
void gammaops(double ksquare, double& gammaintra, double& gammainter);
void gammaals(double ksquare, double& gammaintra, double& gammainter);

// Absorption integrand at in-plane energy e (meV) for the photon energy
// E10 + omega_e10.
double mainenergyintegrandfunction(double e, double omega_e10);

// Photon energies of the line: from e10 - 30 gamma (at least 0) to e10 + 30 gamma
// in steps of about gamma/50. Stops the run when gamma <= 0, the grid has
// fewer than two points or it and the line on it would not fit in memory.
std::vector<double> photonenergies(double e10, double gamma);

// Half width at half maximum of a sampled line (edges at the midpoints of the
// crossing intervals; a side without a crossing takes the grid end as edge).
// Reads the points both arrays have.
double gethalfwidth(std::span<const double> spectrum, std::span<const double> energyarray);

// ---------------------------------------------------------------------------
// Module state access (the driver sets it; tests set and read it directly).

// Steps of the driver before the screening table: private copies of the run
// arrays, the energy table and kmax. Checks the inputs like the driver does,
// and that the copies fit in memory.
void setrunstate(const std::vector<double>& zarray, const std::vector<double>& donorsigma,
                 const layers::layerstack& layerarray, std::span<const double> e0state,
                 std::span<const double> e1state, double e10, double efc, int gewellidx);
// Releases the private copies.
void releaserunstate();
// Back to the initial module state.
void resetlineshape();

double getkmax();
double getsderivative();
const std::array<double, sqtpoints>& getsqt();
const std::array<double, gammaepoints>& getenergyarraygamma();
// gammaarray(ecnt, mechanism, kind), 1-based like the table.
double getgammaarray(int ecnt, int mechanism, int kind);

}  // namespace lineshape
