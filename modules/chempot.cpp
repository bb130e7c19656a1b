#include "chempot.hpp"

#include <algorithm>
#include <cmath>

#include "electrostatics.hpp"
#include "files.hpp"
#include "inputdata.hpp"

namespace chempot {

namespace {

// States of band b to count: toteigvfound, never more than are stored.
int statesfound(int b, const common::bandenergies& energies, const common::bandstates& states,
                const common::bandcounts& toteigvfound) {
  return std::max(0, std::min({toteigvfound[b - 1], static_cast<int>(energies[b - 1].size()),
                               states[b - 1].cols}));
}

// Electron count of a trial Fermi level with everything that does not depend
// on the level computed once per search.
//
// Subband electrons: the literal count sums n_s psi_s(i)^2 dz over the grid
// points and states; since n_s does not depend on i this is
// sum_s n_s W_s with W_s = sum_i psi_s(i)^2 dz, so one evaluation costs O(M)
// instead of O(N M). The state masses and the weights W_s are formed exactly as
// the literal sums form them; only the order of the final additions differs,
// which changes the count in its last bits.
//
// Bound electrons: per grid point the donor sheet density and the donor level
// eboundstate - bindingenergy are stored, so an evaluation costs one
// exponential per grid point; with complete ionisation the bound count is
// exactly 0 (the donor sum and the dopant total are the same sum).
class electroncount {
 public:
  electroncount(const common::bandenergies& energies, const common::bandstates& states,
                const common::bandcounts& toteigvfound, const std::vector<double>& zarray,
                const common::bandprofiles& potentialprofile,
                const layers::layerstack& layerarray)
      : kt_(inputdata::getkt()),
        completeionization_(inputdata::getcompleteionization()),
        totnumdopants_(layers::calctotnumdopants(layerarray, zarray)) {
    const std::size_t n = zarray.size();
    const double dz = n >= 2 ? zarray[1] - zarray[0] : 0.0;
    const std::vector<int> idx = layers::gridlayerindex(layerarray, zarray);
    std::vector<double> massdos(n);
    for (int b = 1; b <= common::numbands; ++b) {
      const int m = statesfound(b, energies, states, toteigvfound);
      if (m <= 0) continue;
      for (std::size_t i = 0; i < n; ++i)
        massdos[i] = layers::getmassdos2d(layerarray[idx[i] - 1], b);
      const common::statematrix& psi = states[b - 1];
      for (int s = 0; s < m; ++s) {
        common::checkstop();
        const double* col = psi.col(s);
        double invmass = 0.0;
        double weight = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          invmass += (col[i] * col[i] / massdos[i]) * dz;
          weight += col[i] * col[i] * dz;
        }
        const double mass2d = 1.0 / invmass;
        subbands_.push_back({energies[b - 1][s],
                             mass2d * common::degbands[b - 1] / common::pi / 7.61996163e-13,
                             weight});
      }
    }
    if (!completeionization_) {
      donors_.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        double eboundstate = potentialprofile[0][i];
        for (int b = 1; b < common::numbands; ++b)
          eboundstate = std::min(eboundstate, potentialprofile[b][i]);
        const layers::singlelayer& layer = layerarray[idx[i] - 1];
        donors_.push_back({(1e-8 * layer.ndoping) * dz, eboundstate - layer.bindingenergy});
      }
    }
  }

  double totnumdopants() const { return totnumdopants_; }

  // Evaluations made so far.
  int evaluations() const { return evaluations_; }

  double operator()(double ef) const {
    ++evaluations_;
    double ionized = 0.0;
    for (const subband& sb : subbands_) {
      const double x = (ef - sb.energy) / kt_;
      double ktlogexp;
      if (x > common::exp_overflow_threshold)
        ktlogexp = ef - sb.energy;
      else if (x < -common::exp_overflow_threshold)
        ktlogexp = kt_ * std::exp(x);
      else
        ktlogexp = kt_ * std::log(1.0 + std::exp(x));
      ionized += sb.prefactor * ktlogexp * sb.weight;
    }
    double bound = 0.0;
    if (!completeionization_) {
      double ionizeddonors = 0.0;
      for (const donor& d : donors_)
        ionizeddonors += d.sigma * (1.0 - 1.0 / (1.0 + 0.5 * std::exp((d.level - ef) / kt_)));
      bound = totnumdopants_ - ionizeddonors;
    }
    return ionized + bound;
  }

