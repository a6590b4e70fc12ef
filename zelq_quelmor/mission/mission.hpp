// The mission model: Step, the empty base of stored records, and Mission, one mission on one
// target within one campaign, with the operations that build its prompts and step contexts
// (context.cpp) and the step machine that carries it from opening to closing (workflow.cpp).
//
// ---- The road of a mission --------------------------------------------------------------
//
//   auto m = zelq_engine::make<Mission>({{"target", "proj"}, {"name", "m1"}, {"owner", "ada"},
//                                        {"mission_type", "code"}});
//   m->save();
//   m->open_mission();                                  // "initial" -> "worker_hiring"
//   m->save_proposal(Dict{{"name", "bot"}, {"level", 2}});
//   m->assign_mission(m->load_proposal()[0]);           // -> "working" (level >= difficulty)
//   while (m->current_step() == "working")              // one round per answer
//     m->submit_mission(agent(m->get_current_prompt()));  // -> "validating" when all finished
//   m->validate_mission(ok, changed, message);          // -> "reviewing", "closed" or "fixing"
//   // "fixing":    submit_error_locating(agent(get_error_locating_context())),
//   //              submit_fix(agent(get_fixing_context()))          -> "validating"
//   // "reviewing": assign_review(type, who); submit_review(type, approved, guidance,
//   //              reviewer(get_review_context(type)))              -> next type or "closed"
//   // "reworking": submit_rework(agent(get_reworking_context()))    -> "validating"
//
// An agent's response is a dict: "result" (the answer text), "author", "cost" ({"cost": n}) and
// "status" ("abort" gives up the attempt: the dialog is aborted, `difficulty` rises above the
// agent's level and the mission is opened again for a stronger agent). Submissions return
// {"errors": {task or path: message}, "progressed": bool, "completed": bool}.
//
// Every exchange is logged as a Turn of the open Dialog; every store is its own transaction and
// nothing is undone when an operation fails part-way, so each contract below says what is
// stored, in which order. No operation takes a lock: one mission is driven by one caller at a
// time; missions driven by different threads at once meet only in their campaign's knowledge,
// where each merge is one transaction. Two threads driving the same mission at once are outside
// these contracts. Each must hold its own Mission object (one object used by two threads at once
// is a data race); then every store is still whole and the database stays sound, but the two
// objects go stale against each other: the stored mission is the one saved last, by either
// thread; both threads' turns land in the open dialog, interleaved (or one thread opens a second
// dialog); proposals, reviews and the nodes of the mission version are those either wrote; an
// operation may refuse, with its ordinary error, a state the other thread's stores made.
//
// Class-level settings are read through the class chain at the time of use, so a host derives a
// class from Mission that overrides them, or assigns them on Mission:
//   _task_type_dict (one dict shared by the family), _knowledge_class, _dialog_class,
//   _turn_class, _review_class, _validation_class, mission_prompt.
// _key_fields (target, campaign, name) reads the declaration's key fields and cannot be assigned.
//
// Construction: a new mission (keyword values without "skill") takes its settings, tasks and
// pattern from its mission template, the file mission_type + ".json" of the "missions" template
// folder, rendered with the parsed values of its template contexts and its runtime variables and
// read as JSON; every value the caller gave wins over the template's. Without that template (or
// one it includes or extends) the mission takes the defaults. A mission rebuilt from
// storage holds "skill" and is taken as it is. Construction stores nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/environment.hpp"
#include "value/value.hpp"
#include "zelq_engine/document.hpp"
#include "zelq_quelmor/task/task.hpp"

namespace zelq_quelmor {

class Mission;

// A refusal of the host's access check (Python's PermissionError).
class PermissionDenied : public value::Error {
 public:
  explicit PermissionDenied(const std::string& m) : value::Error("PermissionError", m) {}
};

// The host's access check of a step operation: given the mission and the operation's name
// ("submit_mission", ...), true allows it. Run right after the step check; a refusal raises
// PermissionDenied before anything is read or stored. An empty Acl checks nothing.
using Acl = std::function<bool(const Mission&, std::string_view operation)>;

using TaskList = std::vector<std::shared_ptr<Task>>;

// What a submission hands back: the error map and whether any result was stored.
struct Progress {
  value::Dict errors;
  bool progressed = false;
};

class Step : public zelq_engine::Document {
 public:
  ZQ_RECORD_CONSTRUCTOR(Step, Document);
  static const zelq_engine::ClassInfo& info();

