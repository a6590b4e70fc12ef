// An example project as zelq-mission reads it from one folder:
//
//   missions/ reviews/ skills/ tasks/   the four template folders
//   mission.json     the mission's keyword values (target, name, owner, mission_type, ...)
//   knowledge.json   the campaign's starting knowledge nodes: {"key": text or [lines]}
//   script.json      {"exchanges": [...]}: what the agents and the reviewer answer, in order
//
// Every problem found in these files is an ExampleError naming the file, found before the
// mission is created, so a broken example stores nothing.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "value/value.hpp"
#include "zelq_engine/kwargs.hpp"

namespace zelq_mission {

class ExampleError : public std::runtime_error {
 public:
  ExampleError(const std::filesystem::path& file, const std::string& problem)
      : std::runtime_error(file.string() + ": " + problem) {}
};

// The exchanges of a mission. Entries of the script name theirs in "exchange".
enum class Exchange { Hiring, Work, ErrorLocating, Fix, Review, Rework };
std::string_view exchange_name(Exchange kind);
// Answered by the hired agent (and so by --agent-command when it is given).
bool is_agent_exchange(Exchange kind);

// One entry of the script, checked member by member when the script is read. An answer kept in
// a file ("result_file") is read then, into "result"; a text given as a list of lines is
// joined.
struct ScriptEntry {
  size_t number = 0;  // 1-based, as a person editing the file counts
  Exchange kind = Exchange::Work;
  value::Dict fields;
  std::string where() const;  // `exchange 7 ("fix")`
};

class Script {
 public:
  Script() = default;
  static Script load(const std::filesystem::path& dir, const std::filesystem::path& file);

  // The next entry, which must be of `kind`: the script is followed in order. ExampleError when
  // the script has run out or the next entry is of another kind; `step` names what the mission
  // waits in.
  const ScriptEntry& take(Exchange kind, std::string_view step);
  // The next entry of `kind` after the last one taken of that kind, whatever stands between:
  // for a run whose agent is not the script, which takes only the hiring and review entries.
  const ScriptEntry& take_next_of(Exchange kind, std::string_view step);
  size_t unused() const { return entries_.size() - taken_; }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
  std::vector<ScriptEntry> entries_;
  size_t next_ = 0;
  size_t next_of_kind_[6] = {};
  size_t taken_ = 0;
};

struct Example {
  std::filesystem::path dir;
  zelq_engine::Kwargs mission;
  std::vector<std::pair<std::string, std::string>> knowledge;  // key, text, in file order
  Script script;
};

Example load_example(const std::filesystem::path& dir);

// The whole content of a file; ExampleError naming it when it cannot be read.
std::string read_file(const std::filesystem::path& file);

}  // namespace zelq_mission
