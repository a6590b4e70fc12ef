/*
 * Writes a mission's code nodes to a temporary folder, runs Python's unittest there and turns the
 * exit code and output into a Verdict. run_validator() drives it all: it compares two knowledge
 * versions, writes the files through relative_code_path() and node_text(), fills in the package
 * files, then calls run_process(). The folder belongs to a TempDir that lives until
 * run_validator() returns, so it outlasts the child and is removed on exceptions too.
 */
#include "examples/validator.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "examples/process.hpp"
#include "value/codec.hpp"
#include "value/text.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"
#include "zelq_quelmor/parser/parser.hpp"

namespace zelq_mission {

namespace fs = std::filesystem;
using value::Value;
using zelq_quelmor::KnowledgeNode;

namespace {

// A fresh folder of our own under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, hence the writable string. If it fails, the
  // constructor throws and the destructor does not run, so nothing is removed.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "zelq-mission-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw value::RunTimeError(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code, a removal that fails is ignored instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, perhaps while the other object still uses
  // it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Expects a key that starts with "code/", which the caller's query selects. "code/app/x.py" gives
// app/x.py, while "code/../x.py" and "code//x.py" are refused.
fs::path relative_code_path(const std::string& key) {
  const std::string rel = key.substr(std::string_view("code/").size());
  bool plain = !rel.empty() && rel.front() != '/' && rel.find('\0') == std::string::npos;
  for (std::string_view part : value::text::cut(rel, "/")) {
    plain = plain && !part.empty() && part != "." && part != "..";
  }
  if (!plain) {
    throw value::InvalidValue("the code key \"" + key +
                              "\" is not a plain relative path; the validator does not write it");
  }
  return fs::path(rel);
}

std::string node_text(const KnowledgeNode& node) {
  const Value& v = node.get("value");
  const std::string text = v.is_text() ? v.as_text() : v.str();
  // Decoded bytes are returned as they are; only the other encodings go through the fence handling
  // of code_body().
  if (node.get("encoding") == Value("base64")) return value::base64_decode(text);
  return code_body(text);
}

// Keys to (encoding, value) of one version.
std::map<std::string, std::pair<Value, Value>> version_nodes(const Value& target,
                                                             const Value& version) {
  std::map<std::string, std::pair<Value, Value>> out;
  for (const auto& node : KnowledgeNode::objects({{"target", target}, {"version", version}})) {
    out[node->get("key").str()] = {node->get("encoding"), node->get("value")};
  }
  return out;
}

// The last match wins, because the tests may print similar lines before the runner prints its own
// at the end. Empty when no line matches.
std::string last_line_starting(const std::string& output, std::string_view prefix) {
  std::string found;
  for (std::string_view line : value::text::split_lines(output)) {
    if (line.starts_with(prefix)) found = std::string(line);
  }
  return found;
}

}  // namespace

std::string code_body(const std::string& stored) {
  if (!stored.starts_with("```")) return stored;
  const Value block = zelq_quelmor::Parser::strip_explanation(Value(stored));
  if (!block.is_text()) return stored;  // a fence that never closes: taken as it is
  std::string_view s = block.as_text();
  const size_t eol = s.find('\n');
  if (eol == std::string_view::npos) return "";
  // Drops the opening fence together with its language word, so "```python\nx = 1\n```" ends up as
  // "x = 1\n".
  s.remove_prefix(eol + 1);
  s.remove_suffix(3);  // the closing fence
  std::string body(s);
  if (!body.empty() && !body.ends_with('\n')) body += '\n';
  return body;
}

Verdict run_validator(const zelq_quelmor::Mission& mission, std::chrono::milliseconds limit) {
  const Value& target = mission.get("target");
  const Value campaign = mission.get("campaign").is_null() ? Value("") : mission.get("campaign");
  Verdict verdict;
  // A key added or removed, or a different encoding or value, counts as a change. This is settled
  // before the tests run and does not depend on their outcome.
  verdict.changed = version_nodes(target, mission.get("name")) != version_nodes(target, campaign);

  TempDir dir;
  std::set<fs::path> folders;
  for (const auto& node : KnowledgeNode::objects(
           {{"target", target}, {"version", mission.get("name")}, {"key__like__", "code/%"}})) {
    const fs::path rel = relative_code_path(node->get("key").str());
    const fs::path file = dir.path() / rel;
    fs::create_directories(file.parent_path());
    // Collects every folder above the file but not the root: app/core/x.py adds app/core and app,
    // then parent_path() is empty.
    for (fs::path p = rel.parent_path(); !p.empty(); p = p.parent_path()) folders.insert(p);
    std::ofstream(file, std::ios::binary) << node_text(*node);
  }
  // Runs after all nodes are written, so an __init__.py from the mission already exists here and
  // is kept.
  for (const fs::path& folder : folders) {
    const fs::path init = dir.path() / folder / "__init__.py";
    if (!fs::exists(init)) std::ofstream(init, std::ios::binary).flush();
  }

  ProcessOptions options;
  options.limit = limit;
  options.cwd = dir.path();
  // unittest reports on standard error; merged, its "Ran", "OK" and "FAILED" lines land in
  // run.out, which is searched below.
  options.merge_stderr = true;
  const std::string root = dir.path().string();
  const ProcessResult run =
      run_process({"python3", "-m", "unittest", "discover", "-s", root, "-t", root}, options);
  const std::string ran = last_line_starting(run.out, "Ran ");
  // Python 3.12 exits with 5 when no test ran; 3.11 says "Ran 0 tests" and exits with 0.
  const bool no_tests = run.exit_code == 5 || ran.starts_with("Ran 0 tests");
  verdict.validated = run.ok() && !no_tests;
  // Tested first, since a run that was cut off may hold no "Ran" line or only part of the output.
  if (run.timed_out || run.output_too_large) {
    verdict.summary = "the tests " + run.describe(limit);
    verdict.message = "The tests " + run.describe(limit) + ". Their output:\n" + run.out;
  } else if (no_tests) {
    verdict.summary = "no test ran";
    verdict.message = "No test ran. The output of python3 -m unittest:\n" + run.out;
  } else {
    std::string outcome = last_line_starting(run.out, "OK");
    if (outcome.empty()) outcome = last_line_starting(run.out, "FAILED");
    if (outcome.empty()) outcome = run.describe(limit);
    // Cuts the elapsed time: "Ran 6 tests in 0.012s" with outcome "OK" gives "Ran 6 tests: OK".
    // Without a "Ran" line the command's name stands in.
    verdict.summary =
        (ran.empty() ? std::string("python3 -m unittest") : ran.substr(0, ran.find(" in "))) +
        ": " + outcome;
    verdict.message = run.out;
  }
  return verdict;
}

}  // namespace zelq_mission
