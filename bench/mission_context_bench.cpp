// The round rule on large missions: get_ready_tasks at 1,000 and 10,000 tasks, each task
// needing two or three keys (a given key, its own target, mostly the task before it). The goal is a
// time linear in tasks plus required contexts: 10x the tasks in at most 12x the time.
//
// The work per task is the same at both sizes (about 950 instructions); what differs is where the
// records are. At about a kilobyte each, 1,000 tasks stay in a core's own cache from one call to
// the next and 10,000 do not (some ten cache lines a task are read: the record, its status,
// target and needs), so the larger mission pays the shared cache's latency on top. The "InTurn"
// figures hold the tasks in memory at 10,000 for both sizes and so compare the algorithm alone.
//
//   build/release/bench/mission_context_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/template/template.hpp"

namespace {

using value::List;
using value::Value;
using zelq_engine::Kwargs;
using zelq_quelmor::Mission;
using zelq_quelmor::Task;

const char* const kStatuses[] = {"finished", "opened", "reworking", "skipped"};

// Task i of n: general, coding or test coding by thirds; the first half finished, the rest in
// the other statuses; each needs one of 50 given keys and its own target, and three tasks of four
// the target of the task before them. Every field a task would derive from its template is given,
// so none is read.
std::string target_of(int64_t i) {
  return (i % 3 == 0 ? "docs/t" : i % 3 == 1 ? "code/app/t" : "code/tests/t") + std::to_string(i);
}

Kwargs task(int64_t i, int64_t n) {
  const std::string target = target_of(i);
  List needs{"given/" + std::to_string(i % 50), target};
  if (i % 4 != 0) needs.push_back(target_of(i - 1));
  return {{"name", "t" + std::to_string(i)},
          {"title", "T" + std::to_string(i)},
          {"target", target},
          {"status", i < n / 2 ? "finished" : kStatuses[1 + i % 3]},
          {"required_contexts", Value(std::move(needs))},
          {"output_type", "text"},
          {"output_format", "str"},
          {"keyword_mapping", Value()}};
}

std::shared_ptr<Mission> mission(int64_t n) {
  List given;
  for (int k = 0; k < 50; ++k) given.push_back("given/" + std::to_string(k));
  List tasks;
  for (int64_t i = 0; i < n; ++i) {
    tasks.push_back(zelq_engine::to_value(Task::from_display(task(i, n))));
  }
  return zelq_engine::make<Mission>({{"target", "proj"},
                                     {"name", "m1"},
                                     {"owner", "ada"},
                                     {"mission_type", "bench"},
                                     {"skill", "python"},
                                     {"contexts", Value(std::move(given))},
                                     {"tasks", Value(std::move(tasks))}});
}

// The time per task of a call on n tasks, and n for the complexity fit.
void per_task(benchmark::State& state, int64_t n) {
  state.counters["per_task"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
  state.SetComplexityN(n);
}

// One mission of n tasks, called again and again: a small one stays in the core's own cache.
void BM_GetReadyTasks(benchmark::State& state) {
  const int64_t n = state.range(0);
  auto m = mission(n);
  size_t ready = 0;
  for (auto _ : state) {
    auto tasks = m->get_ready_tasks();
    ready = tasks.size();
    benchmark::DoNotOptimize(tasks);
  }
  state.counters["ready"] = static_cast<double>(ready);
  per_task(state, n);
}

// 10,000 tasks in all, as missions of n tasks called in turn (as a host with several missions
// does): every size then reads from the same depth of cache, and only the algorithm differs.
void BM_GetReadyTasksInTurn(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<std::shared_ptr<Mission>> missions;
  for (int64_t k = 0; k < 10000 / n; ++k) missions.push_back(mission(n));
  size_t next = 0;
  for (auto _ : state) {
    auto tasks = missions[next]->get_ready_tasks();
    next = (next + 1) % missions.size();
    benchmark::DoNotOptimize(tasks);
  }
  per_task(state, n);
}

// Other work on the machine evicts a mission from the shared cache at random, so the fastest of
// the repetitions is the figure to compare across sizes.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)
      ->Arg(10000)
      ->Repetitions(20)
      ->ComputeStatistics(
          "min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->Complexity(benchmark::oN);
}

}  // namespace

BENCHMARK(BM_GetReadyTasks)->Apply(sizes);
BENCHMARK(BM_GetReadyTasksInTurn)->Apply(sizes);

int main(int argc, char** argv) {
  // An empty template root: the mission and its tasks find no template, as intended.
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("zq_mission_bench_" + std::to_string(::getpid()));
  for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
    std::filesystem::create_directories(root / kind);
  }
  zelq_quelmor::Template::set_root(root);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
