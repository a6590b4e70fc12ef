// Running a child program: argv only (no shell of our own), text on its standard input, its
// output captured, a time limit that ends its whole process group.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace zelq_mission {

struct ProcessOptions {
  std::string input;                        // written to the child's standard input
  std::chrono::milliseconds limit{20'000};  // the whole run, from fork to the last byte read
  std::filesystem::path cwd;                // empty: the caller's working directory
  bool merge_stderr = false;                // standard error into `out`, in order
  size_t max_output = 16u << 20;            // bytes of out + err; past it the child is ended
};

struct ProcessResult {
  int exit_code = -1;  // -1 when it did not exit normally
  int signal = 0;      // the signal that ended it, 0 when it exited
  bool timed_out = false;
  bool output_too_large = false;
  std::string out;
  std::string err;
  bool ok() const { return exit_code == 0 && !timed_out && !output_too_large; }
  // "exit code 3", "killed by signal 9", "timed out after 20 s", ...
  std::string describe(std::chrono::milliseconds limit) const;
};

// Runs argv[0] (looked up on PATH) in a process group of its own. At the time limit, or when
// the output grows past max_output, the whole group is killed (SIGKILL), so that children the
// program started do not outlive it. The child gets no file descriptor of ours besides its
// three standard streams. value::RunTimeError when the pipes or the fork cannot be made; a
// program that cannot be executed exits with code 127 and says why on its standard error.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options);

}  // namespace zelq_mission
