// The hot paths of Value that the template engine and the readers lean on.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "value/value.hpp"

namespace {

// Returns key_0 up to key_(n-1), all different, so a dict filled from them holds exactly n
// entries; n = 0 gives an empty vector.
std::vector<std::string> short_keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back("key_" + std::to_string(i));
  return keys;
}

void BM_DictBuildTextKeys(benchmark::State& state) {
  // The key texts are made before the timed loop; building a Value from each one happens inside it
  // and is part of the measurement.
  const auto keys = short_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A fresh dict each pass makes every set an insertion instead of an overwrite. Its destruction
    // is timed too.
    value::Dict d;
    for (const auto& k : keys) d.set(value::Value(k), value::Value(1));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictBuildTextKeys)->Arg(8)->Arg(1000);

// Keys that exist already, as in Python's `for k in keys: d[k] = 1`: each insertion shares the
// key rather than building a new text.
void BM_DictBuildReadyKeys(benchmark::State& state) {
  std::vector<value::Value> keys;
  for (const auto& k : short_keys(static_cast<int>(state.range(0)))) keys.emplace_back(k);
  for (auto _ : state) {
    value::Dict d;
    for (const auto& k : keys) d.set(k, value::Value(1));
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictBuildReadyKeys)->Arg(8)->Arg(1000);

// Every lookup is a hit, and the caller passes a string_view, so no key Value is built here.
void BM_DictFindText(benchmark::State& state) {
  const auto keys = short_keys(static_cast<int>(state.range(0)));
  value::Dict d;
  for (const auto& k : keys) d.set(value::Value(k), value::Value(1));
  for (auto _ : state) {
    for (const auto& k : keys) benchmark::DoNotOptimize(d.find(std::string_view(k)));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DictFindText)->Arg(8)->Arg(1000);

void BM_CopyNested(benchmark::State& state) {
  value::List items;
  for (int i = 0; i < 100; ++i) items.push_back(value::Value::list({i, "x", 1.5}));
  const value::Value v(items);
  for (auto _ : state) {
    // Both the copy and its destruction at the end of the pass are timed.
    value::Value copy = v;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyNested);

void BM_ReprFloats(benchmark::State& state) {
  value::List items;
  // The quadratic term varies the digits: i = 10 gives 0.011 + 0.00001 = 0.01101.
  for (int i = 0; i < 1000; ++i) items.push_back(value::Value(i * 1.1e-3 + 1e-7 * i * i));
  const value::Value v(items);
  for (auto _ : state) benchmark::DoNotOptimize(v.repr());
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReprFloats);

void BM_IntSmallArithmetic(benchmark::State& state) {
  for (auto _ : state) {
    value::Int acc(0);
    // The remainder keeps acc at 1000002 or less, so no intermediate exceeds 1000002 * 31 + 999 =
    // 31001061.
    for (int i = 1; i < 1000; ++i)
      acc = value::Int::mod(acc * value::Int(31) + value::Int(i), value::Int(1000003));
    benchmark::DoNotOptimize(acc);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_IntSmallArithmetic);

void BM_EqualMixedNumbers(benchmark::State& state) {
  value::List a, b;
  for (int i = 0; i < 1000; ++i) {
    a.push_back(value::Value(i));
    // Integers up to 999 are exact as doubles, so each pair is numerically equal and a numeric
    // comparison meets no early mismatch.
    b.push_back(value::Value(static_cast<double>(i)));
  }
  const value::Value va(a), vb(b);
  for (auto _ : state) benchmark::DoNotOptimize(va == vb);
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EqualMixedNumbers);

}  // namespace

BENCHMARK_MAIN();
