// Runs the CLI as a child process with the given standard input; captures its output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fernsift::testing {

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// `args` is appended to the command line as is (quote it with shell_quote).
inline ProcessResult run_cli(const std::string& args, const std::string& input) {
  const auto dir =
      std::filesystem::temp_directory_path() /
      ("fernsift-cli-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "in", std::ios::binary) << input; }
  const std::string cmd =
      std::string(FERNSIFT_CLI) + " " + args + " < " + shell_quote((dir / "in").string()) + " > " +
      shell_quote((dir / "out").string()) + " 2> " + shell_quote((dir / "err").string());
  const int raw = std::system(cmd.c_str());
  ProcessResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = read_file(dir / "out");
  r.err = read_file(dir / "err");
  std::filesystem::remove_all(dir);
  return r;
}

}  // namespace fernsift::testing
