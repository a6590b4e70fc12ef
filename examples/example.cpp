/*
 * Loads an example folder into memory and then hands out its script entries one at a time.
 * load_example checks the template folders, then reads the mission, the knowledge and the script
 * in that order, stopping at the first problem. The small helpers check one JSON value each and
 * put the file and the place in it into the error. Script::load turns each exchange into a checked
 * ScriptEntry, after which the entries stay fixed and only the cursors move. take and take_next_of
 * keep separate cursors but add to the same count of taken entries.
 */
#include "examples/example.hpp"

#include <fstream>
#include <initializer_list>
#include <sstream>

#include "value/json.hpp"

namespace zelq_mission {

namespace fs = std::filesystem;
using value::Dict;
using value::Value;

namespace {

// One row serves both directions: read_entry goes from name to kind, exchange_name from kind to
// name.
struct ExchangeName {
  Exchange kind;
  std::string_view name;
};
// A kind without a row here cannot be written in a script and is printed as "?". The names must
// stay distinct, as read_entry lets the last match win.
constexpr ExchangeName kExchanges[] = {
    {Exchange::Hiring, "hiring"},
    {Exchange::Work, "work"},
    {Exchange::ErrorLocating, "error_locating"},
    {Exchange::Fix, "fix"},
    {Exchange::Review, "review"},
    {Exchange::Rework, "rework"},
};

// Only the parser's errors are rewrapped, to add the file name. An ExampleError from read_file
// already has it and passes through, because that call stands outside the try.
Value read_json(const fs::path& file) {
  const std::string text = read_file(file);
  try {
    return value::json::parse(text);
  } catch (const value::Error& e) {
    throw ExampleError(file, std::string("not valid JSON: ") + e.what());
  }
}

// The result refers into v, so v must be a value that outlives its use; callers keep the parsed
// document in a named local for this reason.
const Dict& object_of(const Value& v, const fs::path& file, const std::string& what) {
  if (!v.is_dict()) throw ExampleError(file, what + " must be a JSON object, not " + v.type_name());
  return v.as_dict();
}

// A text, or a list of lines joined by line breaks (easier to read and edit in JSON).
std::string text_or_lines(const Value& v, const fs::path& file, const std::string& what) {
  // ["a", "b"] becomes "a\nb", with no line break at the end. An empty list gives an empty text.
  if (v.is_text()) return v.as_text();
  if (!v.is_list()) {
    throw ExampleError(file, what + " must be a text or a list of lines, not " + v.type_name());
  }
  std::string joined;
  const value::List& lines = v.as_list();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].is_text()) {
      throw ExampleError(file, what + ": line " + std::to_string(i + 1) + " is not a text");
    }
    if (i > 0) joined += '\n';
    joined += lines[i].as_text();
  }
  return joined;
}

// A path written in an example file, taken only inside the example's folder: relative, no "..",
// and no link that leads out of it.
fs::path inside(const fs::path& dir, const std::string& relative, const fs::path& file,
                const std::string& what) {
  // Normalizing first lets harmless detours through: "a/../b.txt" becomes "b.txt", while
  // "a/../../b.txt" becomes "../b.txt" and is caught by the loop below. An empty path is refused
  // as well.
  const fs::path p = fs::path(relative).lexically_normal();
  bool climbs = p.empty() || p.is_absolute();
  for (const fs::path& part : p) climbs = climbs || part == "..";
  if (!climbs) {
    // The check on the text cannot see links, so both paths are resolved and compared. If dir is
    // /ex and /ex/out links to /tmp, "out/a" resolves to /tmp/a, which is "../tmp/a" relative to
    // /ex and is refused. weakly_canonical accepts a path whose last parts do not exist, so a file
    // that is merely absent passes here and is left for the caller to report.
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(dir, ec);
    const fs::path full = fs::weakly_canonical(dir / p, ec);
    const fs::path rel = full.lexically_relative(base);
    climbs = ec || rel.empty() || *rel.begin() == "..";
  }
  if (climbs) {
    throw ExampleError(file, what + " \"" + relative + "\" must be a path inside " + dir.string());
  }
  // The unresolved path is returned, so later messages show the example's own folder and not a
  // link's target.
  return dir / p;
}

