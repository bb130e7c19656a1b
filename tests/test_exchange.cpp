#include <gtest/gtest.h>

#include <cmath>

#include "exchange.hpp"
#include "files.hpp"
#include "testsupport.hpp"

namespace {

layers::singlelayer makelayer(double width, double eps) {
  layers::singlelayer l{};
  l.width = width;
  l.eps = eps;
  return l;
}

// Hedin-Lundqvist potential written from its physical ingredients: the
// effective Bohr radius, r_s of the 3D density (with the single-precision
// third), alpha = (4 / (9 pi))^(1/3) and the effective Rydberg.
double hedinlundqvist(double n3d, double eps) {
  const double third = static_cast<double>(1.0f / 3.0f);
  const double astar = eps / 0.34 * 5.29177e-09;
  const double rs = std::pow(4.0 * common::pi / 3.0 * n3d * astar * astar * astar, -third);
  const double alpha = std::pow(4.0 / (9.0 * common::pi), third);
  const double rydberg = common::e2overeps0 / (8.0 * common::pi * eps * astar);
  return -(1.0 + 0.6213 / 11.4 * rs * std::log(1.0 + 11.4 / rs)) * 2.0 /
         (common::pi * alpha * rs) * rydberg;
}

}  // namespace

TEST(CalcExchangePotential, HedinLundqvistValuesPerLayer) {
  exchange::resetwarning();
  // Two layers of different eps, dz = 2 Angstrom.
  const layers::layerstack stack = {makelayer(10.0, 16.2), makelayer(10.0, 13.5)};
  const std::vector<double> z = {2, 4, 6, 8, 10, 12, 14, 16, 18};
  common::bandprofiles sigma;
  for (auto& c : sigma) c.assign(z.size(), -3e12);  // other bands must not matter
  const std::vector<double> l = {-1e8, -1e10, -1e11, -1e12, -5e11, -1e10, -1e11, -1e12, 0.0};
  sigma[0] = l;
  std::vector<double> v(z.size(), 99.0);
  {
    testsupport::stderrcapture cap;
    exchange::calcexchangepotential(v, sigma, z, stack);
  }
  const double dz = 2.0;
  for (std::size_t i = 0; i + 1 < z.size(); ++i) {
    const double eps = z[i] < 10.0 ? 16.2 : 13.5;
    const double ref = hedinlundqvist(-l[i] / (dz * 1e-8), eps);
    EXPECT_NEAR(v[i], ref, 1e-13 * std::abs(ref)) << i;
    EXPECT_LT(v[i], 0.0);
  }
  // No L electrons: the limit 0, finite.
  EXPECT_EQ(v.back(), 0.0);
  // Magnitude grows with the density within a layer.
  EXPECT_LT(v[3], v[2]);
  EXPECT_LT(v[2], v[1]);
  EXPECT_LT(v[1], v[0]);
  // Same density, different eps: different potentials.
  EXPECT_NE(v[1], v[5]);
  EXPECT_NE(v[2], v[6]);

  // Only the L column is read.
  common::bandprofiles other = sigma;
  for (int b = 1; b < 4; ++b) other[b].assign(z.size(), 0.0);
  std::vector<double> w(z.size());
  exchange::calcexchangepotential(w, other, z, stack);
  EXPECT_EQ(v, w);
}

TEST(CalcExchangePotential, ZeroAndVanishingDensityGiveZero) {
  exchange::resetwarning();
  const layers::layerstack stack = {makelayer(10.0, 16.0)};
  const std::vector<double> z = {1, 2, 3, 4};
  common::bandprofiles sigma;
  for (auto& c : sigma) c.assign(z.size(), 0.0);
  sigma[0] = {0.0, -0.0, -1e-300, -4.9e-324};
  std::vector<double> v(z.size(), 1.0);
  testsupport::stderrcapture cap;
  exchange::calcexchangepotential(v, sigma, z, stack);
  for (double x : v) {
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_LE(x, 0.0);
    EXPECT_GT(x, -1e-30);
  }
  EXPECT_EQ(v[0], 0.0);
  EXPECT_EQ(v[1], 0.0);
}

TEST(CalcExchangePotential, WarningOncePerRun) {
  exchange::resetwarning();
  const layers::layerstack stack = {makelayer(10.0, 16.0)};
  const std::vector<double> z = {1, 2, 3};
  common::bandprofiles sigma;
  for (auto& c : sigma) c.assign(z.size(), -1e10);
  std::vector<double> v(z.size());
  testsupport::stderrcapture cap;
  for (int k = 0; k < 5; ++k) exchange::calcexchangepotential(v, sigma, z, stack);
  EXPECT_EQ(cap.text(),
            files::listrecord({"WARNING! Exchange potential only among L electrons with fixed m*=0.34"}) +
                "\n");
}