 protected:
  explicit Step(const zelq_engine::ClassInfo& cls) : Document(cls) {}
};

class Mission : public Step {
 public:
  static const zelq_engine::ClassInfo& info();
  explicit Mission(const zelq_engine::Kwargs& kw, const zelq_engine::ClassInfo& cls = info());

  // The default prompt template, rendered with contexts, actor_role, guides and formats.
  static const std::string& default_mission_prompt();

  // The operations the mission model declares, in declaration order, with their documentation
  // texts.
  static const std::vector<OperationDoc>& operations();

  // The mission written out as a mission template: domain, skill, contexts, prompt_type and one
  // object per task (type, name, title, required_contexts), JSON indented by two spaces with
  // non-ASCII characters kept. Changes nothing.
  std::string get_template() const;
  // Applies the pattern when the mission has one; its result is ignored.
  void apply_pattern();
  // Merges the task's required contexts into `contexts` (each key once, in order of first
  // appearance), appends the task object itself to `tasks` and saves the mission.
  void add_task(const std::shared_ptr<Task>& task);

  // Attributes that are not fields: set at every construction, never stored.
  const jinja::Environment& mission_env() const { return mission_env_; }
  const jinja::Environment& review_env() const { return review_env_; }
  const jinja::Environment& skill_env() const { return skill_env_; }
  const std::shared_ptr<Task>& task_error_locating() const { return task_error_locating_; }

  // Class-level settings as this mission's class sees them.
  const zelq_engine::ClassInfo& knowledge_class() const;
  const zelq_engine::ClassInfo& dialog_class() const;
  const zelq_engine::ClassInfo& turn_class() const;
  const zelq_engine::ClassInfo& review_class() const;
  const zelq_engine::ClassInfo& validation_class() const;
  const value::Dict& task_type_dict() const;
  std::string mission_prompt() const;

  // Typed reads of the fields the workflow moves.
  std::string current_step() const;
  TaskList task_list() const;  // the mission's own task records, in order

  // ---- Prompt and context assembly (context.cpp) --------------------------------------------
  // None of these stores anything (except get_review_context, through get_open_review) or
  // checks the step.

