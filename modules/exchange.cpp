#include "exchange.hpp"

#include <algorithm>
#include <cmath>

#include "files.hpp"

namespace exchange {

namespace {

bool warningissued = false;

constexpr double mstar = 0.34;
constexpr double fourpithirds = 4.1887902047863905;
// One third as a single-precision value, the exponent of the density parameter.
constexpr double onethird_single = 0.3333333432674408;
constexpr double bxc_over_axc = 0.05449999999999999;  // b_xc / a_xc
constexpr double twooverpialpha = 1.2217741391580217;  // 2 / (pi alpha), single-precision third

}  // namespace

void calcexchangepotential(std::span<double> exchangepotential,
                           const common::bandprofiles& electronicsigma,
                           const std::vector<double>& zarray,
                           const layers::layerstack& layerarray,
                           std::span<const int> layeridx) {
  std::fill(exchangepotential.begin(), exchangepotential.end(), 0.0);
  if (!warningissued) {
    files::writel(common::stderr_unit,
                  {"WARNING! Exchange potential only among L electrons with fixed m*=0.34"});
    warningissued = true;
  }
  // The caller passes arrays that match the grid; never read past any of them.
  const std::size_t n = std::min({exchangepotential.size(), zarray.size(),
                                  electronicsigma[common::band_l - 1].size()});
  if (n == 0) return;
  std::vector<int> storage;
  if (layeridx.size() != zarray.size()) storage = layers::gridlayerindex(layerarray, zarray);
  const std::span<const int> idx = storage.empty() ? layeridx : std::span<const int>(storage);
  const double dz = zarray.size() >= 2 ? zarray[1] - zarray[0] : 0.0;
  const std::vector<double>& sigmal = electronicsigma[common::band_l - 1];
  for (std::size_t i = 0; i < n; ++i) {
    const double eps = layerarray[idx[i] - 1].eps;
    const double astar = eps / mstar * common::a_bohr;
    const double electronicsigmal3d = -sigmal[i] / (dz * 1e-8);
    // Without L electrons r_s is infinite and the expression has no value; its
    // limit for a vanishing density is 0, which is what stays in the array.
    if (!(electronicsigmal3d > 0.0)) continue;
    const double r_s =
        1.0 / std::pow(electronicsigmal3d * (astar * astar * astar * fourpithirds),
                       onethird_single);
    if (!std::isfinite(r_s)) continue;  // density so small that it underflows
    exchangepotential[i] = -(1.0 + bxc_over_axc * r_s * std::log(1.0 + common::a_xc / r_s)) *
                           (twooverpialpha / r_s) * common::e2overeps0 * 0.125 / common::pi /
                           eps / astar;
  }
}

void resetwarning() { warningissued = false; }

}  // namespace exchange
