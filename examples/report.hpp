// What zelq-mission shows of a run: one line per operation while it runs, and at the end the
// transcript (a Mermaid flowchart of the steps, every turn of every dialog, the final knowledge
// nodes) and the summary (the campaign's nodes, the turns by type, the total cost).
#pragma once

#include <string>
#include <vector>

#include "zelq_quelmor/mission/mission.hpp"

namespace zelq_mission {

// One operation the host called, as the terminal line and the flowchart show it.
struct Event {
  int number = 0;
  std::string from;       // current_step before the call
  std::string to;         // and after it
  std::string operation;  // "submit_mission"
  std::string note;       // what happened, for the line: "finished Write Code", "refused: ..."
  std::string edge;       // the flowchart's edge label; the operation's name when empty
  bool setback = false;   // an abort or a rejection: drawn apart in the flowchart
  std::vector<std::string> turns;  // the turns it wrote: "answer by steady-bot"
  double cost = 0.0;               // the cost of all turns of the mission so far
};

std::string event_line(const Event& e);

// The steps the mission went through, one node per step entered, the edges labelled with the
// operation that moved it; aborts and rejections dashed and red.
std::string flowchart(const std::vector<Event>& events);

// The whole transcript.md.
std::string transcript(const zelq_quelmor::Mission& mission, const std::vector<Event>& events);

// The end of the terminal output: the campaign version's nodes, the turns by type, the cost.
std::string summary(const zelq_quelmor::Mission& mission, const std::vector<Event>& events);

}  // namespace zelq_mission