  // The tasks of the next round: not "skipped" or "finished", every required context other than
  // their own target known (in `contexts` or the target of a finished task); of them the first
  // non-empty group of general, coding ("code/" in the target) and test-coding ("code/tests/")
  // tasks, cut to `max_task_per_round` when set and not 0 (negative: that many dropped from the
  // end). The records are the mission's own, not copies.
  TaskList get_ready_tasks() const;
  // Every required context of the tasks, each once, in order of first appearance.
  static value::List get_required_contexts(const TaskList& tasks);
  // Context items {"key", "type", "title", "content"} of the nodes the tasks require (the ready
  // tasks when `tasks` is empty), read from the mission knowledge version. A missing node that
  // one of the tasks produces is skipped. InvalidValue "No task is ready, please check if the
  // context if completed" without tasks; RunTimeError "Mission <name>: context <key> doesn't
  // exist on <target>" for another missing node.
  value::List get_context(const TaskList& tasks = {}) const;
  // {"formats": [...], "guides": [...]}: one {"title", "content"} block per task (the ready tasks
  // when `tasks` is empty), from the task's "format" block and its guide text.
  value::Dict get_task_content(const TaskList& tasks = {}) const;
  // The skill biography domain + "/" + skill + ".bio" of the "skills" folder (the mission's own
  // skill when `skill` is null or ""), rendered without variables. TypeError when the domain or
  // the skill is not a text; TemplateNotFound when the file is absent.
  std::string get_profile_biography(const value::Value& skill = {}) const;
  // `mission_prompt` (a text assigned on the object, else the class's) compiled with trim_blocks
  // anew at every call and rendered with the role text, the context items of the ready tasks and
  // the blocks of all the mission's tasks.
  std::string get_mission_prompt(const std::string& actor_role) const;
  // The body of the newest turn of that type written by the owner in the first "opened" dialog;
  // null when there is none.
  value::Value get_current_prompt(std::string_view turn_type = "question") const;
  // {"actor_role", "coding_list", "error_message"}: the pattern's code list, else the "code/"
  // keys of the mission knowledge version; the newest "redress" turn.
  value::Dict get_error_locating_context() const;
  // {"code_context", "actor_role", "error_message"}: one {"title": "Code: <path>", "content"}
  // item per error location (the argument, else `error_locations`). Locations: a list of texts,
  // one text, or null/empty (none); blank entries are skipped; a dict or a non-text entry is
  // InvalidValue; a location without its node is RunTimeError "Mission <name>: code file
  // code/<path> doesn't exist on <target>".
  value::Dict get_fixing_context(const value::Value& error_location_list = {}) const;
  // {"actor_role", "tasks", "contexts", "codes", "test_codes", "contents"} of the round.
  value::Dict get_working_context() const;
  // {"reviewer_role", "results", "contexts", "review_tasks", "pass_criteria"} from the review
  // template review_type + ".json" of the "reviews" folder; may store a new Review (through
  // get_open_review) once the template has been read.
  value::Dict get_review_context(const value::Value& review_type);
  // {"actor_role", "message", "tasks", "contexts"} for reworking the tasks a review sent back.
  value::Dict get_reworking_context() const;

  // ---- The step machine (workflow.cpp) ------------------------------------------------------
  // Every step operation begins with the step check: AssertionFailure "<target>/<name>/<step>:
  // wrong state" unless `current_step` is its step, before anything is read or stored; then the
  // host's Acl. Responses and proposals are checked whole before anything is stored: a missing
  // key is MissingKey, a value of the wrong kind TypeError, and a work, fix or rework response
  // (an aborting one too, when it names an author) whose "author" is not `assigned_agent` is
  // InvalidValue. Errors that come from the answer itself (a literal that does not read, a
  // missing image link, a failed download) become that task's or location's message.

  // The first stored "opened" dialog of the mission, or a new one (version-4 UUID, the owner as
  // author) stored now. InvalidValue "Mission is closed, no more open dialog" for a closed
  // mission.
  std::shared_ptr<zelq_engine::Document> get_open_dialog();

  // "initial" -> "worker_hiring". Refuses (InvalidValue) an empty name or a name equal to the
  // campaign, and an open dialog that holds turns ("Open failed: Mission <target>/<name> is in
  // process"). Stores, in order: the open dialog when new, the old Validation deleted, the
  // mission knowledge version dropped and branched anew from the campaign, a new Validation,
  // the "question" turn (the mission prompt, built with every task "opened"), the mission.
  void open_mission();
  // "worker_hiring": the proposal ("name" a text, "level" an integer) logged as a "proposal"
  // turn whose body is "```json\n" + the proposal as indented JSON + "\n```".
  void save_proposal(const value::Value& proposal);
  // "worker_hiring": the proposals of the open dialog, oldest first.
  value::List load_proposal();
  // "worker_hiring": false (nothing stored) when "level" is below `difficulty`; otherwise the
  // agent is hired on the dialog and the mission, and the step is "working".
  bool assign_mission(const value::Value& proposal);
  // Any step but "closed": the open dialog "aborted", `difficulty` = the agent's level + 1,
  // `assigned_agent` "", then open_mission. Returns an empty dict. InvalidValue "Mission
  // <target>/<name>: no agent was hired in this attempt" (nothing changed) when no agent was
  // hired.
  value::Dict abort_mission();

