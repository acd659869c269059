// Test helpers: small random cubes written both as the kernel's input files and as fact-table
// rows, and the rows of a result (the kernel's result file or the script's result table).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cube_desc.h"
#include "input/input_files_testing.h"
#include "test_support.h"

namespace siftsql_testing {

// Exception rows keyed by their member columns (tab-joined, empty for an aggregated dimension).
class ResultRows {
 public:
  struct Row {
    int level;
    double measure;
    double expected;
  };

  static ResultRows fromQuery(const std::vector<std::vector<std::string>>& rows, int dims) {
    ResultRows r;
    for (const auto& f : rows) r.add(f, dims);
    return r;
  }
  static ResultRows fromFile(const std::string& text, int dims) {
    ResultRows r;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      size_t start = 0;
      for (;;) {
        size_t tab = line.find('\t', start);
        f.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      r.add(f, dims);
    }
    return r;
  }

  size_t size() const { return rows_.size(); }

  // Same cells with the same levels; measures and expected values equal to float precision
  // (the kernel writes six significant digits). A cell in `boundary` (its score within float
  // rounding of its node's threshold or of a level boundary) may be missing on one side or
  // have another level. Returns the number of such cells that differed.
  int expectSame(const ResultRows& other, const std::set<std::string>& boundary = {}) const {
    int excused = 0;
    for (const auto& [key, a] : rows_) {
      auto it = other.rows_.find(key);
      if (it == other.rows_.end() || it->second.level != a.level) {
        if (boundary.count(key)) {
          ++excused;
          continue;
        }
      }
      if (it == other.rows_.end()) {
        ADD_FAILURE() << "only in the first: [" << key << "] level " << a.level;
        continue;
      }
      const Row& b = it->second;
      EXPECT_EQ(a.level, b.level) << key;
      EXPECT_NEAR(a.measure, b.measure, 1e-5 * std::fabs(a.measure) + 1e-3) << key;
      EXPECT_NEAR(a.expected, b.expected, 1e-4 * std::fabs(a.expected) + 1e-2) << key;
    }
    for (const auto& [key, b] : other.rows_) {
      if (rows_.count(key)) continue;
      if (boundary.count(key)) {
        ++excused;
      } else {
        ADD_FAILURE() << "only in the second: [" << key << "] " << b.level;
      }
    }
    return excused;
  }

  // The keys of rows given as fields (members first), as the rows themselves are keyed.
  static std::set<std::string> keys(const std::vector<std::vector<std::string>>& rows, int dims) {
    std::set<std::string> out;
    for (const auto& f : rows) {
      std::string key;
      for (int i = 0; i < dims && i < static_cast<int>(f.size()); ++i) {
        key += (i ? "\t" : "") + f[i];
      }
      out.insert(key);
    }
    return out;
  }

