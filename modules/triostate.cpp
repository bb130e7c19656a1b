// Definitions of the shared three-level state.
#include "triostate.hpp"

#include <cmath>
#include <cstring>
#include <string>

#include "files.hpp"

namespace triostate {

// Holds the variables that the scattering channels share and manages their lifetime. The q grids
// and form-factor tables start empty, get their storage in allocatetables and give it back in
// releasetables, while the flux matrices have fixed storage and are only zeroed. Nothing here
// locks, so allocation, release and resets must not overlap with code reading the tables. The
// writers at the end turn a channel and a level pair into a stream number and send rows or headers
// there.
double wenergy_op[3][3][2][2] = {};
double wnumber_op[3][3][2][2] = {};
fluxmatrix wenergy_iis = {};
fluxmatrix wnumber_iis = {};
fluxmatrix wenergy_ees = {};
fluxmatrix wnumber_ees = {};

energyintegrandparamscopy eintparams;

std::vector<double> qalfaarray;
std::vector<double> jifalfaintegrandvector;
std::vector<double> jifalfaintegrandvectoree;
std::vector<double> qalfaarrayees;
std::vector<double> aijfgintegrandvector;

double eps = 0.0;

namespace {

// The whole part of a point count as a real number, 0 below 1 (or NaN).
double wholepart(double count) { return count >= 1.0 ? std::trunc(count) : 0.0; }

}  // namespace

// The range test comes before the cast because converting a double too large for std::size_t is
// undefined. An infinite count survives truncation and is caught by the same test; NaN has already
// become 0.
std::size_t tablelength(double count) {
  const double n = wholepart(count);
  // Beyond what a table index can count no table can be held either.
  constexpr double largest = 0x1p63;
  if (!(n < largest)) files::memoryfailure("q grid", n * sizeof(double));
  return static_cast<std::size_t>(n);
}

void allocatetables(double points, double pointsees) {
  // The memory of the grids and their tables (1 + 9 + 27 and 1 + 81 entries
  // per q point), counted before any size becomes an integer.
  const double bytes = (37.0 * wholepart(points) + 82.0 * wholepart(pointsees)) * sizeof(double);
  // The total is formed in floating point, where a huge count cannot wrap around as 81 * ne could.
  // For 300 and 100 points it is 37 * 300 + 82 * 100 = 19300 doubles.
  files::requirememory("q grids and form-factor tables", bytes);
  const std::size_t n = tablelength(points);
  const std::size_t ne = tablelength(pointsees);
  qalfaarray.assign(n, 0.0);
  jifalfaintegrandvector.assign(9 * n, 0.0);
  jifalfaintegrandvectoree.assign(27 * n, 0.0);
  qalfaarrayees.assign(ne, 0.0);
  aijfgintegrandvector.assign(81 * ne, 0.0);
}

// Swapping with an empty temporary gives the storage back; clear() would keep the capacity.
void releasetables() {
  std::vector<double>().swap(qalfaarray);
  std::vector<double>().swap(jifalfaintegrandvector);
  std::vector<double>().swap(jifalfaintegrandvectoree);
  std::vector<double>().swap(qalfaarrayees);
  std::vector<double>().swap(aijfgintegrandvector);
}

// The first grid stands for all five tables, which are allocated and released together.
bool tablesallocated() { return !qalfaarray.empty(); }

void clearfluxes() {
  std::memset(wenergy_op, 0, sizeof wenergy_op);
  std::memset(wnumber_op, 0, sizeof wnumber_op);
  std::memset(wenergy_iis, 0, sizeof wenergy_iis);
  std::memset(wnumber_iis, 0, sizeof wnumber_iis);
  std::memset(wenergy_ees, 0, sizeof wenergy_ees);
  std::memset(wnumber_ees, 0, sizeof wnumber_ees);
}

// Afterwards eps is 0 and coulombflux divides by it, so eps must be set again before Coulomb
// fluxes are computed.
void resetstate() {
  clearfluxes();
  eintparams = {};
  releasetables();
  eps = 0.0;
}

// Element k of rows must belong to streampairs[k]. For ionizedimpurity and the pair 1-3 the stream
// is 3000 + 1 + 3 = 3004.
void writepairrows(pairchannel channel, double currenttime, const pairrows& rows) {
  for (std::size_t k = 0; k < streampairs.size(); ++k) {
    const pairrow& r = rows[k];
    files::writel(pairstream(channel, streampairs[k][0], streampairs[k][1]),
                  {currenttime, r.net, r.incoming, r.outgoing});
  }
}

void writepairstreamheaders() {
  // Both text arrays are indexed by position in streampairs, so reordering the pairs means
  // reordering these too.
  constexpr const char* pairtitles[3] = {" Net Rate 2-1, incomming(2->1) outgoing(1->2)",
                                         " Net Rate 3-1, incomming(3->1) outgoing(1->3)",
                                         " Net Rate 3-2, incomming(3->2) outgoing(2->3)"};
  constexpr const char* columnlines[3] = {
      "# t                          W2->1-W1->2               W2->1                     W1->2",
      "# t                          W3->1-W1->3               W3->1                     W1->3",
      "# t                          W3->2-W2->3               W3->2                     W2->3",
  };
  for (std::size_t c = 0; c < numpairchannels; ++c) {
    const auto channel = static_cast<pairchannel>(c);
    for (std::size_t k = 0; k < streampairs.size(); ++k)
      files::writel(pairstream(channel, streampairs[k][0], streampairs[k][1]),
                    {std::string("# ") + pairchannels[c].title + pairtitles[k]});
    for (std::size_t k = 0; k < streampairs.size(); ++k)
      files::writel(pairstream(channel, streampairs[k][0], streampairs[k][1]), {columnlines[k]});
  }
}

}  // namespace triostate
