#include "common.hpp"

#include <cmath>

namespace common {

double sech(double x) { return 1.0 / std::cosh(x); }

void exitwitherror() { throw fatalexit{}; }

}  // namespace common
