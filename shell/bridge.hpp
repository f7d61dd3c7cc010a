// The page's side of the core: reads the messages the page posts (command invocations and open
// dialog requests), runs commands through the core's dispatcher — on the UI thread or on a
// worker as the command says — and answers by id; forwards events and drag-and-drop
// notifications. The page's counterpart is ui/src/bridge.ts.
#pragma once

#include <simdjson.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/dispatcher.hpp"
#include "shell/host.hpp"

namespace fernsift::shell {

class Bridge {
 public:
  Bridge();
  void attach(Host& host);

  // UI thread. Never throws; a message it cannot read gets an error answer.
  void on_message(std::string_view message) noexcept;
  void on_drag(const DragEvent& event) noexcept;

  // Commands still running on worker threads.
  int running_workers() const noexcept;

 private:
  void invoke(uint64_t id, simdjson::dom::element message);
  void open_dialog(uint64_t id, simdjson::dom::element message);
  void send(std::string script) noexcept;

  Host* host_ = nullptr;
  std::shared_ptr<PageChannel> channel_;
  std::shared_ptr<std::atomic<int>> running_;  // shared with detached workers
  simdjson::dom::parser parser_;
};

// Script text for the page (exposed for tests). An id of nullopt answers a message whose id
// could not be read.
std::string reply_script(std::optional<uint64_t> id, const CommandOutcome& outcome);
std::string event_script(std::string_view event, std::string_view payload_json);
std::string drag_script(const DragEvent& event);
std::string dialog_reply_script(uint64_t id, const DialogAnswer& answer);
// Sets window.__fernsiftLaunch, the paths the program was started with, for the page's start.
std::string launch_script(std::string_view launch_paths_json);

}  // namespace fernsift::shell
