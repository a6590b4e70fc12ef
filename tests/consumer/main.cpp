// A host program built against the installed library: creates a mission from the mission
// templates under the folder it is given and prints the mission's export.
#include <exception>
#include <iostream>

#include "zelq_engine/database.hpp"
#include "zelq_quelmor/mission/mission.hpp"
#include "zelq_quelmor/template/template.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: zq_consumer <template folder>\n";
    return 2;
  }
  try {
    zelq_quelmor::Template::set_root(argv[1]);
    zelq_engine::open_database(":memory:");
    auto mission = zelq_engine::make<zelq_quelmor::Mission>(
        {{"target", "proj"}, {"name", "m1"}, {"owner", "ada"}, {"mission_type", "code"}});
    mission->save();
    std::cout << mission->get_template() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "zq_consumer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
