// vorbanex: the stage driver of one run. Reads the input block on standard
// input and writes the run's data files; exit status 0 after a complete run,
// 1 after a fatal error.
#include <sys/time.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "common.hpp"
#include "files.hpp"
#include "inputdata.hpp"
#include "layers.hpp"

namespace {

// Local date as CCYYMMDD and time as hhmmss.sss.
void currentdatetime(std::string& date, std::string& time) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  std::time_t secs = tv.tv_sec;
  struct tm local;
  localtime_r(&secs, &local);
  char d[16], t[16];
  std::snprintf(d, sizeof d, "%04d%02d%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday);
  std::snprintf(t, sizeof t, "%02d%02d%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  date = d;
  time = t;
}

void run() {
  std::vector<double> zarray;
  std::vector<layers::singlelayer> layerarray;

  // 1. Input, output files, layer stack and grid.
  inputdata::readinput(zarray, layerarray);

  // 2. Run header.
  const auto& info = files::infofile();
  std::string date, time;
  currentdatetime(date, time);
  files::writef(info, "(\"*******************************************************\")", {});
  files::writef(info, "(\"Symulation date and time \",2A12)", {date, time});
  files::writef(info, "(\"*******************************************************\")", {});
}

}  // namespace

int main() {
  try {
    run();
  } catch (const common::fatalexit&) {
    files::flushall();
    return 1;
  }
  // The process exit writes out every output file; a failed write is an error.
  return files::flushall() ? 0 : 1;
}
