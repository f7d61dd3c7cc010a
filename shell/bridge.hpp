// The page's side of the core: reads the messages the page posts (command invocations and open
// dialog requests) once, runs commands through the core's dispatcher — on the UI thread or on a
// worker as the command says — and settles each message's promise with its answer; forwards
// events and drag-and-drop notifications as scripts. The page's counterpart is
// ui/src/bridge.ts.
#pragma once

#include <simdjson.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"
#include "shell/host.hpp"
#include "shell/parts.hpp"

namespace fernsift::shell {

// One posted message, parsed once; the parser owns what `root` refers to.
struct ParsedMessage {
  std::unique_ptr<simdjson::dom::parser> parser;
  simdjson::dom::element root;
};

// About half a megabyte: the page receives and parses that between two frames.
inline constexpr size_t kPartBytes = 512 * 1024;

class Bridge {
 public:
  Bridge();
  void attach(Host& host);

  // UI thread. Never throws; every message is answered through its reply, a message it
  // cannot read with an error.
  void on_message(std::string message, Reply reply) noexcept;
  void on_drag(const DragEvent& event) noexcept;

  // Commands still running on worker threads.
  int running_workers() const noexcept;

 private:
  // The one place where the UI thread learns which command a message asks for, and where it
  // runs it or hands it to a worker.
  void invoke(ParsedMessage message, Reply reply);
  void open_dialog(simdjson::dom::element message, Reply reply);
  void show_folder(simdjson::dom::element message, Reply reply);
  void take_part(simdjson::dom::element message, Reply reply);
  void send(std::string script) noexcept;

  Host* host_ = nullptr;
  std::shared_ptr<PageChannel> channel_;
  std::shared_ptr<std::atomic<int>> running_;  // shared with detached workers
  // Answers and event payloads longer than this go to the page in parts.
  size_t part_bytes_ = kPartBytes;
  std::shared_ptr<PartStore> parts_;  // shared with workers and the event sink
};

// The answer as the page receives it: a long JSON text is kept in `parts` and stands in the
// answer as "\u0001" followed by its header (see parts.hpp).
MessageAnswer in_parts(MessageAnswer answer, PartStore& parts, size_t part_bytes);

// The page's answer for a command's outcome: texts made valid UTF-8.
MessageAnswer message_answer(CommandOutcome outcome);

// Script text for the page (exposed for tests).
std::string event_script(std::string_view event, std::string_view payload_json);
// The same, with a long payload kept in `parts` and announced by its header.
std::string event_script(std::string_view event, std::string_view payload_json, PartStore& parts,
                         size_t part_bytes);
std::string drag_script(const DragEvent& event);
// Sets window.__fernsiftLaunch, the paths the program was started with, for the page's start.
std::string launch_script(std::string_view launch_paths_json);

}  // namespace fernsift::shell
