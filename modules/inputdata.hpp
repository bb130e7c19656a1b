// The input block (namelist group `data` on standard input), its checks, the
// layer stack and z grid built from it, and one getter per input value.
#pragma once

#include <array>
#include <istream>
#include <string>
#include <vector>

#include "layers.hpp"

namespace inputdata {

// Every value of the input block, with the defaults of an absent key
// (0, false, blanks). Texts are held at their declared length, blank padded.
struct inputblock {
  double xsub = 0.0;
  std::array<double, 3> pre_xm{}, pre_am{}, pre_dm{};
  std::array<double, 15> x_m{}, a_m{}, d_m{};
  std::array<double, 3> post_xm{}, post_am{}, post_dm{};
  double injlevel = 0.0;
  int numrep = 0;
  bool isperiodic = false;
  bool symmetrize = false;
  bool doselfconsistence = false;
  int maxiterations = 0;
  double dz = 0.0;
  bool completeionization = false;
  double maxenergy = 0.0;
  bool exchange = false;
  double elfield = 0.0;
  double t = 0.0;
  double gamma = 0.0;
  std::array<double, 3> lightpropagationdirection{};
  bool thermdecay = false;
  bool dynamical_depolenergy = false;
  bool threeleveldynamics = false;
  bool cwpump = false;
  double enpump = 0.0;
  double tppump = 0.0;
  double pumptimeoffset = 0.0;
  double ipump = 0.0;
  double transmcoefftm = 0.0;
  int nummqw = 0;
  double timestep = 0.0;
  double timemax = 0.0;
  bool isblineshape = false;
  std::string filebasename = std::string(200, ' ');
  bool excludeop = false;
  bool excludeifr = false;
  bool excludeiis = false;
  bool excludefastee = false;
  std::string screening = std::string(5, ' ');
};

// Parses a namelist text holding group `data`, reading the stream no further
// than the end of the group. On a block that cannot be read (or that has not
// ended within the first 16 MiB) it writes one line naming the key and the
// line on standard error and ends the run (before any output file exists).
inputblock parseblock(std::istream& in);

// Reads the block from standard input (no further than the end of the group;
// a stop signal that arrives while it waits for input ends the run), runs the
// checks, opens the output files, builds the layer stack and the z grid, and
// warns of layers that hold no grid point.
void readinput(std::vector<double>& zarray, std::vector<layers::singlelayer>& layerarray);
// The same reading from a given stream (tests).
void readinput(std::istream& in, std::vector<double>& zarray,
               std::vector<layers::singlelayer>& layerarray);

// Installs a parsed block as the run's input without reading or checking
// anything (tests of later stages).
void setinput(const inputblock& block);
// Test support: back to the state before readinput.
void resetinput();
const inputblock& currentinput();

// Builds the stack from the block's layer keys (sets periodlength and the two
// first-period indices).
std::vector<layers::singlelayer> buildlayerstack(const inputblock& block);
void createzarray(std::vector<double>& zarray,
                  const std::vector<layers::singlelayer>& layerarray, double dz);

// Getters of the keys.
double getsubstrate();
int getnumreps();
bool getisperiodic();
bool getsymmetrize();
bool getdoselfconsistence();
int getmaxiterations();
bool getcompleteionization();
double getmaxenergy();
bool getexchange();
double getelectricfield();
double gett();
double getlorentzianbroadening();
bool getthermdecay();
bool getdynamical_depolenergy();
bool getthreeleveldynamics();
bool getcwpump();
double getenpump();
double gettppump();
double getpumptimeoffset();
double getipump();
double gettransmcoefftm();
int getnummqw();
double gettimestep();
double gettimemax();
bool getisblineshape();
bool getexcludeop();
bool getexcludeifr();
bool getexcludeiis();
bool getexcludefastee();
double getinjectionlevel();
double getperiodlength();
int getfirstperiodfirstlayer();
int getfirstperiodlastlayer();

// Derived getters.
double getkt();
double getfermidirac(double energy, double mu, double kte);
double getboseeinstein(double energy, double mu);
std::string getscreening();  // "Deb  " or "TF   "
std::array<double, 3> getnormalizedlightpropagationdirection();
std::array<double, 3> getnormalizedtepolarization();
std::array<double, 3> getnormalizedtmpolarization();
double getinjectionlevel2d(const std::vector<layers::singlelayer>& layerarray);

}  // namespace inputdata
