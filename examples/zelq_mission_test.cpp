// zelq-mission run on the shipped example, on broken copies of it, and with an agent command:
// the binary as a user runs it, its outputs read back through the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "examples/example.hpp"
#include "examples/process.hpp"
#include "examples/validator.hpp"
#include "value/json.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"

namespace fs = std::filesystem;
using value::Value;

namespace {

// Source folder of the shipped mission. Tests read it in place, and the cases that damage files
// work on a copy, so a failing test cannot spoil the input of the next one.
const fs::path kExample = fs::path(ZQ_SOURCE_DIR) / "examples" / "wordfreq";

// The exit code starts at -1, a value that no check here accepts, so a run that was never filled
// in cannot pass as success (0) or as a reported error (2).
struct HostRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Puts the binary's path in front of the arguments and waits for the result. The exit code is
// returned without a check, because many callers expect 2 rather than 0. The five-minute limit
// keeps a hung host from blocking the whole test program.
HostRun run_host(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZQ_MISSION_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  zelq_mission::ProcessOptions options;
  options.limit = std::chrono::minutes(5);
  const auto r = zelq_mission::run_process(argv, options);
  return {r.exit_code, r.out, r.err};
}

// A fresh folder of the scratch area under the build tree.
fs::path scratch(const std::string& name) {
  const fs::path p = fs::path(ZQ_SCRATCH_DIR) / name;
  // Removal comes first because several tests assert that output files are absent, and the agent
  // test counts numbered request files; leftovers of an earlier test run would falsify both. A
  // missing folder is no error for remove_all. Two tests must not share a name, or one would wipe
  // the other's files.
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

using zelq_mission::read_file;

// Binary mode keeps newlines as given. The stream is a temporary, so the file is flushed and
// closed by the end of the statement and can be read or run straight after.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// "from -> to operation" of every printed line whose step changed.
std::vector<std::string> transitions(const std::string& out) {
  // Matches a step number, two spaces, one word, an arrow, one word, then the operation. A line
  // such as "  2  worker_hiring -> working   assign_mission ..." becomes "worker_hiring -> working
  // assign_mission", whatever the column padding. Lines that report something else, such as
  // "difficulty 0 -> 1" within a sentence, do not fit the anchored start and are dropped.
  static const std::regex line(R"(^ *\d+  (\S+) -> (\S+) +(\S+) )");
  std::vector<std::string> found;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line))
      found.push_back(m[1].str() + " -> " + m[2].str() + " " + m[3].str());
  }
  return found;
}

// Reads the campaign's knowledge back as key to text. The query takes no database argument, so the
// file has to be opened first, and it stays the library's current database after the return.
// Callers that finish with it switch to ":memory:".
std::map<std::string, std::string> campaign_nodes(const fs::path& db) {
  zelq_engine::open_database(db.string());
  std::map<std::string, std::string> nodes;
  for (const auto& n :
       zelq_quelmor::KnowledgeNode::objects({{"target", "demo"}, {"version", "wordfreq"}})) {
    nodes[n->get("key").as_text()] = n->get("value").as_text();
  }
  return nodes;
}

// Counts the turns of target "demo" by type. A type without turns gets no entry, so comparing the
// whole map also proves that no unexpected type was recorded.
std::map<std::string, int> turn_counts(const fs::path& db) {
  zelq_engine::open_database(db.string());
  std::map<std::string, int> counts;
  for (const auto& t : zelq_quelmor::Turn::info().objects({{"target", "demo"}})) {
    ++counts[t->get("turn_type").as_text()];
  }
  return counts;
}

// The shipped example, run once for all the checks of its road.
class ShippedExample : public ::testing::Test {
 protected:
  // Googletest calls this once before the first test of the suite, so the tests share one pair of
  // runs and must treat the output folder as read-only.
  static void SetUpTestSuite() {
    out_ = new fs::path(scratch("shipped"));
    // Run twice into the same --out: the second run must replace the first one's outputs.
    run_host({"run", kExample.string(), "--out", out_->string()});
    // Only this second result is kept and checked. The folder is not emptied between the two runs,
    // so the checks below see what a repeated run leaves behind.
    run_ = new HostRun(run_host({"run", kExample.string(), "--out", out_->string()}));
  }
  // Moves the library from the suite's records file to an in-memory database before the shared
  // state goes, so that later tests do not start on this suite's records.
  static void TearDownTestSuite() {
    zelq_engine::open_database(":memory:");
    delete run_;
    delete out_;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so a failed run is reported with
  // its error text and not through missing files.
  void SetUp() override { ASSERT_EQ(run_->exit_code, 0) << run_->err; }

  // Static because googletest builds a new fixture object for each test, while the folder and the
  // run result must outlive them all.
  static fs::path* out_;
  static HostRun* run_;
};
fs::path* ShippedExample::out_ = nullptr;
HostRun* ShippedExample::run_ = nullptr;

TEST_F(ShippedExample, PassesEveryStepKindInOrder) {
  // Twelve changes of step. The first submit_mission leads back to hiring because the agent
  // aborts, which is why assign_mission appears twice; the second submission reaches validation.
  // From there one failed validation and one rejected review each add a detour before the mission
  // closes.
  const std::vector<std::string> expected = {
      "initial -> worker_hiring open_mission",    "worker_hiring -> working assign_mission",
      "working -> worker_hiring submit_mission",  "worker_hiring -> working assign_mission",
      "working -> validating submit_mission",     "validating -> fixing validate_mission",
      "fixing -> validating submit_fix",          "validating -> reviewing validate_mission",
      "reviewing -> reworking submit_review",     "reworking -> validating submit_rework",
      "validating -> reviewing validate_mission", "reviewing -> closed submit_review",
  };
  // The whole list is compared, so an extra, missing or swapped step fails, and the full output is
  // printed for diagnosis.
  EXPECT_EQ(transitions(run_->out), expected) << run_->out;
  // The moves that keep the step: the refused weaker agent, the located fault, the rounds.
  EXPECT_NE(run_->out.find("refused quick-bot (level 0): difficulty is 1"), std::string::npos);
  // These searches look for text anywhere in the output; they prove that the line was printed, not
  // where it stands among the transitions.
  EXPECT_NE(run_->out.find("the agent aborts: difficulty 0 -> 1"), std::string::npos);
  EXPECT_NE(run_->out.find("to fix: [\"code/app/wordfreq.py\"]"), std::string::npos);
  EXPECT_NE(run_->out.find("Ran 6 tests: FAILED (failures=2)"), std::string::npos);
  EXPECT_NE(run_->out.find("rejected [\"Write Code\"]; retry now 0"), std::string::npos);
}

TEST_F(ShippedExample, CampaignHoldsTheFixedAndReworkedFiles) {
  const auto nodes = campaign_nodes(*out_ / "records.sqlite");
  // Four nodes: the brief plus the three results listed below. The check is fatal because the
  // lookups with at() depend on those keys.
  ASSERT_EQ(nodes.size(), 4u);
  EXPECT_TRUE(nodes.at("docs/brief").starts_with("We need a small Python module"));
  // Each result node is the part of the answer that the round accepted, fences included.
  const std::pair<const char*, const char*> sources[] = {
      {"docs/design_note", "answers/02-steady-design.md"},
      {"code/app/wordfreq.py", "answers/07-steady-rework.md"},
      {"code/tests/test_wordfreq.py", "answers/04-steady-tests.md"},
  };
  // The node text must occur in the answer file as one unbroken piece. The module is looked up in
  // answer 07, the rework, so a node still holding the code of an earlier round would fail.
  for (const auto& [key, answer] : sources) {
    ASSERT_TRUE(nodes.count(key)) << key;
    EXPECT_NE(read_file(kExample / answer).find(nodes.at(key)), std::string::npos) << key;
  }
  EXPECT_TRUE(nodes.at("code/app/wordfreq.py").starts_with("```python\n"));

  // The final files are genuine Python whose tests pass.
  const fs::path project = scratch("shipped-final");
  fs::create_directories(project / "app");
  fs::create_directories(project / "tests");
  // The empty __init__.py files make both folders Python packages. Without the one in tests,
  // unittest's discovery from the project folder would not descend into it and would find nothing
  // to run.
  write(project / "app/__init__.py", "");
  write(project / "tests/__init__.py", "");
  // The stored node opens with a Markdown fence, which is not Python, so the text goes through
  // code_body before it is written as a module.
  write(project / "app/wordfreq.py", zelq_mission::code_body(nodes.at("code/app/wordfreq.py")));
  write(project / "tests/test_wordfreq.py",
        zelq_mission::code_body(nodes.at("code/tests/test_wordfreq.py")));
  zelq_mission::ProcessOptions options;
  options.cwd = project;
  // Python's unittest prints its report on standard error; merging the streams is what lets the
  // "Ran 6 tests" check find it in tests.out.
  options.merge_stderr = true;
  const auto tests = zelq_mission::run_process({"python3", "-m", "unittest"}, options);
  EXPECT_EQ(tests.exit_code, 0) << tests.out;
  EXPECT_NE(tests.out.find("Ran 6 tests"), std::string::npos) << tests.out;
}

TEST_F(ShippedExample, TurnsByTypeAndCost) {
  // The counts add up to 16, which agrees with the transcript test, where the closing review is
  // turn 16.
  const std::map<std::string, int> expected = {
      {"question", 2}, {"proposal", 4}, {"answer", 4},   {"redress", 1},
      {"fix", 1},      {"review", 2},   {"guidance", 1}, {"rework", 1},
  };
  EXPECT_EQ(turn_counts(*out_ / "records.sqlite"), expected);
  EXPECT_NE(run_->out.find("turns by type: question 2, proposal 4, answer 4, redress 1, fix 1, "
                           "review 2, guidance 1, rework 1\n"),
            std::string::npos)
      << run_->out;
  // The newline in the searched text pins the end of the number, so a total such as 0.451 would
  // not match.
  EXPECT_NE(run_->out.find("total cost: 0.45\n"), std::string::npos) << run_->out;

  // The rejection's message is the test output of the first code, found by running it.
  zelq_engine::open_database((*out_ / "records.sqlite").string());
  const auto redress = zelq_quelmor::Turn::info().objects({{"turn_type", "redress"}});
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(redress.size(), 1u);
  const std::string body = redress[0]->get("body").as_text();
  EXPECT_NE(body.find("FAIL: test_mixed_case_counts_together"), std::string::npos) << body;
  EXPECT_NE(body.find("FAILED (failures=2)"), std::string::npos) << body;
}

TEST_F(ShippedExample, TranscriptDrawsTheRoadAndHoldsEveryTurn) {
  // The diagram numbers its states from s0, so edge n joins s(n) to s(n+1), counted from zero. The
  // coloured edges 2, 5 and 8 are therefore the three setbacks: s2 to s3 (abort), s5 to s6 (tests
  // fail) and s8 to s9 (rejected). With twelve transitions the last state is s12.
  const std::string t = read_file(*out_ / "transcript.md");
  for (const char* part : {
           "```mermaid\nflowchart TD\n  s0([initial])\n",
           "s2 -.->|\"submit_mission: abort, difficulty 1\"| s3[worker_hiring]",
           "s5 -.->|\"validate_mission: tests fail\"| s6[fixing]",
           "s8 -.->|\"submit_review: rejected\"| s9[reworking]",
           "s11 -->|\"submit_review: approved\"| s12([closed])",
           "linkStyle 2,5,8 stroke:#c62828",
           "### Dialog 1: aborted, agent quick-bot (level 0)",
           "### Dialog 2: opened, agent steady-bot (level 2)",
           "#### 16. review by rita, cost 0.02",
           "## Knowledge of campaign \"wordfreq\"",
       }) {
    EXPECT_NE(t.find(part), std::string::npos) << part;
  }
  EXPECT_FALSE(fs::exists(*out_ / "records.sqlite.partial"));
}

// A copy of the shipped example, broken one way.
struct Broken {
  // Used both in the scratch folder's name and as the test's suffix, so it must be unique in the
  // table and hold only letters, digits and underscores.
  const char* name;
  // A plain function pointer: the lambdas in the table can convert to it because they capture
  // nothing.
  void (*damage)(const fs::path& dir);
  const char* message;  // a part of the one-line error
};

// Changes the first occurrence only. If the text is absent, the assertion fails the test and
// returns before writing, so an edit to the example that makes a case pointless is noticed. ASSERT
// macros need a function returning void, and they leave this helper, not the calling test.
void replace_in(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = read_file(file);
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  write(file, text.replace(at, from.size(), to));
}

// The cases break the run at different stages: loading files, matching the script's exchanges to
// the mission's step, and carrying out an operation. The messages quote exchange numbers and
// wording from the example, so changing its script means updating them here.
const Broken kBroken[] = {
    {"missing_mission_file", [](const fs::path& d) { fs::remove(d / "mission.json"); },
     "mission.json: missing"},
    {"missing_template_folder", [](const fs::path& d) { fs::remove_all(d / "reviews"); },
     "reviews: missing template folder"},
    {"bad_json", [](const fs::path& d) { replace_in(d / "script.json", "\"exchanges\":", ""); },
     "script.json: not valid JSON: "},
    {"script_too_short",
     [](const fs::path& d) {
       // Editing the parsed value keeps the file valid JSON, so the failure is about length and
       // not syntax. Dropping the last exchange, the final review, leaves 11 and strands the
       // mission in "reviewing".
       Value script = value::json::parse(read_file(d / "script.json"));
       script.mut_dict().find("exchanges")->mut_list().pop_back();
       write(d / "script.json", value::json::dump(script, value::json::Style::Indent2Unicode));
     },
     "script.json: the script has run out after 11 exchanges: the mission waits in "
     "\"reviewing\" for a \"review\" exchange"},
    {"unknown_mission_type",
     [](const fs::path& d) { replace_in(d / "mission.json", "python_module", "nosuch"); },
     "mission.json: unknown mission type \"nosuch\": there is no missions/nosuch.json"},
    {"wrong_exchange_order",
     [](const fs::path& d) {
       // The mission has just failed validation and waits in "fixing", so the renamed ninth
       // exchange is of the wrong kind for that step.
       replace_in(d / "script.json", "\"exchange\": \"fix\"", "\"exchange\": \"rework\"");
     },
     "exchange 9 (\"rework\") comes next, but the mission waits in \"fixing\" for a \"fix\" "
     "exchange"},
    {"answer_of_another_agent",
     [](const fs::path& d) {
       // The cost is part of the search text to pick out one exchange, since replace_in takes the
       // first match. By exchange 6 steady-bot has been hired, so an answer signed by quick-bot is
       // refused.
       replace_in(d / "script.json", "\"author\": \"steady-bot\", \"cost\": 0.09",
                  "\"author\": \"quick-bot\", \"cost\": 0.09");
     },
     "script.json: exchange 6 (\"work\"): submit_mission: ValueError: Mission demo/top-words: the "
     "response's author 'quick-bot' is not the hired agent 'steady-bot'"},
    {"answer_file_outside",
     [](const fs::path& d) {
       replace_in(d / "script.json", "answers/01-quick-design.md", "../../x.md");
     },
     "script.json: exchange 2 (\"work\"): \"result_file\" \"../../x.md\" must be a path inside"},
    {"missing_skill_biography",
     [](const fs::path& d) { fs::remove(d / "skills/python/developer.bio"); },
     "open_mission: TemplateNotFound: python/developer.bio"},
};

class BrokenExample : public ::testing::TestWithParam<Broken> {};

TEST_P(BrokenExample, ExitsWithTwoAndNamesTheProblem) {
  const Broken& c = GetParam();
  // The copy sits one level below the scratch folder so that the output folder can be its sibling,
  // outside the example being read.
  const fs::path dir = scratch(std::string("broken-") + c.name) / "example";
  fs::copy(kExample, dir, fs::copy_options::recursive);
  c.damage(dir);
  const fs::path out = dir.parent_path() / "out";
  const HostRun r = run_host({"run", dir.string(), "--out", out.string()});
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.starts_with("zelq-mission: ")) << r.err;
  // Exactly one newline means the error is a single line, with no usage text or trace after it.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Nothing half-done is left where a finished run's outputs go.
  EXPECT_FALSE(fs::exists(out / "transcript.md"));
  EXPECT_FALSE(fs::exists(out / "records.sqlite"));
  EXPECT_FALSE(fs::exists(out / "records.sqlite.partial"));
}

