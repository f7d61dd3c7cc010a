// The command dispatcher shared by the window and the CLI: looks a command up by name, decodes
// its argument object, runs its body and answers a JSON result or one error text. Nothing
// escapes as an exception.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/contract.hpp"
#include "core/jobs.hpp"

namespace fernsift {

// Receives every event a command sends: its name and its JSON payload. May be called from any
// thread the command runs on; the sink must be safe for that.
using EventSink = std::function<void(std::string_view event, std::string_view payload_json)>;

// Result JSON, or the error text.
using CommandOutcome = std::expected<std::string, std::string>;

// Receives an answer in pieces, in order; the answer is their concatenation. Lets a long answer
// (the catalogue of a million files) leave without being held whole.
using AnswerSink = std::function<void(std::string_view piece)>;

// Where the host should run a command: inside the dispatch on the UI thread, or on a worker.
enum class RunOn { ui_thread, worker };

struct Command {
  std::string_view name;
  RunOn run_on;
  CommandOutcome (*body)(const ArgReader& args, const EventSink& emit);
  // Jobs (execute_copy) run under a control of their own instead; see enroll_if_job.
  CommandOutcome (*job_body)(const ArgReader& args, const EventSink& emit,
                             JobControl& job) = nullptr;
  // Optional: the same command writing a successful answer to the sink in pieces; it then
  // answers an empty string.
  CommandOutcome (*streaming_body)(const ArgReader& args, const EventSink& emit,
                                   const AnswerSink& answer) = nullptr;
};

std::span<const Command> commands() noexcept;

// nullptr for a name that is not a command (names match exactly).
const Command* find_command(std::string_view name) noexcept;

// For a job command, a control enrolled as running; nullptr for the others. Call it on the
// thread that receives the call, before the command may move to a worker, so that a cancel
// received right after it is never lost.
std::shared_ptr<JobControl> enroll_if_job(const Command& command);

// Parses args_json (a JSON object), runs the body on the calling thread and answers. `padded`
// promises simdjson::SIMDJSON_PADDING readable bytes after the text, which saves a copy. A job
// command runs under `job`, or under a control enrolled here when none is given.
CommandOutcome run_command(const Command& command, std::string_view args_json,
                           const EventSink& emit, bool padded = false,
                           std::shared_ptr<JobControl> job = nullptr) noexcept;

// The same on arguments the caller has parsed already (any JSON value; not an object is an
// argument error).
CommandOutcome run_command(const Command& command, simdjson::dom::element args,
                           const EventSink& emit,
                           std::shared_ptr<JobControl> job = nullptr) noexcept;

// Like run_command, but a successful answer goes to `answer` — in pieces where the command can
// write it so — and the outcome holds nothing.
std::expected<void, std::string> stream_command(const Command& command, std::string_view args_json,
                                                const EventSink& emit, const AnswerSink& answer,
                                                bool padded = false,
                                                std::shared_ptr<JobControl> job = nullptr) noexcept;

}  // namespace fernsift
