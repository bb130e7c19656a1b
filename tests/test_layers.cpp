#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common.hpp"
#include "diagonalize.hpp"
#include "files.hpp"
#include "layers.hpp"
#include "stackmat.hpp"
#include "testsupport.hpp"

namespace {

using layers::layerstack;
using layers::singlelayer;

// A complete record, with the material lines of the model kept off the test log.
singlelayer makelayer(double width, double x, double ndoping, double xsub) {
  testsupport::stderrcapture quiet;
  singlelayer l{};
  layers::setlayerinputparams(l, width, x, ndoping);
  layers::calculatelayerparams(l, xsub);
  return l;
}

layerstack widths(std::initializer_list<double> w) {
  layerstack s;
  for (double v : w) {
    singlelayer l{};
    l.width = v;
    s.push_back(l);
  }
  return s;
}

// Uniform interior grid of a stack of total width L: z_j = j L/(N+1).
std::vector<double> uniformgrid(double total, int n) {
  std::vector<double> z(static_cast<std::size_t>(n));
  const double h = total / (n + 1);
  for (int j = 1; j <= n; ++j) z[static_cast<std::size_t>(j - 1)] = h * j;
  return z;
}

// Runs f, expecting a fatal stop; returns what it wrote on standard error.
std::string fatalmessage(const std::function<void()>& f) {
  testsupport::stderrcapture cap;
  bool stopped = false;
  try {
    f();
  } catch (const common::fatalexit&) {
    stopped = true;
  }
  std::string text = cap.text();
  EXPECT_TRUE(stopped);
  return text;
}

}  // namespace

// ---- record construction ------------------------------------------------------

TEST(LayerRecord, SetInputParamsTouchesOnlyItsFields) {
  singlelayer l;
  std::memset(&l, 0x5a, sizeof l);
  singlelayer before = l;
  layers::setlayerinputparams(l, 42.0, 0.7, 3e17);
  EXPECT_EQ(l.width, 42.0);
  EXPECT_EQ(l.x, 0.7);
  EXPECT_EQ(l.ndoping, 3e17);
  l.width = before.width;
  l.x = before.x;
  l.ndoping = before.ndoping;
  EXPECT_EQ(std::memcmp(&l, &before, sizeof l), 0);
  static_assert(sizeof(singlelayer) == 156 * sizeof(double));
}

TEST(LayerRecord, CalculateLayerParamsFillsTheDerivedFields) {
  singlelayer l{};
  layers::setlayerinputparams(l, 150.0, 1.0, 0.0);
  testsupport::stderrcapture cap;
  layers::calculatelayerparams(l, 0.8);
  EXPECT_EQ(cap.text(),
            " WARNING! GE_DEEu HAS BEEN MODIFIED!!\n"
            " debug here L valley Ge-rich masses\n"
            " now using Quorvath PRB 97 155127 (2018)\n");
  EXPECT_EQ(l.xsub, 0.8);
  EXPECT_EQ(l.strainx, -0.008736424871382376);
  EXPECT_EQ(l.strainz, 0.0065639450744682795);
  EXPECT_EQ(layers::getenergy(l, common::band_l), 953.3934216445306);
  EXPECT_EQ(layers::getenergy(l, common::band_d2), 1232.3792077485705);
  EXPECT_EQ(layers::getenergy(l, common::band_d4), 1033.474398452512);
  EXPECT_EQ(layers::getenergy(l, common::band_gamma), 1182.8102476297295);
  EXPECT_DOUBLE_EQ(l.eps, 16.0801);
  EXPECT_EQ(l.bindingenergy, 13.0);
  EXPECT_EQ(l.width, 150.0);
}

// ---- band parameters ------------------------------------------------------------

TEST(LayerBands, InverseMassTensorValleyCheck) {
  const singlelayer l = makelayer(10.0, 1.0, 0.0, 0.8);
  const layers::tensor3 t = layers::getinversemasstensor(l, common::band_l, 4);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(t[i][j], l.inversemasstensors[i][j][0][3]);
  EXPECT_EQ(t[0][1], -3.3745857848109826);  // s = (1, 1, -1): (1,2) negative
  EXPECT_EQ(t[0][2], 3.3745857848109826);

  struct bad { int band, valley; };
  for (const bad c : {bad{2, 3}, bad{1, 0}, bad{1, 5}, bad{4, 2}, bad{3, -1}}) {
    EXPECT_EQ(fatalmessage([&] { layers::getinversemasstensor(l, c.band, c.valley); }),
              " Error: ValleyIndex invalid.\n")
        << c.band << " " << c.valley;
  }
}

