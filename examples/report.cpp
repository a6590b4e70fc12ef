/*
 * Builds strings only; printing and writing files is left to the caller. The event list feeds the
 * terminal lines and the Mermaid chart, while dialogs, turns and knowledge nodes are queried at
 * the moment of the call, so the database that holds the mission must still be open. transcript()
 * embeds the output of flowchart() and event_line(), and summary() runs the same knowledge query
 * and adds totals over the turns. Dialogs and turns are found by target and mission name,
 * knowledge nodes by target and the campaign's name as the version.
 */
#include "examples/report.hpp"

#include <algorithm>
#include <cstdio>
#include <map>

#include "value/text.hpp"
#include "zelq_quelmor/dialog/dialog.hpp"
#include "zelq_quelmor/knowledge/knowledge.hpp"

namespace zelq_mission {

using value::Value;
using zelq_engine::Kwargs;
using zelq_quelmor::Mission;

namespace {

// A text value comes back bare, everything else through str(). That includes null, so a caller
// that wants an empty string for null has to test first, as campaign_of() does.
std::string text(const Value& v) {
  return v.is_text() ? v.as_text() : v.str();
}

// Always two decimals: 1.5 gives "1.50", and a cost under half a cent shows as "0.00".
std::string money(double cost) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", cost);
  return buffer;
}

// A fence one backtick longer than any run of backticks in the text, so the text shows as is.
std::string fence_for(const std::string& body) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : body) {
    // Any other character resets the run, so only consecutive backticks count. A body whose
    // longest run is 3 gets a fence of 4; one with no backticks still gets the minimum of 3.
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string fenced(const std::string& body) {
  const std::string fence = fence_for(body);
  std::string out = fence + "\n" + body;
  // The closing fence must start a line of its own, or Markdown would read it as part of the body.
  if (!body.ends_with('\n')) out += '\n';
  return out + fence + "\n";
}

// Mermaid takes a quoted label as text, except for the quote itself.
std::string label(std::string s) {
  for (char& c : s) {
    if (c == '"') c = '\'';
  }
  return s;
}

// The id, not the step name, identifies the node, so a step entered twice is drawn twice. Id 0
// with "initial" gives s0([initial]), a rounded end; id 2 with "working" gives s2[working].
std::string node(int id, const std::string& step) {
  const bool end = step == "initial" || step == "closed";
  return "s" + std::to_string(id) + (end ? "([" : "[") + step + (end ? "])" : "]");
}

// The filter shared by the dialog and turn queries; transcript() adds a dialog_id to it to narrow
// the turns to one dialog.
Kwargs mission_keys(const Mission& m) {
  return {{"target", m.get("target")}, {"mission", m.get("name")}};
}

const std::vector<std::string>& turn_types() {
  return zelq_quelmor::Turn::info().field("turn_type")->choices();
}

// A null campaign becomes the empty string, which is then also the version used in the knowledge
// queries.
std::string campaign_of(const Mission& m) {
  return m.get("campaign").is_null() ? "" : text(m.get("campaign"));
}

}  // namespace

std::string event_line(const Event& e) {
  const std::string move = e.from == e.to ? e.from : e.from + " -> " + e.to;
  std::string turns;
  for (const std::string& t : e.turns) turns += (turns.empty() ? "" : ", ") + t;
  // Only this fixed-width head can be cut by the buffer. Turns, cost and note are appended to the
  // string afterwards and keep their full length.
  char head[160];
  std::snprintf(head, sizeof head, "%3d  %-30s %-22s", e.number, move.c_str(), e.operation.c_str());
  std::string line = head;
  line += " turn: " + (turns.empty() ? std::string("-") : turns);
  line += " | cost " + money(e.cost);
  if (!e.note.empty()) line += " | " + e.note;
  return line;
}

std::string flowchart(const std::vector<Event>& events) {
  std::string out = "```mermaid\nflowchart TD\n";
  int id = 0;
  std::string step = events.empty() ? "initial" : events.front().from;
  out += "  " + node(id, step) + "\n";
  std::vector<int> setbacks;
  // Mermaid's linkStyle addresses edges by the order they are drawn, from zero, so this counts
  // drawn edges and not events.
  int edges = 0;
  for (const Event& e : events) {
    // An operation that left the step unchanged draws nothing and uses up no id. Three events of
    // which the second stays in place give nodes s0, s1, s2 and edges 0 and 1.
    if (e.from == e.to) continue;
    const std::string edge_label = e.edge.empty() ? e.operation : e.operation + ": " + e.edge;
    out += "  s" + std::to_string(id) + (e.setback ? " -.->" : " -->") + "|\"" + label(edge_label) +
           "\"| " + node(id + 1, e.to) + "\n";
    if (e.setback) setbacks.push_back(edges);
    ++edges;
    ++id;
  }
  // linkStyle needs at least one index, so the line is left out when there is no setback. Setbacks
  // at edges 2 and 5 give "linkStyle 2,5".
  if (!setbacks.empty()) {
    out += "  linkStyle ";
    for (size_t i = 0; i < setbacks.size(); ++i) {
      out += (i ? "," : "") + std::to_string(setbacks[i]);
    }
    out += " stroke:#c62828,color:#c62828\n";
  }
  return out + "```\n";
}