// Refusing unknown members makes a misspelled optional one, such as "athor", an error instead of
// silently having no effect.
void only_members(const Dict& d, std::initializer_list<std::string_view> allowed,
                  const fs::path& file, const std::string& where) {
  for (const auto& [key, v] : d) {
    bool known = false;
    // is_text comes first because as_text is meant for text keys only, and a Dict can hold others.
    for (std::string_view a : allowed) known = known || (key.is_text() && key.as_text() == a);
    if (!known) throw ExampleError(file, where + ": unknown member " + key.repr());
  }
}

// Null means that the member is absent; a member of the wrong kind throws, and so does a JSON null
// where another kind is asked for. kind_name only feeds the message. The pointer refers into d.
const Value* optional_of(const Dict& d, const char* key, Value::Kind kind, const fs::path& file,
                         const std::string& where, const char* kind_name) {
  const Value* v = d.find(key);
  if (v && v->kind() != kind) {
    throw ExampleError(
        file, where + ": \"" + key + "\" must be " + kind_name + ", not " + v->type_name());
  }
  return v;
}

const Value& required_of(const Dict& d, const char* key, Value::Kind kind, const fs::path& file,
                         const std::string& where, const char* kind_name) {
  // A wrong kind has already thrown in here, so null below can only mean absent.
  const Value* v = optional_of(d, key, kind, file, where, kind_name);
  if (!v) throw ExampleError(file, where + ": \"" + key + "\" is missing");
  return *v;
}

// "result" (a text or lines) or "result_file" (a file of the example), read into "result".
void read_result(Dict& fields, const fs::path& dir, const fs::path& file, const std::string& where,
                 bool required) {
  // Afterwards "result", if there is one, is a single text and "result_file" is gone, so users of
  // the entry need to look in one place only.
  const Value* inline_text = fields.find("result");
  const Value* from_file = fields.find("result_file");
  if (inline_text && from_file) {
    throw ExampleError(file, where + ": give \"result\" or \"result_file\", not both");
  }
  if (from_file) {
    if (!from_file->is_text()) {
      throw ExampleError(file,
                         where + ": \"result_file\" must be a text, not " + from_file->type_name());
    }
    // The path is worked out before fields changes, because from_file points into fields and must
    // not be used after the set below.
    const fs::path answer = inside(dir, from_file->as_text(), file, where + ": \"result_file\"");
    fields.set("result", read_file(answer));
    fields.erase(Value("result_file"));
  } else if (inline_text) {
    fields.set("result", text_or_lines(*inline_text, file, where + ": \"result\""));
  } else if (required) {
    throw ExampleError(file, where + ": \"result\" or \"result_file\" is missing");
  }
}

// An absent cost is accepted, and so is 0. The kind is tested before to_double, so the conversion
// is reached for numbers only.
void check_cost(const Dict& fields, const fs::path& file, const std::string& where) {
  const Value* cost = fields.find("cost");
  if (cost && (!(cost->is_int() || cost->is_float()) || cost->to_double() < 0)) {
    throw ExampleError(file, where + ": \"cost\" must be a number not below 0");
  }
}

