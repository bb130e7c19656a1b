// Sort of real keys carrying a companion array of integers along.
#pragma once

#include <optional>
#include <span>

namespace sorting {

// Sorts `array` ascending (ascending absent or true) or descending, applying
// every interchange to `indices` too. The two arrays must have the same size.
// Equal keys come out in the order of the quicksort of dsort_slatec.
void pairsort(std::span<double> array, std::span<int> indices,
              std::optional<bool> ascending = std::nullopt);

}  // namespace sorting
