// The network convolution tables in the data folder (one row per convolution of a network, in
// execution order), read into problems for the tests and benchmarks of every folder.
#pragma once

#include <cstddef>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test_support/reference_conv.h"

namespace test_support {

struct ConvTableRow {
  int index;
  ConvProblem problem;
};

// The integer in field, which must be all of it; throws naming the file and line otherwise.
inline int table_int(const std::string& field, const std::string& path, const std::string& line) {
  size_t used = 0;
  int v = 0;
  try {
    v = std::stoi(field, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != field.size())
    throw std::runtime_error("not an integer '" + field + "' in " + path + ": " + line);
  return v;
}

// Rows of a table with the columns index,in_c,in_h,in_w,out_c,kernel_h,kernel_w,stride,pad,
// dilation,groups,out_h,out_w,gflop (one header line; '#' lines are comments), batch 1. Throws
// with the file name when it cannot be read, a row is malformed or its output size does not
// follow from its other columns.
inline std::vector<ConvTableRow> read_conv_table(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open convolution table " + path);
  std::vector<ConvTableRow> rows;
  bool header = true;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    if (header) {  // the column names
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream s(line);
    for (std::string field; std::getline(s, field, ',');) fields.push_back(field);
    if (fields.size() != 14) throw std::runtime_error("not 14 columns in " + path + ": " + line);
    int v[13];
    for (int i = 0; i < 13; ++i) v[i] = table_int(fields[i], path, line);
    // Sizes, stride, dilation and groups at least 1, padding at least 0, groups dividing both
    // channel counts: the output size below divides by the stride.
    for (int i = 1; i <= 10; ++i)
      if (v[i] < (i == 8 ? 0 : 1))
        throw std::runtime_error("column " + std::to_string(i) + " out of range in " + path + ": " +
                                 line);
    if (v[1] % v[10] != 0 || v[4] % v[10] != 0)
      throw std::runtime_error("groups do not divide the channels in " + path + ": " + line);
    const ConvProblem p{1,    v[1], v[2], v[3], v[4], v[5], v[6],
                        v[8], v[8], v[7], v[7], v[9], v[9], v[10]};
    if (p.out_h() != v[11] || p.out_w() != v[12])
      throw std::runtime_error("output size does not follow from the row in " + path + ": " + line);
    rows.push_back({v[0], p});
  }
  return rows;
}

}  // namespace test_support
