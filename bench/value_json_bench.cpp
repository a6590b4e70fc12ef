// JSON read and write speed on the inputs bench/compare_json.py hands to Python as well: a list
// of 1,000 floats, a dict of 1,000 short texts, a structure nested 50 deep. The inputs are read
// from $ZQ_BENCH_JSON_DIR (floats.json, texts.json, nested.json); without it, equivalent inputs
// are built here so the program also runs on its own.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "value/json.hpp"

namespace {

std::string builtin(const std::string& name) {
  using value::Value;
  std::mt19937_64 rng(1);
  if (name == "floats") {
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    value::List items;
    for (int i = 0; i < 1000; ++i) items.push_back(Value(d(rng)));
    return value::json::dump(Value(std::move(items)));
  }
  if (name == "texts") {
    value::Dict d;
    for (int i = 0; i < 1000; ++i)
      d.set(Value("key" + std::to_string(i)), Value("text " + std::to_string(rng() % 100000)));
    return value::json::dump(Value(std::move(d)));
  }
  Value v = Value("leaf");
  for (int i = 49; i >= 0; --i) {
    value::Dict d;
    d.set(Value("level"), Value(i));
    d.set(Value("name"), Value("node " + std::to_string(i)));
    d.set(Value("child"), i % 2 ? Value(value::List{v, Value(1.5)}) : v);
    v = Value(std::move(d));
  }
  return value::json::dump(v);
}

std::string input(const std::string& name) {
  if (const char* dir = std::getenv("ZQ_BENCH_JSON_DIR")) {
    std::ifstream in(std::string(dir) + "/" + name + ".json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in) return ss.str();
  }
  return builtin(name);
}

void read(benchmark::State& state, const std::string& name) {
  std::string text = input(name);
  for (auto _ : state) benchmark::DoNotOptimize(value::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void write(benchmark::State& state, const std::string& name) {
  value::Value v = value::json::parse(input(name));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value::json::dump(v);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK_CAPTURE(read, floats, std::string("floats"));
BENCHMARK_CAPTURE(read, texts, std::string("texts"));
BENCHMARK_CAPTURE(read, nested, std::string("nested"));
BENCHMARK_CAPTURE(write, floats, std::string("floats"));
BENCHMARK_CAPTURE(write, texts, std::string("texts"));
BENCHMARK_CAPTURE(write, nested, std::string("nested"));

}  // namespace

BENCHMARK_MAIN();