TEST(LayerBands, DensityOfStatesAndQuantisationMasses) {
  const singlelayer ge = makelayer(10.0, 1.0, 0.0, 0.8);
  EXPECT_EQ(layers::getmassdos2d(ge, common::band_l), 0.3185325729026785);
  EXPECT_EQ(layers::getmassz(ge, common::band_l), 0.13553620531622368);
  EXPECT_EQ(layers::getmassdos2d(ge, common::band_d2), 0.2027035);
  EXPECT_EQ(layers::getmassdos2d(ge, common::band_d4), 0.43991655879393415);
  EXPECT_DOUBLE_EQ(layers::getmassdos2d(ge, common::band_gamma), 0.038);
  // The L value is the same for every composition.
  const singlelayer si = makelayer(10.0, 0.0, 0.0, 0.0);
  EXPECT_EQ(layers::getmassdos2d(si, common::band_l), 0.3185325729026785);
  // Closed forms of the other bands.
  const stackmat::deltamasses m = stackmat::calculatedeltamasses(0.0, 0.0);
  EXPECT_DOUBLE_EQ(layers::getmassdos2d(si, common::band_d2), (m.md2t1 + m.md2t2) / 2.0);
  EXPECT_DOUBLE_EQ(layers::getmassdos2d(si, common::band_d4),
                   std::sqrt(m.md4l * (m.md4t1 + m.md4t2) / 2.0));
  EXPECT_DOUBLE_EQ(layers::getmassz(si, common::band_d2), m.md2l);
}

// ---- geometry -------------------------------------------------------------------

TEST(LayerGeometry, WidthsStartsAndLookups) {
  const layerstack s = widths({50.0, 100.0, 50.0});
  EXPECT_EQ(layers::calctotwidth(s), 200.0);
  EXPECT_EQ(layers::calcstartlayercoord(s, 1), 0.0);
  EXPECT_EQ(layers::calcstartlayercoord(s, 0), 0.0);
  EXPECT_EQ(layers::calcstartlayercoord(s, 2), 50.0);
  EXPECT_EQ(layers::calcstartlayercoord(s, 3), 150.0);

  struct row { double z; int idx; };
  for (const row r : {row{0.0, 1}, row{49.999, 1}, row{50.0, 2}, row{150.0, 3}, row{200.0, 4},
                      row{1e9, 4}, row{-10.0, 3}, row{-200.0, 1}, row{-2010.0, 3}})
    EXPECT_EQ(layers::getlayerindex(s, r.z), r.idx) << r.z;
}

TEST(LayerGeometry, LookupsThatCannotBeShiftedEndOutsideTheStack) {
  // A negative z on a stack without positive total width, or a z that is not
  // finite, lies in no layer: n + 1, and the call returns.
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(layers::getlayerindex(layerstack{}, -1.0), 1);
  EXPECT_EQ(layers::getlayerindex(layerstack{}, 0.0), 1);
  EXPECT_EQ(layers::getlayerindex(widths({0.0, 0.0}), -5.0), 3);
  EXPECT_EQ(layers::getlayerindex(widths({10.0, -10.0}), -5.0), 3);
  EXPECT_EQ(layers::getlayerindex(widths({50.0, 100.0}), -inf), 3);
  EXPECT_EQ(layers::getlayerindex(widths({50.0, 100.0}), inf), 3);
  EXPECT_EQ(layers::getlayerindex(widths({50.0, 100.0}), nan), 3);
  EXPECT_EQ(layers::getlayerindex(widths({50.0, inf}), -5.0), 3);
  // Far below the stack the shift still lands in a layer of the stack.
  const int far = layers::getlayerindex(widths({50.0, 100.0, 50.0}), -1e300);
  EXPECT_GE(far, 1);
  EXPECT_LE(far, 4);
  EXPECT_EQ(layers::getlayerindex(widths({50.0, 100.0, 50.0}), -1e6 - 10.0), 3);
}

