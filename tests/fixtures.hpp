// Small fixtures shared by the module tests (header only: include it only in
// tests that link the modules it uses).
#pragma once

#include <unistd.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "inputdata.hpp"
#include "layers.hpp"
#include "testsupport.hpp"

namespace fixtures {

// Installs a run input with the given temperature for the guard's lifetime.
struct inputguard {
  explicit inputguard(double t, bool complete = true) {
    inputdata::inputblock b;
    b.t = t;
    b.completeionization = complete;
    inputdata::setinput(b);
  }
  ~inputguard() { inputdata::resetinput(); }
};

// Two 100 A layers of pure Ge in one period: the whole stack is the well.
inline inputdata::inputblock geblock() {
  inputdata::inputblock b;
  b.xsub = 1.0;
  b.x_m[0] = 1.0;
  b.x_m[1] = 1.0;
  b.a_m[0] = 100.0;
  b.a_m[1] = 100.0;
  b.numrep = 1;
  b.dz = 2.0;
  b.t = 10.0;
  b.gamma = 0.5;
  b.maxenergy = 150.0;
  b.lightpropagationdirection = {1.0, 0.0, 1.0};
  return b;
}

// The Ge box of a block with n L states (all grid points when n < 0): the
// eigenvectors sin(k pi j / (N+1)) of the hard-wall finite-difference
// Hamiltonian and its eigenvalues, so that the discrete f-sum rule holds over
// the complete set. The other bands hold no state; the band profiles are 0.
struct gebox {
  std::vector<double> zarray;
  layers::layerstack layerarray;
  common::bandstates states;
  common::bandenergies energies;
  common::bandcounts counts{};
  common::bandprofiles profile;
  common::bandprofiles sigma;
  double width = 0.0;

  std::span<const double> psi(int s) const {
    return {states[0].col(s - 1), static_cast<std::size_t>(states[0].rows)};
  }
  double e(int s) const { return energies[0][static_cast<std::size_t>(s - 1)]; }
};

// Installs `b` as the run's input and builds its box.
inline gebox makegebox(const inputdata::inputblock& b, int nstates) {
  testsupport::stderrcapture quiet;  // material-model notes
  gebox g;
  inputdata::setinput(b);
  g.layerarray = inputdata::buildlayerstack(b);
  inputdata::createzarray(g.zarray, g.layerarray, b.dz);
  const int n = static_cast<int>(g.zarray.size());
  if (nstates < 0) nstates = n;
  const double dz = g.zarray[1] - g.zarray[0];
  g.width = layers::calctotwidth(g.layerarray);
  const double w33 = layers::getinversemasstensor(g.layerarray[0], 1, 1)[2][2];
  g.states[0].resize(n, nstates);
  g.energies[0].resize(static_cast<std::size_t>(nstates));
  for (int k = 1; k <= nstates; ++k) {
    for (int j = 1; j <= n; ++j)
      g.states[0](j - 1, k - 1) =
          std::sqrt(2.0 / g.width) * std::sin(k * common::pi * j / (n + 1));
    g.energies[0][static_cast<std::size_t>(k - 1)] =
        common::hbar2overm / 2.0 * w33 * 2.0 / (dz * dz) *
        (1.0 - std::cos(k * common::pi / (n + 1)));
  }
  g.counts[0] = nstates;
  for (int bnd = 1; bnd < common::numbands; ++bnd)
    g.states[static_cast<std::size_t>(bnd)].resize(n, 0);
  for (auto& p : g.profile) p.assign(static_cast<std::size_t>(n), 0.0);
  for (auto& p : g.sigma) p.assign(static_cast<std::size_t>(n), 0.0);
  return g;
}

// Runs `code` with standard error on a pipe and requests a stop (SIGTERM) as
// soon as `text` has been written there, as a user's signal would arrive while
// the computation after that line runs. Returns the signal of the fatal exit
// that ended `code`, or 0 when it returned normally; the stop is cleared after.
inline int stopwhenwritten(const std::string& text, const std::function<void()>& code) {
  std::fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const int saved = dup(2);
  dup2(fds[1], 2);
  close(fds[1]);
  std::thread watcher([&text, in = fds[0]] {
    std::string seen;
    bool requested = false;
    char buf[4096];
    for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
      seen.append(buf, static_cast<std::size_t>(n));
      if (!requested && seen.find(text) != std::string::npos) {
        common::requeststop(SIGTERM);
        requested = true;
      }
    }
  });
  int signal = 0;
  try {
    code();
  } catch (const common::fatalexit& x) {
    signal = x.signal;
  }
  std::fflush(stderr);
  dup2(saved, 2);  // closes the pipe's last writer: the watcher reads its end
  close(saved);
  watcher.join();
  close(fds[0]);
  common::clearstop();
  return signal;
}

}  // namespace fixtures
