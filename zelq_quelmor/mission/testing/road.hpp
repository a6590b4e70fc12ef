// Drives a mission along the whole road by its step alone, for tests and benchmarks that need
// many missions carried to their end: every task answered, the first verdict rejected and the
// code fixed, the first review rejected and the work redone, then approved and closed. Not
// installed.
#pragma once

#include <string>

#include "value/value.hpp"
#include "zelq_quelmor/mission/mission.hpp"

namespace zelq_quelmor::testing {

// What the scripted agent answers for one task: code in a python fence for a task that expects
// code, a line of text otherwise.
inline std::string road_section(const Task& task) {
  const std::string title = task.title().str();
  if (task.output_type() == value::Value("python")) {
    return "```python\n# " + title + "\ndef f():\n    return 1\n```";
  }
  return "The note of " + title + ".";
}

inline value::Value road_response(const std::string& result, double cost = 0.25) {
  return value::Dict{{"result", result}, {"author", "road"}, {"cost", value::Dict{{"cost", cost}}}};
}

// `fix_path` names a code node of the mission version ("app/main.py") that the fixing step
// rewrites. Returns the number of step operations called. A road that does not close within
// kMaxRoadCalls operations (a step that refuses to move, as when another thread drives the same
// mission) is RunTimeError, not a hang.
inline int drive_road(Mission& m, const std::string& fix_path) {
  constexpr int kMaxRoadCalls = 200;
  int calls = 0;
  bool rejected_once = false;
  bool review_rejected = false;
  while (m.current_step() != "closed") {
    const std::string step = m.current_step();
    if (++calls > kMaxRoadCalls) {
      throw value::RunTimeError("the road did not close within " + std::to_string(kMaxRoadCalls) +
                                " operations; it stays in " + step);
    }
    if (step == "initial") {
      m.open_mission();
    } else if (step == "worker_hiring") {
      value::Value proposal = value::Dict{{"name", "road"}, {"level", m.get("difficulty")}};
      m.save_proposal(proposal);
      m.assign_mission(proposal);
    } else if (step == "working" || step == "reworking") {
      std::string text;
      for (const auto& task : step == "working" ? m.get_ready_tasks() : m.task_list()) {
        if (step == "reworking" && task->status() != value::Value("reworking")) continue;
        text += "## " + task->title().str() + "\n" + road_section(*task) + "\n\n";
      }
      if (step == "working") {
        m.submit_mission(road_response(text));
      } else {
        m.submit_rework(road_response(text));
      }
    } else if (step == "validating") {
      m.validate_mission(rejected_once, true, "FAIL: the first verdict rejects");
      rejected_once = true;
    } else if (step == "fixing") {
      if (m.get("error_locations").is_empty()) {
        m.submit_error_locating(
            road_response("## Code List to be fixed\n```python\n['" + fix_path + "']\n```"));
      } else {
        m.submit_fix(
            road_response("## Code: " + fix_path + "\n```python\ndef f():\n    return 2\n```"));
      }
    } else if (step == "reviewing") {
      const value::Value type = m.get("current_review");
      m.assign_review(type, "reviewer");
      const auto tasks = m.task_list();
      value::Value first = tasks.empty() ? value::Value() : tasks.front()->title();
      m.submit_review(type, review_rejected, "Say it more plainly.", road_response("verdict"),
                      review_rejected ? value::Value() : value::Value(value::List{first}));
      review_rejected = true;
    }
  }
  return calls;
}

}  // namespace zelq_quelmor::testing
