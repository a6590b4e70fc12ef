/*
 * Runs a program in its own process group, feeds it the input and collects its output under one
 * time limit and one size limit. run_process forks, and the child goes through exec_child and
 * never returns. The parent polls the pipes until both outputs are closed or a limit is hit, then
 * waits for the program, kills what is left of the group and only then reaps it. That order keeps
 * the group id from being reused before the kill.
 */
#include "examples/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "value/error.hpp"

namespace zelq_mission {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so it must be called directly after the call that failed.
[[noreturn]] void system_error(const std::string& what) {
  throw value::RunTimeError(what + ": " + std::strerror(errno));
}

// Owns both ends. -1 marks a closed end, which makes closing twice harmless and lets the poll loop
// use the fields as its state. The destructor also covers the exits by exception.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) system_error("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Rounded up, as 0.3 ms cut to 0 would make poll return at once and the loop spin. A passed
// deadline gives 0 because poll takes a negative timeout as no limit. The cap keeps the value
// within an int; a longer wait just goes round the loop again.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void exec_child(char* const* args, const char* cwd, int in, int out, int err) {
  ::setpgid(0, 0);
  ::signal(SIGPIPE, SIG_DFL);  // ignored signals would stay ignored across exec
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  ::close_range(3, ~0U, 0);
  // Done after the dup2 calls, so the message reaches the parent through the error pipe.
  if (cwd != nullptr && ::chdir(cwd) != 0) {
    static const char msg[] = "cannot change to the working directory\n";
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
    ::_exit(127);
  }
  ::execvp(args[0], args);
  const char* reason = std::strerror(errno);
  static const char head[] = "cannot run ";
  [[maybe_unused]] auto a = ::write(2, head, sizeof head - 1);
  [[maybe_unused]] auto b = ::write(2, args[0], std::strlen(args[0]));
  [[maybe_unused]] auto c = ::write(2, ": ", 2);
  [[maybe_unused]] auto d = ::write(2, reason, std::strlen(reason));
  [[maybe_unused]] auto e = ::write(2, "\n", 1);
  ::_exit(127);
}

}  // namespace

// The limits come first because a program stopped for one of them usually also has a signal set,
// from the SIGKILL. Seconds are rounded up: 1500 ms gives (1500 + 999) / 1000 = 2.
std::string ProcessResult::describe(std::chrono::milliseconds limit) const {
  if (timed_out) {
    return "timed out after " + std::to_string((limit.count() + 999) / 1000) + " s";
  }
  if (output_too_large) return "wrote more output than allowed";
  if (signal != 0) return "killed by signal " + std::to_string(signal);
  return "exit code " + std::to_string(exit_code);
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty()) throw value::InvalidValue("run_process: no program given");
  // The pointers refer into argv's strings. This array and cwd are built before the fork because
  // the child must not allocate memory.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  Pipe in;
  Pipe out;
  Pipe err;
  // One deadline covers both the pipe loop and the wait for the exit.
  const Clock::time_point deadline = Clock::now() + options.limit;
  const pid_t pid = ::fork();
  if (pid < 0) system_error("fork");
  if (pid == 0) {
    exec_child(args.data(), cwd.empty() ? nullptr : cwd.c_str(), in.read, out.write,
               options.merge_stderr ? out.write : err.write);
  }
  ::setpgid(pid, pid);  // also here, so that a kill never misses the group (EACCES after exec)
  // The parent must drop its copies of the child's ends: while it held out.write itself, reading
  // would never reach the end of the output.
  in.close_read();
  out.close_write();
  err.close_write();
  if (options.merge_stderr) err.close_read();
  // With no input the child sees the end of its stdin at once.
  if (options.input.empty()) in.close_write();
  // A blocking write could stop the parent while the child itself waits for its output to be read,
  // and neither would go on.
  if (in.write >= 0) ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);

  ProcessResult result;
  size_t written = 0;
  char buffer[1 << 16];
  // Ends when both outputs are closed, even with input left over. A descendant that inherited an
  // output keeps it open and so keeps the loop running.
  while (out.read >= 0 || err.read >= 0) {
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
    if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
    if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), remaining_ms(deadline)) < 0) {
      if (errno == EINTR) continue;
      system_error("poll");
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        const size_t left = options.input.size() - written;
        const ssize_t w = ::write(in.write, options.input.data() + written,
                                  std::min<size_t>(left, sizeof buffer));
        if (w > 0) written += static_cast<size_t>(w);
        // A child that stops reading (EPIPE) simply gets no more input.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
          in.close_write();
        }
        continue;
      }
      Pipe& p = fds[i].fd == out.read ? out : err;
      const ssize_t r = ::read(p.read, buffer, sizeof buffer);
      if (r > 0) {
        (&p == &out ? result.out : result.err).append(buffer, static_cast<size_t>(r));
        // Both outputs count together. The check follows the append, so the kept output can exceed
        // the limit by up to one buffer from each pipe.
        if (result.out.size() + result.err.size() > options.max_output) {
          result.output_too_large = true;
        }
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        p.close_read();
      }
    }
    if (result.output_too_large) break;
  }
  in.close_write();
  out.close_read();
  err.close_read();

  // Wait for the program without reaping it: while it is a zombie its process group id stays
  // ours, so the kill below can only reach what it started.
  bool ended = false;
  while (!ended) {
    // With WNOHANG, waitid also returns 0 when nothing has ended yet; the zeroed si_pid tells that
    // case apart.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      ended = true;
    } else if (result.timed_out || result.output_too_large || Clock::now() >= deadline) {
      // Keeps the size limit as the only reported reason when both apply.
      if (!result.output_too_large) result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
      ended = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ::kill(-pid, SIGKILL);  // whatever of the group outlived the program
  // This reaps the zombie and frees its pid, so it has to follow the last kill.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace zelq_mission
