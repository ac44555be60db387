// Runs the built pcisim program as a user would and captures its exit code and output.
#pragma once
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace test {

struct ToolRun {
  int exitCode = -1;
  std::string out;  // standard output; standard error is dropped
};

// Runs a shell command line and captures its standard output and exit code (-1 when it did not
// exit normally).
inline ToolRun RunCommand(const std::string& command) {
  ToolRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return run;
  }
  std::array<char, 4096> chunk;
  std::size_t n;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    run.out.append(chunk.data(), n);
  }
  int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

inline ToolRun Pcisim(const std::string& arguments) {
  return RunCommand(std::string(PCISIM_PCISIM_TOOL) + " " + arguments + " 2>/dev/null");
}

}  // namespace test
