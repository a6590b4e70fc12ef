// The validator of the example host: the mission's code run for real.
//
// The "code/" nodes of the mission's knowledge version are written as files into a fresh
// temporary folder (key "code/app/x.py" -> app/x.py; a node stored as one fenced block gives the
// block's body), every folder below it gets an empty __init__.py unless the mission wrote one,
// so that `tests/test_x.py` can `from app.x import ...`, and
//
//   python3 -m unittest discover -s <folder> -t <folder>
//
// runs there with a time limit, its output captured. Passing tests validate; failing ones, a
// time-out, or no test at all reject, with the output as the error message.
#pragma once

#include <chrono>
#include <string>

#include "zelq_quelmor/mission/mission.hpp"

namespace zelq_mission {

struct Verdict {
  bool validated = false;
  bool changed = false;  // the mission's version differs from the campaign's
  std::string message;   // the test output: the "redress" turn of a rejection
  std::string summary;   // one line: "Ran 6 tests: OK", "Ran 6 tests: FAILED (failures=2)"
};

// value::InvalidValue for a code key that is not a plain relative path (no "..", no absolute
// path, no empty part): such a key would write outside the folder.
Verdict run_validator(const zelq_quelmor::Mission& mission, std::chrono::milliseconds limit);

// The code of a node value: the body of a leading fenced block, else the text itself.
std::string code_body(const std::string& stored);

}  // namespace zelq_mission
