// The executable on a disk that fills up during a run: every file finished
// before the disk is full holds all its records, only the file being written
// then is short, and the run ends with "Error writing <file>" and status 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testsupport.hpp"

namespace fs = std::filesystem;
using namespace testsupport;

namespace {

struct diskrun {
  bool mounted = false;  // the small file system could be made
  runresult result;
  std::map<std::string, std::string> files;
};

// Runs `input` in a file system of `kib` KiB of its own (tmpfs in a private
// mount namespace, which needs root) and returns what it left there.
diskrun runondisk(const std::string& input, int kib) {
  tempdir dir;
  fs::create_directory(dir.path / "disk");
  fs::create_directory(dir.path / "left");
  writefile(dir.file("input.nml"), input);
  const std::string script =
      "mount -t tmpfs -o size=" + std::to_string(kib) + "k tmpfs disk || exit 99; cd disk; \"$0\" "
      "< ../input.nml; status=$?; cp -p * ../left/ 2>/dev/null; exit $status";
  diskrun r;
  r.result = runprogram({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, VORBANEX_EXE},
                        dir.path.string(), "");
  r.mounted = r.result.status != 99 && r.result.status != 127 &&
              r.result.err.rfind("unshare", 0) == std::string::npos;
  r.files = filesleftin((dir.path / "left").string());
  return r;
}

std::map<std::string, std::string> fullrun(const std::string& input) {
  tempdir dir;
  const runresult r = runprogram({VORBANEX_EXE}, dir.path.string(), input);
  EXPECT_EQ(r.status, 0) << r.err;
  return filesleftin(dir.path.string());
}

}  // namespace

TEST(FullDisk, OnlyTheFileBeingWrittenIsShort) {
  // The relaxation example writes its trace (800 kB) last, after about 2 MB
  // of other files; the single-well example writes the optics file (260 kB)
  // last, after about 1.75 MB.
  // The lineshape example on a coarse grid writes its broadening table
  // (65 kB) and then its line (100 kB) last, after about 300 kB.
  struct diskcase {
    const char* example;
    const char* assignments;  // added before the end of the block
    int kib;
    const char* last;  // the file being written when the disk fills
  };
  for (const diskcase c :
       {diskcase{"ge-single-well-relaxation", "", 2300, ".Thermdecay.dat"},
        diskcase{"ge-single-well", "", 1900, ".xmgr.optics.dat"},
        diskcase{"ge-single-well-lineshape", "  dz = 20.0\n  pre_am = 50.0\n  post_am = 50.0",
                 420, ".absorption.lineshape.dat"}}) {
    SCOPED_TRACE(c.example);
    const std::string input = exampleblock(c.example, c.assignments);
    const diskrun r = runondisk(input, c.kib);
    if (!r.mounted) GTEST_SKIP() << "no file system of its own for the run: " << r.result.err;
    const std::string last = std::string(c.example) + c.last;
    ASSERT_EQ(r.result.status, 1) << r.result.err;
    EXPECT_NE(r.result.err.find(" Error writing " + last + "\n"), std::string::npos)
        << r.result.err;
    const auto full = fullrun(input);
    ASSERT_EQ(r.files.size(), full.size());
    for (const auto& [name, text] : full) {
      SCOPED_TRACE(name);
      const auto it = r.files.find(name);
      ASSERT_NE(it, r.files.end());
      if (name == last) {
        EXPECT_LT(it->second.size(), text.size());
        EXPECT_EQ(text.compare(0, it->second.size(), it->second), 0);  // a prefix
      } else {
        EXPECT_TRUE(it->second == text) << "cut to " << it->second.size() << " of "
                                        << text.size() << " bytes";
      }
    }
  }
}