 private:
  struct subband {
    double energy;
    double prefactor;  // mass2d degbands / pi / (hbar^2/m0 in meV cm^2)
    double weight;     // sum_i psi^2 dz
  };
  struct donor {
    double sigma;  // fully ionised sheet density of the grid point
    double level;  // eboundstate - bindingenergy
  };
  mutable int evaluations_ = 0;
  double kt_;
  bool completeionization_;
  double totnumdopants_;
  std::vector<subband> subbands_;
  std::vector<donor> donors_;
};

}  // namespace

double calcefc(double efcmin, double efcmax, const common::bandenergies& energies,
               const common::bandstates& states, const common::bandcounts& toteigvfound,
               const std::vector<double>& zarray, const common::bandprofiles& potentialprofile,
               const layers::layerstack& layerarray, bool& convergenceerror,
               int* numevaluations) {
  convergenceerror = false;
  const electroncount count(energies, states, toteigvfound, zarray, potentialprofile,
                            layerarray);
  // Reports the number of evaluations however the search ends.
  struct evaluationreport {
    const electroncount& count;
    int* out;
    ~evaluationreport() {
      if (out != nullptr) *out = count.evaluations();
    }
  } report{count, numevaluations};
  const double totnumelectrons =
      count.totnumdopants() + inputdata::getinjectionlevel2d(layerarray);

  double eleft = efcmin;
  double eright = efcmax;
  double numelectronsleft = count(eleft);
  double numelectronsright = count(eright);
  if ((numelectronsright - totnumelectrons) * (numelectronsleft - totnumelectrons) > 0.0) {
    files::writel(common::stderr_unit, {"Left: ", numelectronsleft});
    files::writel(common::stderr_unit, {"Right: ", numelectronsright});
    files::writel(common::stderr_unit, {"Total Number of electrons:", totnumelectrons});
    convergenceerror = true;
    return 0.0;
  }

  double efc = eleft;
  double numelectronscentral = numelectronsleft;
  while (eright - eleft >= common::efc_absres) {
    common::checkstop();
    const double midpoint = (eleft + eright) / 2.0;
    // A bracket too wide for the resolution at its magnitude cannot be halved
    // any further; stop instead of looping forever. The level returned stays
    // the last one evaluated, the one the residual test judges.
    if (midpoint == eleft || midpoint == eright) break;
    efc = midpoint;
    numelectronscentral = count(efc);
    if ((numelectronsleft - totnumelectrons) * (numelectronscentral - totnumelectrons) > 0.0) {
      eleft = efc;
      numelectronsleft = numelectronscentral;
    } else {
      eright = efc;
    }
  }

  if (totnumelectrons != 0.0) {
    const double populationrelerror =
        std::abs((numelectronscentral - totnumelectrons) / totnumelectrons);
    if (populationrelerror > common::numel_relerror) {
      files::writel(common::stderr_unit, {"Target Number of electrons: ", totnumelectrons});
      files::writel(common::stderr_unit, {"Found  Number of electrons: ", numelectronscentral});
      convergenceerror = true;
      return 0.0;
    }
  }
  return efc;
}

std::vector<double> electroncounts(std::span<const double> efs,
                                   const common::bandenergies& energies,
                                   const common::bandstates& states,
                                   const common::bandcounts& toteigvfound,
                                   const std::vector<double>& zarray,
                                   const common::bandprofiles& potentialprofile,
                                   const layers::layerstack& layerarray) {
  const electroncount count(energies, states, toteigvfound, zarray, potentialprofile,
                            layerarray);
  std::vector<double> out;
  for (double ef : efs) out.push_back(count(ef));
  return out;
}

double getionizedelectrons(double ef, const common::bandenergies& energies,
                           const common::bandstates& states,
                           const common::bandcounts& toteigvfound,
                           const std::vector<double>& zarray,
                           const layers::layerstack& layerarray) {
  const std::size_t n = zarray.size();
  common::bandprofiles sigma;
  double total = 0.0;
  for (int b = 1; b <= common::numbands; ++b) {
    sigma[b - 1].assign(n, 0.0);
    const int m = statesfound(b, energies, states, toteigvfound);
    electrostatics::calcelectronicsigma(
        sigma[b - 1], std::span<const double>(energies[b - 1].data(), m),
        electrostatics::stateview(states[b - 1], 0, m), ef, zarray, layerarray, b);
    for (double v : sigma[b - 1]) total += v;
  }
  return -total;
}

double getboundelectrons(double ef, const std::vector<double>& zarray,
                         const layers::layerstack& layerarray,
                         const common::bandprofiles& potentialprofile) {
  std::vector<double> donorsigma(zarray.size());
  electrostatics::calcdonorsigma(donorsigma, potentialprofile, ef, zarray, layerarray);
  double sum = 0.0;
  for (double v : donorsigma) sum += v;
  return layers::calctotnumdopants(layerarray, zarray) - sum;
}

}  // namespace chempot
