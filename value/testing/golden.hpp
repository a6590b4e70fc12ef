// Test helper: files of the source tree that tests read, the oracles' golden files above all.
// The tree is ZQ_SOURCE_DIR of the environment (ctest sets it), else the one the test program
// was compiled with.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "value/json.hpp"
#include "value/value.hpp"

namespace value::testing {

// `relative` is a path from the top of the tree: "jinja/golden/loader.json".
inline std::string source_path(std::string_view relative) {
  const char* env = std::getenv("ZQ_SOURCE_DIR");
#ifdef ZQ_SOURCE_DIR
  const std::string root = env != nullptr ? env : ZQ_SOURCE_DIR;
#else
  const std::string root = env != nullptr ? env : ".";
#endif
  return root + "/" + std::string(relative);
}

// The whole file; std::runtime_error when it cannot be read, so a missing golden file fails the
// test instead of giving it no cases.
inline std::string read_source(std::string_view relative) {
  const std::string path = source_path(relative);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

inline Value read_golden_json(std::string_view relative) {
  return json::parse(read_source(relative));
}

}  // namespace value::testing
