// The layer taken as the Ge quantum well of the stack.
#pragma once

#include "layers.hpp"

namespace wellpick {

// Index (1-based) of the first layer of the first period with Ge fraction above
// 0.9999, announced by a three-line notice on standard error; 0 (and no notice)
// when no layer of the first period qualifies.
int getgewellidx(const layers::layerstack& layerarray);

}  // namespace wellpick
