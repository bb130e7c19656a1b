#include "printer.hpp"

#include "inputdata.hpp"

namespace printer {

// ---- layer report -----------------------------------------------------------

void printlayerinfo(const layers::layerstack& layerarray, const files::fileobject* file,
                    int numlayers) {
  (void)layerarray;
  (void)file;
  (void)numlayers;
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
