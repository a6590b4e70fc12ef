// Literal reader speed on the inputs bench/compare_literal.py hands to ast.literal_eval as well:
// a list of 1,000 floats, a dict of 1,000 short texts, a structure nested 50 deep and a 1 MB text
// literal. The inputs come from $ZQ_BENCH_LITERAL_DIR (floats.py, texts.py, nested.py,
// text1mb.py); without it, inputs of the same shape are printed here with repr().
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "value/literal.hpp"

namespace {

using value::Value;

Value shaped(const std::string& name) {
  std::mt19937_64 rng(7);
  if (name == "floats") {
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    value::List items;
    for (int i = 0; i < 1000; ++i) items.push_back(Value(d(rng)));
    return Value(std::move(items));
  }
  if (name == "texts") {
    value::Dict d;
    for (int i = 0; i < 1000; ++i) {
      d.set(Value(std::string("key").append(std::to_string(i))),
            Value(std::string("text ").append(std::to_string(rng() % 100000))));
    }
    return Value(std::move(d));
  }
  if (name == "nested") {
    Value v = Value("leaf");
    for (int i = 49; i >= 0; --i) {
      value::Dict d;
      d.set(Value("level"), Value(i));
      d.set(Value("tags"),
            Value::tuple({Value(std::string("n").append(std::to_string(i))), Value(i * 0.5)}));
      d.set(Value("child"), v);
      v = Value(std::move(d));
    }
    return v;
  }
  std::string body;
  while (body.size() < (1u << 20)) body += "lorem ipsum dolor sit amet, caf\xc3\xa9 au lait\n";
  return Value(std::move(body));
}

std::string input(const std::string& name) {
  if (const char* dir = std::getenv("ZQ_BENCH_LITERAL_DIR")) {
    std::ifstream in(std::string(dir) + "/" + name + ".py", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (in) return ss.str();
  }
  return shaped(name).repr();
}

void read(benchmark::State& state, const std::string& name) {
  std::string text = input(name);
  for (auto _ : state) benchmark::DoNotOptimize(value::literal_eval(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

BENCHMARK_CAPTURE(read, floats, std::string("floats"));
BENCHMARK_CAPTURE(read, texts, std::string("texts"));
BENCHMARK_CAPTURE(read, nested, std::string("nested"));
BENCHMARK_CAPTURE(read, text1mb, std::string("text1mb"));

}  // namespace

BENCHMARK_MAIN();
