// Resident memory of values, for bench/compare_memory.py (which runs the same in Python):
//   value_memory_bench texts N    a list of N short texts ("text 0", "text 1", ...)
//   value_memory_bench json FILE  a JSON document read into values
// Prints the resident size before and after building, in KiB, as "before after".
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "value/json.hpp"

namespace {

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s texts N | json FILE\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  value::Value kept;
  long before = 0;
  if (what == "texts") {
    const long n = std::strtol(argv[2], nullptr, 10);
    value::List items;
    items.reserve(static_cast<size_t>(n));  // as Python's list comprehension, near enough
    before = resident_kib();
    for (long i = 0; i < n; ++i) items.emplace_back("text " + std::to_string(i));
    kept = value::Value(std::move(items));
  } else if (what == "json") {
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::string s(static_cast<size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(s.data(), static_cast<std::streamsize>(s.size()));
    before = resident_kib();
    kept = value::json::parse(s);
  } else {
    std::fprintf(stderr, "unknown: %s\n", what.c_str());
    return 2;
  }
  std::printf("%ld %ld\n", before, resident_kib());
  return kept.is_null() ? 1 : 0;
}
