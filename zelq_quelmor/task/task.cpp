/*
 * Turns a task's name into its prompt template, renders blocks of that template, and uses the
 * results both to fill in the task and to check answers. Construction fixes the template
 * environment, then derives whichever of the mapping, target, title and expected kind the
 * arguments leave out. Later, extract_output finds the section under the title and may replace it
 * through the mapping, while validate_output compares an answer's detected kind with the expected
 * one. The template lookup needs a name that is a text, and a missing template or block reads as
 * empty text rather than as an error.
 */
#include "zelq_quelmor/task/task.hpp"

#include "jinja/errors.hpp"
#include "jinja/template.hpp"
#include "value/json.hpp"
#include "value/text.hpp"
#include "zelq_fields/fields.hpp"
#include "zelq_quelmor/parser/parser.hpp"
#include "zelq_quelmor/template/template.hpp"

namespace zelq_quelmor {

using zelq_engine::ClassInfo;
using zelq_engine::Kwargs;

const ClassInfo& Task::info() {
  using namespace zelq_fields;
  static const ClassInfo& cls =
      zelq_engine::declare<Task, EmbeddedDocument>("Task")
          .key_fields({"name", "sub_name"})
          .type_field("task_type")
          .field("name", StringField().description("Task name"))
          .field("sub_name", StringField().description("Task's secondary level name"))
          .field("task_type", StringField().description("Task Type"))
          .field("target", StringField().description("Target Knowledge Node Name"))
          .field("title", StringField().description("Task Title"))
          .field("status", StringField()
                               .description("Task status")
                               .choices({"opened", "finished", "skipped", "fixing", "fixed",
                                         "reviewing", "reviewed", "reworking", "reworked"}))
          .field("required_contexts", JsonField()
                                          .description("Requirement context")
                                          .value_type("list")
                                          .default_value(value::List{}))
          .field("output_type",
                 StringField().description("Expected Output Type").default_value("text"))
          .field("output_format",
                 StringField().description("Expected Output Format").default_value("str"))
          .field("keyword_mapping", DictField().description("Key word mapping for the given task"))
          .build();
  return cls;
}

const ClassInfo& Generator::info() {
  // Adds no fields of its own: a task_type of "Generator" is what selects this class over plain
  // Task.
  static const ClassInfo& cls =
      zelq_engine::declare<Generator, Task>("Generator").type_value("Generator").build();
  return cls;
}

const ClassInfo& Interpreter::info() {
  static const ClassInfo& cls =
      zelq_engine::declare<Interpreter, Task>("Interpreter").type_value("Interpreter").build();
  return cls;
}

const ClassInfo& Optimizer::info() {
  static const ClassInfo& cls =
      zelq_engine::declare<Optimizer, Task>("Optimizer").type_value("Optimizer").build();
  return cls;
}

// The family has to be complete before any stored task is read back.
ZQ_REGISTER_CLASS(Task);
ZQ_REGISTER_CLASS(Generator);
ZQ_REGISTER_CLASS(Interpreter);
ZQ_REGISTER_CLASS(Optimizer);

// The names are plain strings, so renaming a method means changing its entry here by hand.
const std::vector<OperationDoc>& Task::operations() {
  static const std::vector<OperationDoc> ops = {
      {"reviewable", "Review", {}, "Could be reviewed or fixed"},
      {"get_block_content",
       "Get Block content from",
       {{"block_name", "block part name of the task content text"},
        {"params", "Parameters to be passed to render the output"}},
       "Rendered block content"},
      {"get_format_text", "", {}, ""},
      {"get_guide_text", "", {}, ""},
      {"extract_output",
       "Extract the related data from full output text",
       {{"full_text", "Output of GPT Engine"}},
       "Result if format is correct. None if format is not good"},
      {"validate_output",
       "Validating Output",
       {{"output_text", "mission output"}},
       "empty string if ok else Error Message"},
      {"strip_explanation",
       "Stripping the explanation part of output text",
       {{"output_text", "task output"}},
       "Essential part of task output"},
  };
  return ops;
}

namespace {

// The text a name must be before a template name or a title is formed from it.
value::TextView name_text(const value::Value& name, const char* purpose) {
  // Refused rather than converted, so a null or a number cannot quietly become part of a file name
  // or a title.
  if (!name.is_text()) {
    throw value::TypeError(std::string("task name must be a text to form its ") + purpose +
                           ", not " + name.type_name() + " (" + name.repr() + ")");
  }
  return name.as_text();
}

// How an expected kind is written into a finding: a text as it is, anything else as Python
// prints it, so a null reads "None" instead of failing.
std::string expected_text(const value::Value& v) {
  return v.is_text() ? v.as_text() : v.str();
}

}  // namespace

Task::Task(const Kwargs& kw, const ClassInfo& cls) : EmbeddedDocument(kw, cls) {
  // Has to come before derive, which already looks up templates to render the "mappings" and
  // "format" blocks.
  env_ = Template::get_jinja_env("tasks");
  derive(kw);
}

void Task::derive(const Kwargs& kw) {
  // The arguments are asked, not the fields: a field with a default, such as output_type, would
  // look as if it had been given. When the mapping, title and both output members are all given,
  // derive renders nothing and does not require the name to be a text.
  if (!kw.has("keyword_mapping")) {
    std::string text = get_block_content("mappings");
    if (!text.empty()) set("keyword_mapping", value::json::parse(text));
  }
  if (!kw.has("target")) set("target", name());
  if (!kw.has("title")) {
    std::string title;
    bool first = true;
    // For example, name "code_review" is cut into "code" and "review" and gives "Code Review";
    // with sub_name "draft" the title becomes "Code Review: draft". extract_output later searches
    // answers for this title, so changing how it is formed changes which headings match.
    for (std::string_view piece : value::text::cut(name_text(name(), "title"), "_")) {
      if (!first) title += ' ';
      first = false;
      title += value::text::capitalize(piece);
    }
    const value::Value& sub = sub_name();
    if (!sub.is_empty()) {
      if (!sub.is_text())
        throw value::TypeError("can only append a text sub_name to a title, not " +
                               sub.type_name());
      title += ": " + sub.as_text();
    }
    set("title", title);
  }
  // The two are kept only when both are given. If either is absent, both are set from the kind
  // that parse_format sees in the "format" block, so the declared defaults "text" and "str" do not
  // decide them.
  if (!kw.has("output_type") || !kw.has("output_format")) {
    AnswerKind kind = Parser::parse_format(get_block_content("format"));
    set("output_type", kind.output_type);
    set("output_format", kind.output_format);
  }
}

std::shared_ptr<Task> Task::from_display(const Kwargs& kw) {
  // The result may be a Generator, Interpreter or Optimizer behind the Task pointer, as task_type
  // chooses.
  return zelq_engine::from_display<Task>(kw);
}

bool Task::reviewable() const {
  // Only the text "image" rules a review out; a null or non-text type still counts as reviewable.
  const value::Value& type = output_type();
  return !(type.is_text() && type.as_text() == "image");
}

std::string Task::template_name() const {
  return name_text(name(), "template name") + ".prompt";
}

std::string Task::get_block_content(std::string_view block_name,
                                    const BlockOptions& options) const {
  // The file name is formed outside the try: only the lookup's not-found error means "no
  // template"; a name that cannot form a file name is the caller's fault.
  const std::string file = template_name();
  // Declared outside the try so that rendering stays outside it too: a TemplateNotFound raised
  // while a block renders, say by an include, reaches the caller instead of reading as empty text.
  std::optional<jinja::Template> tpl;
  try {
    tpl = env().get_template(file);
  } catch (const jinja::TemplateNotFound&) {
    return "";
  }
  // The variables are checked where Jinja2 takes them, by the new context: after the lookup, so
  // a missing template reads as the empty text whatever they are.
  value::Dict variables;
  // Params that count as empty skip the dict test and render with no variables.
  if (!options.params.is_empty()) {
    if (!options.params.is_dict())
      throw value::TypeError("params must be a dict, not " + options.params.type_name());
    variables = options.params.as_dict();
    // Jinja2 takes them as keyword arguments: a key that is not a text is refused, never
    // silently dropped.
    for (const auto& entry : variables) {
      if (!entry.first.is_text())
        throw value::TypeError("keywords must be strings, not " + entry.first.type_name());
    }
  }
  jinja::Context context = tpl->new_context(std::move(variables));
  jinja::Blocks blocks = tpl->blocks();
  // Only the named block is rendered, not the whole template. The params were checked above, so
  // bad ones throw even when the block does not exist.
  if (!blocks.contains(block_name)) return "";
  return jinja::concat(blocks.at(block_name)(context));
}

std::string Task::get_format_text() const {
  return get_block_content("format");
}

std::string Task::get_guide_text() const {
  return get_block_content("guide");
}

std::string Task::guide_from(std::string_view own_block) const {
  // A block that exists but renders to nothing falls back to "guide" just as a missing one does.
  std::string text = get_block_content(own_block);
  if (!text.empty()) return text;
  return get_block_content("guide");
}

value::Value Task::extract_output(const value::Value& full_text) const {
  value::Value section = Parser::extract_output(title(), full_text);
  // Null means no section was found and must stay distinct from a section that is found but empty.
  if (section.is_null()) return section;
  const value::Value& mapping = keyword_mapping();
  if (!mapping.is_dict() || !section.is_text()) return section;
  const std::string_view stripped = value::text::strip(section.as_text());
  // Only a one-line section is treated as a keyword; longer content is returned untouched.
  // Stripping comes first so that surrounding line feeds do not make one line count as several.
  if (stripped.empty() || value::text::split_lines(stripped).size() != 1) return section;
  const std::string lowered = value::text::lower(section.as_text());
  // The first key contained in the section wins, so the mapping's order matters when keys overlap.
  // With {"yes": "approve", "no": "reject"}, "Yes, done" lowers to "yes, done" and gives
  // "approve". Containment ignores word bounds: "Unknown" holds "no" and gives "reject". Keys
  // after the match are not looked at, so a non-text one there does not throw.
  for (const auto& [key, canonical] : mapping.as_dict()) {
    if (!key.is_text())
      throw value::TypeError("keyword_mapping keys must be texts, not " + key.type_name());
    if (value::text::contains(lowered, value::text::lower(key.as_text()))) return canonical;
  }
  return section;
}

std::string Task::validate_output(const value::Value& output_text) const {
  const AnswerKind found = Parser::parse_format(output_text);
  std::string out;
  // Compared as values, so an expected type that is null or not a text is a mismatch and gets
  // reported, not an exception.
  if (!(value::Value(found.output_type) == output_type())) {
    out += "* Output Type should be " + expected_text(output_type()) + ", found " +
           found.output_type + " instead";
  }
  if (!(value::Value(found.output_format) == output_format())) {
    // The line feed goes between findings only, so a single finding has none and a matching answer
    // leaves the text empty. Expecting "text" and "list" but finding "text" and "str" gives just
    // "* Output Format should be list, found str instead".
    if (!out.empty()) out += '\n';
    out += "* Output Format should be " + expected_text(output_format()) + ", found " +
           found.output_format + " instead";
  }
  return out;
}

value::Value Task::strip_explanation(const value::Value& output_text) {
  return Parser::strip_explanation(output_text);
}

}  // namespace zelq_quelmor
