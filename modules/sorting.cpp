/*
 * Checks the sizes of a key array and its companion integers, then sorts both in place through the
 * SLATEC routine, ending the run on a mismatch.
 */
#include "sorting.hpp"

#include <cstddef>
#include <limits>

#include "common.hpp"
#include "dsort_slatec.hpp"
#include "files.hpp"

namespace sorting {

void pairsort(std::span<double> array, std::span<int> indices, std::optional<bool> ascending) {
  if (array.size() != indices.size()) {
    files::writel(common::stderr_unit, {"Wrong Array and Indices sizes in pairSort."});
    common::exitwitherror();
  }
  // The sort counts its keys with a 32-bit integer.
  if (array.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    files::writel(common::stderr_unit, {"Too many keys for pairSort."});
    common::exitwitherror();
  }
  const bool up = !ascending.has_value() || *ascending;
  // In SLATEC's convention the sign gives the direction, and magnitude 2 carries the second array
  // along.
  dsort_slatec::dsort_slatec(array, indices, static_cast<int>(array.size()), up ? 2 : -2);
}

}  // namespace sorting
