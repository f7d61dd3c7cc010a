/*
 * Holds the fixed table of commands and carries a call from JSON text to an answer or an error
 * text. The text is parsed, guarded checks that the root is an object and wraps it in an
 * ArgReader, and run_body picks the plain or the job function. stream_command takes the same path
 * but prefers a command's streaming function and sends the answer to a sink. Both entry points
 * turn exceptions into error texts, and a parse failure caused by a number is traced back to its
 * argument by a second scan of the text.
 */
#include "core/dispatcher.hpp"

#include <array>
#include <exception>

#include "core/commands.hpp"
#include "core/transfer/commands.hpp"

namespace fernsift {
namespace {

bool is_number_error(simdjson::error_code e) {
  return e == simdjson::NUMBER_ERROR || e == simdjson::NUMBER_OUT_OF_RANGE;
}

// The top-level key of the argument object whose value holds a number the parser cannot take
// (e.g. one beyond 64 bits); empty when none is found. A plain scan: strings are skipped, and
// each number token found below the top level is tried on its own.
std::string key_of_bad_number(std::string_view text) {
  // Runs only after the real parse has failed, so it tracks just depth and the latest top-level
  // key. For {"range":{"max":1e999}} the number is met at depth 2, where "max" was not recorded,
  // and the answer is "range".
  simdjson::dom::parser parser;
  int depth = 0;
  std::string_view key;
  bool expect_key = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? size_t{2} : size_t{1};
      if (depth == 1 && expect_key) key = text.substr(start, i - start);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
      // Only the outermost object expects a key at once; any deeper bracket clears the flag, and
      // the next comma at depth 1 sets it again. This keeps string values from being taken for
      // keys.
      expect_key = c == '{' && depth == 1;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ':' && depth == 1) {
      expect_key = false;
    } else if (c == ',' && depth == 1) {
      expect_key = true;
    } else if (depth >= 1 && (c == '-' || (c >= '0' && c <= '9'))) {
      size_t end = i;
      while (end < text.size() &&
             std::string_view("+-.eE0123456789").find(text[end]) != std::string_view::npos) {
        ++end;
      }
      // A number alone is a valid JSON document, so parsing the token by itself shows whether it
      // is the one refused.
      const std::string token(text.substr(i, end - i));
      simdjson::dom::element e;
      if (parser.parse(token).get(e) != simdjson::SUCCESS) return std::string(key);
      // Stops one short of the token's end because the loop's own ++i moves on to it.
      i = end - 1;
    }
  }
  return {};
}

// The function slots are body, job_body and streaming_body, in that order. An entry needs at least
// one of the first two: run_body calls body without a null check when job_body is not set.
// Commands marked ui_thread run inside the dispatch, so their bodies should stay short.
constexpr std::array kCommands{
    Command{"scan_source_folder", RunOn::worker, &command_scan_source_folder, nullptr,
            &stream_scan_source_folder},
    Command{"scan_target_folder", RunOn::worker, &command_scan_target_folder, nullptr,
            &stream_scan_target_folder},
    Command{"parse_list_file", RunOn::worker, &command_parse_list_file},
    Command{"parse_list_text", RunOn::worker, &command_parse_list_text},
    Command{"match_files", RunOn::worker, &command_match_files},
    Command{"candidate_preview", RunOn::worker, &command_candidate_preview},
    Command{"execute_copy", RunOn::worker, nullptr, &command_execute_copy},
    Command{"cancel_copy", RunOn::ui_thread, &command_cancel_copy},
    Command{"current_job", RunOn::ui_thread, &command_current_job},
    Command{"last_report", RunOn::worker, &command_last_report},
    Command{"save_report", RunOn::worker, &command_save_report},
    Command{"verify_folder", RunOn::worker, nullptr, &command_verify_folder},
    Command{"interrupted_jobs", RunOn::worker, &command_interrupted_jobs},
    Command{"resume_job", RunOn::worker, nullptr, &command_resume_job},
    Command{"undo_job", RunOn::worker, &command_undo_job},
};

std::string failed(const Command& command, std::string_view reason) {
  std::string out = "Command '";
  out += command.name;
  out += "' failed";
  if (!reason.empty()) {
    out += ": ";
    out += reason;
  }
  return out;
}

