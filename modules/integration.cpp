#include "integration.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_integration.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>

#include "files.hpp"

namespace integration {

namespace {

[[noreturn]] void fail(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// Grid step dz = zarray(2) - zarray(1); every grid routine needs two points.
double gridstep(std::span<const double> zarray) {
  if (zarray.size() < 2) fail("Grid with fewer than two points in integration.");
  return zarray[1] - zarray[0];
}

void checkallen(std::span<const double> zarray, std::span<const double> a,
                std::span<const double> b, std::span<const double> c) {
  if (a.size() != zarray.size() || b.size() != zarray.size() || c.size() != zarray.size())
    fail("Wrong dimension of arrays in calcLengthTensorAllen");
}

// Running overlap F(k) = sum_m psi0(m) psi(m) dz, squared and summed: the sum of
// F(k)^2 dz. One pass; every partial sum is the same as recomputing the prefix.
double allen2(std::span<const double> groundwf, std::span<const double> excwf, double dz) {
  double f = 0.0;
  double s = 0.0;
  for (std::size_t k = 0; k < groundwf.size(); ++k) {
    f = f + groundwf[k] * excwf[k] * dz;
    s = s + f * f * dz;
  }
  return s;
}

// ---- quadrature -----------------------------------------------------------

// GSL reports the round-off of the subdivision and the round-off of the
// extrapolation table with the same status; only the reason text passed to the
// error handler tells them apart. The handler records it and does nothing else
// (no message, no abort).
thread_local const char* lastgslreason = nullptr;

void recordgslerror(const char* reason, const char*, int, int) { lastgslreason = reason; }

}  // namespace

// Once per process, before any thread integrates: GSL's silent error handler
// (a process-wide setting).
void installgslhandler() {
  static std::once_flag once;
  std::call_once(once, [] { gsl_set_error_handler(&recordgslerror); });
}

namespace {

// The quadrature workspaces of this thread, one per nesting level of the
// quadratures in progress on it: a call has its workspace to itself while it
// runs, and the next call at that level reuses it (QAGS initialises it).
class workspacestack {
 public:
  ~workspacestack() {
    for (gsl_integration_workspace* w : levels_) gsl_integration_workspace_free(w);
  }
  gsl_integration_workspace* acquire() {
    if (depth_ == levels_.size()) {
      gsl_integration_workspace* w =
          gsl_integration_workspace_alloc(static_cast<std::size_t>(common::qpacklimit));
      if (w == nullptr) return nullptr;
      levels_.push_back(w);
    }
    return levels_[depth_++];
  }
  void release() { --depth_; }

 private:
  std::vector<gsl_integration_workspace*> levels_;
  std::size_t depth_ = 0;
};

thread_local workspacestack workspaces;

// The workspace of one quadrature call.
class workspacelease {
 public:
  workspacelease() : w_(workspaces.acquire()) {}
  ~workspacelease() {
    if (w_ != nullptr) workspaces.release();
  }
  workspacelease(const workspacelease&) = delete;
  workspacelease& operator=(const workspacelease&) = delete;
  gsl_integration_workspace* get() const { return w_; }