std::string transcript(const Mission& m, const std::vector<Event>& events) {
  std::string out = "# Mission " + text(m.get("target")) + "/" + text(m.get("name")) + "\n\n";
  out += "Campaign \"" + campaign_of(m) + "\", owner " + text(m.get("owner")) + ", now " +
         m.current_step() + ".\n\n## Steps\n\n" + flowchart(events);

  out += "\n## Operations\n\n";
  std::string lines;
  for (const Event& e : events) lines += event_line(e) + "\n";
  out += fenced(lines);

  out += "\n## Dialogs\n";
  int dialog_number = 0;
  // Counts on across dialogs, so a turn's number is unique within the transcript.
  int turn_number = 0;
  for (const auto& dialog : zelq_quelmor::Dialog::info().objects(mission_keys(m))) {
    out += "\n### Dialog " + std::to_string(++dialog_number) + ": " + text(dialog->get("status"));
    if (dialog->get("assigned_agent").truthy()) {
      out += ", agent " + text(dialog->get("assigned_agent")) + " (level " +
             text(dialog->get("agent_level")) + ")";
    }
    out += "\n";
    Kwargs keys = mission_keys(m);
    keys.set("dialog_id", dialog->get("dialog_id"));
    for (const auto& turn : zelq_quelmor::Turn::info().objects(keys)) {
      out += "\n#### " + std::to_string(++turn_number) + ". " + text(turn->get("turn_type")) +
             " by " + text(turn->get("author")) + ", cost " + money(turn->get("cost").to_double()) +
             "\n\n";
      if (!turn->get("valid").truthy()) {
        out += "Not valid";
        if (turn->get("error_msg").is_text()) out += ": `" + text(turn->get("error_msg")) + "`";
        out += "\n\n";
      }
      // A body may hold headings and fences of its own; the longer fence keeps them from breaking
      // the transcript's structure.
      out += fenced(text(turn->get("body")));
    }
  }

  out += "\n## Knowledge of campaign \"" + campaign_of(m) + "\"\n";
  for (const auto& n : zelq_quelmor::KnowledgeNode::objects(
           {{"target", m.get("target")}, {"version", Value(campaign_of(m))}})) {
    out += "\n### " + text(n->get("key")) + "\n\n" + fenced(text(n->get("value")));
  }
  return out;
}

std::string summary(const Mission& m, const std::vector<Event>& events) {
  std::string out = "\nmission " + text(m.get("target")) + "/" + text(m.get("name")) + " " +
                    m.current_step() + " after " + std::to_string(events.size()) + " operations\n";
  const auto nodes = zelq_quelmor::KnowledgeNode::objects(
      {{"target", m.get("target")}, {"version", Value(campaign_of(m))}});
  out += "campaign \"" + campaign_of(m) + "\" holds " + std::to_string(nodes.size()) + " nodes:\n";
  for (const auto& n : nodes) {
    out += "\n  " + text(n->get("key")) + "\n";
    const std::string content = text(n->get("value"));
    for (std::string_view line : value::text::split_lines(content)) {
      // Empty lines get no indent, which avoids trailing spaces.
      out += line.empty() ? "\n" : "    " + std::string(line) + "\n";
    }
  }

  std::map<std::string, int> counts;
  double cost = 0.0;
  for (const auto& turn : zelq_quelmor::Turn::info().objects(mission_keys(m))) {
    ++counts[text(turn->get("turn_type"))];
    cost += turn->get("cost").to_double();
  }
  std::string by_type;
  for (const std::string& type : turn_types()) {
    // Looking up a type that never occurred adds a zero to this local map and is then skipped, so
    // only types with turns are listed.
    if (counts[type] == 0) continue;
    by_type += (by_type.empty() ? "" : ", ") + type + " " + std::to_string(counts[type]);
  }
  out += "\nturns by type: " + by_type + "\ntotal cost: " + money(cost) + "\n";
  return out;
}

}  // namespace zelq_mission
