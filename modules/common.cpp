#include "common.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace common {

double sech(double x) { return 1.0 / std::cosh(x); }

void exitwitherror() { throw fatalexit{}; }

std::uint64_t availablememory() {
  std::uint64_t limit = UINT64_MAX;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pagesize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pagesize > 0)
    limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pagesize);
  struct rlimit rl;
  if (getrlimit(RLIMIT_AS, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    limit = std::min<std::uint64_t>(limit, rl.rlim_cur);
  return limit;
}

}  // namespace common
