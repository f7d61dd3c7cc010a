// Running fernsift-cli jobs from the transfer tests: the argument object of a job, the CLI under
// a wrapper (strace, fiu-run) or in the background, and its report read back from the output.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <simdjson.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/json_writer.hpp"
#include "transfer/fixture.hpp"

namespace fernsift::testing {

inline bool command_works(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline bool have_strace() {
  static const bool ok = command_works("strace -qq -o /dev/null true");
  return ok;
}

inline bool have_fiu() {
  static const bool ok = command_works("fiu-run -x true");
  return ok;
}

struct CliJob {
  int status = -1;
  std::string out;
  std::vector<std::string> failures;  // "filename: reason"
  uint64_t succeeded = 0, failed = 0, skipped = 0;
  bool cancelled = false;
};

inline CliJob parse_result(int status, std::string out) {
  CliJob job;
  job.status = status;
  job.out = std::move(out);
  const auto last_start = job.out.rfind('\n', job.out.size() - 2);
  const std::string last = job.out.substr(last_start == std::string::npos ? 0 : last_start + 1);
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(last).get(root) != simdjson::SUCCESS) return job;
  simdjson::dom::element report;
  if (root["result"].get(report) != simdjson::SUCCESS) return job;
  job.succeeded = report["succeeded"].get_uint64().value();
  job.failed = report["failed"].get_uint64().value();
  job.skipped = report["skipped"].get_uint64().value();
  job.cancelled = report["cancelled"].get_bool().value();
  const simdjson::dom::array failures = report["failures"].get_array().value();
  for (auto f : failures) {
    job.failures.push_back(std::string(f["filename"].get_string().value()) + ": " +
                           std::string(f["reason"].get_string().value()));
  }
  return job;
}

inline std::string job_json(const std::vector<std::pair<std::string, std::string>>& files,
                            const std::string& out, std::string_view verify,
                            std::string_view operation, std::string_view conflict) {
  std::string j = R"({"files":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) j += ',';
    j += R"({"sourcePath":)" + json_quote(files[i].first) + R"(,"destinationFilename":)" +
         json_quote(files[i].second) + "}";
  }
  j += R"(],"outputDir":)" + json_quote(out) + R"(,"verifyMode":")" + std::string(verify) +
       R"(","operationMode":")" + std::string(operation) + R"(","conflictMode":")" +
       std::string(conflict) + R"(","copySidecarXmp":true,"parallelCount":2})";
  return j;
}

// Runs `wrapper fernsift-cli invoke execute_copy` with the job as its input.
// The CLI under test; FERNSIFT_TEST_CLI may name another build (to show a test fails there).
inline std::string cli_path() {
  const char* other = std::getenv("FERNSIFT_TEST_CLI");
  return other && *other ? other : FERNSIFT_CLI;
}

inline CliJob run_wrapped(const std::string& wrapper, const std::string& input, const TempTree& t) {
  const auto in = t.root() / "args.json";
  const auto out = t.root() / "stdout";
  write_file(in, input);
  const std::string cmd = wrapper + " " + cli_path() + " invoke execute_copy < " + shell_quote(in) +
                          " > " + shell_quote(out) + " 2>/dev/null";
  const int raw = std::system(cmd.c_str());
  return parse_result(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(out));
}

inline std::string strace(const std::string& options) {
  return "strace -f -qq -o /dev/null " + options;
}

// The first child process of `pid`, or 0 (the CLI that strace runs, for instance).
inline pid_t first_child(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  long child = 0;
  return in >> child ? static_cast<pid_t>(child) : 0;
}

// A CLI job started in the background, so that the test can act while it runs.
class BackgroundJob {
 public:
  BackgroundJob(const std::string& wrapper, const std::string& input, const TempTree& t)
      : out_(t.root() / "stdout") {
    const auto in = t.root() / "args.json";
    write_file(in, input);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string cmd = "exec " + wrapper + " " + cli_path() + " invoke execute_copy < " +
                              shell_quote(in) + " > " + shell_quote(out_) + " 2>/dev/null";
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~BackgroundJob() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundJob(const BackgroundJob&) = delete;
  BackgroundJob& operator=(const BackgroundJob&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(out_); }
  // Waits for the end; the report as the CLI answered it.
  CliJob wait() {
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    waited_ = true;
    return parse_result(
        WIFEXITED(raw) ? WEXITSTATUS(raw) : (WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1),
        read_file(out_));
  }

 private:
  fs::path out_;
  pid_t pid_ = -1;
  bool waited_ = false;
};

}  // namespace fernsift::testing
