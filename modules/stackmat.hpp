// SiGe material model: strain, conduction-band edges and inverse-mass tensors
// of a Si(1-x)Ge(x) layer grown pseudomorphically on a relaxed Si(1-xsub)Ge(xsub)
// substrate, plus the dielectric-constant and donor-binding-energy laws.
#pragma once

#include "common.hpp"

namespace stackmat {

// Relaxed lattice constant (Angstrom) of a Si(1-u)Ge(u) alloy: 5.43 +
// 0.200326 u (1 - u) + (5.6563 - 5.43) u^2, the quadratic coefficient taken
// in double precision.
double latticeconstant(double u);

// Band edges (meV, index band - 1) and the in-plane / growth-axis strain.
// Writes "WARNING! GE_DEEu HAS BEEN MODIFIED!!" on standard error on every call.
void calculateedgeenergystrain(double (&edgeenergy)[common::numbands], double& strainx,
                               double& strainz, double xsub, double xmat);

// Inverse-mass tensors (1/m0), layout [i][j][band - 1][valley - 1] as in
// layers::singlelayer. Only existing valleys are written (L 1-4, Delta2 1-2,
// Delta4 1-4, Gamma 1); the other slots keep what the caller had.
// Writes two fixed lines on standard error on every call.
void calculateinversemasstensors(
    double (&inversemasstensors)[3][3][common::numbands][common::maxdegbands], double xsub,
    double xmat);

// Longitudinal and the two transverse masses (m0) of the Delta2 and Delta4
// valleys from the composition fit.
struct deltamasses {
  double md2l, md2t1, md2t2;
  double md4l, md4t1, md4t2;
};
deltamasses calculatedeltamasses(double xsub, double xmat);

// Static dielectric constant: the squared refractive index 3.42 + 0.37 x + 0.22 x^2.
double calculateeps(double x);

// Donor binding energy (meV): min(13 + 91.8 (1 - x), 45.5 - 26 x), with 91.8 the
// single-precision value carried in double.
double calculatebindingenergy(double x);

}  // namespace stackmat
