// findings_eval: how well a kernel result finds the deviations planted in a gencube cube.
//
//   findings_eval --result FILE --planted FILE --hier FILE [--hier FILE ...] [--limit N]
//                 [--label TEXT] [--order worth|level]
//
// Reads the kernel's result file (member columns holding the cube's item numbers, then level,
// measure and expected value), ranks its lines as the driver does (level, then the distance
// between measure and expected value, largest first), keeps the best N (default 200, as a
// job's target limit), groups them into findings with the hierarchy files' paths and compares
// the findings' root cells with the planted cells. Findings rank by worth (findings/rank.h) or,
// with --order level, by their root's level alone. Prints one table row:
//   label | rows | findings | planted in top 10 / top 20 / top 25 findings | not planted among the
//   top 10 / top 20 findings | planted cells in any kept row | expected-value error of the planted
//   cells (median, largest; over the planted cells that the result lists at all)
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "findings.h"

namespace {

std::string trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \r") - b + 1);
}

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string field;
  std::stringstream in(line);
  while (std::getline(in, field, sep)) out.push_back(field);
  return out;
}

// item number -> path below the top member (top first), from a hierarchy file whose records
// hold the leaf and its ancestors in six-column fields, the top member last.
std::map<std::string, std::vector<std::string>> readHierarchy(const std::string& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::map<std::string, std::vector<std::string>> paths;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    for (size_t at = 0; at + 6 <= line.size(); at += 6) {
      std::string f = trim(line.substr(at, 6));
      if (!f.empty()) fields.push_back(f);
    }
    if (fields.size() < 2) continue;
    std::vector<std::string> down(fields.rbegin() + 1, fields.rend());  // without the top
    for (size_t i = 0; i < down.size(); ++i) {
      paths.try_emplace(down[i], std::vector<std::string>(down.begin(), down.begin() + i + 1));
    }
  }
  return paths;
}

struct ResultLine {
  std::vector<std::string> members;  // "" where aggregated
  double level = 0, value = 0, expected = 0;
  size_t arrival = 0;
};

std::vector<ResultLine> readResult(const std::string& file, size_t dims) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<ResultLine> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f = split(line, '\t');
    if (f.size() < dims + 3) continue;
    ResultLine r;
    for (size_t k = 0; k < dims; ++k) r.members.push_back(trim(f[k]));
    r.level = std::stod(f[dims]);
    r.value = std::stod(f[dims + 1]);
    r.expected = std::stod(f[dims + 2]);
    r.arrival = out.size();
    out.push_back(r);
  }
  return out;
}

struct Planted {
  std::vector<std::string> members;
  double original = 0;  // the value before planting
};

std::vector<Planted> readPlanted(const std::string& file, size_t dims) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file);
  std::vector<Planted> out;
  for (std::string line; std::getline(in, line);) {
    std::stringstream words(line);
    Planted p;
    std::string w;
    for (size_t k = 0; k < dims && words >> w; ++k) p.members.push_back(w);
    double factor = 1, written = 0;
    if (!(words >> factor >> written) || p.members.size() != dims) continue;
    p.original = written / factor;
    out.push_back(p);
  }
  return out;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resultFile, plantedFile, label = "run";
  std::vector<std::string> hierFiles;
  size_t limit = 200;
  varsift::findings::Rules rules;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i], val = argv[i + 1];
    if (opt == "--result") {
      resultFile = val;
    } else if (opt == "--planted") {
      plantedFile = val;
    } else if (opt == "--hier") {
      hierFiles.push_back(val);
    } else if (opt == "--limit") {
      limit = std::stoul(val);
    } else if (opt == "--label") {
      label = val;
    } else if (opt == "--order") {
      if (!varsift::findings::parseRankBy(val.c_str(), &rules.rankBy)) {
        std::fprintf(stderr, "findings_eval: --order is worth or level\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "findings_eval: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (resultFile.empty() || plantedFile.empty() || hierFiles.empty()) {
    std::fprintf(stderr,
                 "usage: findings_eval --result FILE --planted FILE --hier FILE... [--limit N]\n");
    return 2;
  }
  try {
    const size_t dims = hierFiles.size();
    std::vector<std::map<std::string, std::vector<std::string>>> paths;
    for (const std::string& h : hierFiles) paths.push_back(readHierarchy(h));
    std::vector<ResultLine> lines = readResult(resultFile, dims);
    const std::vector<Planted> planted = readPlanted(plantedFile, dims);

    // Expected-value error of every planted cell the result lists.
    std::vector<double> errors;
    for (const Planted& p : planted) {
      for (const ResultLine& l : lines) {
        if (l.members == p.members) {
          errors.push_back(std::fabs(l.expected - p.original) / std::fabs(p.original));
          break;
        }
      }
    }

    std::stable_sort(lines.begin(), lines.end(), [](const ResultLine& a, const ResultLine& b) {
      if (a.level != b.level) return a.level > b.level;
      return std::fabs(a.value - a.expected) > std::fabs(b.value - b.expected);
    });
    if (lines.size() > limit) lines.resize(limit);
    std::vector<varsift::findings::Row> rows;
    for (const ResultLine& l : lines) {
      varsift::findings::Row r;
      for (size_t k = 0; k < dims; ++k) {
        if (l.members[k].empty()) {
          r.paths.emplace_back();
        } else {
          auto it = paths[k].find(l.members[k]);
          r.paths.push_back(it == paths[k].end() ? std::vector<std::string>{l.members[k]}
                                                 : it->second);
        }
      }
      r.value = l.value;
      r.expected = l.expected;
      r.magnitude = l.level;
      rows.push_back(r);
    }
    const varsift::findings::Grouping g = varsift::findings::groupFindings(rows, rules);
    auto isPlanted = [&](size_t row) {
      for (const Planted& p : planted) {
        if (lines[row].members == p.members) return true;
      }
      return false;
    };
    auto plantedAmongTop = [&](size_t k) {
      size_t n = 0;
      for (size_t f = 0; f < std::min(k, g.findings.size()); ++f)
        n += isPlanted(g.findings[f].root);
      return n;
    };
    auto notPlantedAmongTop = [&](size_t k) {
      const size_t top = std::min(k, g.findings.size());
      return top - plantedAmongTop(k);
    };
    size_t inRows = 0;
    for (size_t r = 0; r < lines.size(); ++r) inRows += isPlanted(r);
    std::printf(
        "| %s | %zu | %zu | %zu / %zu / %zu of %zu | %zu of 10 / %zu of 20 | %zu | %.1f %% / %.1f "
        "%% "
        "(%zu) |\n",
        label.c_str(), lines.size(), g.findings.size(), plantedAmongTop(10), plantedAmongTop(20),
        plantedAmongTop(25), planted.size(), notPlantedAmongTop(10), notPlantedAmongTop(20), inRows,
        100 * median(errors),
        errors.empty() ? NAN : 100 * *std::max_element(errors.begin(), errors.end()),
        errors.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "findings_eval: %s\n", e.what());
    return 1;
  }
  return 0;
}
