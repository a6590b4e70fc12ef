/*
 * Turns keyword values into a Mission record, filling what the caller left out from a Jinja
 * mission template, and gives the workflow checked access to that record. The constructor either
 * stores the values directly or first runs expand_template, which renders a template to JSON and
 * copies settings, tasks and a pattern from it into the values. After that, state lives in the
 * record's fields, reached through get, set and mut, while replaceable classes and the prompt are
 * settings on the class, reached through cls(). The detail helpers check a value's kind and throw
 * a named error before its contents are used.
 */
#include "zelq_quelmor/mission/mission.hpp"

#include <utility>

#include "jinja/errors.hpp"
#include "value/json.hpp"
#include "value/text.hpp"
#include "zelq_fields/fields.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/mission/detail/common.hpp"
#include "zelq_quelmor/pattern/pattern.hpp"
#include "zelq_quelmor/template/template.hpp"
#include "zelq_quelmor/validation/validation.hpp"

namespace zelq_quelmor {

using value::Value;
using zelq_engine::ClassInfo;
using zelq_engine::Kwargs;

// The class record is built on the first call and kept for the life of the program, so later calls
// return the same object.
const ClassInfo& Step::info() {
  static const ClassInfo& cls =
      zelq_engine::declare<Step, Document>("Step").doc("A Step of a given campaign").build();
  return cls;
}

// The include pastes the .inc file between the equals sign and the semicolon, so that file has to
// expand to something a std::string can be initialised from. The string is built once and shared,
// and info() copies it into the mission_prompt setting.
const std::string& Mission::default_mission_prompt() {
  // The text is kept in mission_prompt.jinja, so that the oracle renders the very same bytes.
  static const std::string text =
#include "mission_prompt.inc"
      ;
  return text;
}

// Declares the schema on the first call. Settings belong to the class and are read with
// cls().setting(), whereas fields are held per record and read with get(). The chain calls info()
// on the knowledge, dialog, turn, review, validation, pattern and task classes while this static
// is still being initialised, so none of them may call Mission::info() in turn: re-entering the
// initialisation of a local static is undefined behaviour.
const ClassInfo& Mission::info() {
  using namespace zelq_fields;
  using zelq_engine::EmbeddedDocumentField;
  using zelq_engine::ListField;
  static const ClassInfo& cls =
      zelq_engine::declare<Mission, Step>("Mission")
          .doc("A mission uses a map of context to generate new context\n    ")
          .key_fields({"target", "campaign", "name"})
          .setting("_task_type_dict", value::Dict{})
          .setting("_knowledge_class", KnowledgeNode::info().as_value())
          .setting("_dialog_class", Dialog::info().as_value())
          .setting("_turn_class", Turn::info().as_value())
          .setting("_review_class", Review::info().as_value())
          .setting("_validation_class", Validation::info().as_value())
          .field("target", StringField().description("Target name of a mission to change"))
          .field("campaign", StringField().description("Campaign Name").default_value(""))
          .field("name", StringField().description("Mission Name"))
          .field("owner", StringField().description("Mission Owner").required())
          .field("domain",
                 StringField().description("Mission's Domain").default_value("").required())
          .field("skill", StringField().description("Required Skill").required())
          .field("mission_type", StringField().description("Mission Type").required())
          .field("pattern", EmbeddedDocumentField(Pattern::info()).description("Pattern to apply"))
          .field("prompt_type",
                 StringField().description("Prompt Type").default_value("work").required())
          .field("budget", IntField().description("Budget for this mission, None means no limit"))
          .field("difficulty", IntField().description("Mission difficulties").default_value(0))
          .field("worker_retry",
                 IntField().description("Retry constraints of worker").default_value(3))
          .field("retry", IntField().description("Remain review/validation Turn").default_value(10))
          .field("current_step", StringField()
                                     .description("Current Mission Step")
                                     .default_value("initial")
                                     .choices({"initial", "worker_hiring", "working", "validating",
                                               "fixing", "reviewing", "reworking", "closed"}))
          .field(
              "skip_validation",
              BooleanField().description("Skip Validation for this mission").default_value(false))
          .field("max_task_per_round",
                 IntField().description("Maximum Task Number to be done per round"))
          .field("assigned_agent",
                 StringField().description("Current worker of the mission").default_value(""))
          .field("current_review",
                 StringField().description("Current Ongoing Review").default_value(""))
          .field("reviews", ListField(StringField())
                                .description("Reviews to be done, each item is a review type")
                                .value_type("list of texts")
                                .default_value(value::List{}))
          .field("status", StringField()
                               .description("Mission Status")
                               .default_value("opened")
                               .required()
                               .choices({"opened", "closed"}))
          .field("validation_timeout",
                 IntField()
                     .description("Should wait till how much time for validation")
                     .default_value(300))
          .field("validated",
                 BooleanField().description("Mission is validated").default_value(false).required())
          .field("contexts", JsonField()
                                 .description("Provided Context (Knowledge Nodes)")
                                 .value_type("list")
                                 .default_value(value::List{}))
          .field("template_contexts",
                 JsonField()
                     .description("Context which will impact the mission template")
                     .value_type("list")
                     .default_value(value::List{}))
          .field("runtime_variables",
                 DictField().description("Runtime Variables").default_value(value::Dict{}))
          .field("tasks", ListField(EmbeddedDocumentField(Task::info()))
                              .description("Tasks of the given mission")
                              .default_value(value::List{})
                              .factory_field("task_type")
                              .factory_setting(value::Dict{}))
          .field("error_locations", JsonField()
                                        .description("Code Error Locations")
                                        .value_type("list")
                                        .default_value(value::List{}))
          .field("block_mappings",
                 DictField()
                     .description("Task to Mission Block Mappings")
                     .default_value(value::Dict{{"formats", "format"}, {"guides", "guide"}}))
          .index({"target", "campaign", "name"})
          .setting("mission_prompt", Value(default_mission_prompt()))
          .build();
  return cls;
}
ZQ_REGISTER_CLASS(Mission);

const std::vector<OperationDoc>& Mission::operations() {
  static const std::vector<OperationDoc> ops = {
      {"get_template", "Convert Mission Content to template", {}, "Template string"},
      {"apply_pattern", "", {}, ""},
      {"add_task", "", {}, ""},
  };
  return ops;
}

jinja::Environment Mission::fetch_env(std::string_view kind) {
  return Template::get_jinja_env(std::string(kind));
}

// The body runs after the base and all members are set up, which expand_template relies on: it
// renders through mission_env_ and finds the knowledge class through the cls given to Step.
Mission::Mission(const Kwargs& kw, const ClassInfo& cls)
    : Step(cls),
      mission_env_(fetch_env("missions")),
      review_env_(fetch_env("reviews")),
      skill_env_(fetch_env("skills")),
      task_error_locating_(Task::from_display({{"task_type", "Task"},
                                               {"name", "fix/error_locating"},
                                               {"title", "Code List to be fixed"}})) {
  // The presence of "skill" alone decides whether a template is used. A caller who passes skill
  // but no tasks gets no tasks from the template, because expand_template is never reached.
  if (kw.has("skill")) {
    construct(kw);
    return;
  }
  Kwargs expanded = kw;  // the caller's values stay as they were
  // Expansion has to come before construct, since it only adds keys to the keyword values and does
  // not touch the record.
  expand_template(expanded);
  construct(expanded);
}

namespace detail {

value::TextView text_of(const Value& v, std::string_view what) {
  if (!v.is_text()) {
    throw value::TypeError(std::string(what) + " must be a text, not " + v.type_name());
  }
  return v.as_text();
}

// The result refers into v, so the caller must keep v alive, and unchanged, for as long as the
// list is in use.
const value::List& list_of(const Value& v, std::string_view what) {
  if (!v.is_sequence()) {
    throw value::TypeError("'" + v.type_name() + "' object is not iterable (" + std::string(what) +
                           ")");
  }
  return v.as_list();
}

// For example, "guides/python/style" gives "style", and a key ending in "/" gives an empty text.
std::string last_segment(std::string_view key) {
  auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// Only the local view is shortened. "code/src/a.cpp" becomes "src/a.cpp", and "code/code/a.cpp"
// keeps its second "code/".
std::string code_path(std::string_view location) {
  constexpr std::string_view prefix = "code/";
  if (location.starts_with(prefix)) location.remove_prefix(prefix.size());
  return std::string(location);
}

// Order and duplicates are kept. One bad entry throws, so no partial list is ever returned.
std::vector<std::string> error_location_list(const Value& locations) {
  std::vector<std::string> out;
  auto take = [&out](const Value& entry) {
    if (!entry.is_text()) {
      throw value::InvalidValue("an error location must be a text, not " + entry.type_name() + " " +
                                entry.repr());
    }
    // Stripping serves only the blank test; the entry is stored with its own spaces, so " a.cpp"
    // stays " a.cpp".
    if (!value::text::strip(entry.as_text()).empty()) out.push_back(entry.as_text());
  };
  if (locations.is_null()) return out;
  if (locations.is_text()) {
    take(locations);
  } else if (locations.is_sequence()) {
    for (const Value& entry : locations.as_list()) take(entry);
  } else {
    throw value::InvalidValue("error locations must be a list of texts, not " +
                              locations.type_name() + " " + locations.repr());
  }
  return out;
}

std::shared_ptr<KnowledgeNode> load_node(const ClassInfo& cls, const Value& target,
                                         const Value& key, const Value& version) {
  return KnowledgeNode::load({{"target", target}, {"key", key}, {"version", version}}, cls);
}

}  // namespace detail

using detail::list_of;
using detail::text_of;

// Fills gaps in kw and never replaces a key that is already there. The order of precedence is the
// caller's value, then the template's, then a fixed fallback. Apart from the six settings listed
// below, only "tasks" and "pattern" are taken from the template; its other keys are ignored.
void Mission::expand_template(Kwargs& kw) const {
  value::Dict template_dict;
  // One catch over the whole expansion, not just the lookup: a template that the mission
  // template draws in ({% include %}, {% extends %}) and that is missing counts as a missing
  // mission template (the mission takes the defaults), as does a TemplateNotFound from anything
  // else the expansion runs. Every other error reaches the caller.
  try {
    // A mission_type of "research" looks up "research.json"; without a mission_type the name is
    // just ".json".
    std::string name = text_of(kw.get("mission_type", ""), "mission_type") + ".json";
    jinja::Template mission_template = mission_env_.get_template(name);
    value::Dict variables;
    // Held in a named local because entries below is a reference into it.
    const Value contexts = kw.get("template_contexts", value::List{});
    const value::List& entries = list_of(contexts, "template_contexts");
    if (!entries.empty()) {
      // The target is needed only to look up nodes, so its absence is an error only when there are
      // template contexts to load.
      const Value* target = kw.find("target");
      if (!target) throw value::MissingKey("'target'");
      // Knowledge nodes are versioned by campaign, with an empty text standing in when none is
      // given.
      const Value version = kw.get("campaign", "");
      const ClassInfo& nodes = knowledge_class();
      for (const Value& entry : entries) {
        auto node =
            KnowledgeNode::load({{"target", *target}, {"key", entry}, {"version", version}}, nodes);
        // A context with no node is not an error; its variable is simply not defined for the
        // template.
        if (!node) continue;
        // The variable is named after the last part of the key, so "guides/python" and
        // "formats/python" both fill "python" and the later entry wins.
        variables.set(detail::last_segment(text_of(entry, "a template context")),
                      node->get_parsed_value());
      }
    }
    const Value runtime = kw.get("runtime_variables", value::Dict{});
    if (!runtime.is_dict()) {
      throw value::TypeError("runtime_variables must be a dict, not " + runtime.type_name());
    }
    // These go in after the contexts, so a runtime variable replaces a context variable of the
    // same name.
    for (const auto& [k, v] : runtime.as_dict()) variables.set(k, v);
    // Rendering comes first and parsing second, so the template may use any Jinja logic as long as
    // its output is valid JSON.
    Value parsed = value::json::parse(mission_template.render(variables));
    if (!parsed.is_dict()) {
      throw value::TypeError("a mission template must render to a JSON object, not " +
                             parsed.type_name());
    }
    template_dict = parsed.as_dict();
  } catch (const jinja::TemplateNotFound&) {
    // template_dict is set last, so it is still empty here.
  }

  const std::pair<const char*, Value> settings[] = {
      {"domain", Value("")},
      {"skill", Value()},
      {"reviews", Value(value::List{})},
      {"max_task_per_round", 0},
      {"contexts", Value(value::List{})},
      {"prompt_type", "work"},
  };
  // With no template, every key the caller omitted gets its fallback, for instance
  // max_task_per_round becomes 0. A key the template sets to null counts as found, so null is
  // passed on and not the fallback.
  for (const auto& [name, fallback] : settings) {
    if (kw.has(name)) continue;
    const Value* member = template_dict.find(std::string_view(name));
    kw.set(name, member ? *member : fallback);
  }

  // An empty list from the caller counts as given and keeps the template's tasks out. Otherwise
  // the key is always set, to an empty list if the template has none.
  if (!kw.has("tasks")) {
    value::List tasks;
    const Value* entries = template_dict.find(std::string_view("tasks"));
    if (entries) {
      for (const Value& entry : list_of(*entries, "tasks")) {
        if (!entry.is_dict()) {
          throw value::TypeError("a task entry must be an object, not " + entry.type_name());
        }
        tasks.push_back(
            zelq_engine::to_value(Task::from_display(Kwargs::from_dict(entry.as_dict()))));
      }
    }
    kw.set("tasks", Value(std::move(tasks)));
  }

  // Unlike tasks, this key stays absent when neither the caller nor the template supplies a
  // pattern.
  if (!kw.has("pattern")) {
    if (const Value* pattern = template_dict.find(std::string_view("pattern"))) {
      if (!pattern->is_dict()) {
        throw value::TypeError("a pattern must be an object, not " + pattern->type_name());
      }
      kw.set("pattern", zelq_engine::to_value(
                            Pattern::info().from_display(Kwargs::from_dict(pattern->as_dict()))));
    }
  }
}

// Builds JSON text from the current fields. Each task is reduced to four members, and its type is
// taken from the task's actual class, so other task state does not appear in the result.
std::string Mission::get_template() const {
  value::List tasks;
  for (const Value& item : list_of(get("tasks"), "tasks")) {
    auto task = zelq_engine::as<Task>(item);
    if (!task) throw value::TypeError("a mission's task must be a Task, not " + item.type_name());
    tasks.push_back(value::Dict{{"type", task->cls().name()},
                                {"name", task->name()},
                                {"title", task->title()},
                                {"required_contexts", task->required_contexts()}});
  }
  value::Dict out{{"domain", get("domain")},
                  {"skill", get("skill")},
                  {"contexts", get("contexts")},
                  {"prompt_type", get("prompt_type")},
                  {"tasks", Value(std::move(tasks))}};
  return value::json::dump(Value(std::move(out)), value::json::Style::Indent2Unicode);
}

// Does nothing when no pattern is set. It does not call save() itself.
void Mission::apply_pattern() {
  const Value& pattern = get("pattern");
  if (pattern.is_empty()) return;
  auto record = zelq_engine::as<Pattern>(pattern);
  // A value assigned by hand need not be a pattern at all.
  if (!record) {
    throw value::MissingAttribute("'" + pattern.type_name() + "' object has no attribute 'apply'");
  }
  record->apply();
}

// Adds the task's required contexts to the mission's, then appends the task and saves. With
// contexts ["a", "b"] and a task requiring ["b", "c"], the mission ends up with ["a", "b", "c"].
void Mission::add_task(const std::shared_ptr<Task>& task) {
  if (!task) throw value::TypeError("add_task needs a task, not None");
  // Every check comes before the first change, so a bad mission or task is left as it was.
  const Value& contexts = get("contexts");
  // Stricter than list_of, which also lets a tuple through.
  if (!contexts.is_list()) {
    throw value::MissingAttribute("'" + contexts.type_name() +
                                  "' object has no attribute 'extend'");
  }
  const value::List& have = contexts.as_list();
  const value::List& more = list_of(task->required_contexts(), "required_contexts");
  const Value& tasks = get("tasks");
  if (!tasks.is_list()) {
    throw value::MissingAttribute("'" + tasks.type_name() + "' object has no attribute 'append'");
  }
  // The result is gathered in a separate list because have may refer into the stored field, which
  // must stay intact until the loop is done. Neither have nor contexts should be read after the
  // set call below.
  value::Set seen;
  value::List merged;
  for (const value::List* part : {&have, &more}) {
    for (const Value& key : *part) {
      // insert reports whether the key was new, so the first occurrence keeps its place and
      // repeats already in the mission's own list are dropped too.
      if (seen.insert(key)) merged.push_back(key);
    }
  }
  set("contexts", Value(std::move(merged)));
  // mut_list relies on the is_list check above. Saving comes after both changes, so a single save
  // covers the contexts and the task together.
  mut("tasks").mut_list().push_back(zelq_engine::to_value(task));
  save();
}

// Looks the setting up on the record's own class, not on Mission, so a class derived from it can
// name different record classes. A setting that holds no class throws here, before anything is
// loaded through it.
const ClassInfo& Mission::setting_class(std::string_view name) const {
  const ClassInfo* c = ClassInfo::from_value(cls().setting(name));
  if (!c) throw value::TypeError(std::string(name) + " must be a record class");
  return *c;
}

const ClassInfo& Mission::knowledge_class() const {
  return setting_class("_knowledge_class");
}
const ClassInfo& Mission::dialog_class() const {
  return setting_class("_dialog_class");
}
const ClassInfo& Mission::turn_class() const {
  return setting_class("_turn_class");
}
const ClassInfo& Mission::review_class() const {
  return setting_class("_review_class");
}
const ClassInfo& Mission::validation_class() const {
  return setting_class("_validation_class");
}

// Returns a reference into the class setting, so it is shared by every mission of that class.
const value::Dict& Mission::task_type_dict() const {
  const Value& d = cls().setting("_task_type_dict");
  if (!d.is_dict()) throw value::TypeError("_task_type_dict must be a dict");
  return d.as_dict();
}

// A step that is not a text is converted with str() and does not throw, unlike the checks made
// through text_of.
std::string Mission::current_step() const {
  const Value& step = get("current_step");
  return step.is_text() ? step.as_text() : step.str();
}

// The list is built anew on each call, so appending to it does not add a task to the mission;
// add_task does that. A single item that is not a Task makes the whole call throw.
TaskList Mission::task_list() const {
  TaskList out;
  for (const Value& item : list_of(get("tasks"), "tasks")) {
    auto task = item.object_as<Task>();
    if (!task) throw value::TypeError("a mission's task must be a Task, not " + item.type_name());
    out.push_back(std::move(task));
  }
  return out;
}

// Reads the class setting, so the default prompt applies only where the class has not set another.
std::string Mission::mission_prompt() const {
  return text_of(cls().setting("mission_prompt"), "mission_prompt");
}

}  // namespace zelq_quelmor
