/*
 * Searches the first period for its first nearly pure Ge layer and returns that layer's 1-based
 * number after announcing it. The period limits come from inputdata, the compositions from the
 * stack passed in.
 */
#include "wellpick.hpp"

#include <algorithm>

#include "files.hpp"
#include "inputdata.hpp"

namespace wellpick {

int getgewellidx(const layers::layerstack& layerarray) {
  const int first = inputdata::getfirstperiodfirstlayer();
  // Never read past the stack, whatever the period indices say.
  const int last =
      std::min(inputdata::getfirstperiodlastlayer(), static_cast<int>(layerarray.size()));
  // Starting at 1 or above keeps i - 1 from wrapping in the cast; an empty stack makes last at
  // most 0, so the loop is skipped.
  for (int i = std::max(first, 1); i <= last; ++i) {
    const layers::singlelayer& layer = layerarray[static_cast<std::size_t>(i - 1)];
    if (layer.x > 0.9999) {
      files::writef(common::stderr_unit, "(A,I10,A,G18.10)",
                    {"WARNING! we are assuming that the QW is the layer", i, " with width: ",
                     layer.width});
      files::writef(common::stderr_unit, "(A)",
                    {"NOTE! If you find this line more than once, there is a problem..."});
      files::writef(common::stderr_unit, "(A)",
                    {"...unless you are NOT simulating a single QW structure "});
      return i;
    }
  }
  return 0;
}

}  // namespace wellpick
