// Record storage at 1,000 and at 1,000,000 stored records: save, load, update and the queries the
// system makes (a dialog's turns, of one type; a version's code nodes). The goal is a per-operation
// time that grows at most 2x across that range.
//
//   build/release/bench/engine_store_bench [--benchmark_filter=...]
//   ZQ_BENCH_FILE=1 runs on a file database (WAL, synchronous writes) instead of in memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "zelq_quelmor/knowledge/knowledge.hpp"

namespace {

using value::Value;
using zelq_engine::Kwargs;
using zelq_quelmor::KnowledgeNode;

// The shape of the system's turns, with their index.
class BenchTurn : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(BenchTurn, Document);
  static const zelq_engine::ClassInfo& info() {
    using namespace zelq_fields;
    static const zelq_engine::ClassInfo& c =
        zelq_engine::declare<BenchTurn, Document>("BenchTurn")
            .key_fields({"target", "mission", "dialog_id", "turn_id"})
            .field("target", StringField())
            .field("mission", StringField())
            .field("dialog_id", StringField())
            .field("turn_id", IntField())
            .field("turn_type", StringField().choices({"question", "proposal", "answer", "redress",
                                                       "fix", "review", "guidance", "rework"}))
            .field("valid", BooleanField().default_value(true))
            .field("author", StringField())
            .field("cost", FloatField().default_value(0.0))
            .field("body", StringField().default_value(""))
            .index({"target", "mission", "dialog_id", "turn_type", "author"})
            .build();
    return c;
  }
};

const char* const kTypes[] = {"question", "proposal", "answer",   "redress",
                              "fix",      "review",   "guidance", "rework"};
const std::string kBody(120, 'x');

// Turn i: 10 turns a dialog, 10 dialogs a mission, 10 targets.
Kwargs turn_keys(int64_t i) {
  return {{"target", "proj" + std::to_string(i % 10)},
          {"mission", "m" + std::to_string(i / 100)},
          {"dialog_id", "d" + std::to_string(i / 10)},
          {"turn_id", value::Int::parse("9223372036854775808") - value::Int(i)}};
}

std::shared_ptr<BenchTurn> turn(int64_t i) {
  Kwargs kw = turn_keys(i);
  kw.set("turn_type", kTypes[i % 8]);
  kw.set("author", "agent" + std::to_string(i % 3));
  kw.set("body", kBody);
  return zelq_engine::make<BenchTurn>(kw);
}

// Node i: 20 nodes a version, half of them code.
Kwargs node_keys(int64_t i) {
  return {{"target", "proj"},
          {"key", (i % 2 ? "code/f" : "doc/f") + std::to_string(i) + (i % 2 ? ".py" : ".md")},
          {"version", "v" + std::to_string(i / 20)}};
}

std::shared_ptr<KnowledgeNode> node(int64_t i) {
  Kwargs kw = node_keys(i);
  kw.set("value", kBody);
  return zelq_engine::make<KnowledgeNode>(kw);
}

int64_t g_size = -1;
std::string g_path;  // the file database, when one is used

void remove_file_db() {
  if (g_path.empty()) return;
  zelq_engine::open_database(":memory:");
  for (const char* s : {"", "-wal", "-shm"}) std::filesystem::remove(g_path + s);
}

// One database per size; the records go in as one bulk transaction.
void populate(int64_t n) {
  if (g_size == n) return;
  if (std::getenv("ZQ_BENCH_FILE") != nullptr) {
    g_path = (std::filesystem::temp_directory_path() /
              ("zq_engine_bench_" + std::to_string(getpid()) + ".sqlite"))
                 .string();
    remove_file_db();
  }
  zelq_engine::open_database(g_path);
  zelq_engine::Transaction tx;
  for (int64_t i = 0; i < n; ++i) {
    turn(i)->save();
    node(i)->save();
  }
  tx.commit();
  g_size = n;
}

int64_t pick(std::mt19937_64& rng) {
  return static_cast<int64_t>(rng() % static_cast<uint64_t>(g_size));
}

void BM_Save(benchmark::State& state) {
  populate(state.range(0));
  std::mt19937_64 rng(1);
  int64_t k = 0;
  for (auto _ : state) {
    auto t = turn(pick(rng));                     // an existing key: replaced, the size stays
    t->set("body", kBody + std::to_string(k++));  // new content, so the page is written
    t->save();
  }
}

void BM_SaveNewThenDelete(benchmark::State& state) {
  populate(state.range(0));
  int64_t i = g_size;
  for (auto _ : state) {
    auto t = turn(i++);
    t->save();
    t->delete_();
  }
}

void BM_Load(benchmark::State& state) {
  populate(state.range(0));
  std::mt19937_64 rng(2);
  for (auto _ : state) {
    auto t = zelq_engine::load<BenchTurn>(turn_keys(pick(rng)));
    benchmark::DoNotOptimize(t);
    if (!t) state.SkipWithError("missing record");
  }
}

void BM_Update(benchmark::State& state) {
  populate(state.range(0));
  std::mt19937_64 rng(3);
  std::vector<std::shared_ptr<KnowledgeNode>> pool;
  for (int k = 0; k < 256; ++k) pool.push_back(KnowledgeNode::load(node_keys(pick(rng))));
  size_t k = 0;
  for (auto _ : state) {
    pool[k++ % pool.size()]->update({{"value", "v" + std::to_string(k)}});
  }
}

void BM_TurnsOfDialog(benchmark::State& state) {
  populate(state.range(0));
  std::mt19937_64 rng(4);
  for (auto _ : state) {
    Kwargs keys = turn_keys(pick(rng));
    auto r = BenchTurn::info().objects({{"target", keys.get("target")},
                                        {"mission", keys.get("mission")},
                                        {"dialog_id", keys.get("dialog_id")}});
    if (r.empty()) state.SkipWithError("no turns");
  }
}

void BM_TurnsOfDialogAndType(benchmark::State& state) {
  populate(state.range(0));
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    int64_t i = pick(rng);
    Kwargs keys = turn_keys(i);
    auto r = BenchTurn::info().objects({{"target", keys.get("target")},
                                        {"mission", keys.get("mission")},
                                        {"dialog_id", keys.get("dialog_id")},
                                        {"turn_type", kTypes[i % 8]}});
    if (r.empty()) state.SkipWithError("no turns");
  }
}

void BM_CodeKeysOfVersion(benchmark::State& state) {
  populate(state.range(0));
  std::mt19937_64 rng(6);
  for (auto _ : state) {
    auto keys = KnowledgeNode::get_key_list({{"target", "proj"},
                                             {"version", node_keys(pick(rng)).get("version")},
                                             {"key__like__", "code/%"}});
    if (keys.empty()) state.SkipWithError("no keys");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Every benchmark at one size before the next size, so that each size is built once.
  for (int64_t n : {int64_t{1000}, int64_t{1000000}}) {
    benchmark::RegisterBenchmark("Save", BM_Save)->Arg(n);
    benchmark::RegisterBenchmark("SaveNewThenDelete", BM_SaveNewThenDelete)->Arg(n);
    benchmark::RegisterBenchmark("Load", BM_Load)->Arg(n);
    benchmark::RegisterBenchmark("Update", BM_Update)->Arg(n);
    benchmark::RegisterBenchmark("TurnsOfDialog", BM_TurnsOfDialog)->Arg(n);
    benchmark::RegisterBenchmark("TurnsOfDialogAndType", BM_TurnsOfDialogAndType)->Arg(n);
    benchmark::RegisterBenchmark("CodeKeysOfVersion", BM_CodeKeysOfVersion)->Arg(n);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  remove_file_db();
  return 0;
}
