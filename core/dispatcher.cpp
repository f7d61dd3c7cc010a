#include "core/dispatcher.hpp"

#include <array>
#include <exception>

#include "core/commands.hpp"
#include "core/transfer/commands.hpp"

namespace fernsift {
namespace {

constexpr std::array kCommands{
    Command{"scan_source_folder", RunOn::worker, &command_scan_source_folder},
    Command{"scan_target_folder", RunOn::worker, &command_scan_target_folder},
    Command{"parse_list_file", RunOn::worker, &command_parse_list_file},
    Command{"match_files", RunOn::ui_thread, &command_match_files},
    Command{"execute_copy", RunOn::worker, nullptr, &command_execute_copy},
    Command{"cancel_copy", RunOn::ui_thread, &command_cancel_copy},
    Command{"current_job", RunOn::ui_thread, &command_current_job},
};

}  // namespace

std::span<const Command> commands() noexcept { return kCommands; }

const Command* find_command(std::string_view name) noexcept {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::shared_ptr<JobControl> enroll_if_job(const Command& command) {
  return command.job_body ? enroll_job() : nullptr;
}

CommandOutcome run_command(const Command& command, std::string_view args_json,
                           const EventSink& emit, bool padded,
                           std::shared_ptr<JobControl> job) noexcept {
  try {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (auto err = parser.parse(args_json.data(), args_json.size(), !padded).get(root); err) {
      return std::unexpected("Invalid arguments for command '" + std::string(command.name) +
                             "': " + simdjson::error_message(err));
    }
    simdjson::dom::object args;
    if (root.get_object().get(args) != simdjson::SUCCESS) {
      return std::unexpected("Invalid arguments for command '" + std::string(command.name) +
                             "': expected an object");
    }
    const ArgReader reader(command.name, args);
    if (command.job_body) {
      if (!job) job = enroll_job();
      return command.job_body(reader, emit, *job);
    }
    return command.body(reader, emit);
  } catch (const std::exception& e) {
    return std::unexpected("Command '" + std::string(command.name) + "' failed: " + e.what());
  } catch (...) {
    return std::unexpected("Command '" + std::string(command.name) + "' failed");
  }
}

}  // namespace fernsift