  // The output check of the task, then (with a pattern) parse, regularize and render: the pair
  // (value, error message), "" accepting. Stores nothing; errors of the parser and the pattern
  // reach the caller.
  std::pair<value::Value, std::string> regularize_task(const Task& task,
                                                       const value::Value& task_result_value,
                                                       const value::Value& pattern = {});
  // Writes an accepted result into the task's node of the mission knowledge version: bytes as
  // Base64 ("base64"), text without the explanation after a leading fenced block ("text"; a
  // fence that never closes is stored as given). One store.
  void _update_node_from_result(const Task& task, const value::Value& task_result);

  // "working": handles the ready "opened" tasks against the answer. An aborting response aborts
  // the attempt (every task "opened") and returns {}. Otherwise logs an "answer" turn (valid
  // false and the error map as compact JSON in error_msg when a task failed) and moves to
  // "validating" once every task is "finished".
  value::Dict submit_mission(const value::Value& response, const Acl& _acl = {});
  Progress _submit_task(const value::Value& output_text);
  // Applies the pattern, then stores the step "validating". No step check.
  void set_validating();

  // "validating": validated -> the first review type's review ("reviewing", every task
  // "reviewing") when `reviews` is set and `changed` is true, else close_mission(changed);
  // rejected -> a "redress" turn and "fixing" (retry - 1, every task "fixing", the Validation
  // reset) while retry > 0, else the attempt is aborted.
  void validate_mission(const value::Value& validated, const value::Value& changed,
                        const value::Value& error_message, const Acl& _acl = {});

  // "fixing": stores the locations the answer lists under "Code List to be fixed" in
  // `error_locations` and returns them (null when the answer has no such section; {} when the
  // response aborts).
  value::Value submit_error_locating(const value::Value& response, const Acl& _acl = {});
  Progress _submit_fix(const value::Value& output_text);
  // "fixing": one fix per location, under "Code: <path>" (else "Fix: <path>"); logs a "fix"
  // turn; without errors empties `error_locations` and moves to "validating". A code node held
  // as one fenced block (as the mission stores code results) is compared by the block's body
  // and keeps its opening fence line.
  value::Dict submit_fix(const value::Value& response, const Acl& _acl = {});

  // The first Review of the type that is neither "approved" nor "aborted", or a new one (one
  // ReviewTask per reviewable task) stored now. AssertionFailure "Current mission
  // <target>/<name> has no review settings" when `reviews` is empty.
  std::shared_ptr<zelq_engine::Document> get_open_review(const value::Value& review_type);
  // Hands the open review to `reviewer` when it is still "initial"; false otherwise.
  bool assign_review(const value::Value& review_type, const value::Value& reviewer);
  // "reviewing": logs a "review" turn, then approves the selected review tasks (the review
  // "approved" once all passed: the next review type, or closing after the last), or rejects:
  // a "guidance" turn, the selected reviewable tasks "reworking" and the others "reworked"
  // (retry - 1) while retry > 0, else the attempt is aborted and every review deleted.
  void submit_review(const value::Value& review_type, const value::Value& approved,
                     const value::Value& review_message, const value::Value& response,
                     const value::Value& task_list = {}, const Acl& _acl = {});

  Progress _submit_rework(const value::Value& output_text);
  // "reworking": new results of the "reworking" tasks; a "rework" turn; "validating" once every
  // task is "reworked".
  value::Dict submit_rework(const value::Value& response, const Acl& _acl = {});

  // Any step: merges the mission knowledge version into the campaign when `changed` is null or
  // true (a mission without campaign drops its "workspace/" nodes first), always drops it,
  // deletes the Validation record and stores the mission closed.
  void close_mission(const value::Value& changed);

 private:
  // Steps of the construction that run before the record's own construction.
  static jinja::Environment fetch_env(std::string_view kind);
  void expand_template(zelq_engine::Kwargs& kw) const;
  const zelq_engine::ClassInfo& setting_class(std::string_view name) const;

  jinja::Environment mission_env_;
  jinja::Environment review_env_;
  jinja::Environment skill_env_;
  std::shared_ptr<Task> task_error_locating_;
};

}  // namespace zelq_quelmor