 private:
  void add(const std::vector<std::string>& f, int dims) {
    if (static_cast<int>(f.size()) < dims + 3) {
      ADD_FAILURE() << "a short row of " << f.size() << " fields";
      return;
    }
    std::string key;
    for (int i = 0; i < dims; ++i) key += (i ? "\t" : "") + f[i];
    rows_[key] = Row{std::stoi(f[dims]), std::stod(f[dims + 1]), std::stod(f[dims + 2])};
  }
  std::map<std::string, Row> rows_;
};

// A sparse cube: dimension i has levels[i] levels below "All"; a dimension with a hierarchy
// has two members at its top level and `perParent` children under each member; a flat one has
// five members. Leaf cells are present with probability `fill`; the values are log-normal with
// an effect per leaf member and heavy-tailed noise; some are 0; two cells are planted far off.
class RandomCube {
 public:
  RandomCube(const std::vector<int>& levels, int perParent, double fill, unsigned seed)
      : levels_(levels) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> effect(0, 0.6), noise(0, 0.25);
    std::uniform_real_distribution<double> u(0, 1);
    const int k = static_cast<int>(levels.size());
    // Per dimension, per leaf: the item of the member at each level (level 1 first).
    paths_.resize(k);
    std::string par = "Version 1.2\r\nDataType ZORFILE\r\n\r\nSchema-Parameters\r\nNumDims " +
                      std::to_string(k) + "\r\n\r\n";
    for (int d = 0; d < k; ++d) {
      desc_.dims.push_back({"D" + std::to_string(d), {}});
      for (int l = 1; l <= levels[d]; ++l) {
        desc_.dims[d].levelColumns.push_back("d" + std::to_string(d) + "_" + std::to_string(l));
      }
      std::vector<std::vector<int>> paths = {{}};
      for (int l = 1; l <= levels[d]; ++l) {
        const int fan = levels[d] == 1 ? 5 : (l == 1 ? 2 : perParent);
        std::vector<std::vector<int>> next;
        for (const auto& p : paths) {
          for (int c = 0; c < fan; ++c) {
            auto q = p;
            // Leaves are 1, 2, ...; members above them 1000 * level + 1, ...
            const int index = static_cast<int>(next.size()) + 1;
            q.push_back(l == levels[d] ? index : 1000 * l + index);
            next.push_back(std::move(q));
          }
        }
        paths = std::move(next);
      }
      paths_[d] = paths;
      const std::string name = "D" + std::to_string(d);
      if (levels[d] == 1) {
        par += name + " 1\r\nDefault 0\r\n\r\n\r\n";
        continue;
      }
      std::string hier;
      for (const auto& p : paths) {
        std::vector<int> rec(p.rbegin(), p.rend());  // the leaf first
        hier += kernel_testing::hierRecord(rec);
      }
      const std::string file = dir_.file("hier" + std::to_string(d));
      varsift::testing::writeFile(file, hier);
      par += name + " 1\r\nDefault -1\r\n" + kernel_testing::hierDesc(file, levels[d]) + "\r\n";
    }
    std::vector<std::vector<double>> effects(k);
    for (int d = 0; d < k; ++d) {
      for (size_t i = 0; i < paths_[d].size(); ++i) effects[d].push_back(effect(rng));
    }
    std::vector<size_t> at(k, 0);
    std::string data;
    for (;;) {
      if (u(rng) < fill) {
        double z = 4;
        for (int d = 0; d < k; ++d) z += effects[d][at[d]];
        double e = noise(rng);
        if (u(rng) < 0.1) e *= 4;  // heavy tail
        double v = u(rng) < 0.06 ? 0 : std::round(100 * std::exp(z + e)) / 100;
        if (facts_.size() == 3 || facts_.size() == 17) v *= 40;  // planted
        std::vector<int> leaves;
        for (int d = 0; d < k; ++d) leaves.push_back(paths_[d][at[d]].back());
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", v);
        data += kernel_testing::dataRecord(leaves, text);
        facts_.push_back({at, text});
      }
      int d = k - 1;
      while (d >= 0 && ++at[d] == paths_[d].size()) at[d--] = 0;
      if (d < 0) break;
    }
    varsift::testing::writeFile(dir_.file("dat"), data);
    par += "Data-Parameters\r\nMaxTrans -1\r\nasciiData\r\nNumFiles 1\r\n" +
           kernel_testing::dataDesc(dir_.file("dat"), k);
    varsift::testing::writeFile(dir_.file("par"), par);
    desc_.factTable = "facts";
    desc_.measure = "amount";
  }

  const siftsql::CubeDesc& desc() const { return desc_; }
  int dims() const { return static_cast<int>(levels_.size()); }

  std::string createFactTable(const std::string& textType, const std::string& floatType) const {
    std::string s = "CREATE TABLE facts (";
    for (const auto& d : desc_.dims) {
      for (const auto& c : d.levelColumns) s += c + " " + textType + ", ";
    }
    return s + "amount " + floatType + ")";
  }
  // INSERT statements of the fact rows; members as the kernel displays them (six columns).
  std::string insertFacts() const {
    std::string s;
    for (const Fact& f : facts_) {
      s += "INSERT INTO facts VALUES (";
      for (int d = 0; d < dims(); ++d) {
        for (int item : paths_[d][f.at[d]]) s += "'" + kernel_testing::item(item) + "', ";
      }
      s += f.value + ");\n";
    }
    return s;
  }

  // siftcore on the cube's files with `args`; the rows of its result file.
  ResultRows runKernel(const std::vector<std::string>& args) const {
    const std::string res = dir_.file("res");
    std::vector<std::string> a = {"-par", dir_.file("par"), "-resFile", res};
    a.insert(a.end(), args.begin(), args.end());
    auto r = varsift::testing::runProgram(varsift::testing::builtProgram("kernel/siftcore"), a,
                                          dir_.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return ResultRows::fromFile(varsift::testing::readFile(res), dims());
  }

 private:
  struct Fact {
    std::vector<size_t> at;
    std::string value;
  };
  varsift::testing::ScratchDir dir_;
  std::vector<int> levels_;
  std::vector<std::vector<std::vector<int>>> paths_;
  std::vector<Fact> facts_;
  siftsql::CubeDesc desc_;
};

}  // namespace siftsql_testing
