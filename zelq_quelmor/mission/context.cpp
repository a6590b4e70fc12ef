// Prompt and context assembly: the tasks of a round, context items, task blocks, role texts,
// the mission prompt and the context dictionaries of every step. Nothing here stores a record
// except get_review_context, through get_open_review.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/environment.hpp"
#include "value/json.hpp"
#include "value/text.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/mission/detail/common.hpp"
#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"

namespace zelq_quelmor {

using detail::is_text;
using detail::list_of;
using detail::text_of;
using value::Dict;
using value::List;
using value::Value;
using zelq_engine::ClassInfo;
using zelq_engine::Kwargs;

namespace {

constexpr std::string_view kNoReadyTask =
    "No task is ready, please check if the context if completed";

// The order of the values is also a priority: get_ready_tasks uses them as indexes into its groups
// and takes the first group that isn't empty. Reordering them changes which tasks run first.
enum class TaskKind { General, Code, TestCode };

TaskKind kind_of(const Value& task_target) {
  const std::string& target = text_of(task_target, "a task's target");
  // Must come before the "code/" test, which a test path also satisfies: "code/tests/t.py" would
  // otherwise count as Code. Both look anywhere in the target, so "doc/code/c.py" is Code as well.
  if (value::text::contains(target, "code/tests/")) return TaskKind::TestCode;
  if (value::text::contains(target, "code/")) return TaskKind::Code;
  return TaskKind::General;
}

// These names become the "type" of context items, and get_working_context compares against them as
// texts, so the two must change together.
const char* kind_name(TaskKind kind) {
  switch (kind) {
    case TaskKind::TestCode:
      return "test_code";
    case TaskKind::Code:
      return "code";
    case TaskKind::General:
      break;
  }
  return "general";
}

bool has_status(const Task& task, std::string_view status) {
  return is_text(task.status(), status);
}

// An item of a mission's `tasks`, read in place.
const Task& task_of(const Value& item) {
  // Works on the raw pointer to avoid copying a shared one. The reference returned is valid only
  // while the item still holds its task.
  const Task* task = item.is_object() ? dynamic_cast<const Task*>(item.as_object().get()) : nullptr;
  if (!task) throw value::TypeError("a mission's task must be a Task, not " + item.type_name());
  return *task;
}

// The fence tag of a code node: "python" for a ".py" key, else none.
std::string_view fence_tag(std::string_view key) {
  auto dot = key.rfind('.');
  // A key without a dot is taken whole as its extension, so a key that is just "py" is tagged too.
  // Only the part after the last dot counts.
  std::string_view extension = dot == std::string_view::npos ? key : key.substr(dot + 1);
  return extension == "py" ? "python" : "";
}

// The last key segment cut at "_", each piece capitalised, joined by blanks.
std::string general_title(std::string_view key) {
  std::string title;
  bool first = true;
  // Kept in a variable because the pieces below are views into it and need it alive for the whole
  // loop. The key "doc/api_design" gives "Api Design".
  const std::string segment = detail::last_segment(key);
  for (std::string_view piece : value::text::cut(segment, "_")) {
    if (!first) title += ' ';
    first = false;
    title += value::text::capitalize(piece);
  }
  return title;
}

Dict block(const Value& title, std::string content) {
  return Dict{{"title", title}, {"content", Value(std::move(content))}};
}

// Turns a missing node into an error naming the mission, key and target, so callers can pass the
// result of a lookup without testing it first.
Value node_value(const std::shared_ptr<KnowledgeNode>& node, const Value& mission_name,
                 const Value& key, const Value& target) {
  if (!node) {
    throw value::RunTimeError("Mission " + mission_name.str() + ": result node " + key.str() +
                              " doesn't exist on " + target.str());
  }
  return node->get("value");
}

// The template of the mission prompt compiles with trim_blocks and no loader of its own.
const jinja::Environment& prompt_env() {
  // Built on the first call and shared afterwards. Only the environment is kept; the prompt text
  // itself is compiled anew by get_mission_prompt.
  static const jinja::Environment env = [] {
    jinja::Options options;
    options.trim_blocks = true;
    return jinja::Environment(options);
  }();
  return env;
}

}  // namespace

// Returns ready tasks of a single kind, general before code before test code, cut to the mission's
// limit. Readiness follows from the statuses and contexts held now; nothing is changed, so calling
// it again on the same state gives the same tasks.
TaskList Mission::get_ready_tasks() const {
  // Two walks, since a task is ready only against every finished target: the first reads each
  // record once (status, target, needs), the second only what it kept of the candidates. A large
  // mission does not stay in cache, so no record is read twice and no task pointer is copied
  // but those taken.
  struct Candidate {
    const Value* item;
    const Value* target;
    const Value* needs_begin;
    const Value* needs_end;
  };
  const List& items = list_of(get("tasks"), "tasks");
  // Starts with the contexts the mission was given and grows by the targets of finished tasks. A
  // task is ready when its needs are all in this set.
  value::Set known;
  for (const Value& key : list_of(get("contexts"), "contexts")) known.insert(key);
  std::vector<Candidate> candidates;
  for (const Value& item : items) {
    const Task& task = task_of(item);
    const Value& status = task.status();
    // A finished task supplies its target and is not offered again. A skipped one is left out
    // without supplying anything, so tasks that need its target stay blocked unless something else
    // provides it. Any other status stays a candidate.
    if (is_text(status, "finished")) {
      known.insert(task.target());
    } else if (!is_text(status, "skipped")) {
      const List& needs = list_of(task.required_contexts(), "required_contexts");
      // These pointers borrow from the mission's task list and from the tasks. They hold because
      // neither is modified before the second loop ends.
      candidates.push_back({&item, &task.target(), needs.data(), needs.data() + needs.size()});
    }
  }

  TaskList groups[3];
  for (const Candidate& c : candidates) {
    bool ready = true;
    for (const Value* need = c.needs_begin; need != c.needs_end; ++need) {
      // A task may list its own target, for instance to revise an existing text. Counting that as
      // a need would block it, since the target becomes known only through a finished task or the
      // given contexts.
      if (*need == *c.target) continue;
      if (!known.contains(*need)) {
        ready = false;
        break;
      }
    }
    if (ready) groups[static_cast<int>(kind_of(*c.target))].push_back(c.item->object_as<Task>());
  }

  TaskList taken;
  // Kinds are never mixed in a round. With one general and two code tasks ready, only the general
  // one is returned, and the code tasks wait until no general task is ready.
  for (TaskList& group : groups) {
    if (!group.empty()) {
      taken = std::move(group);
      break;
    }
  }
  const Value& cut = get("max_task_per_round");
  // Null and zero both mean no limit.
  if (!cut.is_null() && cut.truthy()) {
    // A slice takes any whole number: one beyond 64 bits keeps all (or none, when negative).
    const value::Int n = cut.as_int();
    const int64_t size = static_cast<int64_t>(taken.size());
    int64_t keep = 0;
    if (!n.fits_int64()) {
      keep = n > value::Int(0) ? size : 0;
    } else {
      const int64_t k = n.to_int64();
      // A negative limit drops that many from the end. With five tasks, 2 keeps two, -2 keeps
      // three and -9 keeps none. The sum can't overflow, because size is never negative and k is
      // not positive here.
      keep = k > 0 ? std::min(k, size) : std::max<int64_t>(0, size + k);
    }
    // keep never exceeds the current size, so this only removes tasks from the end and never adds
    // null pointers.
    taken.resize(static_cast<size_t>(keep));
  }
  return taken;
}

// Merges the needs of the tasks, keeping each key at its first place: needs [a, b] and [b, c] give
// [a, b, c]. This order is also the order of the context items.
List Mission::get_required_contexts(const TaskList& tasks) {
  value::Set seen;
  List out;
  for (const auto& task : tasks) {
    for (const Value& key : list_of(task->required_contexts(), "required_contexts")) {
      if (seen.insert(key)) out.push_back(key);
    }
  }
  return out;
}

List Mission::get_context(const TaskList& given) const {
  // An empty list means the ready tasks, not no tasks. The error below therefore arises only when
  // nothing is ready either.
  const TaskList tasks = given.empty() ? get_ready_tasks() : given;
  if (tasks.empty()) throw value::InvalidValue(std::string(kNoReadyTask));

  // The kind of the first task labels every item. Ready tasks share one kind, but a list passed in
  // may mix them, and then the first task decides.
  const char* type = kind_name(kind_of(tasks.front()->target()));
  List targets;
  for (const auto& task : tasks) targets.push_back(task->target());
  const Value& target = get("target");
  const Value& name = get("name");
  const ClassInfo& nodes = knowledge_class();

  List items;
  for (const Value& key : get_required_contexts(tasks)) {
    auto node = detail::load_node(nodes, target, key, name);
    if (!node) {
      // A missing node is tolerated if one of these tasks is to produce it, as when a task lists
      // its own target before the first draft exists. Any other missing context stops the
      // assembly.
      bool produced = false;
      for (const Value& t : targets) produced = produced || t == key;
      if (produced) continue;
      throw value::RunTimeError("Mission " + name.str() + ": context " + key.str() +
                                " doesn't exist on " + target.str());
    }
    const std::string& k = text_of(key, "a context key");
    const Value& stored = node->get("value");
    // Tests the start of the key, unlike kind_of, so "doc/code/c.py" becomes a plain item without
    // a fence.
    if (k.starts_with("code/")) {
      std::string content = "```";
      content += fence_tag(k);
      content += '\n';
      // A code value that isn't text is written out as text to fit inside the fence. The plain
      // branch below passes the stored value on unchanged, null included.
      content += stored.is_text() ? stored.as_text() : stored.str();
      content += "\n```";
      items.push_back(Dict{{"key", key},
                           {"type", type},
                           {"title", "Code: " + detail::last_segment(k)},
                           {"content", Value(std::move(content))}});
    } else {
      items.push_back(
          Dict{{"key", key}, {"type", type}, {"title", general_title(k)}, {"content", stored}});
    }
  }
  return items;
}

// Builds two parallel lists, so the same index in formats and guides belongs to the same task.
// Unlike get_context, it doesn't throw when no task is ready but returns both lists empty.
Dict Mission::get_task_content(const TaskList& given) const {
  const TaskList tasks = given.empty() ? get_ready_tasks() : given;
  List formats;
  List guides;
  for (const auto& task : tasks) {
    std::string format = task->get_format_text();
    std::string guide = task->get_guide_text();
    formats.push_back(block(task->title(), std::move(format)));
    guides.push_back(block(task->title(), std::move(guide)));
  }
  return Dict{{"formats", Value(std::move(formats))}, {"guides", Value(std::move(guides))}};
}

std::string Mission::get_profile_biography(const Value& skill) const {
  // Null or "" falls back to the mission's own skill, while a value of another type is refused so
  // that a mistake isn't hidden by the fallback.
  if (!skill.is_null() && !skill.is_text()) {
    throw value::TypeError("a skill must be a text, not " + skill.type_name());
  }
  const Value& chosen = skill.is_text() && !skill.as_text().empty() ? skill : get("skill");
  // Domain and skill form the template name: "web" and "python" select "web/python.bio".
  std::string name = text_of(get("domain"), "a mission's domain");
  name += '/';
  name += text_of(chosen, "a mission's skill");
  name += ".bio";
  return skill_env().get_template(name).render();
}

std::string Mission::get_mission_prompt(const std::string& actor_role) const {
  // Compiled at every call: the text is a class-level setting that a host may replace anytime,
  // and a text assigned on the object itself comes before its class's.
  const std::string text = is_set("mission_prompt")
                               ? text_of(get("mission_prompt"), "mission_prompt")
                               : mission_prompt();
  jinja::Template prompt = prompt_env().from_string(text);
  // Formats and guides are built from the mission's whole task list, whereas the contexts below
  // come from the ready tasks. With none ready, get_context throws and no prompt is made.
  Dict contents = get_task_content(task_list());
  List contexts = get_context();
  // The two lookups are dereferenced unchecked because get_task_content puts both keys in its
  // result in all cases.
  Dict vars{{"actor_role", actor_role},
            {"contexts", Value(std::move(contexts))},
            {"formats", *contents.find("formats")},
            {"guides", *contents.find("guides")}};
  return prompt.render(vars);
}

// Finds the first opened dialog of this mission and returns the body of the last turn of this type
// written by the owner. The result is null when there is no such dialog or turn, and callers pass
// that null on.
Value Mission::get_current_prompt(std::string_view turn_type) const {
  const Value& target = get("target");
  const Value& name = get("name");
  for (const auto& dialog : dialog_class().objects({{"target", target}, {"mission", name}})) {
    if (dialog->get("status") != Value("opened")) continue;
    auto turns = turn_class().objects({{"target", target},
                                       {"mission", name},
                                       {"dialog_id", dialog->get("dialog_id")},
                                       {"author", get("owner")},
                                       {"turn_type", Value(turn_type)}});
    // Ends the search even if a later dialog is open too: the first opened one decides.
    if (turns.empty()) return Value();
    return turns.back()->get("body");
  }
  return Value();
}

Dict Mission::get_error_locating_context() const {
  std::string role = get_profile_biography();
  // Starts as an empty list so that a mission without a pattern and a pattern without codes both
  // reach the fallback below.
  Value codes = List{};
  const Value& pattern = get("pattern");
  if (!pattern.is_null()) {
    auto record = pattern.object_as<Pattern>();
    if (!record) {
      throw value::TypeError("a mission's pattern must be a Pattern, not " + pattern.type_name());
    }
    codes = record->get_code_list();
  }
  if (codes.is_empty()) {
    // Falls back to the code keys stored in the mission's own version, read through the host's
    // node class so that a derived class's collection is searched.
    codes = KnowledgeNode::get_key_list(
        {{"target", get("target")}, {"version", get("name")}, {"key__like__", "code/%"}},
        knowledge_class());
  }
  return Dict{{"actor_role", Value(std::move(role))},
              {"coding_list", std::move(codes)},
              {"error_message", get_current_prompt("redress")}};
}

Dict Mission::get_fixing_context(const Value& error_location_list) const {
  // Only nothing or an empty list stands for the stored locations; anything else given is taken
  // and checked, so a dict or a number is refused instead of silently replaced.
  const bool given = !error_location_list.is_null() &&
                     !(error_location_list.is_sequence() && error_location_list.as_list().empty());
  const std::vector<std::string> locations =
      detail::error_location_list(given ? error_location_list : get("error_locations"));
  const Value& target = get("target");
  const Value& name = get("name");
  const ClassInfo& nodes = knowledge_class();
  List code_context;
  for (const std::string& location : locations) {
    const std::string path = detail::code_path(location);
    auto node = detail::load_node(nodes, target, Value("code/" + path), name);
    // One location without a stored file fails the whole call, so a context never goes out with a
    // file silently left out.
    if (!node) {
      throw value::RunTimeError("Mission " + name.str() + ": code file code/" + path +
                                " doesn't exist on " + target.str());
    }
    code_context.push_back(Dict{{"title", "Code: " + path}, {"content", node->get("value")}});
  }
  std::string role = get_profile_biography();
  return Dict{{"code_context", Value(std::move(code_context))},
              {"actor_role", Value(std::move(role))},
              {"error_message", get_current_prompt("redress")}};
}

// Sorts the context items into three lists by task kind and key, and adds the contents of the
// ready tasks and the titles of the opened ones. It throws when no task is ready, through
// get_context.
Dict Mission::get_working_context() const {
  std::string role = get_profile_biography();
  List contexts;
  List codes;
  List test_codes;
  for (Value& item : get_context()) {
    const Dict& d = item.as_dict();
    // This and the key below are references into the item, so the sorting must finish with them
    // before the item is moved away.
    const std::string& type = d.find("type")->as_text();
    const std::string& key = text_of(*d.find("key"), "a context key");
    const bool code_type = type == "code" || type == "test_code";
    // For test tasks, "code/tests/t.py" goes to test_codes and "code/a.py" to codes. For code
    // tasks both go to codes, and for general tasks both stay in contexts.
    if (type == "test_code" && key.starts_with("code/tests/")) {
      test_codes.push_back(std::move(item));
    } else if (code_type && key.starts_with("code/")) {
      codes.push_back(std::move(item));
    } else {
      contexts.push_back(std::move(item));
    }
  }
  Dict contents = get_task_content();
  List open;
  for (const auto& task : task_list()) {
    if (has_status(*task, "opened")) open.push_back(Dict{{"title", task->title()}});
  }
  return Dict{
      {"actor_role", Value(std::move(role))},       {"tasks", Value(std::move(open))},
      {"contexts", Value(std::move(contexts))},     {"codes", Value(std::move(codes))},
      {"test_codes", Value(std::move(test_codes))}, {"contents", Value(std::move(contents))}};
}

// Renders the review's template to JSON, builds temporary tasks from it for their formats and
// guides, then opens the review and gathers the results of mission tasks that haven't passed.
Dict Mission::get_review_context(const Value& review_type) {
  const std::string name = text_of(review_type, "a review type") + ".json";
  const Value config = value::json::parse(review_env().get_template(name).render());
  if (!config.is_dict()) {
    throw value::TypeError("a review template must render to a JSON object, not " +
                           config.type_name());
  }
  const Dict& settings = config.as_dict();
  // Gives a reference into config, so config must outlive its uses. A key absent from the template
  // is an error, not a default.
  auto member = [&settings](const char* key) -> const Value& {
    const Value* v = settings.find(key);
    if (!v) throw value::MissingKey("'" + std::string(key) + "'");
    return *v;
  };

  TaskList review_tasks;
  const Dict& classes = task_type_dict();
  for (const Value& entry : list_of(member("tasks"), "a review template's tasks")) {
    if (!entry.is_dict()) {
      throw value::TypeError("a review task entry must be an object, not " + entry.type_name());
    }
    // A copy, because "type" is removed before the remaining entries are handed over as the new
    // task's fields. The type's text is copied into wanted first, since the erase invalidates the
    // pointer to it.
    Dict keywords = entry.as_dict();
    const Value* type = keywords.find("type");
    if (!type) throw value::MissingKey("'type'");
    const std::string wanted = value::text::capitalize(text_of(*type, "a review task's type"));
    keywords.erase(Value("type"));
    // Looks up the capitalised name, so a type "code" finds an entry "Code". A name with no entry
    // uses the plain Task class, but an entry that isn't a Task class is an error.
    const Value* found = classes.find(std::string_view(wanted));
    const ClassInfo* cls = found ? ClassInfo::from_value(*found) : &Task::info();
    if (!cls || !cls->is_subclass_of(Task::info())) {
      throw value::TypeError("_task_type_dict[" + value::text_repr(wanted) +
                             "] must be a Task class");
    }
    // These tasks are created but not saved here; they serve to produce the review's formats and
    // guides.
    review_tasks.push_back(zelq_engine::as<Task>(cls->create(Kwargs::from_dict(keywords))));
  }
  Dict contents = get_task_content(review_tasks);
  std::string role = get_profile_biography(member("skill"));
  Value criteria = member("pass_criteria");

  // Opening the review may store a record, so it comes after the template, its tasks, the role and
  // the criteria have been read. An error in any of those leaves no review behind.
  auto review = get_open_review(review_type);
  List open_titles;
  // Refers into the review record, which must stay alive while the loops and the lambda below use
  // it.
  const List& entries = list_of(review->get("tasks"), "a review's tasks");
  for (const Value& entry : entries) {
    auto rt = entry.object_as<zelq_engine::Record>();
    if (rt && !rt->get("passed").truthy()) open_titles.push_back(rt->get("title"));
  }
  // Returns the review count of the first entry with this title, or null if none has it. Entries
  // that aren't records are passed over, as in the loop above.
  auto first_review_task = [&entries](const Value& title) -> Value {
    for (const Value& entry : entries) {
      auto rt = entry.object_as<zelq_engine::Record>();
      if (rt && rt->get("title") == title) return rt->get("review_count");
    }
    return Value();
  };

  const Value& target = get("target");
  const Value& mission = get("name");
  const ClassInfo& nodes = knowledge_class();
  TaskList under_review;
  List results;
  for (const auto& task : task_list()) {
    bool open = false;
    // Review entries and mission tasks are matched by title, so a title changed on one side alone
    // drops the task from the results.
    for (const Value& t : open_titles) open = open || t == task->title();
    if (!open) continue;
    under_review.push_back(task);
    // Loaded from the mission's own version. An unpassed task without a stored result throws here
    // instead of being sent to review with nothing in it.
    const Value& content = node_value(detail::load_node(nodes, target, task->target(), mission),
                                      mission, task->target(), target);
    results.push_back(Dict{{"title", task->title()},
                           {"content", content},
                           {"review_count", first_review_task(task->title())}});
  }
  List contexts = get_context(under_review);
  return Dict{{"reviewer_role", Value(std::move(role))},
              {"results", Value(std::move(results))},
              {"contexts", Value(std::move(contexts))},
              {"review_tasks", Value(std::move(contents))},
              {"pass_criteria", std::move(criteria)}};
}

Dict Mission::get_reworking_context() const {
  std::string role = get_profile_biography();
  // Null when the open dialog has no guidance turn from the owner; the context is still built.
  Value message = get_current_prompt("guidance");
  const Value& target = get("target");
  const Value& mission = get("name");
  const ClassInfo& nodes = knowledge_class();
  const TaskList tasks = task_list();
  List items;
  for (const auto& task : tasks) {
    // Only tasks being reworked are listed with their current text and format block. The contexts
    // below still cover the mission's whole task list.
    if (!has_status(*task, "reworking")) continue;
    const Value& content = node_value(detail::load_node(nodes, target, task->target(), mission),
                                      mission, task->target(), target);
    items.push_back(Dict{{"title", task->title()},
                         {"content", content},
                         {"format", Value(task->get_block_content("format"))}});
  }
  List contexts = get_context(tasks);
  return Dict{{"actor_role", Value(std::move(role))},
              {"message", std::move(message)},
              {"tasks", Value(std::move(items))},
              {"contexts", Value(std::move(contexts))}};
}

}  // namespace zelq_quelmor
