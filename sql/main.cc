// siftsql: writes exception detection over a fact table as one SQL script (see
// docs/siftsql.md).
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "cube_desc.h"
#include "dialect.h"
#include "script_writer.h"

namespace {

// This text is printed for --help and after every error.
const char kUsage[] =
    "usage: siftsql --table FACT --measure COLUMN --dim NAME=COL1,COL2,... [--dim ...]\n"
    "               [--dialect sqlite|duckdb|postgresql|spark] [--robust] [--sweeps N]\n"
    "               [--thres X] [--thres-percent P] [--scale-from-final yes|no]\n"
    "               [--robust-min-group N] [--prefix P] [--out FILE]\n"
    "  --dim: a dimension's level columns, the coarsest first (the leaf column last)\n";

}  // namespace

int main(int argc, char** argv) {
  siftsql::CubeDesc cube;
  siftsql::FitSettings fit;
  siftsql::ScriptOptions options;
  // The dialect defaults to sqlite, and an empty outFile means the script goes to standard output.
  std::string dialect = "sqlite", outFile;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Takes the argument after the option and advances i past it, so the loop does not read it
      // again. It throws when the option is the last argument.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--table") {
        cube.factTable = value();
      } else if (a == "--measure") {
        cube.measure = value();
      } else if (a == "--dim") {
        cube.dims.push_back(siftsql::parseDim(value()));
      } else if (a == "--dialect") {
        dialect = value();
      } else if (a == "--robust") {
        fit.robust = true;
      } else if (a == "--sweeps") {
        // std::stoi throws invalid_argument or out_of_range on bad text, and the catch below turns
        // either into exit status 2.
        fit.sweeps = std::stoi(value());
        if (fit.sweeps < 1 || fit.sweeps > 50) throw std::invalid_argument("--sweeps: 1 to 50");
      } else if (a == "--thres") {
        fit.thres = std::stof(value());
      } else if (a == "--thres-percent") {
        // The value is given in percent and stored as a fraction, so 0.1 becomes 0.001.
        fit.thresPercent = std::stof(value()) / 100;
      } else if (a == "--scale-from-final") {
        // Any value other than "yes", including "no" or a typo, sets this to false.
        fit.scaleFromFinal = value() == "yes";
      } else if (a == "--robust-min-group") {
        fit.robustMinGroup = std::stoi(value());
      } else if (a == "--prefix") {
        options.prefix = value();
      } else if (a == "--out") {
        outFile = value();
      } else if (a == "--help" || a == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    // The check runs after every option has been read, so options may come in any order.
    if (cube.factTable.empty() || cube.measure.empty() || cube.dims.empty()) {
      throw std::invalid_argument("--table, --measure and at least one --dim are needed");
    }
    // The dialect name is checked only here, so an unknown --dialect fails after all other options
    // have been accepted.
    const siftsql::Dialect d = siftsql::Dialect::named(dialect);
    if (outFile.empty()) {
      siftsql::writeScript(cube, fit, d, options, std::cout);
      // A failed write to standard output gives status 1, unlike the status 2 used for argument
      // errors.
      return std::cout.good() ? 0 : 1;
    }
    // Written beside the target and renamed over it once complete.
    const std::string tmp = outFile + ".tmp";
    {
      // The inner block closes the stream before the rename, so the renamed file is complete.
      std::ofstream out(tmp, std::ios::trunc);
      siftsql::writeScript(cube, fit, d, options, out);
      out.flush();
      // Flushing first makes a buffered write failure show in the stream state before the check.
      if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    // If the rename fails, the .tmp file is left in place and the target is untouched.
    if (std::rename(tmp.c_str(), outFile.c_str()) != 0) {
      throw std::runtime_error("cannot rename " + tmp + " to " + outFile);
    }
  } catch (const std::exception& e) {
    std::cerr << "siftsql: " << e.what() << "\n" << kUsage;
    // Argument, dialect and file errors all end here with status 2 and the usage text.
    return 2;
  }
  return 0;
}
