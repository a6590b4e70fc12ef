// The parser's answer scans on answers of 1 KB to 10 MB: typical answers, and the inputs that
// make a backtracking search slow (runs of backticks, "=[" without a closing bracket).
// ZQ_BENCH_DUMP_DIR=<dir> also writes every input there, for bench/compare_parser.py.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/parser/detail/scan.hpp"

namespace {

using value::Value;
using zelq_quelmor::Parser;

// The unit repeated up to the size, then the text that ends the input.
struct Shape {
  std::string head, unit, tail;
};

const std::map<std::string, Shape>& shapes() {
  static const std::map<std::string, Shape> s = {
      {"fenced",
       {"```python\n", "    total += item.price * item.count  # 2 spaces\n",
        "```\nThat is the whole function.\n"}},
      {"prose_then_fence",
       {"", "The agent explains its plan in a sentence or two here.\n",
        "```python\nprint('done')\n```\n"}},
      {"list_body", {"files = [\n", "    'code/module/file_name.py',\n", "]\n"}},
      {"image_answer",
       {"", "Some words before the link (and a parenthesis).\n",
        "![Image](http://127.0.0.1/picture.png)\n"}},
      {"sections",
       {"", "## Section\nA line of the body of this section.\n",
        "## Last part\nthe body wanted\n"}},
      {"backticks", {"", "`", ""}},
      {"open_brackets", {"", "=[", ""}},
  };
  return s;
}

std::string make(const std::string& name, size_t size) {
  const Shape& s = shapes().at(name);
  std::string out = s.head;
  while (out.size() + s.unit.size() + s.tail.size() <= size) out += s.unit;
  out += s.tail;
  return out;
}

const std::string& input(const std::string& name, size_t size) {
  static std::map<std::pair<std::string, size_t>, std::string> cache;
  auto& slot = cache[{name, size}];
  if (slot.empty()) slot = make(name, size);
  return slot;
}

// Warm (argument 1 = 0): the same input every iteration, resident in cache up to its size.
// Cold (1): each iteration reads another copy out of a pool larger than the last-level cache,
// so that every size is read from memory and the tenfold steps compare like with like.
template <class F>
void run(benchmark::State& state, const char* shape, F&& op) {
  const std::string& text = input(shape, static_cast<size_t>(state.range(0)));
  std::vector<Value> pool;
  size_t copies = state.range(1) ? std::max<size_t>(2, (size_t{256} << 20) / text.size()) : 1;
  for (size_t i = 0; i < copies; ++i) pool.emplace_back(std::string(text));
  size_t i = 0;
  for (auto _ : state) {
    const Value& v = pool[i];
    benchmark::DoNotOptimize(op(v.as_text(), v));
    if (++i == copies) i = 0;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void strip_explanation(benchmark::State& st) {
  run(st, "fenced", [](std::string_view, const Value& v) { return Parser::strip_explanation(v); });
}
// The scan alone, without the copy of the kept block that strip_explanation returns.
void fenced_block_end(benchmark::State& st) {
  run(st, "fenced",
      [](std::string_view s, const Value&) { return zelq_quelmor::scan::fenced_block_end(s); });
}
void extract_code(benchmark::State& st) {
  run(st, "prose_then_fence",
      [](std::string_view, const Value& v) { return Parser::extract_code("python", v); });
}
void list_capture(benchmark::State& st) {
  run(st, "list_body",
      [](std::string_view s, const Value&) { return zelq_quelmor::scan::list_capture(s); });
}
void image_link(benchmark::State& st) {
  run(st, "image_answer",
      [](std::string_view s, const Value&) { return zelq_quelmor::scan::image_link(s); });
}
void extract_output(benchmark::State& st) {
  run(st, "sections",
      [](std::string_view, const Value& v) { return Parser::extract_output("last part", v); });
}
void parse_format(benchmark::State& st) {
  run(st, "fenced", [](std::string_view, const Value& v) { return Parser::parse_format(v); });
}
void strip_explanation_backticks(benchmark::State& st) {
  run(st, "backticks",
      [](std::string_view, const Value& v) { return Parser::strip_explanation(v); });
}
void extract_code_backticks(benchmark::State& st) {
  run(st, "backticks",
      [](std::string_view, const Value& v) { return Parser::extract_code("", v); });
}
void list_capture_open_brackets(benchmark::State& st) {
  run(st, "open_brackets",
      [](std::string_view s, const Value&) { return zelq_quelmor::scan::list_capture(s); });
}

constexpr int64_t kSizes[] = {1 << 10, 10 << 10, 100 << 10, 1 << 20, 10 << 20};

void sizes(benchmark::internal::Benchmark* b) {
  for (int cold : {0, 1}) {
    for (int64_t n : kSizes) b->Args({n, cold});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(strip_explanation)->Apply(sizes);
BENCHMARK(fenced_block_end)->Apply(sizes);
BENCHMARK(extract_code)->Apply(sizes);
BENCHMARK(list_capture)->Apply(sizes);
BENCHMARK(image_link)->Apply(sizes);
BENCHMARK(extract_output)->Apply(sizes);
BENCHMARK(parse_format)->Apply(sizes);
BENCHMARK(strip_explanation_backticks)->Apply(sizes);
BENCHMARK(extract_code_backticks)->Apply(sizes);
BENCHMARK(list_capture_open_brackets)->Apply(sizes);

void dump_inputs(const char* dir) {
  for (const auto& [name, shape] : shapes()) {
    for (int64_t n : kSizes) {
      std::ofstream out(std::string(dir) + "/" + name + "_" + std::to_string(n) + ".txt",
                        std::ios::binary);
      out << input(name, static_cast<size_t>(n));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("ZQ_BENCH_DUMP_DIR")) dump_inputs(dir);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
