/*
 * Writes the text reports of a run: the layer stack with its optical directions and, for a
 * self-consistent solution, a summary, a plot data file, the plot commands that read it, and two
 * tables. The solution report passes the same grid, charge sheets and states through a chain of
 * local helpers, which share no state beyond the output files. The data writer and the command
 * writer must agree on the order of the curves, because a curve is addressed only by its position.
 * Layers, bands, states and grid points are numbered from 1 in the reports but stored from 0,
 * hence the many shifts by one. Electron charge is summed as a negative quantity, and the two
 * tables flip its sign.
 */
#include "printer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "electrostatics.hpp"
#include "inputdata.hpp"
#include "sorting.hpp"

namespace printer {

// ---- layer report -----------------------------------------------------------

void printlayerinfo(const layers::layerstack& layerarray, const files::fileobject* file,
                    std::optional<int> numlayers) {
  // A null file selects the info file, so callers pass a file only to redirect the report.
  const files::fileobject& target = file ? *file : files::infofile();
  files::checkopen(target);
  int n = static_cast<int>(layerarray.size());
  // numlayers can only shorten the list: 10 requested from a stack of 7 prints 7. Zero or a
  // negative count skips the loop below, yet the period, broadening and direction records are
  // still written.
  if (numlayers) n = std::min(*numlayers, n);

  files::writef(target, "(A,G18.10)",
                {"Period length (angstrom):", inputdata::getperiodlength()});
  for (int i = 1; i <= n; ++i) {
    files::writel(target, {"*** Layer ", i});
    layers::printsinglelayerinfo(layerarray[static_cast<std::size_t>(i - 1)], target.unit);
  }
  files::writef(target, "(A,G18.10)",
                {"HWHM (meV) used in optics: ", inputdata::getlorentzianbroadening()});

  // One record holds the label followed by three 18-character fields, so the components line up as
  // long as the labels have equal length.
  const auto vectorrecord = [&target](const char* label, const std::array<double, 3>& v) {
    files::writef(target, "(A,3G18.10)", {label, v[0], v[1], v[2]});
  };
  vectorrecord("# Light propagation direction INSIDE the active region: ",
               inputdata::getnormalizedlightpropagationdirection());
  vectorrecord("# TE polarization vector INSIDE the active region     : ",
               inputdata::getnormalizedtepolarization());
  vectorrecord("# TM polarization vector INSIDE the active region     : ",
               inputdata::getnormalizedtmpolarization());

  files::flushfile(target);
}

// ---- report of the self-consistent solution ---------------------------------

namespace {

// Text without its trailing blanks.
std::string trimright(std::string_view s) {
  // Only blanks are stripped, not tabs or other white space. A text of nothing but blanks finds no
  // last character and becomes empty.
  const auto last = s.find_last_not_of(' ');
  return last == std::string_view::npos ? std::string() : std::string(s.substr(0, last + 1));
}

// The single record of one formatted write, for records assembled from
// several writes that do not end the record.
std::string piece(std::string_view format, const files::items& list) {
  // Only the first record is kept, so the format must not start a second one. No record at all
  // gives an empty string.
  const auto records = files::formatrecords(format, list);
  return records.empty() ? std::string() : records.front();
}

// An integer as plain decimal digits: written with (I10), blanks removed.
std::string plaindigits(int value) {
  // The right-aligned field leaves blanks in front, which would split a set name in the plot
  // commands: 6 arrives as nine blanks and the digit, and leaves as "6", giving s6.
  const std::string field = piece("(I10)", {value});
  const auto first = field.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : trimright(field.substr(first));
}

// Must not return: the caller's catch blocks would otherwise fall through to arrays that were
// never sized.
[[noreturn]] void allocationfailure() {
  files::writel(common::stderr_unit, {files::allocationfailure});
  common::exitwitherror();
}

// Rule drawn above each layer row and once more below the last, so the table of a stack with 3
// layers has 4 of them.
const std::string dashes(56, '-');

// Fermi level, carrier balance and the per-band electron sums.
void writesummary(double efc, const std::vector<double>& zarray,
                  const layers::layerstack& layerarray,
                  const common::bandprofiles& electronicsigma,
                  const std::vector<double>& donorsigma) {
  const auto& info = files::infofile();
  const std::size_t n = zarray.size();

  // Sums in the storage order of the N x 4 array: band after band.
  double totelectrons = 0.0;
  for (int b = 0; b < common::numbands; ++b)
    for (std::size_t i = 0; i < n; ++i) totelectrons += electronicsigma[b][i];
  // Donor charge enters with the opposite sign to the electron charge, so for a neutral structure
  // the two sums and the injected density cancel.
  double totdonors = 0.0;
  for (double d : donorsigma) totdonors += d;
  const double injection = inputdata::getinjectionlevel2d(layerarray);
  const double dopants = layers::calctotnumdopants(layerarray, zarray);

  // Without donors and injected carriers there is nothing to compare with;
  // report 0 rather than a NaN.
  const double expected = injection + dopants;
  // The numerator is the leftover charge, not a difference from expected. With dopants 1.0e12,
  // injection 0.2e12, donors +1.0e12 and electrons -1.194e12 the leftover is 0.006e12, and
  // dividing by 1.2e12 reports 0.005.
  const double relerror =
      expected == 0.0 ? 0.0 : std::abs((totelectrons + totdonors + injection) / expected);

  files::writef(info, "(A,G18.10)", {"Efc (meV): ", efc});
  files::writef(info, "(A,G18.10)",
                {"Relative error on the reconstructed population: ", relerror});
  files::writef(info, "(A,G18.10)", {"Injection level (cm^-2): ", injection});
  files::writef(info, "(A,G18.10)", {"Total numeric density of n dopants (cm^-2): ", dopants});
  files::writef(info, "(A)", {"Ionized electrons numeric density, resolved for band (cm^-2): "});

  std::string line = piece("(A)", {"   "});
  for (int b = 1; b <= common::numbands; ++b) {
    // Each band is summed afresh and printed with its negative sign, unlike in the tables further
    // down. The total was accumulated in one run over all bands, so its last digits may differ
    // from the sum of the printed values.
    double bandsum = 0.0;
    for (std::size_t i = 0; i < n; ++i) bandsum += electronicsigma[b - 1][i];
    line += piece("(A,G18.10,A)", {common::trimmedbandname(b) + ": ", bandsum, "; "});
  }
  line += piece("(A,G18.10)", {"Total: ", totelectrons});
  files::writef(info, "(A)", {line});

  files::writef(info, "(A,G18.10)",
                {"Ionized donors numeric density (cm^-2):" + std::string(50, ' '), totdonors});
  files::writel(info, files::items{});
  files::flushfile(info);
}

// First and last grid point (1-based) of the run of points where the state
// is drawn; the block is empty when last < first.
void drawnrange(const double* psi, std::size_t n, std::size_t& minzindex,
                std::size_t& maxzindex) {
  // Starting maxzindex at 1 is what makes a state below the threshold everywhere come out empty:
  // minzindex then walks to n while maxzindex stays at 1, for any grid of more than one point.
  minzindex = 1;
  maxzindex = 1;
  for (std::size_t j = 1; j <= n; ++j) {
    const double p2 = psi[j - 1] * psi[j - 1];
    if (p2 < common::print_threshold) {
      // Moves the start along only while the small points follow one another from the beginning;
      // once a larger point breaks the chain, later small points no longer match. With points 1 to
      // 4 small, 5 to 9 large and the rest small, the result is 4 to 9, so one small point is kept
      // in front of the curve.
      if (j - 1 == minzindex) minzindex = j;
    } else {
      // Overwritten at each larger point, so the last one wins and small stretches between two
      // peaks stay inside the range.
      maxzindex = j;
    }
  }
}

// Band profiles, Fermi level and the squared states lifted to their energies,
// one block per curve.
void writestatesfile(double efc, const std::vector<double>& zarray,
                     const common::bandprofiles& potentialprofile,
                     const common::bandstates& states, const common::bandenergies& energies,
                     const common::bandcounts& toteigvfound) {
  const auto& out = files::statesfile();
  files::checkopen(out);
  const std::size_t n = zarray.size();
  const files::items endofblock;

  // The order of the blocks here fixes the set numbers used by writebatchfile: band profiles,
  // Fermi level, the level 2 kT above it, then the states band by band. Change both together.
  for (int b = 0; b < common::numbands; ++b) {
    for (std::size_t i = 0; i < n; ++i) files::writel(out, {zarray[i], potentialprofile[b][i]});
    files::writel(out, endofblock);
  }

  // A horizontal line needs only its two end points. front and back require a grid with at least
  // one point.
  files::writel(out, {zarray.front(), efc});
  files::writel(out, {zarray.back(), efc});
  files::writel(out, endofblock);

  const double efc2kt = efc + 2.0 * inputdata::getkt();
  files::writel(out, {zarray.front(), efc2kt});
  files::writel(out, {zarray.back(), efc2kt});
  files::writel(out, endofblock);

  for (int b = 0; b < common::numbands; ++b) {
    for (int s = 0; s < toteigvfound[b]; ++s) {
      common::checkstop();
      const double* psi = states[b].col(s);
      const double energy = energies[b][s];
      std::size_t minzindex = 1, maxzindex = 1;
      drawnrange(psi, n, minzindex, maxzindex);
      for (std::size_t j = minzindex; j <= maxzindex; ++j)
        files::writel(out,
                      {zarray[j - 1], psi[j - 1] * psi[j - 1] * common::printzoom + energy});
      // Written for each state, also when its range is empty.
      files::writel(out, endofblock);
    }
  }
  files::flushfile(out);
}

// Plot commands: set k is the (k+1)-th block of the states file.
void writebatchfile(const common::bandcounts& toteigvfound) {
  const auto& out = files::batchstatesfile();
  files::checkopen(out);
  const std::string quote = "\"";

  files::writef(out, "(A)", {"xaxis  ticklabel char size 0.500000"});
  files::writef(out, "(A)", {"xaxis  label char size 0.500000"});
  files::writef(out, "(A)", {"yaxis  ticklabel char size 0.500000"});
  files::writef(out, "(A)", {"yaxis  label char size 0.500000"});
  // The name is trimmed so that no padding ends up between it and the closing quote.
  files::writef(out, "(A)",
                {"READ XY " + quote + trimright(files::statesfile().name) + quote});
  files::writef(out, "(A)", {"xaxis label " + quote + "Angstrom" + quote});
  files::writef(out, "(A)", {"yaxis label " + quote + "Energy (meV)" + quote});

  // Sets count from 0 and colours from 1, so band 1 is s0 in colour 1. The states below reuse the
  // colour of their band, which ties them to its profile.
  for (int b = 1; b <= common::numbands; ++b) {
    const std::string plotcntstr = plaindigits(b - 1);
    const std::string colorstr = plaindigits(b);
    files::writel(out, {"s", plotcntstr, " line color ", colorstr});
    files::writel(out, {"s", plotcntstr, " linewidth 2"});
    files::writel(out, {"s", plotcntstr, " legend ", quote, common::trimmedbandname(b), quote});
  }

  // The fixed set numbers 4 and 5 follow the profiles only as long as there are four bands;
  // another band count would shift these two and the first state number 6.
  std::string plotcntstr = plaindigits(4);
  files::writel(out, {"s", plotcntstr, " line color 11"});
  files::writel(out, {"s", plotcntstr, " linewidth 2"});
  files::writel(out, {"s", plotcntstr, " legend ", quote, "E\\sf", quote});

  plotcntstr = plaindigits(5);
  files::writel(out, {"s", plotcntstr, " line color 11"});
  files::writel(out, {"s", plotcntstr, " linewidth 2"});
  files::writel(out, {"s", plotcntstr, " linestyle 4"});
  files::writel(out, {"s", plotcntstr, " legend ", quote, "E\\sf\\N+2KT", quote});

  // The counter runs on across bands. With 3 states in band 1 and 2 in band 2, band 1 takes s6 to
  // s8 and band 2 takes s9 and s10; a band without states uses no number.
  int plotcnt = 6;
  for (int b = 1; b <= common::numbands; ++b) {
    const std::string colorstr = plaindigits(b);
    for (int s = 1; s <= toteigvfound[b - 1]; ++s, ++plotcnt)
      files::writel(out, {"s", plaindigits(plotcnt), " line color ", colorstr});
  }
}

// Electrons per layer (positive), from the grid points inside each layer.
void writelayertable(const std::vector<double>& zarray, const layers::layerstack& layerarray,
                     const std::vector<int>& layeridx,
                     const common::bandprofiles& electronicsigma) {
  const auto& info = files::infofile();
  const std::size_t nlayers = layerarray.size();

  // First and last grid point of every layer in one pass over the grid
  // (the same answer as layerbondarieszindex for each layer, -1 when empty).
  std::vector<int> first(nlayers, -1), last(nlayers, -1);
  for (std::size_t i = 1; i <= zarray.size(); ++i) {
    const int k = layeridx[i - 1];
    // Points assigned to no layer of the stack are left out of the table, which also keeps the
    // indexing below within bounds.
    if (k < 1 || static_cast<std::size_t>(k) > nlayers) continue;
    // The first hit is kept while the last is overwritten: layer indices 1, 1, 2, 2, 2 give points
    // 1 to 2 for layer 1 and 3 to 5 for layer 2. The sum below takes everything between the two
    // ends, so it relies on the points of a layer being contiguous.
    if (first[k - 1] < 0) first[k - 1] = static_cast<int>(i);
    last[k - 1] = static_cast<int>(i);
  }

  files::writef(info, "(A)", {"Ge Content    Width(Angstrom)     Population(cm^-2)"});
  for (std::size_t k = 0; k < nlayers; ++k) {
    // Stays 0 for a layer so thin that no grid point falls into it; such a layer still gets its
    // row.
    double layerpopulation = 0.0;
    if (first[k] >= 0 && last[k] >= 0) {
      double sum = 0.0;
      for (int b = 0; b < common::numbands; ++b)
        for (int i = first[k]; i <= last[k]; ++i) sum += electronicsigma[b][i - 1];
      layerpopulation = -sum;
    }
    files::writef(info, "(A)", {dashes});
    files::writef(info, "(G11.4,2G18.10)",
                  {layerarray[k].x, layerarray[k].width, layerpopulation});
  }
  files::writef(info, "(A)", {dashes});
  files::writef(info, "(A)", {""});
}

// All states of the four bands by ascending energy, with their populations.
void writesortedstates(double efc, const std::vector<double>& zarray,
                       const layers::layerstack& layerarray, const std::vector<int>& layeridx,
                       const common::bandstates& states, const common::bandenergies& energies,
                       const common::bandcounts& toteigvfound) {
  const auto& info = files::infofile();
  std::size_t total = 0;
  for (int b = 0; b < common::numbands; ++b) total += static_cast<std::size_t>(toteigvfound[b]);
  // The list numbers its states with 32-bit integers.
  if (total > static_cast<std::size_t>(std::numeric_limits<int>::max())) allocationfailure();

  std::vector<double> allenergies;
  std::vector<int> allenergiesidx;
  std::vector<double> statesigma;
  // resize throws bad_alloc when memory runs out and length_error when the size exceeds what a
  // vector can hold; both end the run in the same way.
  try {
    allenergies.resize(total);
    allenergiesidx.resize(total);
    statesigma.resize(zarray.size());
  } catch (const std::bad_alloc&) {
    allocationfailure();
  } catch (const std::length_error&) {
    allocationfailure();
  }

  std::size_t offset = 0;
  for (int b = 0; b < common::numbands; ++b) {
    for (int s = 0; s < toteigvfound[b]; ++s) {
      allenergies[offset + s] = energies[b][s];
      // Numbers the states 1 to total across the bands, in band order. The number travels with its
      // energy through the sort and is all that is needed to find band and state again.
      allenergiesidx[offset + s] = static_cast<int>(offset + s + 1);
    }
    offset += static_cast<std::size_t>(toteigvfound[b]);
  }

  // An empty list has nothing to sort (the sort itself refuses it).
  if (total > 0) sorting::pairsort(allenergies, allenergiesidx);

  files::writef(info, "(A)", {"State#   Energy          Population(cm^-2) Band"});
  for (std::size_t i = 1; i <= total; ++i) {
    common::checkstop();
    const int g = allenergiesidx[i - 1];
    int band = 1;
    int before = 0;  // states of the bands before `band`
    // Skips whole bands until the running count reaches g. With counts 3, 2, 0, 4, g = 5 stops in
    // band 2 as state 2, while g = 6 passes the empty band 3 and becomes state 1 of band 4. The
    // total was checked against the int range, so before cannot overflow.
    while (band < common::numbands && before + toteigvfound[band - 1] < g) {
      before += toteigvfound[band - 1];
      ++band;
    }
    const int s = g - before;  // 1-based state of `band`
    const double energy = energies[band - 1][s - 1];
    // Passing one energy and a view of one column yields the charge of this state alone. The span
    // points at the local energy, which outlives the call. statesigma is reused without being
    // cleared here, so the sum relies on the call overwriting each entry.
    electrostatics::calcelectronicsigma(statesigma, std::span<const double>(&energy, 1),
                                        electrostatics::stateview(states[band - 1], s - 1, 1),
                                        efc, zarray, layerarray, band, layeridx);
    double sum = 0.0;
    for (double v : statesigma) sum += v;
    const double statepopulation = -sum;
    files::writef(info, "(I6,G18.10,G18.10,2A)",
                  {static_cast<int>(i), energy, statepopulation, " ", common::trimmedbandname(band)});
  }
}

}  // namespace

// The summary, layer table and state list reach the info file in this order, with the two plot
// files written in between. The layer index of the grid points is computed once and shared by both
// tables, so it must come from the same stack and grid that they receive.
void printselfconsistenceinfo(double efc, const std::vector<double>& zarray,
                              const layers::layerstack& layerarray,
                              const common::bandprofiles& potentialprofile,
                              const common::bandprofiles& electronicsigma,
                              const std::vector<double>& donorsigma,
                              const common::bandstates& states,
                              const common::bandenergies& energies,
                              const common::bandcounts& toteigvfound) {
  writesummary(efc, zarray, layerarray, electronicsigma, donorsigma);
  writestatesfile(efc, zarray, potentialprofile, states, energies, toteigvfound);
  writebatchfile(toteigvfound);
  const std::vector<int> layeridx = layers::gridlayerindex(layerarray, zarray);
  writelayertable(zarray, layerarray, layeridx, electronicsigma);
  writesortedstates(efc, zarray, layerarray, layeridx, states, energies, toteigvfound);
}

}  // namespace printer
