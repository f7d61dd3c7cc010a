// The window host: the one window with its web view showing the embedded page, the way scripts
// reach the page, the native open dialog and the window's drag-and-drop notifications. Only
// the back end (host_gtk.cpp) includes GTK or WebKit; the bridge and main() see this interface.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift::shell {

struct WindowOptions {
  std::string_view app_id;  // reverse-domain id: names the data folder and the desktop entry
  std::string_view title;
  int width = 0;  // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string_view start_script;  // run in the page before its own scripts; empty: none
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots, e.g. "txt"; none: every file
};

struct OpenDialogOptions {
  bool directory = false;
  std::string title;
  std::vector<FileFilter> filters;
  std::string folder;  // where the dialog opens; empty: where the last dialog was left
  // A save dialog: the user names a file to write (asked before one is replaced).
  bool save = false;
  std::string suggested_name;
};

// A chosen path, nothing (cancelled), or the reason the dialog could not be shown.
using DialogAnswer = std::expected<std::optional<std::string>, std::string>;

enum class DragKind { over, drop, leave };

struct DragEvent {
  DragKind kind = DragKind::over;
  double x = 0;  // physical pixels from the web view's top-left corner
  double y = 0;
  std::vector<std::string> paths;  // drop only
};

// Carries script text to the page. send() may be called from any thread; the scripts run on the
// UI thread in the order they were sent. Once the window is gone they are dropped.
class PageChannel {
 public:
  virtual ~PageChannel() = default;
  virtual void send(std::string script) = 0;
};

// The answer to one message: a JSON text for the page to parse, or an error text.
using MessageAnswer = std::expected<std::string, std::string>;

// Settles the promise the page's postMessage returned for one message. Callable from any thread,
// once; the answer reaches the page after every script sent on the channel before it. A reply
// dropped unanswered answers the page with an error.
using Reply = std::function<void(MessageAnswer answer)>;

struct HostHandlers {
  // A message the page posted, its text (empty for a non-text one), and how to answer it.
  // Called on the UI thread.
  std::function<void(std::string message, Reply reply)> on_message;
  std::function<void(const DragEvent& event)> on_drag;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::shared_ptr<PageChannel> channel() = 0;
  // UI thread. `done` is called later on the UI thread, once.
  virtual void open_dialog(const OpenDialogOptions& options,
                           std::function<void(DialogAnswer)> done) = 0;
  // UI thread. Opens the folder in the desktop's file manager; the error text when it cannot.
  virtual std::expected<void, std::string> show_folder(const std::string& path) = 0;
  // Shows the window and runs the event loop until the window is closed. Fails when the page
  // could not be shown at all (its web content process died before the first load finished).
  virtual std::expected<void, std::string> run() = 0;
};

// Opens the display and builds the window with the page; the error text says why it could not.
std::expected<std::unique_ptr<Host>, std::string> create_host(const WindowOptions& options,
                                                              HostHandlers handlers);

}  // namespace fernsift::shell
