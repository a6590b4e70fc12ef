// Tasks: the units of work of a mission, kept in order in the mission's `tasks` and stored with
// it. A task takes what its caller leaves out from its name and from its prompt template (the
// file `name` + ".prompt" of the "tasks" template folder), renders the blocks of that template
// for prompts, and cuts and checks its own section of an agent's answer.
//
//   auto t = zelq_quelmor::Task::from_display(
//       {{"task_type", "Generator"}, {"name", "write_code"}});
//   t->get("title");          // "Write Code": derived because no "title" was given
//   t->get_guide_text();      // a Generator's own block "generator", else "guide"
//   t->extract_output(answer);
//
// The class family: Task, Generator, Interpreter, Optimizer. The type field "task_type" chooses
// the class when a task is built with from_display or comes back from storage; the subclasses
// differ only in where their guide text comes from. A mission declares its list of tasks as
//
//   ListField(EmbeddedDocumentField(Task::info())).factory_field("task_type")
//
// Construction, in this order: the document library's construction with every keyword value;
// the "tasks" template environment (fetched at every construction, so a task rebuilt from
// storage has one too; never stored); then the derived values, each only when its key was not
// given at all (a key given as null counts as given):
//   keyword_mapping  the JSON reading of the block "mappings" when that block is not empty
//   target           the name
//   title            the name cut at "_", each piece capitalised, joined with " ",
//                    then ": " + sub_name when sub_name is not empty
//   output_type, output_format   both from the answer kind of the block "format", when either
//                    key is missing
// A task whose name is not a text (null included) fails with value::TypeError as soon as a
// template name or a title has to be formed from it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/environment.hpp"
#include "value/value.hpp"
#include "zelq_engine/document.hpp"

namespace zelq_quelmor {

// The documentation of one operation as the class declares it.
struct OperationDoc {
  std::string name;
  std::string doc;                                          // "" when it has none
  std::vector<std::pair<std::string, std::string>> params;  // parameter name, documentation
  std::string returns;                                      // "" when it has none
};

// Named arguments of Task::get_block_content (the caller's variables go by name only).
struct BlockOptions {
  value::Value params;  // a dict of variables, or null
};

class Task : public zelq_engine::EmbeddedDocument {
 public:
  static const zelq_engine::ClassInfo& info();
  explicit Task(const zelq_engine::Kwargs& kw, const zelq_engine::ClassInfo& cls = info());

  // A task of the class that `task_type` names (Task when it names none), built through that
  // class's construction with the given keys that are fields.
  static std::shared_ptr<Task> from_display(const zelq_engine::Kwargs& kw);

  // The operations of the class in declaration order, with their documentation texts.
  static const std::vector<OperationDoc>& operations();

  const value::Value& name() const { return get("name"); }
  const value::Value& sub_name() const { return get("sub_name"); }
  const value::Value& task_type() const { return get("task_type"); }
  const value::Value& target() const { return get("target"); }
  const value::Value& title() const { return get("title"); }
  const value::Value& status() const { return get("status"); }
  const value::Value& required_contexts() const { return get("required_contexts"); }
  const value::Value& output_type() const { return get("output_type"); }
  const value::Value& output_format() const { return get("output_format"); }
  const value::Value& keyword_mapping() const { return get("keyword_mapping"); }

  // The template environment of the "tasks" folder; not a field.
  const jinja::Environment& env() const { return *env_; }

  // False only for an output type of exactly "image".
  bool reviewable() const;

  // The rendered text of one block of the task's template, unchanged (not stripped). The empty
  // text when the template file does not exist or does not define the block; every other
  // template error (syntax, an include that is missing, an undefined call) reaches the caller.
  // The template is looked up anew at every call.
  std::string get_block_content(std::string_view block_name,
                                const BlockOptions& options = {}) const;
  std::string get_format_text() const;  // the block "format"
  // Task: the block "guide". Each subclass: its own block when that text is not empty (white
  // space alone counts), else "guide".
  virtual std::string get_guide_text() const;

  // The task's section of a whole answer (found by `title`), or the canonical answer of the
  // first keyword of `keyword_mapping` that a one-line section contains (ignoring case); null
  // when the answer has no section for the task.
  value::Value extract_output(const value::Value& full_text) const;
  // "" when the text has the expected answer kind; otherwise one "* ..." line per mismatch,
  // type before format, joined by "\n". An expected value that is not a text is written as
  // Python prints it ("None").
  std::string validate_output(const value::Value& output_text) const;
  // The leading fenced block of an answer that begins with one (Parser::strip_explanation).
  static value::Value strip_explanation(const value::Value& output_text);

 protected:
  // A subclass's guide: its own block unless that renders to the empty text.
  std::string guide_from(std::string_view own_block) const;

 private:
  std::string template_name() const;
  void derive(const zelq_engine::Kwargs& kw);

  std::optional<jinja::Environment> env_;
};

class Generator : public Task {
 public:
  ZQ_RECORD_CONSTRUCTOR(Generator, Task);
  static const zelq_engine::ClassInfo& info();
  std::string get_guide_text() const override { return guide_from("generator"); }
};

class Interpreter : public Task {
 public:
  ZQ_RECORD_CONSTRUCTOR(Interpreter, Task);
  static const zelq_engine::ClassInfo& info();
  std::string get_guide_text() const override { return guide_from("interpreter"); }
};

class Optimizer : public Task {
 public:
  ZQ_RECORD_CONSTRUCTOR(Optimizer, Task);
  static const zelq_engine::ClassInfo& info();
  std::string get_guide_text() const override { return guide_from("optimizer"); }
};

}  // namespace zelq_quelmor
