// Every case of tests/reference run afresh and compared record by record with
// the files committed there: the text of every record exactly, its numbers to
// a relative tolerance far below what any result change shows. A change of
// results fails here, whatever the thread count; after an intended change,
// `make references` regenerates the files and the diff shows what changed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common.hpp"
#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

// Numbers may differ by this fraction of the larger magnitude: a digit or
// two beyond the ten significant digits of the G18.10 fields, so a build
// whose library calls round their last bit otherwise still passes.
constexpr double relativetolerance = 1e-9;

// Cases whose run takes over ten seconds in a sanitizer build.
const char* const slowcases[] = {"ge-mqw-3"};

// A number as the records write it: integers, fixed and exponent forms, and
// the exponent form of three digits without its "E" (0.1000000000+101).
const std::regex numberpattern(R"([-+]?(\d+\.?\d*|\.\d+)([EeDd][-+]?\d+|[-+]\d{3}(?!\d))?)");

double numbervalue(std::string text) {
  const std::size_t sign = text.find_first_of("+-", 1);
  if (sign != std::string::npos && text.find_first_of("EeDd") == std::string::npos)
    text = text.substr(0, sign) + "E" + text.substr(sign);  // the three-digit exponent form
  for (char& c : text)
    if (c == 'D' || c == 'd') c = 'E';
  return std::strtod(text.c_str(), nullptr);
}

struct splitrecord {
  std::vector<std::string> texts;  // the record with every number taken out
  std::vector<double> numbers;
};

splitrecord split(const std::string& line) {
  splitrecord r;
  std::size_t at = 0;
  for (auto it = std::sregex_iterator(line.begin(), line.end(), numberpattern);
       it != std::sregex_iterator(); ++it) {
    r.texts.push_back(line.substr(at, static_cast<std::size_t>(it->position()) - at));
    r.numbers.push_back(numbervalue(it->str()));
    at = static_cast<std::size_t>(it->position() + it->length());
  }
  r.texts.push_back(line.substr(at));
  return r;
}

bool close(double a, double b) {
  if (a == b) return true;
  return std::fabs(a - b) <= relativetolerance * std::max(std::fabs(a), std::fabs(b));
}

// Compares one file record by record; reports the first records that differ.
void comparefile(const std::string& name, const std::string& want, const std::string& got) {
  const std::vector<std::string> a = splitlines(want), b = splitlines(got);
  EXPECT_EQ(a.size(), b.size()) << name << ": records";
  int reported = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()) && reported < 5; ++i) {
    if (a[i] == b[i]) continue;
    const splitrecord x = split(a[i]), y = split(b[i]);
    bool same = x.texts == y.texts && x.numbers.size() == y.numbers.size();
    for (std::size_t k = 0; same && k < x.numbers.size(); ++k)
      same = close(x.numbers[k], y.numbers[k]);
    if (same) continue;
    ADD_FAILURE() << name << ", record " << i + 1 << ":\n  reference |" << a[i]
                  << "|\n  this run  |" << b[i] << "|";
    ++reported;
  }
  if (!want.empty() && !got.empty()) {
    EXPECT_EQ(want.back(), got.back()) << name << ": line end";
  }
}

std::vector<std::string> casenames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sourcepath("tests/reference")))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

class ReferenceOutputs : public ::testing::TestWithParam<std::string> {};

TEST_P(ReferenceOutputs, FreshRunMatchesTheCommittedFiles) {
  const std::string name = GetParam();
  if (common::materialset != "standard")
    GTEST_SKIP() << "the references hold the results of the standard material constants";
#if defined(VORBANEX_SANITIZED)
  for (const char* slow : slowcases)
    if (name == slow) GTEST_SKIP() << "too slow under a sanitizer";
#endif
  const fs::path casedir = sourcepath("tests/reference/" + name);
  const std::string input = readfile((casedir / "input.nml").string());

  // The input is the shipped example, or the example with assignments added
  // before the end of its block: a changed example needs new references.
  std::string example;
  for (const auto& entry : fs::directory_iterator(sourcepath("examples"))) {
    const std::string stem = entry.path().stem().string();
    if (name.starts_with(stem) && stem.size() > example.size()) example = stem;
  }
  ASSERT_FALSE(example.empty());
  const std::string shipped = readfile(sourcepath("examples/" + example + ".nml"));
  if (name == example) {
    EXPECT_EQ(input, shipped) << "run make references";
  } else {
    EXPECT_TRUE(input.starts_with(shipped.substr(0, shipped.rfind('/'))))
        << "run make references";
  }

  tempdir dir;
  const runresult r = runprogram({VORBANEX_EXE}, dir.path.string(), input);
  ASSERT_EQ(r.status, 0) << r.err;
  writefile(dir.file("stdout.txt"), r.out);
  writefile(dir.file("stderr.txt"), r.err);
  std::map<std::string, std::string> got = filesleftin(dir.path.string());
  std::map<std::string, std::string> want = filesleftin(casedir.string());
  want.erase("input.nml");
  for (const auto& [file, text] : want) {
    const auto it = got.find(file);
    if (it == got.end()) {
      ADD_FAILURE() << file << " was not written";
      continue;
    }
    comparefile(file, text, it->second);
    got.erase(it);
  }
  for (const auto& [file, text] : got) ADD_FAILURE() << file << " is not in the references";
}

INSTANTIATE_TEST_SUITE_P(Cases, ReferenceOutputs, ::testing::ValuesIn(casenames()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string n = param.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });
