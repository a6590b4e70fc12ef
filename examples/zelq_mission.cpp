// zelq-mission: runs one mission of an example project end to end through the library's public
// operations, with scripted agents (or --agent-command), a real validator (the produced Python
// tests, run) and a scripted reviewer.
//
//   zelq-mission run DIR [--db FILE] [--out DIR] [--agent-command CMD] [--agent-timeout SECONDS]
//
// Exit codes: 0 the mission closed; 2 a broken example or script, a bad command line, or an
// agent command that failed; 1 anything else (an output file that cannot be written).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/example.hpp"
#include "examples/process.hpp"
#include "examples/report.hpp"
#include "examples/validator.hpp"
#include "value/json.hpp"
#include "zelq_engine/database.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/template/template.hpp"

namespace {

namespace fs = std::filesystem;
using value::Dict;
using value::List;
using value::Value;
using zelq_mission::Event;
using zelq_mission::Example;
using zelq_mission::ExampleError;
using zelq_mission::Exchange;
using zelq_mission::ScriptEntry;
using zelq_quelmor::Mission;

// Printed on standard error after the message of a UsageError, and for no other failure.
constexpr std::string_view kUsage =
    "usage: zelq-mission run DIR [--db FILE] [--out DIR] [--agent-command CMD] "
    "[--agent-timeout SECONDS]\n"
    "  DIR                  an example project (see examples/wordfreq)\n"
    "  --out DIR            where transcript.md and records.sqlite go (default ./mission-out)\n"
    "  --db FILE            the SQLite database instead of OUT/records.sqlite (a file there\n"
    "                       is replaced)\n"
    "  --agent-command CMD  the agent: run with /bin/sh -c CMD for every exchange, the prompt or\n"
    "                       step context as JSON on its standard input, its standard output the\n"
    "                       answer (the hiring and the reviewer stay scripted)\n"
    "  --agent-timeout S    time limit of one agent command run (default 120)\n";

// Covers one whole unittest run, not a single test.
constexpr std::chrono::seconds kTestLimit{20};
// A mission whose agent never gets an answer through would otherwise loop for ever.
constexpr int kMaxOperations = 200;

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The agent command failed or timed out: the run cannot go on.
class AgentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An empty agent_command means the scripted agent. db is empty only until parse_options() has seen
// all arguments.
struct Options {
  fs::path dir;
  fs::path out = "mission-out";
  fs::path db;
  std::string agent_command;
  std::chrono::seconds agent_timeout{120};
};

Options parse_options(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] != "run") throw UsageError("the only command is \"run\"");
  Options o;
  bool have_dir = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves the loop's index past it, so a value is never read as an
    // option: in "--out --db" the folder is named "--db".
    auto value_of = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--out") {
      o.out = value_of();
    } else if (a == "--db") {
      o.db = value_of();
    } else if (a == "--agent-command") {
      o.agent_command = value_of();
      // An empty command is how the rest of the program recognises the scripted agent, so an
      // explicit empty one would silently switch to the script.
      if (o.agent_command.empty()) throw UsageError("--agent-command is empty");
    } else if (a == "--agent-timeout") {
      const std::string& s = value_of();
      size_t used = 0;
      long seconds = 0;
      try {
        // stol stops at the first character that is not part of a number: "12s" gives 12 with used
        // at 2, and the comparison with the length 3 below refuses it.
        seconds = std::stol(s, &used);
      } catch (const std::exception&) {
        // Makes the length test fail for any text that is not empty; an empty one is caught by
        // seconds still being 0.
        used = 0;
      }
      if (used != s.size() || seconds <= 0 || seconds > 86400) {
        throw UsageError("--agent-timeout takes whole seconds from 1 to 86400, not \"" + s + "\"");
      }
      o.agent_timeout = std::chrono::seconds(seconds);
    } else if (a.starts_with("--")) {
      throw UsageError("unknown option " + a);
    } else if (!have_dir) {
      o.dir = a;
      have_dir = true;
    } else {
      throw UsageError("one example folder only, not also \"" + a + "\"");
    }
  }
  if (!have_dir) throw UsageError("run needs the example folder");
  // Done after the loop, so the default follows --out wherever that option stands on the command
  // line.
  if (o.db.empty()) o.db = o.out / "records.sqlite";
  return o;
}

std::string text(const Value& v) {
  return v.is_text() ? v.as_text() : v.str();
}

// Trailing line ends are stripped first, or the last line of "a\nb\n" would be empty instead of
// "b". A text without line breaks is returned whole.
std::string last_line(const std::string& s) {
  std::string_view v = s;
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
  const size_t nl = v.rfind('\n');
  return std::string(nl == std::string_view::npos ? v : v.substr(nl + 1));
}

// What a host operation reports on its line and in the flowchart.
struct Note {
  Note() = default;
  Note(std::string t, std::string e = "", bool back = false)  // NOLINT: braces read well here
      : text(std::move(t)), edge(std::move(e)), setback(back) {}
  std::string text;
  std::string edge;
  bool setback = false;
};

// Drives one mission from creation to its last step and records an Event for each completed
// operation. create_mission() must come first, because run() and mission() dereference the mission
// it makes; events() is complete once run() returns. The example and the options are held by
// reference and must outlive the host. Answers are taken from the example's script as the run
// goes, so an Example serves one run.
class Host {
 public:
  Host(Example& example, const Options& options) : example_(example), options_(options) {}

  // Stores the starting knowledge under the campaign's name as version, then creates the mission.
  // Without a campaign the version is the empty string, as the reports and the validator also
  // assume.
  void create_mission() {
    const Value campaign = example_.mission.get("campaign", "");
    for (const auto& [key, content] : example_.knowledge) {
      zelq_engine::make<zelq_quelmor::KnowledgeNode>({{"target", example_.mission.get("target")},
                                                      {"key", key},
                                                      {"version", campaign},
                                                      {"encoding", "text"},
                                                      {"value", content}})
          ->save();
    }
    // Built only to name the file in an error message; nothing is read from it here.
    const fs::path file =
        example_.dir / "missions" / (text(example_.mission.get("mission_type")) + ".json");
    try {
      mission_ = zelq_engine::make<Mission>(example_.mission);
      mission_->save();
    } catch (const value::Error& e) {
      throw ExampleError(file, "the mission cannot be created from it: " + describe(e));
    }
  }

  // The road: each step's operations until the mission is closed.
  void run() {
    // The step is read again after each handler, so handlers need not know which step follows, and
    // a handler may leave the step unchanged to be called again.
    while (mission_->current_step() != "closed") {
      // Counts recorded operations and is checked between handlers only, so a handler that makes
      // several calls, such as hire(), can go somewhat past the limit before the run stops.
      if (static_cast<int>(events_.size()) >= kMaxOperations) {
        const std::string what =
            "the mission did not close within " + std::to_string(kMaxOperations) +
            " operations; the last: " + events_.back().operation + " " + events_.back().note;
        // Blames whoever gave the answers: the agent command when there is one, otherwise the
        // script file.
        if (!scripted_agent()) throw AgentError("--agent-command: " + what);
        throw ExampleError(example_.script.file(), what);
      }
      // What the host does in each step.
      static constexpr std::pair<std::string_view, void (Host::*)()> kRoad[] = {
          {"initial", &Host::open},     {"worker_hiring", &Host::hire},
          {"working", &Host::work},     {"validating", &Host::validate},
          {"fixing", &Host::fix},       {"reviewing", &Host::review},
          {"reworking", &Host::rework},
      };
      const std::string step = mission_->current_step();
      // Adding a step to the mission needs an entry in this table, or the run ends with the error
      // below. "closed" needs none, since the loop condition stops there.
      const auto* handler = std::find_if(std::begin(kRoad), std::end(kRoad),
                                         [&](const auto& entry) { return entry.first == step; });
      if (handler == std::end(kRoad)) {
        throw value::RunTimeError("the mission is in an unknown step \"" + step + "\"");
      }
      (this->*handler->second)();
    }
  }

  const Mission& mission() const { return *mission_; }
  const std::vector<Event>& events() const { return events_; }

 private:
  static std::string describe(const value::Error& e) { return e.python_name() + ": " + e.what(); }

  bool scripted_agent() const { return options_.agent_command.empty(); }
  // Read from the mission at each use, so it follows a new hire later in the run.
  std::string hired() const { return text(mission_->get("assigned_agent")); }

  // Calls one operation, prints its line and keeps it for the transcript. A library error
  // becomes an ExampleError naming the script entry that was answered, else the example.
  // Where an answer came from, to name it when the library refuses it.
  struct Source {
    // At most one of the two is set. With neither, as for opening the mission, an error names the
    // example folder.
    Source(const ScriptEntry* e = nullptr) : entry(e) {}  // NOLINT: {&entry} at the call sites
    const ScriptEntry* entry = nullptr;
    std::optional<Exchange> command;  // an answer of the agent command to this exchange
  };

  // The step is read before and after f() to get both ends of the event. When f() throws, no event
  // is recorded or printed, and the run ends with the translated error. f() returns the note
  // because its text often depends on the operation's result.
  void call(std::string_view operation, Source source, const std::function<Note()>& f) {
    Event e;
    e.number = static_cast<int>(events_.size()) + 1;
    e.from = mission_->current_step();
    e.operation = operation;
    Note note;
    try {
      note = f();
    } catch (const value::Error& error) {
      const std::string what = std::string(operation) + ": " + describe(error);
      if (source.entry != nullptr) {
        throw ExampleError(example_.script.file(), source.entry->where() + ": " + what);
      }
      if (source.command) {
        throw ExampleError("--agent-command",
                           "the answer to a \"" +
                               std::string(zelq_mission::exchange_name(*source.command)) +
                               "\" exchange: " + what);
      }
      throw ExampleError(example_.dir, what);
    }
    e.to = mission_->current_step();
    e.note = std::move(note.text);
    e.edge = std::move(note.edge);
    e.setback = note.setback;
    const auto turns = zelq_quelmor::Turn::info().objects(
        {{"target", mission_->get("target")}, {"mission", mission_->get("name")}});
    // Turns beyond those already counted belong to this operation: with 5 seen and 7 now, the ones
    // at index 5 and 6 are listed. This relies on the query returning older turns first.
    for (size_t i = turns_seen_; i < turns.size(); ++i) {
      e.turns.push_back(text(turns[i]->get("turn_type")) + " by " + text(turns[i]->get("author")));
    }
    turns_seen_ = turns.size();
    // Runs over all turns, not just the new ones, so the event carries a running total.
    for (const auto& t : turns) e.cost += t->get("cost").to_double();
    // endl flushes, so the line is visible while the next operation, perhaps a slow agent or test
    // run, is under way.
    std::cout << zelq_mission::event_line(e) << std::endl;
    events_.push_back(std::move(e));
  }

  // The script's answer to the exchange the mission waits for. With an agent command the
  // script answers only the hiring and the reviews, each kind in its own order.
  const ScriptEntry& script_entry(Exchange kind) {
    // Passed along with the kind, so the script can relate the entry it hands out to the step the
    // mission is in.
    const std::string step = mission_->current_step();
    return scripted_agent() ? example_.script.take(kind, step)
                            : example_.script.take_next_of(kind, step);
  }

  void open() {
    call("open_mission", {}, [&] {
      mission_->open_mission();
      return Note{};
    });
  }

  // Saves every proposal of one script entry, loads them back from the mission and offers them in
  // the loaded order until one is accepted. Each save and each offer is an operation of its own,
  // so three proposals with the second accepted make six events: three saves, one load and two
  // assignments.
  void hire() {
    const ScriptEntry& entry = script_entry(Exchange::Hiring);
    for (const Value& proposal : entry.fields.find("proposals")->as_list()) {
      call("save_proposal", {&entry}, [&] {
        mission_->save_proposal(proposal);
        return Note{proposal_text(proposal)};
      });
    }
    List proposals;
    call("load_proposal", {&entry}, [&] {
      proposals = mission_->load_proposal();
      return Note{std::to_string(proposals.size()) + " proposals"};
    });
    for (const Value& proposal : proposals) {
      bool taken = false;
      call("assign_mission", {&entry}, [&] {
        // Read before the assignment, so a refusal shows the difficulty the proposal was up
        // against.
        const Value difficulty = mission_->get("difficulty");
        taken = mission_->assign_mission(proposal);
        if (taken) return Note{"hired " + proposal_text(proposal), "hired " + hired()};
        // A refusal is a normal result, not an error: it gets its own line and the loop goes on to
        // the next proposal.
        return Note{"refused " + proposal_text(proposal) + ": difficulty is " + text(difficulty)};
      });
      if (taken) return;
    }
    // Reached only when no proposal was accepted, or none was loaded. Returning instead would
    // leave the mission waiting for a worker and use up another script entry.
    throw ExampleError(example_.script.file(), entry.where() +
                                                   ": no proposal reaches the difficulty " +
                                                   text(mission_->get("difficulty")));
  }

  // Needs a dictionary with "name" and "level"; gives for example "bo (level 3)".
  static std::string proposal_text(const Value& proposal) {
    const Dict& d = proposal.as_dict();
    return text(*d.find("name")) + " (level " + text(*d.find("level")) + ")";
  }

  // The hired agent's response to one exchange: the script's entry, or the agent command's
  // answer to the JSON of `payload`.
  struct Response {
    // What the submit operation receives. The source travels with it, so call() can name the
    // origin if the library refuses the answer.
    Value value;
    Source source;
    bool abort = false;
  };

  // Gives both kinds of agent the same response shape, so the step handlers need not tell them
  // apart. The payload is a function because building the context is needed only for an agent
  // command; with a script it is never called.
  Response agent(Exchange kind, const std::function<Dict()>& payload) {
    Response r;
    if (scripted_agent()) {
      const ScriptEntry& entry = script_entry(kind);
      const Dict& f = entry.fields;
      Dict response;
      // The script may name another author; without one the hired agent is taken.
      const Value* author = f.find("author");
      response.set("author", author ? *author : Value(hired()));
      // An entry with a status is an abort. It carries no result or cost, and the flag makes the
      // handlers write an abort note after submitting it.
      if (const Value* status = f.find("status")) {
        response.set("status", *status);
        r.abort = true;
      } else {
        response.set("result", *f.find("result"));
        // The cost is wrapped in a dictionary of its own: a script cost of 0.25 becomes {"cost":
        // {"cost": 0.25}}, and a missing one counts as 0.0.
        response.set("cost", Dict{{"cost", f.get("cost", 0.0).to_double()}});
      }
      r.value = std::move(response);
      r.source.entry = &entry;
      return r;
    }
    // These four fields go with every exchange; the payload's own keys are added to them below.
    Dict message{
        {"exchange", Value(zelq_mission::exchange_name(kind))},
        {"mission", Value(text(mission_->get("target")) + "/" + text(mission_->get("name")))},
        {"agent", Value(hired())},
        {"step", Value(mission_->current_step())}};
    try {
      for (const auto& [k, v] : payload()) message.set(k, v);
    } catch (const value::Error& e) {
      throw ExampleError(example_.dir, "the context of a \"" +
                                           std::string(zelq_mission::exchange_name(kind)) +
                                           "\" exchange: " + describe(e));
    }
    // No working directory is set, so the command runs in the caller's. Standard error stays
    // separate, so diagnostics do not end up in the answer.
    zelq_mission::ProcessOptions run;
    run.input = value::json::dump(Value(std::move(message)), value::json::Style::Indent2Unicode);
    run.limit = options_.agent_timeout;
    const zelq_mission::ProcessResult out =
        zelq_mission::run_process({"/bin/sh", "-c", options_.agent_command}, run);
    // Covers a non-zero exit, a signal, a time-out and too much output. The command's last line on
    // standard error, if there is one, is added as the likely reason.
    if (!out.ok()) {
      std::string why = out.describe(options_.agent_timeout);
      const std::string err = last_line(out.err);
      if (!err.empty()) why += ": " + err;
      throw AgentError("--agent-command failed on a \"" +
                       std::string(zelq_mission::exchange_name(kind)) + "\" exchange: " + why);
    }
    // Remembers which exchange was answered, so a refused answer is reported against the command
    // and not against the script.
    r.source.command = kind;
    // The whole standard output is the answer, with the hired agent as author and a cost of zero.
    // The abort flag stays false on this path.
    r.value =
        Dict{{"result", Value(out.out)}, {"author", Value(hired())}, {"cost", Dict{{"cost", 0.0}}}};
    return r;
  }

  // Joins the finished titles and the errors into one line. One title "Write Code" with the word
  // "finished" gives "finished Write Code", and errors follow after "; ". A result that is not a
  // dictionary, or is empty, gives an empty note; any other must have an "errors" key.
  static Note submission_note(const Value& result, const std::vector<std::string>& done,
                              std::string_view done_word) {
    if (!result.is_dict() || result.as_dict().empty()) return Note{};
    const Dict& d = result.as_dict();
    std::string note;
    if (!done.empty()) {
      note = std::string(done_word);
      for (size_t i = 0; i < done.size(); ++i) note += (i ? ", " : " ") + done[i];
    }
    const Value& errors = *d.find("errors");
    if (errors.truthy()) {
      note += (note.empty() ? "" : "; ") + std::string("errors ") +
              value::json::dump(errors, value::json::Style::Compact);
    }
    return Note{note};
  }

  // The titles of the tasks whose status became `status` during f().
  std::vector<std::string> newly(std::string_view status, const std::function<void()>& f) {
    // The statuses are copied before f() runs, because f() is what changes them.
    std::vector<Value> before;
    for (const auto& t : mission_->task_list()) before.push_back(t->status());
    f();
    std::vector<std::string> titles;
    const auto tasks = mission_->task_list();
    // Tasks are matched by position, so the list has to keep its order during f(). The double
    // bound covers a list that grew or shrank.
    for (size_t i = 0; i < tasks.size() && i < before.size(); ++i) {
      // A task that already had the status is left out, so a title is listed only by the operation
      // that brought it there.
      if (tasks[i]->status() == Value(status) && !(before[i] == Value(status))) {
        titles.push_back(text(tasks[i]->title()));
      }
    }
    return titles;
  }

  // The caller must read the old difficulty before submitting, because by now the mission holds
  // the new one. A change from 2 to 3 reads "difficulty 2 -> 3", and the note is marked as a
  // setback.
  Note abort_note(const Value& difficulty_before) const {
    const std::string d = text(mission_->get("difficulty"));
    return Note{"the agent aborts: difficulty " + text(difficulty_before) + " -> " + d,
                "abort, difficulty " + d, true};
  }

  // A submission of task results (work or rework): the tasks it brought to `done`, its errors.
  void submit_tasks(std::string_view operation, const Response& r, std::string_view done,
                    const std::function<Dict()>& submit) {
    // `done` does double duty: it is the status the tasks are compared with and the word printed
    // before their titles.
    call(operation, r.source, [&] {
      const Value difficulty = mission_->get("difficulty");
      Value result;
      auto titles = newly(done, [&] { result = submit(); });
      // Tested after the submission, since the mission has to receive the abort as well; only the
      // note differs.
      if (r.abort) return abort_note(difficulty);
      return submission_note(result, titles, done);
    });
  }

  // The prompt and the working context are fetched inside the lambda, so a scripted run does not
  // ask the mission for them.
  void work() {
    Response r = agent(Exchange::Work, [&] {
      return Dict{{"instructions",
                   "Answer the tasks of this round (context.tasks), each in its own section "
                   "headed \"## <task title>\", in the format the prompt shows. Your standard "
                   "output is the answer."},
                  {"prompt", mission_->get_current_prompt()},
                  {"context", mission_->get_working_context()}};
    });
    submit_tasks("submit_mission", r, "finished",
                 [&] { return mission_->submit_mission(r.value); });
  }

  void validate() {
    // The tests run outside call(), because the operation only takes their outcome. The recorded
    // event therefore stands for the verdict being handed in.
    const zelq_mission::Verdict v =
        zelq_mission::run_validator(*mission_, std::chrono::milliseconds(kTestLimit));
    call("validate_mission", {}, [&] {
      // The test output is passed on only for a rejection; a success sends an empty message.
      mission_->validate_mission(v.validated, v.changed, v.validated ? Value("") : v.message);
      if (v.validated) return Note{v.summary, "tests pass"};
      // The retry count is read after the operation, so it is the updated one.
      return Note{v.summary + "; retry now " + text(mission_->get("retry")), "tests fail", true};
    });
  }

  // Works in two rounds. While the mission has no error locations, the agent is asked for them and
  // the handler returns; run() calls it again if the step is still "fixing", and with locations
  // set the agent is asked for the corrected files.
  void fix() {
    // Kept from before the submission, because the note at the end names these files.
    const Value locations = mission_->get("error_locations");
    if (!locations.truthy()) {
      Response r = agent(Exchange::ErrorLocating, [&] {
        return Dict{{"instructions",
                     "Name the code files to fix in a section headed \"## Code List to be "
                     "fixed\": a Python list of their keys in a ```python fence."},
                    {"context", mission_->get_error_locating_context()},
                    {"format", mission_->task_error_locating()->get_format_text()},
                    {"guide", mission_->task_error_locating()->get_guide_text()}};
      });
      call("submit_error_locating", r.source, [&] {
        const Value difficulty = mission_->get("difficulty");
        const Value found = mission_->submit_error_locating(r.value);
        if (r.abort) return abort_note(difficulty);
        // Not an error: the locations may still be missing on the next call, in which case the
        // agent is asked again, up to the operation limit.
        if (found.is_null()) return Note{"no \"Code List to be fixed\" section"};
        return Note{"to fix: " + value::json::dump(found, value::json::Style::Compact)};
      });
      return;
    }
    Response r = agent(Exchange::Fix, [&] {
      return Dict{{"instructions",
                   "For each item of context.code_context give the whole corrected file in a "
                   "section headed \"## <the item's title>\" (\"## Code: <path>\"), in a "
                   "```python fence."},
                  {"context", mission_->get_fixing_context()}};
    });
    call("submit_fix", r.source, [&] {
      const Value difficulty = mission_->get("difficulty");
      const Value result = mission_->submit_fix(r.value);
      if (r.abort) return abort_note(difficulty);
      // With no titles passed, the note can hold only errors. When there are none, the files that
      // were to be fixed are listed instead.
      Note note = submission_note(result, {}, "");
      if (note.text.empty()) {
        note.text = "fixed " + value::json::dump(locations, value::json::Style::Compact);
      }
      return note;
    });
  }

  // Assigns the reviewer, fetches the results to judge and submits the verdict, all from one
  // script entry, also when an agent command does the other work.
  void review() {
    // Copied before the three calls, so they all refer to the same review even after the mission
    // has moved on.
    const Value type = mission_->get("current_review");
    const ScriptEntry& entry = script_entry(Exchange::Review);
    const Dict& f = entry.fields;
    const Value reviewer = *f.find("reviewer");
    call("assign_review", {&entry}, [&] {
      // A false return is not an error; the review goes on and the line says that it stays where
      // it was.
      if (mission_->assign_review(type, reviewer)) {
        return Note{"review \"" + text(type) + "\" to " + text(reviewer)};
      }
      return Note{"review \"" + text(type) + "\" stays with its reviewer"};
    });
    size_t judged = 0;
    call("get_review_context", {&entry}, [&] {
      judged = mission_->get_review_context(type).find("results")->as_list().size();
      return Note{std::to_string(judged) + " results to judge"};
    });
    const bool approved = f.find("approved")->as_bool();
    // Optional in the script: when it is missing, a rejection is noted as concerning every task.
    const Value tasks = f.get("tasks", Value());
    call("submit_review", {&entry}, [&] {
      const Value difficulty = mission_->get("difficulty");
      Dict response{{"cost", Dict{{"cost", f.get("cost", 0.0).to_double()}}}};
      if (const Value* result = f.find("result")) response.set("result", *result);
      mission_->submit_review(type, approved, f.get("message", Value("")), response, tasks);
      if (approved) return Note{"approved by " + text(reviewer), "approved"};
      // A rejection that lands back in hiring is told apart from an ordinary one only by the step
      // reached, so this has to come after submit_review(). An approval is handled before it,
      // whatever step follows.
      if (mission_->current_step() == "worker_hiring") return abort_note(difficulty);
      std::string which = tasks.truthy() ? value::json::dump(tasks, value::json::Style::Compact)
                                         : std::string("every task");
      return Note{"rejected " + which + "; retry now " + text(mission_->get("retry")), "rejected",
                  true};
    });
  }

  void rework() {
    Response r = agent(Exchange::Rework, [&] {
      return Dict{{"instructions",
                   "Redo each result of context.tasks as context.message asks, each in its own "
                   "section headed \"## <title>\", in the task's format."},
                  {"context", mission_->get_reworking_context()}};
    });
    // The library's answer is noted the same way as for work(), but the tasks are watched for the
    // status "reworked".
    submit_tasks("submit_rework", r, "reworked", [&] { return mission_->submit_rework(r.value); });
  }

  Example& example_;
  const Options& options_;
  std::shared_ptr<Mission> mission_;
  std::vector<Event> events_;
  // How many of the mission's turns have been assigned to events so far; only call() moves it on.
  size_t turns_seen_ = 0;
};

// The outputs of a run appear only when it succeeds: the database is written under a
// ".partial" name and renamed at the end, the transcript written last.
struct Outputs {
  fs::path db;
  // Sits beside the final file, so the rename at the end stays within one folder and need not
  // copy.
  fs::path partial;
  fs::path transcript;

  explicit Outputs(const Options& o)
      : db(o.db), partial(o.db.string() + ".partial"), transcript(o.out / "transcript.md") {}

  // Takes SQLite's side files along, since a log left behind could be taken for part of a new
  // database of the same name. Files that do not exist, and failures, are ignored.
  static void remove_database(const fs::path& p) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(p.string() + suffix, ec);
  }
  // Removes the results of an earlier run before starting, so after a failure no old file can pass
  // for a new one.
  void prepare() const {
    fs::create_directories(transcript.parent_path());
    // A bare file name has no parent, and there is then no folder to create.
    if (db.has_parent_path()) fs::create_directories(db.parent_path());
    remove_database(partial);
    remove_database(db);
    std::error_code ec;
    fs::remove(transcript, ec);
  }
  void discard() const {
    // Opening another database lets go of the partial file before it is deleted.
    zelq_engine::open_database(":memory:");
    remove_database(partial);
  }
  // The database is put in place first and the transcript after it, so a transcript under its
  // final name means that the database is there too.
  void commit(const std::string& transcript_text) const {
    zelq_engine::open_database(":memory:");  // closes the file: its write-ahead log folds in
    fs::rename(partial, db);
    const fs::path tmp = transcript.string() + ".partial";
    {
      // The inner block closes the stream before the file is renamed.
      std::ofstream out(tmp, std::ios::binary);
      out << transcript_text;
      // Flushing here brings a full disk or another write error to light; the destructor would
      // drop it silently.
      if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, transcript);
  }
};

// Runs the program in a fixed order: arguments, example, output folders, mission, reports, then
// the final file names. The summary is printed only after the commit, so it never announces files
// that could not be put in place.
int run(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Loaded before prepare(), so a bad command line or an example that cannot be loaded leaves the
  // results of an earlier run untouched.
  Example example = zelq_mission::load_example(options.dir);
  const Outputs outputs(options);
  outputs.prepare();
  std::string transcript;
  std::string summary;
  try {
    // Must be open before the host saves its first record. The template folder is likewise set
    // before the mission is created.
    zelq_engine::open_database(outputs.partial.string());
    zelq_quelmor::Template::set_root(options.dir);
    Host host(example, options);
    host.create_mission();
    host.run();
    // Both reports query the records, so they are built while this database is open; commit()
    // switches to an empty one in memory.
    transcript = zelq_mission::transcript(host.mission(), host.events());
    summary = zelq_mission::summary(host.mission(), host.events());
  } catch (...) {
    // The host is already destroyed when this runs, so the partial database can be closed and
    // deleted. The exception then goes on to main(), which picks the exit code.
    outputs.discard();
    throw;
  }
  outputs.commit(transcript);
  std::cout << summary;
  // With an agent command the script's work entries are expected to be left over, so the note is
  // given only for scripted runs.
  if (options.agent_command.empty() && example.script.unused() > 0) {
    std::cout << "note: " << example.script.file().string() << ": " << example.script.unused()
              << " exchanges were not used\n";
  }
  std::cout << "\ntranscript: " << outputs.transcript.string()
            << "\ndatabase:   " << outputs.db.string() << "\n";
  return 0;
}

// Messages are printed on one line: a template error's source line and caret included.
std::string one_line(std::string s) {
  // Carriage returns are dropped and each newline becomes a separator: "a\r\nb" gives "a | b".
  std::string out;
  for (char c : s) {
    if (c == '\n') {
      out += " | ";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

}  // namespace

// Maps each kind of failure to its exit code. The specific handlers have to stand before the one
// for std::exception, which would otherwise catch usage and agent errors as well and return 1.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not end us
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::cerr << "zelq-mission: " << e.what() << "\n" << kUsage;
    return 2;
  } catch (const ExampleError& e) {
    std::cerr << "zelq-mission: " << one_line(e.what()) << "\n";
    return 2;
  } catch (const AgentError& e) {
    std::cerr << "zelq-mission: " << one_line(e.what()) << "\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "zelq-mission: " << one_line(e.what()) << "\n";
    return 1;
  }
}
