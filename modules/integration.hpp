// Grid integrals on the uniform z grid, Allen lengths, line integrals and the
// adaptive quadrature entry point (QAGS through GSL).
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include "common.hpp"

namespace integration {

void weightfunction(std::span<const double> zarray, std::span<const double> yvalues,
                    std::span<double> weightedyvalues);
// Rectangle sum of the first zmaxcnt values (all when zmaxcnt is absent);
// zmaxcnt lies in 0..size(yvalues).
double integratefunction(std::span<const double> zarray, std::span<const double> yvalues,
                         std::optional<int> zmaxcnt = std::nullopt);
void normalizestates(std::span<const double> zarray, common::statematrix& states);

double calclengthtensorallen(std::span<const double> zarray, std::span<const double> groundwf,
                             std::span<const double> excwfi, std::span<const double> excwfj);
double calclengthtensorallen2(std::span<const double> zarray, std::span<const double> groundwf,
                              std::span<const double> excwf);
double calclengthtensorallenfaster(std::span<const double> zarray,
                                   std::span<const double> groundwf,
                                   std::span<const double> excwfi,
                                   std::span<const double> excwfj);

double coslineintegral(double omega, double x1, double f1, double x2, double f2);
double sinlineintegral(double omega, double x1, double f1, double x2, double f2);

// Installs GSL's error handler, once per process; main calls it before any
// thread starts (every quadrature makes sure of it too).
void installgslhandler();

// QAGS over [a, b] with at most qpacklimit subintervals and a workspace private
// to the call (each thread keeps its own workspaces). ier is the QUADPACK code: 0 success, 1 subdivision limit,
// 2 round-off, 3 bad integrand behaviour, 4 extrapolation round-off,
// 5 divergence, 6 invalid tolerances. Re-entrant: the integrand may call it
// again. A fatal error raised inside the integrand is carried past GSL and
// rethrown after GSL returns; a stop signal pending at any evaluation ends the
// call the same way (common::fatalexit with the signal's number).
void dqags_wrapper(const std::function<double(double)>& funct, double a, double b,
                   double epsabs, double epsrel, double& outresult, int& ier);

namespace detail {
// What GSL calls at every evaluation (the signature of its gsl_function): the
// integrand at x, `params` pointing to the quadrature's context.
using gslintegrand = double (*)(double x, void* params);

// One quadrature call: the caller's integrand object, what its evaluations
// test (the run's stop flag; once the quadrature has failed, a flag that is
// never 0, so one test covers both), and the exception that ended it.
struct quadraturecontext {
  void* callable;
  const std::atomic<int>* halt;
  std::exception_ptr error;
};

constexpr double failedvalue = std::numeric_limits<double>::quiet_NaN();

// Keeps `error` (only the first: a stop after an integrand's own exception
// does not replace it); the value for GSL is NaN.
double failquadrature(quadraturecontext& ctx, std::exception_ptr error);
// An evaluation of a quadrature that has failed or is to stop (`halt`, the
// value of *ctx.halt, is then the stop signal's number): NaN, and the run's
// stop as its exception when it is the first.
[[gnu::cold]] double halted(quadraturecontext& ctx, int halt);

// GSL's callback for an integrand object of type `object`, one per type, so
// GSL calls the integrand itself with nothing in between. Nothing may unwind
// through GSL's frames: an exception of the integrand is kept, the remaining
// evaluations return NaN at once, and dqags_run rethrows it once GSL has
// returned. A pending stop signal ends the quadrature the same way at every
// evaluation, so a long quadrature, or one nested in another's integrand, ends
// within an integrand evaluation; the one test of ctx.halt is two loads and a
// branch never taken.
template <class object>
double evaluate(double x, void* params) noexcept {
  auto& ctx = *static_cast<quadraturecontext*>(params);
  if (const int halt = ctx.halt->load(std::memory_order_relaxed); halt != 0) [[unlikely]]
    return halted(ctx, halt);
  try {
    return static_cast<double>((*static_cast<object*>(ctx.callable))(x));
  } catch (...) {
    return failquadrature(ctx, std::current_exception());
  }
}

void dqags_run(gslintegrand integrand, void* callable, double a, double b, double epsabs,
               double epsrel, double& outresult, int& ier);
}  // namespace detail

// The same for any callable (lambda, function, function object), without
// wrapping it in a std::function: GSL calls the caller's object through
// detail::evaluate of its type.
template <class F>
  requires(std::is_invocable_r_v<double, F&, double> &&
           !std::is_same_v<std::remove_cvref_t<F>, std::function<double(double)>>)
void dqags_wrapper(F&& funct, double a, double b, double epsabs, double epsrel,
                   double& outresult, int& ier) {
  if constexpr (std::is_function_v<std::remove_reference_t<F>>) {
    auto* fp = &funct;
    dqags_wrapper(fp, a, b, epsabs, epsrel, outresult, ier);
  } else {
    using object = std::remove_reference_t<F>;
    detail::dqags_run(&detail::evaluate<object>,
                      const_cast<void*>(static_cast<const void*>(std::addressof(funct))), a, b,
                      epsabs, epsrel, outresult, ier);
  }
}

}  // namespace integration
