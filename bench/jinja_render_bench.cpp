// Compile and render times of the template engine on the inputs bench/compare_jinja.py writes
// (the same templates and variables it times with Python's Jinja2): a tiny one-variable
// template, the default mission prompt with 50 and 500 context items, a 6 KB page with loops,
// macros, filters and includes. Run through bench/compare_jinja.py.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "jinja/environment.hpp"
#include "value/json.hpp"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path + " (run bench/compare_jinja.py)");
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

struct Input {
  std::string source;
  value::Dict vars;
  jinja::Environment env;
};

Input load(const std::string& name) {
  const char* dir = std::getenv("ZQ_BENCH_JINJA_DIR");
  std::string base = dir ? dir : ".";
  value::Value spec = value::json::parse(read_file(base + "/" + name + ".json"));
  jinja::Options o;
  o.trim_blocks = spec.as_dict().find("trim_blocks")->as_bool();
  return Input{read_file(base + "/" + name + ".tmpl"), spec.as_dict().find("vars")->as_dict(),
               jinja::Environment(o, std::make_shared<jinja::FileSystemLoader>(base))};
}

void compile(benchmark::State& state, const char* name) {
  Input in = load(name);
  for (auto _ : state) benchmark::DoNotOptimize(in.env.from_string(in.source));
}

void render(benchmark::State& state, const char* name) {
  Input in = load(name);
  jinja::Template t = in.env.from_string(in.source);
  // Once before timing: the first render compiles the included templates into the cache.
  size_t bytes = t.render(in.vars).size();
  for (auto _ : state) {
    std::string out = t.render(in.vars);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

}  // namespace

BENCHMARK_CAPTURE(compile, tiny, "tiny")->Name("compile/tiny");
BENCHMARK_CAPTURE(compile, prompt50, "prompt50")->Name("compile/prompt50");
BENCHMARK_CAPTURE(compile, prompt500, "prompt500")->Name("compile/prompt500");
BENCHMARK_CAPTURE(compile, page6k, "page6k")->Name("compile/page6k");
BENCHMARK_CAPTURE(render, tiny, "tiny")->Name("render/tiny");
BENCHMARK_CAPTURE(render, prompt50, "prompt50")->Name("render/prompt50");
BENCHMARK_CAPTURE(render, prompt500, "prompt500")->Name("render/prompt500");
BENCHMARK_CAPTURE(render, page6k, "page6k")->Name("render/page6k");

BENCHMARK_MAIN();
