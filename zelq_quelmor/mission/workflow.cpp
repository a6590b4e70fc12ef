// The step machine of a mission: opening, proposals and hiring, work submission, validation
// verdicts, error locating and fixing, review rounds, rework and closing, with the abort that
// hands the mission to a stronger agent. Every store is its own transaction; the order of the
// stores is part of each operation's contract, since nothing is undone on a failure.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "value/codec.hpp"
#include "value/json.hpp"
#include "value/text.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/mission/detail/common.hpp"
#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"

namespace zelq_quelmor {

using detail::is_text;
using detail::list_of;
using detail::text_of;
using value::Dict;
using value::List;
using value::Value;
using zelq_engine::ClassInfo;
using zelq_engine::Document;
using zelq_engine::Kwargs;
using zelq_engine::RecordPtr;

namespace {

// The label that this file's error messages carry: target "proj" and name "m1" give "proj/m1".
std::string mission_path(const Mission& m) {
  return m.get("target").str() + "/" + m.get("name").str();
}

// The first check of every step operation, then the host's access check.
void step_check(const Mission& m, std::string_view step, const Acl& acl, std::string_view op) {
  // The step is compared before the access check runs, so a call at the wrong step fails the same
  // way for every caller. For a mission at "working" the message reads "proj/m1/working: wrong
  // state".
  if (!is_text(m.get("current_step"), step)) {
    throw value::AssertionFailure(mission_path(m) + "/" + m.get("current_step").str() +
                                  ": wrong state");
  }
  // An empty `acl` lets the call through. The operations that take no access check of their own
  // pass `{}` here and rely on the step alone.
  if (acl && !acl(m, op)) {
    throw PermissionDenied("Mission " + mission_path(m) + ": " + std::string(op) +
                           " refused by the access check");
  }
}

// Hands back a reference into `v`, so the caller must keep that value alive as long as it reads
// the dict.
const Dict& dict_of(const Value& v, std::string_view what) {
  if (!v.is_dict()) {
    throw value::TypeError(std::string(what) + " must be a dict, not " + v.type_name());
  }
  return v.as_dict();
}

const Value& member(const Dict& d, std::string_view key) {
  const Value* v = d.find(key);
  if (!v) throw value::MissingKey("'" + std::string(key) + "'");
  return *v;
}

// A key that is absent is MissingKey, while a key that holds null or another type is TypeError.
// `what` is a possessive, so the message reads: an agent response's "result" must be a text.
const Value& text_member(const Dict& d, std::string_view key, std::string_view what) {
  const Value& v = member(d, key);
  if (!v.is_text()) {
    throw value::TypeError(std::string(what) + " \"" + std::string(key) +
                           "\" must be a text, not " + v.type_name());
  }
  return v;
}

// The response's "cost" entry of its "cost" dict; 0.0 when either is absent.
double response_cost(const Dict& response) {
  // The amount is nested: {"cost": {"cost": 0.5}} reads as 0.5. Only absence counts as 0.0; an
  // outer "cost" that is present but null or a bare number is refused as not being a dict.
  const Value* cost = response.find("cost");
  if (!cost) return 0.0;
  const Dict& d = dict_of(*cost, "an agent response's \"cost\"");
  const Value* n = d.find("cost");
  if (!n) return 0.0;
  if (!n->is_int() && !n->is_float()) {
    throw value::TypeError("an agent response's cost must be a number, not " + n->type_name());
  }
  return n->to_double();
}

// A response without a "status" is an ordinary answer. The submit operations ask this before they
// read "result", so an abort needs neither a result nor a cost.
bool is_abort(const Dict& response) {
  const Value* status = response.find("status");
  return status && is_text(*status, "abort");
}

// Another agent's work, or another agent's abort, never lands in the hired agent's attempt.
void check_author(const Mission& m, const Value& author) {
  if (!(author == m.get("assigned_agent"))) {
    throw value::InvalidValue("Mission " + mission_path(m) + ": the response's author " +
                              author.repr() + " is not the hired agent " +
                              m.get("assigned_agent").repr());
  }
}

// What a work, fix or rework submission reads of its response, checked before any store.
struct Answer {
  Value result;
  Value author;
  double cost = 0.0;
};

// Throws on the first part that is missing, of the wrong type or from another author. The submit
// operations call it before they write nodes, tasks or turns, so a refused response leaves the
// work as it was.
Answer read_answer(const Mission& m, const Dict& response) {
  Answer a;
  a.result = text_member(response, "result", "an agent response's");
  a.author = text_member(response, "author", "an agent response's");
  a.cost = response_cost(response);
  check_author(m, a.author);
  return a;
}

// An abort may leave out its author, but one that is given must be the hired agent.
void check_aborting_author(const Mission& m, const Dict& response) {
  if (const Value* author = response.find("author")) check_author(m, *author);
}

// One more than the largest signed 64-bit integer, hence an arbitrary-size Int. The local static
// is built once, on first use, also when several threads arrive together.
const value::Int& two_to_63() {
  static const value::Int n = value::Int::shift_left(value::Int(1), value::Int(63));
  return n;
}

// One logged exchange of the open dialog. A null author or cost leaves the field's default.
void write_turn(const Mission& m, const Document& dialog, std::string_view type,
                const Value& author, std::optional<double> cost, const Value& body,
                bool valid = true, std::optional<std::string> error_msg = std::nullopt) {
  // The turn id is drawn at random, so it says nothing about the order of the turns.
  Kwargs kw{{"target", m.get("target")},
            {"mission", m.get("name")},
            {"dialog_id", dialog.get("dialog_id")},
            {"turn_id", value::random_int(value::Int(1), two_to_63())},
            {"turn_type", Value(type)}};
  if (!author.is_null()) kw.set("author", author);
  // Tests whether a cost was given, not its amount: a cost of 0.0 is still stored.
  if (cost) kw.set("cost", *cost);
  if (!valid) kw.set("valid", false);
  if (error_msg) kw.set("error_msg", std::move(*error_msg));
  kw.set("body", body);
  zelq_engine::as<Document>(m.turn_class().create(kw))->save();
}

std::string error_json(const Dict& errors) {
  return value::json::dump(Value(errors), value::json::Style::Compact);
}

// The result of a submission. `errors` maps a task name or a code path to its message,
// `progressed` tells that at least one node was written, and `completed` that the mission moved on
// to "validating". An abort returns an empty dict instead, which has none of these keys.
Dict submission(Dict errors, bool progressed, bool completed) {
  return Dict{
      {"errors", Value(std::move(errors))}, {"progressed", progressed}, {"completed", completed}};
}

// Null when no dialog is open; should several be open, the first one found is taken.
RecordPtr find_open_dialog(const Mission& m) {
  auto found = m.dialog_class().objects(
      {{"target", m.get("target")}, {"mission", m.get("name")}, {"status", "opened"}});
  return found.empty() ? nullptr : found.front();
}

// The open dialog of an attempt that is to be aborted, with the hired agent's level. Refused
// before anything changes when no agent was hired: the new difficulty could not be computed.
std::pair<std::shared_ptr<Document>, value::Int> hired_attempt(const Mission& m) {
  if (is_text(m.get("status"), "closed")) {
    throw value::InvalidValue("Mission is closed, no more open dialog");
  }
  RecordPtr dialog = find_open_dialog(m);
  // The level is on the dialog because assign_mission stores it there at hiring. Without an open
  // dialog the level stays null and ends in the same refusal as a dialog without a level.
  const Value level = dialog ? dialog->get("agent_level") : Value();
  if (!level.is_int()) {
    throw value::InvalidValue("Mission " + mission_path(m) +
                              ": no agent was hired in this attempt");
  }
  // The caller gets both things an abort needs: the dialog to mark "aborted" and the level from
  // which the next difficulty is counted.
  return {zelq_engine::as<Document>(dialog), level.as_int()};
}

// A null or empty list selects every task, so a reviewer who names no titles speaks about the
// whole mission.
bool selected(const Value& title, const Value& task_list) {
  if (task_list.is_null() || task_list.as_list().empty()) return true;
  for (const Value& entry : task_list.as_list()) {
    if (entry == title) return true;
  }
  return false;
}

// The opening fence line and the body of a node stored as one fenced block.
struct Fenced {
  std::string opening;
  std::string body;
};

// Takes a stored block apart so that a fix can be compared with its body alone. "```python\nx =
// 1\n```" gives the opening "```python" and the body "x = 1". Text that does not start with a
// fence, or whose fence does not read as a block, gives nullopt and is then handled as bare
// content.
std::optional<Fenced> fenced_shape(const Value& stored) {
  if (!stored.is_text() || !stored.as_text().starts_with("```")) return std::nullopt;
  const Value block = Parser::strip_explanation(stored);
  if (!block.is_text()) return std::nullopt;
  std::string_view s = block.as_text();
  const size_t eol = s.find('\n');
  // Room for the three characters of the closing fence must remain after the first newline, or the
  // unsigned subtraction below would wrap around. The smallest block that passes is like
  // "```python\n```": newline at 9, size 13, and an empty body.
  if (eol == std::string_view::npos || s.size() < eol + 1 + 3) return std::nullopt;
  std::string_view body = s.substr(eol + 1, s.size() - 3 - (eol + 1));
  // Takes off just the newline that belongs to the closing fence; further blank lines at the end
  // are part of the code.
  if (body.ends_with('\n')) body.remove_suffix(1);
  return Fenced{std::string(s.substr(0, eol)), std::string(body)};
}

// The inverse of fenced_shape. The newline is added only when the code lacks one, so the closing
// fence starts a line of its own without a blank line before it.
std::string refence(const Fenced& shape, const std::string& code) {
  std::string out = shape.opening + "\n" + code;
  if (!code.ends_with('\n')) out += '\n';
  return out + "```";
}

// regularize_task, where the errors that come from the answer itself (a literal that does not
// read, a missing image link, a failed download) become the task's message.
std::pair<Value, std::string> regularize(const Task& task, const Value& result,
                                         const Value& pattern, bool answer_errors_as_messages) {
  // A result that fails the task's own check is returned untouched with its message, and the
  // pattern does not see it. Without a pattern a passing result is also returned untouched, with
  // an empty message.
  std::string message = task.validate_output(result);
  if (!message.empty() || pattern.is_null()) return {result, message};
  auto record = pattern.object_as<Pattern>();
  if (!record) {
    throw value::TypeError("a mission's pattern must be a Pattern, not " + pattern.type_name());
  }
  Value typed;
  try {
    // Only this parse is inside the try. Errors thrown by the pattern itself or by build_output
    // reach the caller whatever the flag says, since they do not come from reading the answer.
    typed = Parser::parse_output(result, task.output_type(), task.output_format());
  } catch (const value::Error& e) {
    // regularize_task passes false and sees the exception; the submission loop passes true, so
    // that one unreadable section does not stop the other tasks.
    if (!answer_errors_as_messages) throw;
    return {result, e.python_name() + ": " + e.what()};
  }
  // The pattern works on the parsed value, and build_output turns what it returns back into the
  // task's output form. A non-empty `error` comes back together with that output, so a caller must
  // look at the message before it uses the value.
  auto [regular, error] = record->regularize(task.target(), typed);
  return {Parser::build_output(regular, task.output_type(), task.output_format()), error};
}

}  // namespace

// ---- open dialog ------------------------------------------------------------------------

std::shared_ptr<Document> Mission::get_open_dialog() {
  if (is_text(get("status"), "closed")) {
    throw value::InvalidValue("Mission is closed, no more open dialog");
  }
  // Reusing the open dialog gathers the turns of one attempt in one place. Once an abort has set
  // its status to "aborted" the lookup misses it, and the next call starts a new dialog. No status
  // is passed below, so finding the new dialog again depends on the class's default being
  // "opened".
  if (RecordPtr dialog = find_open_dialog(*this)) return zelq_engine::as<Document>(dialog);
  auto dialog = zelq_engine::as<Document>(dialog_class().create({{"target", get("target")},
                                                                 {"mission", get("name")},
                                                                 {"dialog_id", value::uuid4()},
                                                                 {"author", get("owner")}}));
  return dialog->save();
}

// ---- opening, proposals, hiring, abort --------------------------------------------------

void Mission::open_mission() {
  // Needs the step "initial", which is why the abort paths store that step before they call this
  // method again.
  step_check(*this, "initial", {}, "open_mission");
  // The mission's knowledge version is named after the mission and dropped at every opening:
  // a name shared with the campaign would drop the campaign's own knowledge.
  const Value& name = get("name");
  const Value& campaign = get("campaign");
  if (!name.is_text() || name.as_text().empty() || name == campaign) {
    throw value::InvalidValue("Mission " + mission_path(*this) + ": the name " + name.repr() +
                              " must be a non-empty text other than the campaign " +
                              campaign.repr());
  }
  // A dialog that already has a turn belongs to an attempt under way. The question written at the
  // end of this method is such a turn, so an abort has to close the old dialog before it reopens
  // the mission.
  auto dialog = get_open_dialog();
  const Value& target = get("target");
  if (!turn_class()
           .objects(
               {{"target", target}, {"mission", name}, {"dialog_id", dialog->get("dialog_id")}})
           .empty()) {
    throw value::InvalidValue("Open failed: Mission " + mission_path(*this) + " is in process");
  }
  if (RecordPtr old = validation_class().load(
          {{"target", target}, {"campaign", campaign}, {"mission", name}})) {
    zelq_engine::as<Document>(old)->delete_();
  }
  const ClassInfo& nodes = knowledge_class();
  // Dropping comes first, so that nodes written in an earlier attempt do not carry over into the
  // version made anew from the campaign.
  KnowledgeNode::drop_version({{"target", target}, {"version_name", name}}, nodes);
  KnowledgeNode::new_version({{"target", target}, {"source", campaign}, {"version_name", name}},
                             nodes);
  zelq_engine::as<Document>(
      validation_class().create({{"target", target}, {"campaign", campaign}, {"mission", name}}))
      ->save();

  // Every task is opened before the prompt is built, so that a reopening after an abort that
  // left tasks "finished" takes them again instead of finding no ready task.
  const TaskList tasks = task_list();
  // The old statuses are kept by position. Building the prompt can throw, and the tasks in memory
  // must then read as they did before the call.
  std::vector<Value> before;
  for (const auto& task : tasks) {
    before.push_back(task->status());
    task->set("status", "opened");
  }
  std::string prompt;
  try {
    prompt = get_mission_prompt(get_profile_biography());
  } catch (...) {
    for (size_t i = 0; i < tasks.size(); ++i) tasks[i]->set("status", before[i]);
    throw;
  }
  // The question is logged before the step changes: if this store fails, the mission is still at
  // "initial". The save below stores the new step together with the reopened tasks.
  write_turn(*this, *dialog, "question", get("owner"), 0.01, Value(std::move(prompt)));
  set("current_step", "worker_hiring");
  save();
}

namespace {

struct Proposal {
  Value name;
  value::Int level;
};

// Saving and assigning share these checks, so a proposal that could not be assigned for its form
// is not logged either. Other keys are ignored here but stay in the logged text, because
// save_proposal dumps the whole proposal.
Proposal read_proposal(const Value& proposal) {
  const Dict& d = dict_of(proposal, "a proposal");
  Proposal p;
  p.name = text_member(d, "name", "a proposal's");
  const Value& level = member(d, "level");
  if (!level.is_int()) {
    throw value::TypeError("a proposal's \"level\" must be an integer, not " + level.type_name());
  }
  p.level = level.as_int();
  return p;
}

}  // namespace

void Mission::save_proposal(const Value& proposal) {
  step_check(*this, "worker_hiring", {}, "save_proposal");
  const Proposal p = read_proposal(proposal);
  // load_proposal cuts this wrapping off by position, so the two must change together: the opening
  // "```json\n" is 8 characters long and the closing "\n```" is 4.
  std::string body =
      "```json\n" + value::json::dump(proposal, value::json::Style::Indent2Unicode) + "\n```";
  auto dialog = get_open_dialog();
  write_turn(*this, *dialog, "proposal", p.name, 0.01, Value(std::move(body)));
}

// Reads the proposals back from the turns of the open dialog, so those made in an aborted attempt
// are left out.
List Mission::load_proposal() {
  step_check(*this, "worker_hiring", {}, "load_proposal");
  auto dialog = get_open_dialog();
  List out;
  for (const auto& turn : turn_class().objects({{"target", get("target")},
                                                {"mission", get("name")},
                                                {"dialog_id", dialog->get("dialog_id")},
                                                {"turn_type", "proposal"}})) {
    const std::string& body = text_of(turn->get("body"), "a proposal turn's body");
    // The slice from 8 to -4 drops the fence lines that save_proposal added and leaves the JSON
    // between them.
    out.push_back(value::json::parse(value::text::slice(body, 8, -4)));
  }
  return out;
}

// A level equal to the difficulty is enough: at difficulty 2, level 1 is turned down and level 2
// is hired. A level too low returns false with nothing stored, while a malformed proposal throws.
// The proposal is not looked up among the saved ones.
bool Mission::assign_mission(const Value& proposal) {
  step_check(*this, "worker_hiring", {}, "assign_mission");
  const Proposal p = read_proposal(proposal);
  if (p.level < get("difficulty").as_int()) return false;
  auto dialog = get_open_dialog();
  // The dialog is stored before the mission reaches "working", so a mission at that step has the
  // level that an abort needs. The agent's name goes on both records; check_author compares with
  // the one on the mission.
  dialog->update({{"assigned_agent", p.name}, {"agent_level", p.level}});
  update({{"assigned_agent", p.name}, {"current_step", "working"}});
  return true;
}

// Ends the attempt and opens the next one at once. The new difficulty is counted from the hired
// agent's level, not from the old difficulty: an agent of level 3 hired at difficulty 1 leaves
// difficulty 4, which that level no longer meets.
Dict Mission::abort_mission() {
  auto [dialog, level] = hired_attempt(*this);
  // The order matters: open_mission refuses a dialog that has turns, so this one must stop being
  // "opened" first, and it refuses a mission whose step is not yet "initial".
  dialog->update({{"status", "aborted"}});
  update(
      {{"difficulty", level + value::Int(1)}, {"assigned_agent", ""}, {"current_step", "initial"}});
  open_mission();
  return Dict{};
}

// ---- task results -----------------------------------------------------------------------

std::pair<Value, std::string> Mission::regularize_task(const Task& task,
                                                       const Value& task_result_value,
                                                       const Value& pattern) {
  return regularize(task, task_result_value, pattern, false);
}

void Mission::_update_node_from_result(const Task& task, const Value& task_result) {
  const Value& target = get("target");
  const Value& version = get("name");
  const ClassInfo& nodes = knowledge_class();
  auto node = detail::load_node(nodes, target, task.target(), version);
  Value encoding;
  Value stored;
  // Bytes are stored as base64 text, and the encoding field tells a reader how to turn the value
  // back.
  if (task_result.is_bytes()) {
    encoding = "base64";
    stored = value::base64_encode(task_result.as_bytes());
  } else {
    encoding = "text";
    stored = Task::strip_explanation(task_result);
    // A fence that never closes strips to nothing; storing that would wipe the node.
    if (stored.is_null()) stored = task_result;
  }
  if (node && (!(node->get("value") == stored) || !(node->get("encoding") == encoding))) {
    node->update({{"encoding", encoding}, {"value", stored}});
    return;
  }
  zelq_engine::as<Document>(nodes.create({{"target", target},
                                          {"key", task.target()},
                                          {"version", version},
                                          {"encoding", encoding},
                                          {"value", stored}}))
      ->save();
}

// ---- work submission --------------------------------------------------------------------

namespace {

// The loop shared by work and rework: each task's section, the single-task rule, the checks,
// the node write. The tasks stored before an error that reaches the caller are saved with
// their new status first, so the mission in memory and in storage agree.
template <class MissingMessage>
Progress handle_tasks(Mission& m, const TaskList& tasks, const Value& output_text,
                      std::string_view done_status, MissingMessage missing) {
  Progress p;
  // Counts the tasks of the whole mission, not those passed in: a last remaining task of a larger
  // mission still needs its own section.
  const bool single = m.task_list().size() == 1;
  const Value& pattern = m.get("pattern");
  try {
    for (const auto& task : tasks) {
      Value section = task->extract_output(output_text);
      // In a mission with one task the agent may leave out the heading; the whole answer is then
      // the task's result.
      if (!section.truthy() && single) section = output_text;
      if (!section.truthy()) {
        // A failed task is recorded and the loop goes on, so good sections in the same answer are
        // still stored and need not be sent again.
        p.errors.set(task->name(), missing(*task));
        continue;
      }
      auto [regular, message] = regularize(*task, section, pattern, true);
      if (!message.empty()) {
        p.errors.set(task->name(), Value(std::move(message)));
        continue;
      }
      // The node is written before the status changes. If the store throws, the task keeps its old
      // status and is taken again by the next submission.
      m._update_node_from_result(*task, regular);
      task->set("status", Value(done_status));
      p.progressed = true;
    }
  } catch (...) {
    if (p.progressed) m.save();
    throw;
  }
  // The loop changed the statuses in memory; this one save stores them together.
  if (p.progressed) m.save();
  return p;
}

// True for a mission without tasks.
bool all_tasks(const Mission& m, std::string_view status) {
  for (const auto& task : m.task_list()) {
    if (!is_text(task->status(), status)) return false;
  }
  return true;
}

}  // namespace

Progress Mission::_submit_task(const Value& output_text) {
  TaskList opened;
  // The list is fixed before any section is stored, so a task that this answer makes ready waits
  // for the next submission.
  for (const auto& task : get_ready_tasks()) {
    if (is_text(task->status(), "opened")) opened.push_back(task);
  }
  return handle_tasks(*this, opened, output_text, "finished", [](const Task& task) {
    return Value("Section " + task.title().str() + " not found");
  });
}

// One round of work. Sections that pass are stored even when others fail, the whole answer is
// logged as one turn, and the mission moves on once no task is left unfinished. An abort takes
// another path and returns an empty dict.
Dict Mission::submit_mission(const Value& response, const Acl& _acl) {
  step_check(*this, "working", _acl, "submit_mission");
  const Dict& r = dict_of(response, "an agent response");
  if (is_abort(r)) {
    check_aborting_author(*this, r);
    // The same sequence as abort_mission, but the tasks are set to "opened" as well. The level is
    // read first, so a refusal changes nothing.
    auto [dialog, level] = hired_attempt(*this);
    dialog->update({{"status", "aborted"}});
    for (const auto& task : task_list()) task->set("status", "opened");
    set("difficulty", level + value::Int(1));
    set("assigned_agent", "");
    set("current_step", "initial");
    // Stores the difficulty, the cleared agent, the step and the task statuses together, before
    // open_mission starts its own stores.
    save();
    open_mission();
    return Dict{};
  }
  const Answer a = read_answer(*this, r);
  auto dialog = get_open_dialog();
  Progress p = _submit_task(a.result);
  if (!p.errors.empty()) {
    // The step stays "working". The turn is marked invalid and carries the messages as JSON, while
    // the tasks that passed keep the status "finished".
    write_turn(*this, *dialog, "answer", a.author, a.cost, a.result, false, error_json(p.errors));
    return submission(std::move(p.errors), p.progressed, false);
  }
  write_turn(*this, *dialog, "answer", a.author, a.cost, a.result);
  // An answer without errors may still leave tasks open. When code needs a design note and tests
  // need the code, the first two rounds return completed false and the third returns true.
  if (all_tasks(*this, "finished")) {
    set_validating();
    return submission({}, p.progressed, true);
  }
  return submission({}, p.progressed, false);
}

// The pattern is applied before the step is stored, so if it throws, the mission stays at the step
// it was in.
void Mission::set_validating() {
  apply_pattern();
  update({{"current_step", "validating"}});
}

// ---- validation verdicts ----------------------------------------------------------------

namespace {

// Changes the tasks in memory only; the callers store them by passing "tasks" to the update that
// follows.
void set_all_statuses(const Mission& m, std::string_view status) {
  for (const auto& task : m.task_list()) task->set("status", Value(status));
}

}  // namespace

// Turns a verdict into one of four moves: to "reviewing" when it passes, something changed and
// reviews are set; to closing when it passes otherwise; to "fixing" while retries remain; and to
// an abort with a new opening when they are spent.
void Mission::validate_mission(const Value& validated, const Value& changed,
                               const Value& error_message, const Acl& _acl) {
  step_check(*this, "validating", _acl, "validate_mission");
  if (validated.truthy()) {
    const Value& reviews = get("reviews");
    if (reviews.truthy() && changed.truthy()) {
      const Value first = list_of(reviews, "reviews").front();
      // The review record exists before the mission names it and before the step changes, so a
      // mission at "reviewing" has a review to assign.
      get_open_review(first);
      update({{"current_review", first}});
      set_all_statuses(*this, "reviewing");
      update({{"current_step", "reviewing"}, {"tasks", get("tasks")}});
    } else {
      close_mission(changed);
    }
    return;
  }
  // With retry 1, the first failed verdict goes to "fixing" and leaves 0, and the next one aborts.
  // Rejections in submit_review draw on the same count.
  const value::Int retry = get("retry").as_int();
  if (retry <= value::Int(0)) {
    auto [dialog, level] = hired_attempt(*this);
    dialog->update({{"status", "aborted"}});
    update({{"difficulty", level + value::Int(1)},
            {"assigned_agent", ""},
            {"current_step", "initial"}});
    open_mission();
    return;
  }
  // Checked after the abort branch, which does not read the message; a verdict that spends the
  // attempt may come without one.
  if (!error_message.is_text()) {
    throw value::TypeError("a validation message must be a text, not " + error_message.type_name());
  }
  auto dialog = get_open_dialog();
  write_turn(*this, *dialog, "redress", get("owner"), 0.01, error_message);
  set_all_statuses(*this, "fixing");
  update({{"current_step", "fixing"}, {"retry", retry - value::Int(1)}, {"tasks", get("tasks")}});
  for (const auto& record : validation_class().objects(
           {{"target", get("target")}, {"campaign", get("campaign")}, {"mission", get("name")}})) {
    zelq_engine::as<Document>(record)->update(
        {{"status", "validated"}, {"check_error_message", ""}});
  }
}

// ---- error locating and fixing ----------------------------------------------------------

Value Mission::submit_error_locating(const Value& response, const Acl& _acl) {
  // Stores the list of files that submit_fix will work through. The step stays "fixing", no turn
  // is logged and the response's cost is not read.
  step_check(*this, "fixing", _acl, "submit_error_locating");
  const Dict& r = dict_of(response, "an agent response");
  if (is_abort(r)) {
    check_aborting_author(*this, r);
    return abort_mission();
  }
  const Value& result = text_member(r, "result", "an agent response's");
  check_author(*this, text_member(r, "author", "an agent response's"));
  const Value raw = task_error_locating()->extract_output(result);
  // Null tells the caller that the answer had no usable section; the locations stored earlier are
  // kept.
  if (!raw.truthy()) return Value();
  Value locations = Parser::parse_output(raw);
  detail::error_location_list(locations);  // refuses what no fix step could read
  set("error_locations", std::move(locations));
  save();
  return get("error_locations");
}

// Works through the located files one by one. Each file ends as updated, skipped or listed in the
// errors, and a failure in one leaves the updates of the others in place.
Progress Mission::_submit_fix(const Value& output_text) {
  const std::vector<std::string> locations = detail::error_location_list(get("error_locations"));
  Progress p;
  const Value& target = get("target");
  const Value& version = get("name");
  const Value& pattern = get("pattern");
  const ClassInfo& nodes = knowledge_class();
  for (const std::string& location : locations) {
    const std::string path = detail::code_path(location);
    const Value key(path);
    Value fix;
    try {
      // For "app/main.py" the section "Code: app/main.py" is tried first and "Fix: app/main.py"
      // second; the first one with content wins.
      for (const char* prefix : {"Code: ", "Fix: "}) {
        Value section = Parser::extract_output(Value(prefix + path), output_text);
        fix = section.is_null() ? section : Parser::parse_output(section);
        if (fix.truthy()) break;
      }
    } catch (const value::Error& e) {
      // An unreadable section counts against its own file and the loop goes on to the next.
      p.errors.set(key, Value(e.python_name() + ": " + e.what()));
      continue;
    }
    // A listed file without a section is left as it is and is not an error, so an answer may cover
    // some of the files.
    if (!fix.truthy()) continue;
    // A fix must be code: a literal read as a list or dict, image bytes, or a fence that never
    // closes is of the wrong kind.
    const Value stripped = fix.is_text() ? Parser::strip_explanation(fix) : Value();
    if (!stripped.is_text()) {
      p.errors.set(key, "Format or Type Error");
      continue;
    }
    const std::string& code = stripped.as_text();
    // Both conditions are needed: a real file of 100 characters or more may contain the phrase, in
    // a comment for example, and must still be taken as code.
    if (value::text::length(code) < 100 &&
        value::text::contains(value::text::lower(code), "no fix needed")) {
      continue;
    }
    // Locations leave out the "code/" folder that node keys have: "app/main.py" is stored under
    // "code/app/main.py". The errors use the shorter form.
    auto node = detail::load_node(nodes, target, Value("code/" + path), version);
    if (!node) {
      p.errors.set(key, "Code file not found");
      continue;
    }
    const Value& old = node->get("value");
    // The mission stores its own code results as one fenced block: a fix is compared with the
    // block's body and stored back in the same shape.
    const std::optional<Fenced> shape = fenced_shape(old);
    const Value old_code = shape ? Value(shape->body) : old;
    if (!(Parser::parse_format(old_code) == Parser::parse_format(stripped))) {
      p.errors.set(key, "Format or Type Error");
      continue;
    }
    const size_t old_length = old_code.is_text() ? value::text::length(old_code.as_text()) : 0;
    // Guards against an answer that returns a fragment instead of the whole file. For old code of
    // 200 characters a fix of 100 passes and one of 99 is refused. Old content that is not text
    // counts as 0 and passes.
    if (old_length > 2 * value::text::length(code)) {
      p.errors.set(key, "Fix has lost a lot of data");
      continue;
    }
    Value regular = stripped;
    if (!pattern.is_null()) {
      auto record = pattern.object_as<Pattern>();
      if (!record) {
        throw value::TypeError("a mission's pattern must be a Pattern, not " + pattern.type_name());
      }
      auto [value, message] = record->regularize(key, stripped);
      if (!message.empty()) {
        p.errors.set(key, Value(std::move(message)));
        continue;
      }
      regular = std::move(value);
    }
    // Puts the new code back behind the old opening line, so the next fix finds the same shape.
    if (shape && regular.is_text()) regular = refence(*shape, regular.as_text());
    node->update({{"value", regular}});
    p.progressed = true;
  }
  return p;
}

Dict Mission::submit_fix(const Value& response, const Acl& _acl) {
  step_check(*this, "fixing", _acl, "submit_fix");
  const Dict& r = dict_of(response, "an agent response");
  if (is_abort(r)) {
    check_aborting_author(*this, r);
    return abort_mission();
  }
  const Answer a = read_answer(*this, r);
  Progress p = _submit_fix(a.result);
  auto dialog = get_open_dialog();
  // The error locations are kept and the step stays "fixing", so the agent can send the same files
  // again.
  if (!p.errors.empty()) {
    write_turn(*this, *dialog, "fix", a.author, a.cost, a.result, false, error_json(p.errors));
    return submission(std::move(p.errors), p.progressed, false);
  }
  // Emptied before the mission is validated again, so that another failed verdict starts with
  // locating the errors anew and not with the old list.
  update({{"error_locations", List{}}});
  write_turn(*this, *dialog, "fix", a.author, a.cost, a.result);
  set_validating();
  // Completed even when no node changed: if the agent says of every file that no fix is needed,
  // the mission still goes back for a verdict.
  return submission({}, p.progressed, true);
}

// ---- review rounds ----------------------------------------------------------------------

std::shared_ptr<Document> Mission::get_open_review(const Value& review_type) {
  const Value& reviews = get("reviews");
  if (!reviews.truthy()) {
    throw value::AssertionFailure("Current mission " + mission_path(*this) +
                                  " has no review settings");
  }
  const Value& target = get("target");
  const Value& campaign = get("campaign");
  const Value& name = get("name");
  // A review that is neither approved nor aborted is still open and is used again, so a second
  // round after a rework continues the same record with its earlier approvals.
  for (const auto& review : review_class().objects({{"target", target},
                                                    {"campaign", campaign},
                                                    {"mission", name},
                                                    {"review_type", review_type}})) {
    const Value& status = review->get("status");
    if (!is_text(status, "approved") && !is_text(status, "aborted")) {
      return zelq_engine::as<Document>(review);
    }
  }
  // The reviewable tasks are copied by title when the review is created. Each copy has its own
  // "passed" mark, which lets approvals add up over several calls.
  List review_tasks;
  for (const auto& task : task_list()) {
    if (task->reviewable()) {
      review_tasks.push_back(
          zelq_engine::to_value(ReviewTask::info().create({{"title", task->title()}})));
    }
  }
  auto review = zelq_engine::as<Document>(review_class().create({{"target", target},
                                                                 {"campaign", campaign},
                                                                 {"mission", name},
                                                                 {"tasks", Value(review_tasks)},
                                                                 {"review_type", review_type},
                                                                 {"review_id", value::uuid4()}}));
  return review->save();
}

// Only a review still at "initial" takes a reviewer. False means that one was assigned before, and
// the record keeps that reviewer.
bool Mission::assign_review(const Value& review_type, const Value& reviewer) {
  auto review = get_open_review(review_type);
  if (!is_text(review->get("status"), "initial")) return false;
  review->update({{"status", "opened"}, {"reviewer", reviewer}});
  return true;
}

// A rejection with retries left sends the selected tasks to rework, and one without ends the
// attempt. An approval marks the selected tasks and moves on, to the next review type or to
// closing, when none is left unapproved. The arguments are checked before the first store.
void Mission::submit_review(const Value& review_type, const Value& approved,
                            const Value& review_message, const Value& response,
                            const Value& task_list, const Acl& _acl) {
  step_check(*this, "reviewing", _acl, "submit_review");
  const Dict& r = dict_of(response, "a reviewer response");
  const double cost = response_cost(r);
  const Value* result = r.find("result");
  if (result && !result->is_text()) {
    throw value::TypeError("a reviewer response's \"result\" must be a text, not " +
                           result->type_name());
  }
  const bool approving = approved.truthy();
  const value::Int retry = get("retry").as_int();
  const bool spent = retry <= value::Int(0);
  // A rejection with the retries spent reads neither the titles nor the message.
  if ((approving || !spent) && !task_list.is_null() && !task_list.is_sequence()) {
    throw value::TypeError("task_list must be a list of task titles, not " + task_list.type_name());
  }
  // Called for its refusal alone; the result is read again in the abort branch below.
  if (!approving && spent) hired_attempt(*this);  // refused before anything is stored
  if (!approving && !spent && !review_message.is_text()) {
    throw value::TypeError("a review message must be a text, not " + review_message.type_name());
  }

  auto review = get_open_review(review_type);
  auto dialog = get_open_dialog();
  write_turn(*this, *dialog, "review", review->get("reviewer"), cost, result ? *result : Value(""));

  // Hands out the records that the review itself holds, so setting a field on one changes the
  // review, and review->save() stores it.
  auto review_tasks = [&review]() {
    std::vector<std::shared_ptr<zelq_engine::Record>> out;
    for (const Value& entry : list_of(review->get("tasks"), "a review's tasks")) {
      if (auto rt = entry.object_as<zelq_engine::Record>()) out.push_back(std::move(rt));
    }
    return out;
  };

  if (approving) {
    bool all_passed = true;
    for (const auto& rt : review_tasks()) {
      // With two tasks, an approval naming the first marks it and returns below; a later one
      // naming the second completes the review.
      if (selected(rt->get("title"), task_list)) rt->set("passed", true);
      all_passed = all_passed && rt->get("passed").truthy();
    }
    // Saved before the early return, so a partial approval is kept for the next call.
    review->save();
    if (!all_passed) return;
    review->update({{"status", "approved"}});
    const List& types = list_of(get("reviews"), "reviews");
    if (types.back() == review_type) {
      close_mission(true);
      return;
    }
    Value next = types.front();
    // Searches from the end, so of a repeated type the last place counts: in [a, b, a, c] an
    // approved "a" leads to "c". The index i + 1 stays in range because the last type was handled
    // above. A type that is not in the list leaves `next` at the first one.
    for (size_t i = types.size(); i-- > 0;) {
      if (types[i] == review_type) {
        next = types[i + 1];
        break;
      }
    }
    get_open_review(next);
    update({{"current_review", next}});
    return;
  }

  const Kwargs all_reviews{
      {"target", get("target")}, {"campaign", get("campaign")}, {"mission", get("name")}};
  if (spent) {
    auto [open, level] = hired_attempt(*this);
    open->update({{"status", "aborted"}});
    // The reviews are marked before the mission is reopened and deleted after it. If the opening
    // throws, they remain as "aborted", which get_open_review passes over.
    for (const auto& record : review_class().objects(all_reviews)) {
      zelq_engine::as<Document>(record)->update({{"status", "aborted"}});
    }
    update({{"difficulty", level + value::Int(1)},
            {"assigned_agent", ""},
            {"current_step", "initial"},
            {"current_review", ""}});
    open_mission();
    for (const auto& record : review_class().objects(all_reviews)) {
      zelq_engine::as<Document>(record)->delete_();
    }
    return;
  }

  // No cost is given, so the turn keeps the default of its class.
  write_turn(*this, *dialog, "guidance", get("owner"), std::nullopt, review_message);
  // `this->` is needed because the parameter `task_list` hides the method of the same name.
  for (const auto& task : this->task_list()) {
    // A task that is not to be redone counts as "reworked" at once, so the later check for
    // completion waits just for the selected ones.
    const bool rework = task->reviewable() && selected(task->title(), task_list);
    task->set("status", rework ? "reworking" : "reworked");
  }
  update({{"current_step", "reworking"},
          {"retry", retry - value::Int(1)},
          {"tasks", get("tasks")},
          {"current_review", ""}});
  // Takes back the approval of the selected tasks and counts the round; the others keep the mark
  // they had.
  for (const auto& rt : review_tasks()) {
    if (!selected(rt->get("title"), task_list)) continue;
    rt->set("passed", false);
    rt->set("review_count", rt->get("review_count").as_int() + value::Int(1));
  }
  review->save();
}

// ---- rework -----------------------------------------------------------------------------

Progress Mission::_submit_rework(const Value& output_text) {
  // Chosen by status alone, without asking which tasks are ready: submit_review has already
  // decided what is to be redone.
  TaskList reworking;
  for (const auto& task : task_list()) {
    if (is_text(task->status(), "reworking")) reworking.push_back(task);
  }
  return handle_tasks(*this, reworking, output_text, "reworked",
                      [](const Task&) { return Value("Section not found"); });
}

Dict Mission::submit_rework(const Value& response, const Acl& _acl) {
  step_check(*this, "reworking", _acl, "submit_rework");
  const Dict& r = dict_of(response, "an agent response");
  if (is_abort(r)) {
    check_aborting_author(*this, r);
    return abort_mission();
  }
  const Answer a = read_answer(*this, r);
  Progress p = _submit_rework(a.result);
  auto dialog = get_open_dialog();
  if (!p.errors.empty()) {
    write_turn(*this, *dialog, "rework", a.author, a.cost, a.result, false);
    return submission(std::move(p.errors), p.progressed, false);
  }
  write_turn(*this, *dialog, "rework", a.author, a.cost, a.result);
  // Tasks that were not selected already have this status, so it holds as soon as the last
  // selected one is stored.
  if (all_tasks(*this, "reworked")) {
    set_validating();
    return submission({}, p.progressed, true);
  }
  return submission({}, p.progressed, false);
}

// ---- closing ----------------------------------------------------------------------------

void Mission::close_mission(const Value& changed) {
  // Ends the mission's own knowledge version. A `changed` of null or true merges it into the
  // campaign first; false throws the mission's nodes away without merging.
  const Value& target = get("target");
  const Value& name = get("name");
  const Value campaign = get("campaign").is_null() ? Value("") : get("campaign");
  const ClassInfo& nodes = knowledge_class();
  if (changed.is_null() || changed.truthy()) {
    if (is_text(campaign, "")) {
      // A mission without a campaign merges into the version named "". Its nodes under
      // "workspace/" are deleted beforehand, so the merge does not carry them along.
      for (const auto& node : KnowledgeNode::objects(
               {{"target", target}, {"version", name}, {"key__like__", "workspace/%"}}, nodes)) {
        node->delete_();
      }
    }
    KnowledgeNode::merge_version(target, name, campaign, nodes);
  }
  // Must follow the merge, which reads the nodes that are dropped here.
  KnowledgeNode::drop_version(target, name, nodes);
  // Looks the record up by the campaign as stored, null included, since open_mission created it
  // with that value and not with the "" used above.
  if (RecordPtr record = validation_class().load(
          {{"target", target}, {"campaign", get("campaign")}, {"mission", name}})) {
    zelq_engine::as<Document>(record)->delete_();
  }
  // Stored last, so a failure in an earlier step leaves the mission not yet closed. From here on
  // get_open_dialog refuses to open another dialog.
  update({{"status", "closed"},
          {"current_step", "closed"},
          {"validated", true},
          {"current_review", ""}});
}

}  // namespace zelq_quelmor