// Checks one exchange and brings it into its final form. The common part finds the kind; each
// branch then fixes which members are allowed and which are required.
ScriptEntry read_entry(const Value& v, size_t number, const fs::path& dir, const fs::path& file) {
  ScriptEntry entry;
  entry.number = number;
  std::string where = "exchange " + std::to_string(number);
  // A copy, because the texts in it are rewritten below while v stays const.
  Dict fields = object_of(v, file, where);
  const std::string name =
      required_of(fields, "exchange", Value::Kind::Text, file, where, "a text").as_text();
  bool known = false;
  for (const ExchangeName& e : kExchanges) {
    if (e.name == name) {
      entry.kind = e.kind;
      known = true;
    }
  }
  if (!known) {
    throw ExampleError(file, where + ": unknown exchange \"" + name +
                                 "\" (hiring, work, error_locating, fix, review or rework)");
  }
  where = entry.where();

  using K = Value::Kind;
  if (entry.kind == Exchange::Hiring) {
    only_members(fields, {"exchange", "note", "proposals"}, file, where);
    // The list must hold at least one proposal, each with a text "name" and an integer "level".
    // Other members of a proposal are not checked.
    const Value& proposals = required_of(fields, "proposals", K::List, file, where, "a list");
    if (proposals.as_list().empty()) throw ExampleError(file, where + ": \"proposals\" is empty");
    for (const Value& p : proposals.as_list()) {
      const Dict& d = object_of(p, file, where + ": a proposal");
      // Called for the check alone; the returned value is not needed.
      required_of(d, "name", K::Text, file, where + ": a proposal", "a text");
      required_of(d, "level", K::Int, file, where + ": a proposal", "an integer");
    }
  } else if (entry.kind == Exchange::Review) {
    only_members(fields,
                 {"exchange", "note", "reviewer", "approved", "message", "tasks", "result",
                  "result_file", "cost"},
                 file, where);
    required_of(fields, "reviewer", K::Text, file, where, "a text");
    const bool approved =
        required_of(fields, "approved", K::Bool, file, where, "true or false").as_bool();
    // The message is joined into one text when given. It may be left out of an approval, but
    // {"approved": false} without one is refused.
    if (const Value* m = fields.find("message")) {
      fields.set("message", text_or_lines(*m, file, where + ": \"message\""));
    } else if (!approved) {
      throw ExampleError(file, where + ": a rejection needs a \"message\" (the guidance)");
    }
    if (const Value* tasks = optional_of(fields, "tasks", K::List, file, where, "a list")) {
      for (const Value& t : tasks->as_list()) {
        if (!t.is_text()) throw ExampleError(file, where + ": \"tasks\" must list task titles");
      }
    }
    check_cost(fields, file, where);
    // A review may come without a result, hence false.
    read_result(fields, dir, file, where, false);
  } else {
    only_members(fields, {"exchange", "note", "status", "author", "cost", "result", "result_file"},
                 file, where);
    optional_of(fields, "author", K::Text, file, where, "a text");
    const Value* status = optional_of(fields, "status", K::Text, file, where, "a text");
    // The status is either absent, for a normal answer, or "abort".
    if (status && status->as_text() != "abort") {
      throw ExampleError(file, where + ": \"status\" can only be \"abort\"");
    }
    check_cost(fields, file, where);
    // An aborted exchange has nothing to deliver, so the result is required only when no status is
    // given.
    read_result(fields, dir, file, where, status == nullptr);
  }
  entry.fields = std::move(fields);
  return entry;
}

}  // namespace

// The view points to a string literal in the table, so it stays valid for the whole run.
std::string_view exchange_name(Exchange kind) {
  for (const ExchangeName& e : kExchanges) {
    if (e.kind == kind) return e.name;
  }
  return "?";
}

bool is_agent_exchange(Exchange kind) {
  return kind != Exchange::Hiring && kind != Exchange::Review;
}

std::string ScriptEntry::where() const {
  return "exchange " + std::to_string(number) + " (\"" + std::string(exchange_name(kind)) + "\")";
}

// The error_code overloads turn a failed lookup into false instead of a filesystem_error, so
// callers get an ExampleError. The second lookup only chooses the wording.
std::string read_file(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    throw ExampleError(file, fs::exists(file, ec) ? "not a regular file" : "missing");
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  // For an empty file this sets the fail bit of `text`, not of `in`, so the result is an empty
  // text and no error.
  text << in.rdbuf();
  if (!in && !in.eof()) throw ExampleError(file, "cannot be read");
  return text.str();
}

Script Script::load(const fs::path& dir, const fs::path& file) {
  Script script;
  script.file_ = file;
  // Kept in a local because `top` and `exchanges` refer into it until the loop is done.
  const Value doc = read_json(file);
  const Dict& top = object_of(doc, file, "the script");
  only_members(top, {"about", "exchanges"}, file, "the script");
  const Value* exchanges = top.find("exchanges");
  if (!exchanges || !exchanges->is_list()) {
    throw ExampleError(file, "the script needs \"exchanges\", a list of exchanges");
  }
  // Incremented before use, so the first entry is number 1. An empty list loads without error, and
  // the first take then reports that the script has run out.
  size_t number = 0;
  for (const Value& v : exchanges->as_list()) {
    script.entries_.push_back(read_entry(v, ++number, dir, file));
  }
  return script;
}

