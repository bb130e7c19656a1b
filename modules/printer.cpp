#include "printer.hpp"

#include "inputdata.hpp"

namespace printer {

// ---- layer report -----------------------------------------------------------

void printlayerinfo(const layers::layerstack& layerarray, const files::fileobject* file,
                    int numlayers) {
  const files::fileobject& target = file ? *file : files::infofile();
  files::checkopen(target);
  int n = static_cast<int>(layerarray.size());
  if (numlayers >= 0 && numlayers < n) n = numlayers;

  files::writef(target, "(A,G18.10)",
                {"Period length (angstrom):", inputdata::getperiodlength()});
  for (int i = 1; i <= n; ++i) {
    files::writel(target, {"*** Layer ", i});
    layers::printsinglelayerinfo(layerarray[static_cast<std::size_t>(i - 1)], target.unit);
  }
  files::writef(target, "(A,G18.10)",
                {"HWHM (meV) used in optics: ", inputdata::getlorentzianbroadening()});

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

void printselfconsistenceinfo(double efc, const std::vector<double>& zarray,
                              const layers::layerstack& layerarray,
                              const common::bandprofiles& potentialprofile,
                              const common::bandprofiles& electronicsigma,
                              const std::vector<double>& donorsigma,
                              const common::bandstates& states,
                              const common::bandenergies& energies,
                              const common::bandcounts& toteigvfound) {
  (void)efc; (void)zarray; (void)layerarray; (void)potentialprofile; (void)electronicsigma;
  (void)donorsigma; (void)states; (void)energies; (void)toteigvfound;
}

}  // namespace printer
