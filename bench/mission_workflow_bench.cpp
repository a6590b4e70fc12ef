// The whole road of one mission (opening, hiring, work, a rejected verdict and its fix, a
// rejecting review and the rework, approval, closing) with 3, 30 and 300 tasks on the in-memory
// database. items_per_second counts tasks, so a flat time per task reads as a flat rate.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "zelq_engine/database.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/mission/testing/road.hpp"
#include "zelq_quelmor/template/template.hpp"

namespace {

namespace fs = std::filesystem;
namespace zq = zelq_quelmor;

// The first call writes the templates and sets the root. Later calls return the same path, since a
// local static is initialised once. The process id in the name keeps two runs at the same time out
// of each other's files.
const fs::path& template_root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("zq_bench_road_" + std::to_string(::getpid()));
    // The stream is a temporary, so it is flushed and closed at the end of its statement, before
    // the root is set.
    auto put = [&r](const std::string& relative, const std::string& text) {
      fs::create_directories((r / relative).parent_path());
      std::ofstream(r / relative, std::ios::binary) << text;
    };
    for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
      fs::create_directories(r / kind);
    }
    put("skills/dev/python.bio", "You write small, tested Python.");
    put("tasks/note.prompt",
        "{% block format %}A short note.{% endblock %}{% block guide %}Keep it short."
        "{% endblock %}");
    put("tasks/style_check.prompt", "{% block format %}Approve or reject.{% endblock %}");
    // The mission below asks for this review as "style", the file's name without its extension,
    // and its one task names the style_check prompt written above.
    put("reviews/style.json",
        R"({"tasks": [{"type": "task", "name": "style_check"}], "skill": "", "pass_criteria": 1})");
    zq::Template::set_root(r);
    std::atexit([] { fs::remove_all(template_root()); });
    return r;
  }();
  return root;
}

void BM_MissionRoad(benchmark::State& state) {
  template_root();
  const int n = static_cast<int>(state.range(0));
  // Built once per call and reused for every iteration's mission, so this work stays out of the
  // timing.
  value::List tasks;
  for (int i = 0; i < n; ++i) {
    char sub[16];
    // Padded to four digits, so i = 7 gives "0007" and the target "docs/note_0007"; each task gets
    // a target of its own.
    std::snprintf(sub, sizeof sub, "%04d", i);
    tasks.push_back(value::Dict{{"task_type", "Task"},
                                {"name", "note"},
                                {"sub_name", sub},
                                {"target", std::string("docs/note_") + sub}});
  }
  int round = 0;
  for (auto _ : state) {
    // Opening the database and saving the records are left out, so the time is that of drive_road
    // alone.
    state.PauseTiming();
    zelq_engine::open_database(":memory:");
    // The version equals the mission's campaign, and the key is the path handed to drive_road with
    // "code/" in front.
    zelq_engine::make<zq::KnowledgeNode>({{"target", "proj"},
                                          {"key", "code/app/main.py"},
                                          {"version", "camp"},
                                          {"encoding", "text"},
                                          {"value", "def f():\n    return 0\n"}})
        ->save();
    auto m = zelq_engine::make<zq::Mission>({{"target", "proj"},
                                             {"campaign", "camp"},
                                             {"name", "m" + std::to_string(round++)},
                                             {"owner", "ada"},
                                             {"domain", "dev"},
                                             {"skill", "python"},
                                             {"mission_type", "bench"},
                                             {"reviews", value::List{"style"}},
                                             {"tasks", tasks}});
    m->save();
    state.ResumeTiming();
    benchmark::DoNotOptimize(zq::testing::drive_road(*m, "app/main.py"));
  }
  // Two iterations at n = 300 count as 600 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MissionRoad)->Arg(3)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