namespace {

std::string waiting(Exchange kind, std::string_view step) {
  return "the mission waits in \"" + std::string(step) + "\" for a \"" +
         std::string(exchange_name(kind)) + "\" exchange";
}

}  // namespace

// The cursor and the count move only after both checks, so a failed call leaves the script where
// it was. The reference points into entries_ and is good as long as this Script keeps its entries.
const ScriptEntry& Script::take(Exchange kind, std::string_view step) {
  if (next_ >= entries_.size()) {
    throw ExampleError(file_, "the script has run out after " + std::to_string(entries_.size()) +
                                  " exchanges: " + waiting(kind, step));
  }
  const ScriptEntry& entry = entries_[next_];
  if (entry.kind != kind) {
    throw ExampleError(file_, entry.where() + " comes next, but " + waiting(kind, step));
  }
  ++next_;
  ++taken_;
  return entry;
}

const ScriptEntry& Script::take_next_of(Exchange kind, std::string_view step) {
  // The kind's enum value is the index, so next_of_kind_ needs one slot per Exchange value. A
  // reference, so that skipped entries stay skipped: with hiring, review, work, review, the first
  // call for a review returns index 1 and the second starts at 2 and returns 3. This cursor
  // ignores next_, so one run should keep to one of the two take methods.
  size_t& i = next_of_kind_[static_cast<size_t>(kind)];
  while (i < entries_.size() && entries_[i].kind != kind) ++i;
  if (i >= entries_.size()) {
    throw ExampleError(file_, "the script has no \"" + std::string(exchange_name(kind)) +
                                  "\" exchange left: " + waiting(kind, step));
  }
  ++taken_;
  return entries_[i++];
}

Example load_example(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ExampleError(dir, "not a folder");
  for (const char* kind : {"missions", "reviews", "skills", "tasks"}) {
    if (!fs::is_directory(dir / kind, ec))
      throw ExampleError(dir / kind, "missing template folder");
  }

  Example example;
  example.dir = dir;
  const fs::path mission_file = dir / "mission.json";
  const Value mission = read_json(mission_file);
  const Dict& values = object_of(mission, mission_file, "the mission's keyword values");
  // These four must be present and non-empty; further members go into the keyword values without a
  // check here.
  for (const char* key : {"target", "name", "owner", "mission_type"}) {
    const Value* v = values.find(key);
    if (!v || !v->is_text() || v->as_text().empty()) {
      throw ExampleError(mission_file, std::string("\"") + key + "\" must be a non-empty text");
    }
  }
  // The loop above has shown that this member exists and is a text, so find cannot give null.
  const std::string& type = values.find("mission_type")->as_text();
  // The type becomes part of a path, so a value such as "../x" must be stopped before the file is
  // looked up.
  const fs::path template_file =
      inside(dir / "missions", type + ".json", mission_file, "the mission type");
  if (!fs::is_regular_file(template_file, ec)) {
    throw ExampleError(mission_file, "unknown mission type \"" + type + "\": there is no " +
                                         (fs::path("missions") / (type + ".json")).string());
  }
  example.mission = zelq_engine::Kwargs::from_dict(values);

  const fs::path knowledge_file = dir / "knowledge.json";
  const Value knowledge = read_json(knowledge_file);
  // JSON object keys are texts, so as_text needs no check first.
  for (const auto& [key, text] : object_of(knowledge, knowledge_file, "the knowledge nodes")) {
    const std::string& k = key.as_text();
    if (k.empty()) throw ExampleError(knowledge_file, "a knowledge key is empty");
    example.knowledge.emplace_back(k, text_or_lines(text, knowledge_file, "node \"" + k + "\""));
  }

  example.script = Script::load(dir, dir / "script.json");
  return example;
}

}  // namespace zelq_mission
