#include <gtest/gtest.h>

#include "printer.hpp"
#include "testsupport.hpp"

// ---- layer report -----------------------------------------------------------

// ---- report of the self-consistent solution ---------------------------------
