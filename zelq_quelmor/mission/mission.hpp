// The mission model: Step, the empty base of stored records, and Mission, one mission on one
// target within one campaign.
//
//   auto m = zelq_engine::make<zelq_quelmor::Mission>(
//       {{"target", "proj"}, {"name", "m1"}, {"owner", "ada"}, {"mission_type", "code"}});
//   m->save();
//
// A new mission (keyword values without "skill") takes its settings, tasks and pattern from its
// mission template, the file mission_type + ".json" of the "missions" template folder, rendered
// with the parsed values of its template contexts and its runtime variables and read as JSON;
// every value the caller gave wins over the template's. A mission rebuilt from storage holds
// "skill" and is taken as it is. Construction stores nothing.
//
// Class-level settings are read through the class chain at the time of use, so a host derives a
// class from Mission that overrides them, or assigns them on Mission:
//   _key_fields, _task_type_dict (one dict shared by the family), _knowledge_class,
//   _dialog_class, _turn_class, _review_class, _validation_class, mission_prompt.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "jinja/environment.hpp"
#include "value/value.hpp"
#include "zelq_engine/document.hpp"
#include "zelq_quelmor/task/task.hpp"

namespace zelq_quelmor {

class Step : public zelq_engine::Document {
 public:
  static const zelq_engine::ClassInfo& info();
  explicit Step(const zelq_engine::Kwargs& kw, const zelq_engine::ClassInfo& cls = info())
      : Document(cls, kw) {}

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
  // texts (the prompt and workflow operations join them where they are built).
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