// The error of an argument text the parser refuses; a number it cannot hold is named by key.
std::string unreadable(const Command& command, std::string_view args_json,
                       simdjson::error_code err) {
  if (is_number_error(err)) {
    // When the scan finds no culprit the key is empty, and the general message with the parser's
    // own error text is used.
    if (const std::string key = key_of_bad_number(args_json); !key.empty()) {
      return "Invalid argument '" + key + "' for command '" + std::string(command.name) +
             "': number out of range";
    }
  }
  return "Invalid arguments for command '" + std::string(command.name) +
         "': " + simdjson::error_message(err);
}

// Runs the command's body on the parsed argument object; exceptions become error texts.
template <class Result, class Run>
Result guarded(const Command& command, simdjson::dom::element root, Run&& run) noexcept {
  try {
    simdjson::dom::object args;
    if (root.get_object().get(args) != simdjson::SUCCESS) {
      return std::unexpected("Invalid arguments for command '" + std::string(command.name) +
                             "': expected an object");
    }
    return run(ArgReader(command.name, args));
  } catch (const std::exception& e) {
    return std::unexpected(failed(command, e.what()));
  } catch (...) {
    return std::unexpected(failed(command, ""));
  }
}

CommandOutcome run_body(const Command& command, const ArgReader& reader, const EventSink& emit,
                        std::shared_ptr<JobControl> job) {
  if (command.job_body) {
    // Fallback for callers that did not enroll earlier through enroll_if_job. The shared_ptr is
    // held by value here, which keeps the control alive while the body uses it by reference.
    if (!job) job = enroll_job();
    return command.job_body(reader, emit, *job);
  }
  return command.body(reader, emit);
}

}  // namespace

std::span<const Command> commands() noexcept { return kCommands; }

// The pointer refers into the static table, so it stays valid for the life of the program.
const Command* find_command(std::string_view name) noexcept {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::shared_ptr<JobControl> enroll_if_job(const Command& command) {
  return command.job_body ? enroll_job() : nullptr;
}

CommandOutcome run_command(const Command& command, simdjson::dom::element args,
                           const EventSink& emit, std::shared_ptr<JobControl> job) noexcept {
  return guarded<CommandOutcome>(command, args, [&](const ArgReader& reader) {
    // guarded calls this lambda at most once, so moving the captured job out is fine.
    return run_body(command, reader, emit, std::move(job));
  });
}

CommandOutcome run_command(const Command& command, std::string_view args_json,
                           const EventSink& emit, bool padded,
                           std::shared_ptr<JobControl> job) noexcept {
  try {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The third argument asks simdjson to copy the text into a padded buffer of its own, needed
    // unless the caller has promised the padding.
    if (auto err = parser.parse(args_json.data(), args_json.size(), !padded).get(root); err) {
      return std::unexpected(unreadable(command, args_json, err));
    }
    // The body has to run before this scope ends, because root points into memory owned by the
    // local parser.
    return run_command(command, root, emit, std::move(job));
  } catch (const std::exception& e) {
    return std::unexpected(failed(command, e.what()));
  } catch (...) {
    return std::unexpected(failed(command, ""));
  }
}

std::expected<void, std::string> stream_command(const Command& command, std::string_view args_json,
                                                const EventSink& emit, const AnswerSink& answer,
                                                bool padded,
                                                std::shared_ptr<JobControl> job) noexcept {
  using Streamed = std::expected<void, std::string>;
  try {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto err = parser.parse(args_json.data(), args_json.size(), !padded).get(root); err) {
      return std::unexpected(unreadable(command, args_json, err));
    }
    return guarded<Streamed>(command, root, [&](const ArgReader& reader) -> Streamed {
      // A streaming function takes precedence and receives the sink directly; other commands build
      // their whole answer first.
      CommandOutcome outcome = command.streaming_body
                                   ? command.streaming_body(reader, emit, answer)
                                   : run_body(command, reader, emit, std::move(job));
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      // An empty outcome means that the pieces have already gone out, so nothing more is sent.
      // Otherwise the whole answer leaves as one piece. An exception from the sink is caught by
      // guarded and reported as a failed command.
      if (!outcome->empty()) answer(*outcome);
      return {};
    });
  } catch (const std::exception& e) {
    return std::unexpected(failed(command, e.what()));
  } catch (...) {
    return std::unexpected(failed(command, ""));
  }
}

}  // namespace fernsift