TEST(LayerGeometry, GetLayerCopiesAndRefusesPointsOutsideTheStack) {
  layerstack s = widths({50.0, 100.0, 50.0});
  s[1].x = 0.5;
  singlelayer c = layers::getlayer(s, 75.0);
  EXPECT_EQ(c.x, 0.5);
  c.x = 0.9;
  EXPECT_EQ(s[1].x, 0.5);
  EXPECT_EQ(fatalmessage([&] { layers::getlayer(s, 200.0); }),
            " Error: z coordinate outside the layer stack.\n");
}

TEST(LayerGeometry, BoundaryGridIndices) {
  // Widths 50, 0.5, 100: grid step 150.5/151, no point falls in the thin layer.
  const layerstack s = widths({50.0, 0.5, 100.0});
  const std::vector<double> z = uniformgrid(150.5, 150);
  int left = 0, right = 0;
  layers::layerbondarieszindex(s, 1, z, left, right);
  EXPECT_EQ(left, 1);
  int last = 0;
  for (int j = 1; j <= 150; ++j)
    if (z[static_cast<std::size_t>(j - 1)] < 50.0) last = j;
  EXPECT_EQ(right, last);
  layers::layerbondarieszindex(s, 2, z, left, right);
  EXPECT_EQ(left, -1);
  EXPECT_EQ(right, -1);
  layers::layerbondarieszindex(s, 3, z, left, right);
  EXPECT_EQ(left, last + 1);
  EXPECT_EQ(right, 150);
  layers::layerbondarieszindex(s, 4, z, left, right);
  EXPECT_EQ(left, -1);
  EXPECT_EQ(right, -1);
}

TEST(LayerGeometry, GridLayerIndexEqualsPointLookups) {
  std::mt19937_64 rng(20261221);
  std::uniform_real_distribution<double> w(0.5, 80.0);
  std::uniform_int_distribution<int> nl(1, 12), np(2, 400);
  for (int trial = 0; trial < 200; ++trial) {
    layerstack s;
    const int n = nl(rng);
    for (int i = 0; i < n; ++i) {
      singlelayer l{};
      l.width = w(rng);
      s.push_back(l);
    }
    const double total = layers::calctotwidth(s);
    std::vector<double> z = uniformgrid(total, np(rng));
    if (trial % 4 == 1) {  // points exactly on interfaces and at both ends
      for (int i = 1; i <= n; ++i) z.push_back(layers::calcstartlayercoord(s, i + 1));
      z.insert(z.begin(), 0.0);
      std::sort(z.begin(), z.end());
    }
    if (trial % 4 == 2) {  // unsorted points, some below 0 and beyond the end
      std::uniform_real_distribution<double> any(-1.5 * total, 1.5 * total);
      for (double& v : z) v = any(rng);
    }
    const std::vector<int> g = layers::gridlayerindex(s, z);
    ASSERT_EQ(g.size(), z.size());
    for (std::size_t j = 0; j < z.size(); ++j)
      ASSERT_EQ(g[j], layers::getlayerindex(s, z[j])) << "trial " << trial << " z " << z[j];
  }
}

TEST(LayerGeometry, TotalDopants) {
  // 40 points at step 1 over widths 10, 20, 11 (interfaces at 10 and 30 lie
  // between points 9.xx and 10.xx): sheet density = ndoping 1e-8 dz per point.
  layerstack s = widths({10.0, 20.0, 11.0});
  s[0].ndoping = 0.0;
  s[1].ndoping = 1e18;
  s[2].ndoping = 2e17;
  const std::vector<double> z = uniformgrid(41.0, 40);  // step 41/41 = 1
  double expected = 0.0;
  for (double zi : z) expected += (zi >= 10.0 && zi < 30.0 ? 1e18 : zi >= 30.0 ? 2e17 : 0.0) * 1e-8;
  EXPECT_NEAR(layers::calctotnumdopants(s, z), expected, 1e-6 * expected);
  EXPECT_NEAR(layers::calctotnumdopants(s, z), 20 * 1e10 + 11 * 2e9, 1.0);
}

// ---- layer report -----------------------------------------------------------------

