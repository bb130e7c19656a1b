/*
 * Reports a length mismatch and ends the run; otherwise passes keys and companion indices to
 * dsort_slatec together, treating an absent direction as ascending.
 */
#include "sorting.hpp"

#include "common.hpp"
#include "dsort_slatec.hpp"
#include "files.hpp"

namespace sorting {

void pairsort(std::span<double> array, std::span<int> indices, std::optional<bool> ascending) {
  if (array.size() != indices.size()) {
    files::writel(common::stderr_unit, {"Wrong Array and Indices sizes in pairSort."});
    common::exitwitherror();
  }
  const bool up = !ascending.has_value() || *ascending;
  dsort_slatec::dsort_slatec(array, indices, static_cast<int>(array.size()), up ? 2 : -2);
}

}  // namespace sorting
