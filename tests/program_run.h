// Runs a command to its end for end-to-end tests: looked up on PATH, standard
// input from a file (/dev/null by default), standard output and standard error
// captured apart, at most a given number of seconds (then it is killed).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace testing_support {

struct Outcome {
  int status = -1;  // exit status; -1 when it was killed or did not start
  std::string out;
  std::string err;
};

inline Outcome run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                           const std::vector<std::string>& env = {},
                           const std::string& input_path = "", int timeout_s = 60) {
  TempDir capture;
  const std::string out_path = capture.file("out");
  const std::string err_path = capture.file("err");
  std::vector<std::string> env_copy = env;  // putenv keeps the pointers
  pid_t pid = fork();
  if (pid == 0) {
    int in = ::open(input_path.empty() ? "/dev/null" : input_path.c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (std::string& e : env_copy) putenv(e.data());
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  Outcome run;
  if (pid < 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int wstatus = 0;
  for (;;) {
    if (waitpid(pid, &wstatus, WNOHANG) == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

inline bool on_path(const std::string& program) {
  return run_program({"sh", "-c", "command -v " + program}).status == 0;
}

// CI=true (or any value but "" and "false"): every test must run there.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci && *ci && std::string(ci) != "false";
}

}  // namespace testing_support

// Skips the test on a developer's machine that lacks what it needs; under CI the
// same lack fails it, so a green CI run never hides a test that did not run.
#define SKIP_UNLESS_CI(message)                                 \
  switch (0)                                                    \
  case 0:                                                       \
  default:                                                      \
    if (::testing_support::under_ci()) {                        \
      FAIL() << message << " (CI=true: a missing tool fails)"; \
    } else                                                      \
      GTEST_SKIP() << message

namespace testing_support {

}  // namespace testing_support