 private:
  gsl_integration_workspace* w_;
};

// QUADPACK error code of a GSL status of gsl_integration_qags.
int quadpackcode(int status, const char* reason) {
  switch (status) {
    case GSL_SUCCESS:
      return 0;
    case GSL_EMAXITER:
      return 1;
    case GSL_EROUND:
      return (reason != nullptr && std::strstr(reason, "extrapolation") != nullptr) ? 4 : 2;
    case GSL_ESING:
      return 3;
    case GSL_EDIVERGE:
      return 5;
    case GSL_EBADTOL:
    case GSL_EINVAL:
      return 6;
    default:
      return 3;  // any other failure: the integrand could not be integrated
  }
}

}  // namespace

void weightfunction(std::span<const double> zarray, std::span<const double> yvalues,
                    std::span<double> weightedyvalues) {
  if (yvalues.size() != zarray.size() || weightedyvalues.size() != yvalues.size())
    fail("Arrays size mismatch in weightFunction function.");
  const double dz = gridstep(zarray);
  for (std::size_t i = 0; i < yvalues.size(); ++i) weightedyvalues[i] = yvalues[i] * dz;
}

double integratefunction(std::span<const double> zarray, std::span<const double> yvalues,
                         std::optional<int> zmaxcnt) {
  if (yvalues.size() != zarray.size()) fail("Arrays size mismatch in weightFunction function.");
  const double dz = gridstep(zarray);
  std::size_t k = yvalues.size();
  if (zmaxcnt) {
    if (*zmaxcnt < 0 || static_cast<std::size_t>(*zmaxcnt) > yvalues.size())
      fail("Wrong number of points in integrateFunction.");
    k = static_cast<std::size_t>(*zmaxcnt);
  }
  // The weighted values y(i) dz, summed in index order.
  double sum = 0.0;
  for (std::size_t i = 0; i < k; ++i) sum = sum + yvalues[i] * dz;
  return sum;
}

void normalizestates(std::span<const double> zarray, common::statematrix& states) {
  if (static_cast<std::size_t>(states.rows) != zarray.size())
    fail("Arrays size mismatch in normalizeStates function.");
  const double norm = std::sqrt(gridstep(zarray));
  for (double& v : states.data) v = v / norm;
}

double calclengthtensorallen(std::span<const double> zarray, std::span<const double> groundwf,
                             std::span<const double> excwfi, std::span<const double> excwfj) {
  checkallen(zarray, groundwf, excwfi, excwfj);
  const double dz = gridstep(zarray);
  // F(k) running overlap of psi0 and psi_j, G(k) its running integral, and the
  // sum of -(psi0 psi_i G) dz: running sums in one pass.
  double f = 0.0;
  double g = 0.0;
  double s = 0.0;
  for (std::size_t k = 0; k < zarray.size(); ++k) {
    f = f + groundwf[k] * excwfj[k] * dz;
    g = g + f * dz;
    const double h = -(groundwf[k] * excwfi[k] * g);
    s = s + h * dz;
  }
  return s;
}

double calclengthtensorallen2(std::span<const double> zarray, std::span<const double> groundwf,
                              std::span<const double> excwf) {
  checkallen(zarray, groundwf, excwf, excwf);
  return allen2(groundwf, excwf, gridstep(zarray));
}

double calclengthtensorallenfaster(std::span<const double> zarray,
                                   std::span<const double> groundwf,
                                   std::span<const double> excwfi,
                                   std::span<const double> excwfj) {
  checkallen(zarray, groundwf, excwfi, excwfj);
  const double dz = gridstep(zarray);
  return std::sqrt(allen2(groundwf, excwfi, dz) * allen2(groundwf, excwfj, dz));
}

// The integral over an empty interval (x1 = x2) is 0 whatever the line.
double coslineintegral(double omega, double x1, double f1, double x2, double f2) {
  if (x1 == x2) return 0.0;
  const double a = (f1 - f2) / (x1 - x2);
  const double b = (f2 * x1 - f1 * x2) / (x1 - x2);
  const double w = omega;
  if (w == 0.0) return a * (x2 * x2 - x1 * x1) / 2.0 + b * (x2 - x1);
  return (a * x2 + b) * std::sin(w * x2) / w - (a * x1 + b) * std::sin(w * x1) / w +
         a * (std::cos(w * x2) - std::cos(w * x1)) / (w * w);
}

double sinlineintegral(double omega, double x1, double f1, double x2, double f2) {
  if (x1 == x2) return 0.0;
  const double a = (f1 - f2) / (x1 - x2);
  const double b = (f2 * x1 - f1 * x2) / (x1 - x2);
  const double w = omega;
  if (w == 0.0) return 0.0;
  return -(a * x2 + b) * std::cos(w * x2) / w + (a * x1 + b) * std::cos(w * x1) / w +
         a * (std::sin(w * x2) - std::sin(w * x1)) / (w * w);
}

void dqags_wrapper(const std::function<double(double)>& funct, double a, double b,
                   double epsabs, double epsrel, double& outresult, int& ier) {
  detail::dqags_run(&detail::evaluate<const std::function<double(double)>>,
                    const_cast<void*>(static_cast<const void*>(&funct)), a, b, epsabs, epsrel,
                    outresult, ier);
}

namespace {

// Never 0: a failed quadrature's evaluations take the cold path at once.
const std::atomic<int> failedflag{-1};

}  // namespace

namespace detail {

double failquadrature(quadraturecontext& ctx, std::exception_ptr error) {
  if (!ctx.error) {
    ctx.error = std::move(error);
    ctx.halt = &failedflag;
  }
  return failedvalue;
}

double halted(quadraturecontext& ctx, int halt) {
  if (ctx.error) return failedvalue;
  return failquadrature(ctx, std::make_exception_ptr(common::fatalexit{halt}));
}

void dqags_run(gslintegrand integrand, void* callable, double a, double b, double epsabs,
               double epsrel, double& outresult, int& ier) {
  installgslhandler();
  outresult = 0.0;
  // Tolerances QAGS refuses (code 6, result 0).
  if (epsabs <= 0.0 &&
      epsrel < std::max(50.0 * std::numeric_limits<double>::epsilon(), 0.5e-28)) {
    ier = 6;
    return;
  }
  // The workspace belongs to this call alone, so integrands may nest calls.
  const workspacelease workspace;
  if (workspace.get() == nullptr) fail("Error while allocating the quadrature workspace.");

  quadraturecontext ctx{callable, &common::detail::pendingstop.signo, nullptr};
  gsl_function f;
  f.function = integrand;
  f.params = &ctx;
  double result = 0.0;
  double abserr = 0.0;
  lastgslreason = nullptr;
  const int status =
      gsl_integration_qags(&f, a, b, epsabs, epsrel, static_cast<std::size_t>(common::qpacklimit),
                           workspace.get(), &result, &abserr);
  const char* reason = lastgslreason;
  if (ctx.error) std::rethrow_exception(ctx.error);
  outresult = result;
  ier = quadpackcode(status, status == GSL_SUCCESS ? nullptr : reason);
}

}  // namespace detail

}  // namespace integration
