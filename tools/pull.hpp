// `fernsift-cli pull`: the window's whole job from a shell. Matches a selection against the
// folder to search, then copies or moves the files found into the output folder through the
// dispatcher's execute_copy, with progress, Ctrl-C as cancel, and a report for people or, with
// --json, for scripts. --dry-run shows the plan and changes nothing.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/contract.hpp"
#include "tools/selection.hpp"

namespace fernsift::cli {

struct PullOptions {
  SelectionOptions selection;
  std::string to;
  OperationMode operation = OperationMode::copy;
  VerifyMode verify = VerifyMode::normal;
  ConflictMode conflict = ConflictMode::skip;
  bool sidecars = false;
  std::optional<bool> manifest;      // SHA256SUMS; none: with --strict only
  bool delete_moved = false;         // moved sources deleted, not put into the Trash
  std::optional<uint32_t> parallel;  // none: the default
  bool dry_run = false;
  bool json = false;
};

extern const std::string_view kPullSynopsis;

// The options after "pull"; the error is the usage message.
std::expected<PullOptions, std::string> read_pull_options(const ParsedArgs& args);

// Exit status: 0 all found and done, 1 a pick not found or a file failed (or the job could not
// start), 2 bad arguments, 130 cancelled.
int run_pull(std::span<const std::string_view> words);

}  // namespace fernsift::cli