// The generator turns each case's name into the test's suffix, as in ".../bad_json", so a single
// case can be selected with a filter.
INSTANTIATE_TEST_SUITE_P(Table, BrokenExample, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentCommand, AnswersEveryAgentExchangeThroughJson) {
  const fs::path dir = scratch("agent");
  const fs::path requests = dir / "requests";
  fs::create_directories(requests);
  // Builds one shell command line; the single quotes keep each path a single argument even if it
  // contains spaces. The script receives the folder for recording requests and the folder of
  // prepared answers.
  const std::string agent =
      "sh '" + (fs::path(ZQ_SOURCE_DIR) / "examples/testdata/agent.sh").string() + "' '" +
      requests.string() + "' '" + (kExample / "answers").string() + "'";
  const HostRun r = run_host(
      {"run", kExample.string(), "--out", (dir / "out").string(), "--agent-command", agent});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The script still hires (its first hiring: quick-bot) and reviews; the command does the work.
  const std::vector<std::string> expected = {
      "initial -> worker_hiring open_mission",    "worker_hiring -> working assign_mission",
      "working -> validating submit_mission",     "validating -> reviewing validate_mission",
      "reviewing -> reworking submit_review",     "reworking -> validating submit_rework",
      "validating -> reviewing validate_mission", "reviewing -> closed submit_review",
  };
  EXPECT_EQ(transitions(r.out), expected) << r.out;

  // Three rounds of work and one rework, each a JSON request on the command's standard input.
  std::vector<std::string> kinds;
  // Requests are numbered from 1 without gaps; the loop ends at the first missing number, so the
  // length of kinds is also the number of requests found.
  for (int i = 1; fs::exists(requests / ("request-" + std::to_string(i) + ".json")); ++i) {
    const Value request =
        value::json::parse(read_file(requests / ("request-" + std::to_string(i) + ".json")));
    const value::Dict& d = request.as_dict();
    kinds.push_back(d.find("exchange")->as_text());
    EXPECT_EQ(*d.find("agent"), Value("quick-bot"));
    EXPECT_EQ(*d.find("mission"), Value("demo/top-words"));
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"work", "work", "work", "rework"}));
  // Stored by value because the parsed document is a temporary that ends with this statement; a
  // reference into it would dangle. The context below can be a reference, as it points into the
  // named rework object.
  const value::Dict first = value::json::parse(read_file(requests / "request-1.json")).as_dict();
  EXPECT_TRUE(first.find("prompt")->as_text().starts_with("# Context\n## Brief\n"));
  const value::Dict rework = value::json::parse(read_file(requests / "request-4.json")).as_dict();
  const value::Dict& context = rework.find("context")->as_dict();
  EXPECT_TRUE(context.find("message")->as_text().starts_with("Write Code: give count_words"));
  // The rework request carries one task, in line with the review message, which speaks of "Write
  // Code".
  EXPECT_EQ(context.find("tasks")->as_list().size(), 1u);

  const auto nodes = campaign_nodes(dir / "out/records.sqlite");
  EXPECT_NE(
      read_file(kExample / "answers/07-steady-rework.md").find(nodes.at("code/app/wordfreq.py")),
      std::string::npos);
  // Leaves the scratch records file, as the suite teardown above does, so the next test does not
  // inherit it.
  zelq_engine::open_database(":memory:");
}

