#include "layers.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "files.hpp"
#include "integration.hpp"
#include "stackmat.hpp"

namespace layers {

namespace {

// Stops the run with a one-line message on standard error.
[[noreturn]] void fail(const char* message) {
  files::writel(common::stderr_unit, {message});
  common::exitwitherror();
}

// Record of the layer with 1-based index idx; stops the run when no layer has
// that index (a z at or beyond the stack end, or an empty stack).
const singlelayer& layerat(const layerstack& layerarray, int idx) {
  if (idx < 1 || idx > static_cast<int>(layerarray.size()))
    fail("Error: z coordinate outside the layer stack.");
  return layerarray[static_cast<std::size_t>(idx - 1)];
}

// Number of stack widths that getlayerindex adds one at a time to a negative z;
// farther below the stack the shift is done by one remainder.
constexpr int maxshiftsteps = 64;

}  // namespace

// ---- record construction ------------------------------------------------------

void setlayerinputparams(singlelayer& layer, double width, double x, double ndoping) {
  layer.width = width;
  layer.x = x;
  layer.ndoping = ndoping;
}

void calculatelayerparams(singlelayer& layer, double xsub) {
  stackmat::calculateedgeenergystrain(layer.edgeenergy, layer.strainx, layer.strainz, xsub,
                                      layer.x);
  stackmat::calculateinversemasstensors(layer.inversemasstensors, xsub, layer.x);
  layer.eps = stackmat::calculateeps(layer.x);
  layer.bindingenergy = stackmat::calculatebindingenergy(layer.x);
  layer.xsub = xsub;
}

// ---- band parameters ------------------------------------------------------------

double getenergy(const singlelayer& layer, int band) { return layer.edgeenergy[band - 1]; }

tensor3 getinversemasstensor(const singlelayer& layer, int band, int valleyindex) {
  if (valleyindex < 1 || valleyindex > common::degbands[band - 1])
    fail("Error: ValleyIndex invalid.");
  tensor3 t{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) t[i][j] = layer.inversemasstensors[i][j][band - 1][valleyindex - 1];
  return t;
}

double getmassdos2d(const singlelayer& layer, int band) {
  const auto& m = layer.inversemasstensors;
  const int b = band - 1;
  const double w11 = m[0][0][b][0], w12 = m[0][1][b][0], w13 = m[0][2][b][0];
  const double w22 = m[1][1][b][0], w23 = m[1][2][b][0], w33 = m[2][2][b][0];
  // In-plane inverse-mass tensor after eliminating the z motion; the mass is
  // the inverse square root of its determinant.
  const double a = w11 - w13 * w13 / w33;
  const double c = w22 - w23 * w23 / w33;
  const double o = w12 - w13 * w23 / w33;
  return 1.0 / std::sqrt(a * c - o * o);
}

double getmassz(const singlelayer& layer, int band) {
  return 1.0 / layer.inversemasstensors[2][2][band - 1][0];
}

// ---- geometry -------------------------------------------------------------------

double calctotwidth(const layerstack& layerarray) {
  double total = 0.0;
  for (const auto& l : layerarray) total += l.width;
  return total;
}

double calcstartlayercoord(const layerstack& layerarray, int layeridx) {
  double start = 0.0;
  const int last = std::min(layeridx - 1, static_cast<int>(layerarray.size()));
  for (int i = 0; i < last; ++i) start += layerarray[static_cast<std::size_t>(i)].width;
  return start;
}

// A negative z is shifted up by the stack width, one width at a time, until it
// is not negative. Where that cannot end (total width <= 0 or not finite,
// z = -inf) no layer holds z and the answer is n + 1, as for a z beyond the
// stack end. More than maxshiftsteps widths below the stack the shift is done
// at once with a floating-point remainder.
int getlayerindex(const layerstack& layerarray, double z) {
  const int n = static_cast<int>(layerarray.size());
  if (z < 0.0) {
    const double total = calctotwidth(layerarray);
    if (!(total > 0.0) || !std::isfinite(total) || !std::isfinite(z)) return n + 1;
    int steps = 0;
    while (z < 0.0 && steps < maxshiftsteps) {
      z = z + total;
      ++steps;
    }
    if (z < 0.0) {
      z = std::fmod(z, total);
      if (z < 0.0) z = z + total;
    }
  }
  double end = 0.0;
  for (int i = 0; i < n; ++i) {
    end += layerarray[static_cast<std::size_t>(i)].width;
    if (end > z) return i + 1;
  }
  return n + 1;
}

singlelayer getlayer(const layerstack& layerarray, double z) {
  return layerat(layerarray, getlayerindex(layerarray, z));
}

std::vector<int> gridlayerindex(const layerstack& layerarray, const std::vector<double>& zarray) {
  const int n = static_cast<int>(layerarray.size());
  // Layer ends, accumulated in layer order exactly as getlayerindex does.
  std::vector<double> ends(static_cast<std::size_t>(n));
  double end = 0.0;
  for (int i = 0; i < n; ++i) {
    end += layerarray[static_cast<std::size_t>(i)].width;
    ends[static_cast<std::size_t>(i)] = end;
  }
  // For ascending z >= 0 the answer never decreases (every layer before the
  // answer for z ends at or below z), so one walk over the layers serves the
  // whole grid. Points out of order or negative are looked up on their own.
  std::vector<int> result(zarray.size());
  int k = 0;
  double lastz = 0.0;
  for (std::size_t j = 0; j < zarray.size(); ++j) {
    const double z = zarray[j];
    if (!(z >= lastz)) {
      result[j] = getlayerindex(layerarray, z);
      continue;
    }
    while (k < n && !(ends[static_cast<std::size_t>(k)] > z)) ++k;
    result[j] = k + 1;
    lastz = z;
  }
  return result;
}

void layerbondarieszindex(const layerstack& layerarray, int layeridx,
                          const std::vector<double>& zarray, int& zidxleft, int& zidxright) {
  zidxleft = -1;
  zidxright = -1;
  const std::vector<int> idx = gridlayerindex(layerarray, zarray);
  for (std::size_t i = 0; i < idx.size(); ++i) {
    if (idx[i] == layeridx) {
      zidxright = static_cast<int>(i) + 1;
      if (zidxleft < 0) zidxleft = static_cast<int>(i) + 1;
    }
  }
}

double calctotnumdopants(const layerstack& layerarray, const std::vector<double>& zarray) {
  const std::vector<int> idx = gridlayerindex(layerarray, zarray);
  std::vector<double> t(zarray.size()), weighted(zarray.size());
  for (std::size_t i = 0; i < zarray.size(); ++i)
    t[i] = layerat(layerarray, idx[i]).ndoping * 1e-8;  // cm^-3 to cm^-2 per Angstrom
  integration::weightfunction(zarray, t, weighted);
  double total = 0.0;
  for (double v : weighted) total += v;
  return total;
}

// ---- layer report -----------------------------------------------------------------

void printsinglelayerinfo(const singlelayer& layer, int fileunit) {
  files::writel(fileunit, {"    Width (Angstrom):      ", layer.width});
  files::writel(fileunit, {"    Ge content:            ", layer.x});
  files::writel(fileunit, {"    Substrate Ge content:  ", layer.xsub});
  files::writel(fileunit, {"    Strain in the XY plane ", layer.strainx});
  files::writel(fileunit, {"    Strain in the Z  plane ", layer.strainz});
  files::writel(fileunit, {"    n-doping (cm^(-3)):    ", layer.ndoping});
  files::writel(fileunit, {"    epsilon:               ", layer.eps});
  files::writel(fileunit, {"    P binding energy (meV):", layer.bindingenergy});
  files::writel(fileunit, {"    L  energy (meV):       ", layer.edgeenergy[0]});
  files::writel(fileunit, {"    D2 energy (meV):       ", layer.edgeenergy[1]});
  files::writel(fileunit, {"    D4 energy (meV):       ", layer.edgeenergy[2]});
  files::writel(fileunit, {"    Gamma energy (meV):    ", layer.edgeenergy[3]});
  static constexpr const char* masslabels[common::numbands] = {
      "    L     masses (DOS2d_xy,z):  ", "    D2    masses (DOS2d_xy,z):  ",
      "    D4    masses (DOS2d_xy,z):  ", "    Gamma masses (DOS2d_xy,z):  "};
  for (int b = 1; b <= common::numbands; ++b)
    files::writef(fileunit, "(A,2G18.10)",
                  {masslabels[b - 1], getmassdos2d(layer, b),
                   1.0 / layer.inversemasstensors[2][2][b - 1][0]});
  files::writel(fileunit, files::items{});
}

// ---- Schroedinger solver ------------------------------------------------------------

bandhamiltonian hamiltonian(const layerstack& layerarray, const std::vector<double>& zarray,
                            const common::bandprofiles& potentialprofile, int band,
                            double maxenergy) {
  const std::vector<double>& v = potentialprofile[static_cast<std::size_t>(band - 1)];
  bandhamiltonian h;
  h.band = band;
  h.eigvmax = maxenergy;

  // Window (vl, maxenergy]; a band lying wholly at or above maxenergy gets an
  // empty window.
  h.eigvmin = std::numeric_limits<double>::infinity();
  for (double p : v) h.eigvmin = std::min(h.eigvmin, p);
  if (h.eigvmin >= maxenergy) h.eigvmin = maxenergy - 1.0;

  double vmin = std::numeric_limits<double>::infinity();
  for (const auto& profile : potentialprofile)
    for (double p : profile) vmin = std::min(vmin, p);
  if (maxenergy <= vmin) fail("Error, MaxEnergy smaller than minimum potential profile energy.");

  const std::size_t n = zarray.size();
  for (const auto& profile : potentialprofile)
    if (profile.size() != n) fail("Error: ZArray and PotentialProfile have different sizes.");
  // The step is read from the first two points.
  if (n < 2) fail("Error: the z grid needs at least two points.");

  try {
    h.subdiagonal.resize(n - 1);
    h.diagonal.resize(n);
  } catch (const std::bad_alloc&) {
    fail("Error while allocating memory.");
  }

  const double dz = zarray[1] - zarray[0];
  const double c = (common::hbar2overm / 2.0) / (dz * dz);

  // Mass along z (m0) at the grid points and half a step outside both ends;
  // valley 1 stands for all valleys of the band.
  auto massofindex = [&](int idx) {
    return 1.0 / layerat(layerarray, idx).inversemasstensors[2][2][band - 1][0];
  };
  const std::vector<int> idx = gridlayerindex(layerarray, zarray);
  const double mbelow = massofindex(getlayerindex(layerarray, zarray[0] - dz / 2.0));
  const double mabove = massofindex(getlayerindex(layerarray, zarray[n - 1] + dz / 2.0));
  double mprev = massofindex(idx[0]);
  double mlow = (mbelow + mprev) / 2.0;  // m(i - 1/2)
  for (std::size_t i = 0; i < n; ++i) {
    const double mnext = (i + 1 < n) ? massofindex(idx[i + 1]) : mabove;
    const double mhigh = (mprev + mnext) / 2.0;  // m(i + 1/2)
    h.diagonal[i] = c / mlow + v[i] + c / mhigh;
    if (i + 1 < n) h.subdiagonal[i] = -c / mhigh;
    mlow = mhigh;
    mprev = mnext;
  }
  return h;
}

void findwindow(bandhamiltonian& h) {
  h.window = diagonalize::windowstep(std::move(h.diagonal), h.subdiagonal, h.eigvmin, h.eigvmax);
  // The window holds its own copy of the off-diagonal.
  std::vector<double>().swap(h.subdiagonal);
}

std::uint64_t statesbytes(const bandhamiltonian& h) { return diagonalize::windowbytes(h.window); }

std::string statesname(int band) { return "states of band " + common::trimmedbandname(band); }

files::taskmemory hamiltonianmemory(std::size_t n) {
  const auto points = static_cast<double>(n);
  // The diagonal and the off-diagonal (kept: the window takes them), the
  // layer of every point, and what the window step allocates: a copy of the
  // off-diagonal and its work arrays.
  const double matrix = 2.0 * points * sizeof(double);
  files::taskmemory m;
  m.need = matrix + points * sizeof(int) + static_cast<double>(diagonalize::stevxbytes(n, 0));
  m.keep = matrix;
  return m;
}

files::taskmemory statesmemory(const bandhamiltonian& h, const common::statematrix& previous) {
  const auto n = static_cast<double>(h.window.d.size());
  const double block = n * static_cast<double>(std::max(0, h.window.m)) * sizeof(double);
  // A block of the band's last states at least as large is reused; a smaller
  // one is released before the new one is allocated.
  const double reused =
      std::min(block, static_cast<double>(previous.data.capacity()) * sizeof(double));
  // The solve releases the window's matrix when it ends.
  const double matrix =
      static_cast<double>(h.window.d.capacity() + h.window.e.capacity()) * sizeof(double);
  files::taskmemory m;
  m.need = static_cast<double>(statesbytes(h)) - reused;
  m.keep = block - reused - matrix;
  return m;
}

void solvestates(bandhamiltonian& h, std::vector<double>& energies, common::statematrix& states,
                 int& toteigvfound, const std::vector<double>& zarray) {
  bool error = false;
  diagonalize::blockmemory memory;
  diagonalize::vectorstep(h.window, energies, states, toteigvfound, error, &memory);
  h.window = diagonalize::stevxwindow{};
  // The states of this band cannot be held: say how much they would need.
  if (error && memory.exceeded)
    files::memoryfailure(statesname(h.band), static_cast<double>(memory.needed));
  if (error) fail("Error while diagonalizing the matrix.");

  integration::normalizestates(zarray, states);
}

void calcstates(std::vector<double>& energies, common::statematrix& states, int& toteigvfound,
                const layerstack& layerarray, const std::vector<double>& zarray,
                const common::bandprofiles& potentialprofile, int band, double maxenergy,
                bool isperiodic) {
  (void)isperiodic;  // periodic stacks are rejected when the grid is built
  bandhamiltonian h = hamiltonian(layerarray, zarray, potentialprofile, band, maxenergy);
  findwindow(h);
  solvestates(h, energies, states, toteigvfound, zarray);
}

}  // namespace layers
