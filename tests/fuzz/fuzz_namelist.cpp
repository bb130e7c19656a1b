// libFuzzer target of the namelist reader: any input must either parse or end
// with the reader's fatal error, never crash, hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "common.hpp"
#include "inputdata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  try {
    inputdata::inputblock block = inputdata::parseblock(in);
    (void)block;
  } catch (const common::fatalexit&) {
  }
  return 0;
}