// One way for the command to fail. The timeout is text because it goes onto the command line
// unchanged; the expected message shows that it counts seconds.
struct FailingAgent {
  const char* name;
  const char* command;
  const char* timeout;
  const char* message;
};

// The first command's standard error must reappear in the message. The last one exits normally, so
// no single call fails; its text never holds the needed section, and only the cap of 200
// operations ends the run.
const FailingAgent kFailing[] = {
    {"nonzero_exit", "echo 'no model here' >&2; exit 3", "120",
     "--agent-command failed on a \"work\" exchange: exit code 3: no model here"},
    {"time_out", "sleep 30", "1",
     "--agent-command failed on a \"work\" exchange: timed out after 1 s"},
    {"never_a_usable_answer", "echo hello", "120",
     "--agent-command: the mission did not close within 200 operations; the last: "
     "submit_mission errors {\"design_note\": \"Section Design Note not found\"}"},
};

class FailingAgentCommand : public ::testing::TestWithParam<FailingAgent> {};

TEST_P(FailingAgentCommand, StopsTheRunWithExitTwo) {
  const FailingAgent& c = GetParam();
  const fs::path out = scratch(std::string("agent-") + c.name);
  const auto start = std::chrono::steady_clock::now();
  const HostRun r = run_host({"run", kExample.string(), "--out", out.string(), "--agent-command",
                              c.command, "--agent-timeout", c.timeout});
  // A steady clock is not affected by changes to the system time. The bound covers the slowest
  // case too, including the one that goes on until the operation cap.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(out / "transcript.md"));
  EXPECT_FALSE(fs::exists(out / "records.sqlite"));
}

INSTANTIATE_TEST_SUITE_P(Table, FailingAgentCommand, ::testing::ValuesIn(kFailing),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, UsageErrorsExitWithTwo) {
  // In order: no arguments, an unknown command, a missing folder, a zero timeout, an option
  // without its value and an unknown option.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"walk", kExample.string()},
                                             {"run"},
                                             {"run", kExample.string(), "--agent-timeout", "0"},
                                             {"run", kExample.string(), "--out"},
                                             {"run", kExample.string(), "--colour"}}) {
    const HostRun r = run_host(args);
    // Calling back() on an empty list is undefined, so the case without arguments prints an empty
    // label.
    EXPECT_EQ(r.exit_code, 2) << (args.empty() ? "" : args.back());
    EXPECT_NE(r.err.find("usage: zelq-mission run DIR"), std::string::npos) << r.err;
  }
}

}  // namespace