namespace {

std::uint64_t bitsof(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Fortran statements that write the 17 records of one layer to standard output,
// the values handed over bit for bit.
std::string fortranlayerblock(const singlelayer& l) {
  const double values[] = {l.width, l.x, l.xsub, l.strainx, l.strainz, l.ndoping,
                           l.eps, l.bindingenergy, l.edgeenergy[0], l.edgeenergy[1],
                           l.edgeenergy[2], l.edgeenergy[3]};
  const char* labels[] = {"    Width (Angstrom):      ", "    Ge content:            ",
                          "    Substrate Ge content:  ", "    Strain in the XY plane ",
                          "    Strain in the Z  plane ", "    n-doping (cm^(-3)):    ",
                          "    epsilon:               ", "    P binding energy (meV):",
                          "    L  energy (meV):       ", "    D2 energy (meV):       ",
                          "    D4 energy (meV):       ", "    Gamma energy (meV):    "};
  const char* masslabels[] = {"    L     masses (DOS2d_xy,z):  ", "    D2    masses (DOS2d_xy,z):  ",
                              "    D4    masses (DOS2d_xy,z):  ", "    Gamma masses (DOS2d_xy,z):  "};
  auto lit = [](double v) {
    return "transfer(" + std::to_string(static_cast<long long>(bitsof(v))) + "_8, 1.0d0)";
  };
  std::string src;
  for (int k = 0; k < 12; ++k)
    src += "  write(*,*) '" + std::string(labels[k]) + "', &\n    " + lit(values[k]) + "\n";
  for (int b = 1; b <= 4; ++b)
    src += "  write(*,'(A,2G18.10)') '" + std::string(masslabels[b - 1]) + "', &\n    " +
           lit(layers::getmassdos2d(l, b)) + ", &\n    " +
           lit(1.0 / l.inversemasstensors[2][2][b - 1][0]) + "\n";
  src += "  write(*,*)\n";
  return src;
}

std::string writtenby(const std::function<void(int unit)>& writer) {
  testsupport::tempdir dir;
  files::fileobject f;
  files::opensinglefile(f, 77, dir.file("block.txt"));
  writer(77);
  files::flushfile(f);
  std::string text = testsupport::readfile(dir.file("block.txt"));
  files::closefile(f);
  return text;
}

}  // namespace

TEST(LayerReport, SingleLayerBlockMatchesGfortran) {
  const singlelayer l = makelayer(150.0, 1.0, 2.5e17, 0.8);
  const std::string text = writtenby([&](int u) { layers::printsinglelayerinfo(l, u); });
  const std::vector<std::string> lines = testsupport::splitlines(text);
  ASSERT_EQ(lines.size(), 17u);
  // Label, one blank, then the 25-character list-directed real field.
  EXPECT_EQ(lines[0], std::string(" ") + "    Width (Angstrom):      " + " " +
                          "  150.00000000000000" + "     ");
  EXPECT_EQ(lines[16], "");
  EXPECT_EQ(lines[12], "    L     masses (DOS2d_xy,z):    0.3185325729      0.1355362053    ");

  if (!testsupport::havegfortran()) GTEST_SKIP() << "gfortran is not installed";
  testsupport::tempdir dir;
  const std::string exe = testsupport::compilefortran(
      dir.path.string(), "program block\n" + fortranlayerblock(l) + "end program block\n");
  ASSERT_FALSE(exe.empty());
  const testsupport::runresult r = testsupport::runprogram({exe}, dir.path.string(), "");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(text, r.out);
}

// ---- Schroedinger solver ------------------------------------------------------------

namespace {

// One layer with the given z mass for every band.
singlelayer flatlayer(double width, double mz) {
  singlelayer l{};
  l.width = width;
  for (int b = 0; b < common::numbands; ++b)
    for (int v = 0; v < common::maxdegbands; ++v) l.inversemasstensors[2][2][b][v] = 1.0 / mz;
  return l;
}

common::bandprofiles flatprofiles(std::size_t n, double v0) {
  common::bandprofiles p;
  for (auto& b : p) b.assign(n, v0);
  return p;
}

struct solution {
  std::vector<double> energies;
  common::statematrix states;
  int m = -1;
};

solution solve(const layerstack& s, const std::vector<double>& z,
               const common::bandprofiles& p, int band, double maxenergy) {
  solution r;
  r.energies.assign(z.size(), 0.0);
  layers::calcstates(r.energies, r.states, r.m, s, z, p, band, maxenergy, false);
  return r;
}

}  // namespace

TEST(Schroedinger, FlatPotentialOneMaterial) {
  const double total = 120.0, mz = 0.13553620531622368, v0 = 37.5;
  const int n = 59;
  const layerstack s = {flatlayer(total, mz)};
  const std::vector<double> z = uniformgrid(total, n);
  const double dz = z[1] - z[0];
  const double c = (common::hbar2overm / 2.0) / (dz * dz);
  auto exact = [&](int k) {
    return v0 + (2.0 * c / mz) * (1.0 - std::cos(k * common::pi / (n + 1)));
  };
  const double maxenergy = (exact(6) + exact(7)) / 2.0;  // six states below
  const solution r = solve(s, z, flatprofiles(z.size(), v0), common::band_l, maxenergy);
  ASSERT_EQ(r.m, 6);
  ASSERT_EQ(r.energies.size(), 6u);
  ASSERT_EQ(r.states.rows, n);
  ASSERT_GE(r.states.cols, 6);
  for (int k = 1; k <= 6; ++k) {
    EXPECT_NEAR(r.energies[static_cast<std::size_t>(k - 1)], exact(k), 1e-10 * exact(k)) << k;
    double overlap = 0.0, norm = 0.0;
    for (int i = 0; i < n; ++i) {
      const double psi = r.states(i, k - 1);
      overlap += psi * std::sin(k * common::pi * z[static_cast<std::size_t>(i)] / total);
      norm += psi * psi * dz;
    }
    EXPECT_NEAR(norm, 1.0, 1e-12) << k;
    const double sign = overlap > 0 ? 1.0 : -1.0;
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(r.states(i, k - 1),
                  sign * std::sqrt(2.0 / total) *
                      std::sin(k * common::pi * z[static_cast<std::size_t>(i)] / total),
                  1e-10)
          << k << " " << i;
  }
}

TEST(Schroedinger, WindowIsClosedAtTheTop) {
  // Two points, mass 1 and zero potential: the matrix [[2q, -q], [-q, 2q]] with
  // q = C/m has the eigenvalues q and 3q. The mass is chosen so that q is a
  // short binary number and the eigenvalue q is exact.
  const std::vector<double> z = {1.0, 2.0};
  const double c = (common::hbar2overm / 2.0) / 1.0;
  double w = 4096.0 / c;
  for (int i = 0; i < 64 && c / (1.0 / w) != 4096.0; ++i)
    w = std::nextafter(w, c / (1.0 / w) < 4096.0 ? 1.0 : 0.0);
  ASSERT_EQ(c / (1.0 / w), 4096.0);
  layerstack s = {flatlayer(3.0, 1.0)};
  for (int b = 0; b < common::numbands; ++b) s[0].inversemasstensors[2][2][b][0] = w;
  const common::bandprofiles p = flatprofiles(2, 0.0);

  const solution at = solve(s, z, p, common::band_l, 4096.0);
  ASSERT_EQ(at.m, 1);
  EXPECT_NEAR(at.energies[0], 4096.0, 1e-9);
  EXPECT_EQ(solve(s, z, p, common::band_l, std::nextafter(4096.0, 0.0)).m, 0);
  EXPECT_EQ(solve(s, z, p, common::band_l, 3.0 * 4096.0).m, 2);
}

TEST(Schroedinger, BandAboveTheWindowHasNoStates) {
  const layerstack s = {flatlayer(100.0, 0.2)};
  const std::vector<double> z = uniformgrid(100.0, 40);
  common::bandprofiles p = flatprofiles(z.size(), 0.0);
  p[1].assign(z.size(), 500.0);  // Delta2 wholly above the window
  p[2].assign(z.size(), 100.0);  // Delta4 exactly at its top
  EXPECT_EQ(solve(s, z, p, common::band_d2, 100.0).m, 0);
  EXPECT_EQ(solve(s, z, p, common::band_d4, 100.0).m, 0);
  EXPECT_GT(solve(s, z, p, common::band_l, 100.0).m, 0);
}

TEST(Schroedinger, StopsOnBadWindowAndSizes) {
  const layerstack s = {flatlayer(100.0, 0.2)};
  const std::vector<double> z = uniformgrid(100.0, 40);
  const common::bandprofiles p = flatprofiles(z.size(), 10.0);
  const std::string maxmsg = " Error, MaxEnergy smaller than minimum potential profile energy.\n";
  EXPECT_EQ(fatalmessage([&] { solve(s, z, p, common::band_l, 10.0); }), maxmsg);
  EXPECT_EQ(fatalmessage([&] { solve(s, z, p, common::band_l, 5.0); }), maxmsg);

  common::bandprofiles shortp = flatprofiles(z.size() - 1, 10.0);
  EXPECT_EQ(fatalmessage([&] { solve(s, z, shortp, common::band_l, 50.0); }),
            " Error: ZArray and PotentialProfile have different sizes.\n");
  // Both faults: the window check comes first.
  EXPECT_EQ(fatalmessage([&] { solve(s, z, shortp, common::band_l, 1.0); }), maxmsg);

  // The step is read from the first two points: a one-point grid stops, after
  // the window and size checks.
  const std::vector<double> one = {50.0};
  const common::bandprofiles p1 = flatprofiles(1, 10.0);
  const std::string twomsg = " Error: the z grid needs at least two points.\n";
  EXPECT_EQ(fatalmessage([&] { solve(s, one, p1, common::band_l, 50.0); }), twomsg);
  EXPECT_EQ(fatalmessage([&] { solve(s, one, p1, common::band_l, 1.0); }), maxmsg);
  EXPECT_EQ(fatalmessage([&] { solve(s, one, flatprofiles(2, 10.0), common::band_l, 50.0); }),
            " Error: ZArray and PotentialProfile have different sizes.\n");
}

namespace {

// Runs `f` in a forked child whose address space is limited to what it maps
// at the start plus 64 MB, and returns whether `f` ended the run with the
// allocation message and a size line that `check` accepts.
bool stopsunderlimit(const std::function<void()>& f,
                     const std::function<bool(const testsupport::memoryfigures&,
                                              std::uint64_t limit)>& check) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    struct rlimit rl;
    getrlimit(RLIMIT_AS, &rl);
    rl.rlim_cur = testsupport::mappedbytes() + (64ull << 20);
    setrlimit(RLIMIT_AS, &rl);
    testsupport::stderrcapture cap;
    bool stopped = false;
    try {
      f();
    } catch (const common::fatalexit&) {
      stopped = true;
    } catch (...) {
      _exit(125);  // the rest of the tests must not run in the child
    }
    const std::vector<std::string> lines = testsupport::splitlines(cap.text());
    testsupport::memoryfigures figures;
    const bool ok = stopped && lines.size() == 2 &&
                    lines[0] == " Error while allocating the memory." &&
                    testsupport::parsememorystop(lines[1], figures) &&
                    check(figures, rl.rlim_cur);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// All states of a flat well of n points at step 1 under a window above its
// whole spectrum: n x n reals plus the work arrays per band.
constexpr int bigwell = 8000;
std::uint64_t bigwellbytes() {
  const std::uint64_t n = bigwell;
  return 8 * n * n + 8 * (n - 1 + n + 5 * n) + 4 * (5 * n + n);
}

}  // namespace

// States that the process cannot hold stop the run with the allocation
// message, the bytes they would need and what is left of the limit, before
// any block is allocated for them (the address space is limited in a child).
// What the solves of the bands need and keep tells the stage how many of them
// may run side by side: a block of the last pass at least as large as the new
// one is reused, a smaller one released first, and the solve releases the
// window's matrix.
TEST(Schroedinger, StatesBeyondTheMemoryStopWithTheirSize) {
#if defined(VORBANEX_SANITIZED)
  GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
#endif
  const layerstack s = {flatlayer(bigwell + 1.0, 0.2)};
  const std::vector<double> z = uniformgrid(bigwell + 1.0, bigwell);
  common::bandprofiles p = flatprofiles(z.size(), 0.0);
  const std::uint64_t one = bigwellbytes();
  EXPECT_TRUE(stopsunderlimit([&] { solve(s, z, p, common::band_d2, 1e5); },
                              [&](const testsupport::memoryfigures& f, std::uint64_t limit) {
                                return f.what == "states of band Delta2" && f.need == one &&
                                       f.addressspace && f.limit == limit &&
                                       f.inuse + f.left == limit && f.left < one;
                              }));

  p[common::band_gamma - 1].assign(z.size(), 2e5);  // above the window: no states
  std::array<layers::bandhamiltonian, common::numbands> h;
  for (int b = 1; b <= common::numbands; ++b) {
    h[static_cast<std::size_t>(b - 1)] = layers::hamiltonian(s, z, p, b, 1e5);
    layers::findwindow(h[static_cast<std::size_t>(b - 1)]);
  }
  const std::uint64_t none = diagonalize::stevxbytes(bigwell, 0);
  EXPECT_EQ(layers::statesbytes(h[0]), one);
  EXPECT_EQ(layers::statesbytes(h[3]), none);

  const double n = bigwell;
  const double block = 8.0 * n * n;
  const double matrix = 8.0 * (2.0 * n - 1.0);
  common::statematrix previous;
  struct memorycase {
    const char* name;
    std::size_t previouscolumns;  // of the band's last states
    double need, keep;
  };
  for (const memorycase& c :
       {memorycase{"first pass", 0, static_cast<double>(one), block - matrix},
        memorycase{"a smaller block before", bigwell / 2, static_cast<double>(one) - block / 2.0,
                   block / 2.0 - matrix},
        memorycase{"the same block before", bigwell, static_cast<double>(one) - block, -matrix}}) {
    SCOPED_TRACE(c.name);
    previous.resize(bigwell, static_cast<int>(c.previouscolumns));
    const files::taskmemory m = layers::statesmemory(h[0], previous);
    EXPECT_EQ(m.need, c.need);
    EXPECT_EQ(m.keep, c.keep);
  }
  // The Hamiltonian and its window step: the matrix (kept), the layer of each
  // point and the window's copy of the off-diagonal and work arrays.
  const files::taskmemory hm = layers::hamiltonianmemory(bigwell);
  EXPECT_EQ(hm.need, 16.0 * n + 4.0 * n + static_cast<double>(none));
  EXPECT_EQ(hm.keep, 16.0 * n);
}

TEST(Schroedinger, MatrixUsesHalfPointMassesOutsideTheGridAndAtInterfaces) {
  // Layers 0.9375, 1.875, 1.25, 0.9375 (L = 5) and three points at step 1.25:
  // z = 1.25, 2.5 in layer 2, 3.75 in layer 3; the outer half points 0.625 and
  // 4.375 lie in layers 1 and 4. Each layer has its own z mass, so every
  // half-point mass of the matrix is a different mean.
  const double mz[4] = {0.1, 0.2, 0.3, 0.4};
  const layerstack s = {flatlayer(0.9375, mz[0]), flatlayer(1.875, mz[1]),
                        flatlayer(1.25, mz[2]), flatlayer(0.9375, mz[3])};
  const std::vector<double> z = {1.25, 2.5, 3.75};
  common::bandprofiles p = flatprofiles(3, 0.0);
  p[common::band_d4 - 1] = {5.0, -3.0, 7.0};

  const double c = 3809.980815 / (1.25 * 1.25);
  const double mhalf[4] = {(mz[0] + mz[1]) / 2.0, mz[1], (mz[1] + mz[2]) / 2.0,
                           (mz[2] + mz[3]) / 2.0};
  std::vector<double> d(3), e(2);
  for (int i = 0; i < 3; ++i)
    d[static_cast<std::size_t>(i)] =
        c / mhalf[i] + p[common::band_d4 - 1][static_cast<std::size_t>(i)] + c / mhalf[i + 1];
  for (int i = 0; i < 2; ++i) e[static_cast<std::size_t>(i)] = -c / mhalf[i + 1];
  common::statematrix full;
  full.resize(3, 3);
  bool error = true;
  diagonalize::d_stev(d, e, full, error);
  ASSERT_FALSE(error);

  const solution r = solve(s, z, p, common::band_d4, 1e7);
  ASSERT_EQ(r.m, 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(r.energies[static_cast<std::size_t>(k)], d[static_cast<std::size_t>(k)],
                1e-11 * d[static_cast<std::size_t>(k)])
        << k;
    double overlap = 0.0;
    for (int i = 0; i < 3; ++i) overlap += r.states(i, k) * full(i, k);
    EXPECT_NEAR(std::abs(overlap), 1.0 / std::sqrt(1.25), 1e-10) << k;
  }
}

namespace {

// Lowest even state of a finite square well of width a and depth v (BenDaniel-Duke
// matching k tan(k a/2)/mw = kappa/mb), by bisection on the energy above the bottom.
double finitewellground(double a, double v, double mw, double mb) {
  const double h = common::hbar2overm;
  auto f = [&](double e) {
    const double k = std::sqrt(2.0 * mw * e / h);
    const double kappa = std::sqrt(2.0 * mb * (v - e) / h);
    return k * std::tan(k * a / 2.0) / mw - kappa / mb;
  };
  // Below the first pole of tan (k a/2 = pi/2) and below the barrier.
  double lo = 1e-12;
  double hi = std::min(v, (common::pi / a) * (common::pi / a) * h / (2.0 * mw)) * (1 - 1e-15);
  for (int i = 0; i < 200; ++i) {
    const double mid = (lo + hi) / 2.0;
    (f(mid) > 0 ? hi : lo) = mid;
  }
  return (lo + hi) / 2.0;
}

// Ge well of width 60 between Si0.2Ge0.8 barriers of 205 on a Si0.2Ge0.8
// substrate, on the grid with m points across the well (m = 6 (2r + 1), so that
// both interfaces fall half-way between two grid points).
double wellground(int m, double barriermass) {
  layerstack s = {makelayer(205.0, 0.8, 0.0, 0.8), makelayer(60.0, 1.0, 0.0, 0.8),
                  makelayer(205.0, 0.8, 0.0, 0.8)};
  if (barriermass > 0) {
    s[0].inversemasstensors[2][2][0][0] = 1.0 / barriermass;
    s[2].inversemasstensors[2][2][0][0] = 1.0 / barriermass;
  }
  const int n = 47 * m / 6 - 1;
  const std::vector<double> z = uniformgrid(470.0, n);
  common::bandprofiles p;
  const std::vector<int> idx = layers::gridlayerindex(s, z);
  for (int b = 1; b <= common::numbands; ++b)
    for (int j = 0; j < n; ++j)
      p[static_cast<std::size_t>(b - 1)].push_back(
          layers::getenergy(s[static_cast<std::size_t>(idx[static_cast<std::size_t>(j)] - 1)], b));
  const solution r = solve(s, z, p, common::band_l, s[1].edgeenergy[0] + 40.0);
  EXPECT_GE(r.m, 1);
  double norm = 0.0;
  for (int i = 0; i < n; ++i) norm += r.states(i, 0) * r.states(i, 0) * (z[1] - z[0]);
  EXPECT_NEAR(norm, 1.0, 1e-12);
  return r.energies[0] - s[1].edgeenergy[0];
}

}  // namespace

TEST(Schroedinger, FiniteGeWellConvergesToBenDanielDuke) {
  const singlelayer well = makelayer(60.0, 1.0, 0.0, 0.8);
  const singlelayer barrier = makelayer(205.0, 0.8, 0.0, 0.8);
  const double depth = barrier.edgeenergy[0] - well.edgeenergy[0];
  const double mw = layers::getmassz(well, common::band_l);
  // The L masses along z are the same in both materials; the second case gives
  // the barriers a heavier z mass, so the mass step enters through the mean at
  // the interface half points.
  for (const double mb : {layers::getmassz(barrier, common::band_l), 0.3}) {
    const double exact = finitewellground(60.0, depth, mw, mb);
    const double e1 = wellground(18, mb), e2 = wellground(54, mb), e3 = wellground(162, mb);
    const double ratio = (e2 - exact) / (e3 - exact);
    EXPECT_GT(ratio, 8.5) << mb;  // step ratio 3: second order gives 9
    EXPECT_LT(ratio, 9.5) << mb;
    EXPECT_GT((e1 - exact) / (e2 - exact), 8.0) << mb;
    EXPECT_LT(std::abs(e3 - exact), 0.1) << mb;
  }
}
