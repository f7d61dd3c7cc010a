/*
 * Answers the page's messages and builds the scripts that carry events back to it. on_message
 * parses a message and hands it on by kind; invoke runs a command on the calling thread or on a
 * detached worker, with an EventSink that sends events through the channel. Large answers and
 * events go through the PartStore: the page gets a header and fetches the pieces with "part"
 * messages. Workers hold shared copies of the channel, the store and the running count instead of
 * the Bridge, so they can outlive it. Until attach has run there is no channel, and scripts are
 * dropped.
 */
#include "shell/bridge.hpp"

#include <malloc.h>

#include <charconv>
#include <exception>
#include <thread>
#include <utility>

#include "core/json_writer.hpp"
#include "core/text.hpp"

#ifdef FERNSIFT_AUTOMATION
#include <cstdlib>
#include <fstream>
#include <iterator>
#endif

namespace fernsift::shell {
namespace {

// The page object that receives everything; bridge.ts defines it.
constexpr std::string_view kReceiver = "window.__fernsiftIpc&&window.__fernsiftIpc.";

// Script text must be valid UTF-8 (WebKit drops a script that is not), and U+2028/U+2029 are
// written as escapes: JSON allows them raw in strings, older script parsers do not.
std::string page_safe(std::string script) {
  if (!is_valid_utf8(script)) script = sanitize_utf8(script);
  std::string out;
  size_t from = 0;
  // Both characters are E2 80 followed by A8 or A9. Text is copied in runs between hits, so a
  // script without them is returned uncopied; a hit sets `from` to 3 or more, which the test for 0
  // below relies on.
  for (size_t i = 0; i + 2 < script.size(); ++i) {
    if (script[i] == '\xE2' && script[i + 1] == '\x80' &&
        (script[i + 2] == '\xA8' || script[i + 2] == '\xA9')) {
      if (out.empty()) out.reserve(script.size() + 16);
      out.append(script, from, i - from);
      out += script[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      from = i + 3;
      i += 2;
    }
  }
  if (from == 0) return script;
  out.append(script, from, std::string::npos);
  return out;
}

void append_number(std::string& out, double v) {
  char buf[64];
  // Writes the shortest digits that read back as the same double, whatever the locale: 10.0 gives
  // 10.
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// A JSON value handed to the page as JSON.parse("…") rather than as a script literal: the
// script parser takes seconds over a catalogue of 100,000 entries written as an object literal,
// JSON.parse a fraction of that.
void append_parsed_json(std::string& out, std::string_view json) {
  out += "JSON.parse(";
  // Quotes and escapes the JSON as one string, so {"n":1} becomes JSON.parse("{\"n\":1}").
  append_json_string(out, json);
  out += ')';
}

// Reads the options object of an open dialog request; lenient about missing keys.
std::expected<OpenDialogOptions, std::string> read_dialog_options(simdjson::dom::element message) {
  OpenDialogOptions options;
  simdjson::dom::object obj;
  // get() answers an error code, so a true condition means failure throughout. No options object
  // at all gives the defaults.
  if (message["options"].get_object().get(obj)) return options;
  bool directory = false;
  // A missing key keeps its default, while a key of the wrong type refuses the request.
  if (auto r = obj["directory"]; r.error() != simdjson::NO_SUCH_FIELD) {
    if (r.get_bool().get(directory)) return std::unexpected("\"directory\" must be a boolean");
  }
  options.directory = directory;
  std::string_view title;
  if (auto r = obj["title"]; r.error() != simdjson::NO_SUCH_FIELD) {
    if (r.get_string().get(title)) return std::unexpected("\"title\" must be a string");
  }
  options.title = std::string(title);
  std::string_view folder;
  // Unlike the other keys, this one may also be null, which counts as missing.
  if (auto r = obj["folder"]; r.error() != simdjson::NO_SUCH_FIELD && !r.is_null()) {
    if (r.get_string().get(folder)) return std::unexpected("\"folder\" must be a string");
  }
  options.folder = std::string(folder);
  if (auto r = obj["save"]; r.error() != simdjson::NO_SUCH_FIELD) {
    if (r.get_bool().get(options.save)) return std::unexpected("\"save\" must be a boolean");
  }
  std::string_view suggested;
  if (auto r = obj["suggestedName"]; r.error() != simdjson::NO_SUCH_FIELD) {
    if (r.get_string().get(suggested)) return std::unexpected("\"suggestedName\" must be a string");
  }
  options.suggested_name = std::string(suggested);
  simdjson::dom::array filters;
  if (auto r = obj["filters"]; r.error() != simdjson::NO_SUCH_FIELD) {
    if (r.get_array().get(filters)) return std::unexpected("\"filters\" must be an array");
    for (auto f : filters) {
      FileFilter filter;
      std::string_view name;
      simdjson::dom::array exts;
      if (f["name"].get_string().get(name) || f["extensions"].get_array().get(exts)) {
        return std::unexpected("a filter needs a \"name\" and an array of \"extensions\"");
      }
      filter.name = std::string(name);
      for (auto e : exts) {
        std::string_view ext;
        if (e.get_string().get(ext)) return std::unexpected("extensions must be strings");
        filter.extensions.emplace_back(ext);
      }
      options.filters.push_back(std::move(filter));
    }
  }
  return options;
}

#ifdef FERNSIFT_AUTOMATION
// Test seam: when FERNSIFT_TEST_OPEN_DIALOG names a file, no dialog is shown. The request is
// written beside it as "<file>.request" (JSON), and the file's bytes are the chosen path; no
// file means the dialog was cancelled.
std::optional<DialogAnswer> scripted_dialog(const OpenDialogOptions& options) {
  const char* answer_file = std::getenv("FERNSIFT_TEST_OPEN_DIALOG");
  // The outer empty optional means no script is set and the real dialog follows; a DialogAnswer
  // holding an empty one means cancelled.
  if (!answer_file || !*answer_file) return std::nullopt;
  JsonWriter w;
  w.begin_object().key("directory").value(options.directory).key("title").value(options.title);
  if (options.save) w.key("save").value(true).key("suggestedName").value(options.suggested_name);
  w.key("filters").begin_array();
  for (const auto& f : options.filters) {
    w.begin_object().key("name").value(f.name).key("extensions").begin_array();
    for (const auto& e : f.extensions) w.value(e);
    w.end_array().end_object();
  }
  w.end_array();
  if (!options.folder.empty()) w.key("folder").value(options.folder);
  w.end_object();
  // The temporary stream closes at the end of the statement, so the request is written out before
  // the answer is looked for.
  std::ofstream(std::string(answer_file) + ".request", std::ios::binary | std::ios::trunc)
      << w.str();
  std::ifstream in(answer_file, std::ios::binary);
  if (!in) return DialogAnswer(std::nullopt);
  return DialogAnswer(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

// Test seam: when FERNSIFT_TEST_SHOW_FOLDER names a file, a folder to show is appended to it (one
// line) instead of opening a file manager.
bool scripted_show_folder(const std::string& path) {
  const char* log = std::getenv("FERNSIFT_TEST_SHOW_FOLDER");
  if (!log || !*log) return false;
  std::ofstream(log, std::ios::binary | std::ios::app) << path << '\n';
  return true;
}
#endif

}  // namespace

MessageAnswer message_answer(CommandOutcome outcome) {
  // The outcome was taken by value, so valid text is moved on without a copy. Results and errors
  // are both repaired if needed, as either may end up in the page.
  if (!outcome) {
    std::string& text = outcome.error();
    return std::unexpected(is_valid_utf8(text) ? std::move(text) : sanitize_utf8(text));
  }
  std::string& json = *outcome;
  return is_valid_utf8(json) ? std::move(json) : sanitize_utf8(json);
}

std::string event_script(std::string_view event, std::string_view payload_json) {
  // Event "scan" with {"n":1} gives
  // window.__fernsiftIpc&&window.__fernsiftIpc.event("scan",JSON.parse("{\"n\":1}")). The && makes
  // the script do nothing while the page has no receiver yet.
  std::string s(kReceiver);
  s += "event(";
  append_json_string(s, event);
  s += ',';
  append_parsed_json(s, payload_json);
  s += ')';
  return page_safe(std::move(s));
}

std::string event_script(std::string_view event, std::string_view payload_json, PartStore& parts,
                         size_t part_bytes) {
  auto split = split_message(payload_json, part_bytes);
  if (!split) return event_script(event, payload_json);
  // The pieces are stored before the script exists, so they are there when the page asks for them.
  // The null in the payload's place and the header as a third argument set this call apart from
  // one that carries its payload whole.
  const std::string header = keep_parts(parts, std::move(*split));
  std::string s(kReceiver);
  s += "event(";
  append_json_string(s, event);
  s += ",null,";
  append_parsed_json(s, header);
  s += ')';
  return page_safe(std::move(s));
}

MessageAnswer in_parts(MessageAnswer answer, PartStore& parts, size_t part_bytes) {
  if (!answer) return answer;
  auto split = split_message(*answer, part_bytes);
  if (!split) return answer;
  // No JSON text can begin with byte 1, so the page can tell a header from a whole answer. Errors
  // were returned above and are not split.
  return "\x01" + keep_parts(parts, std::move(*split));
}

std::string drag_script(const DragEvent& event) {
  std::string s(kReceiver);
  s += "drag({\"type\":";
  switch (event.kind) {
    case DragKind::over:
      s += "\"over\"";
      break;
    case DragKind::drop:
      s += "\"drop\"";
      break;
    case DragKind::leave:
      s += "\"leave\"";
      break;
  }
  // A drop carries paths and position, an over the position alone, and a leave neither: dropping
  // /a at 10, 20.5 gives {"type":"drop","paths":["/a"],"position":{"x":10,"y":20.5}}.
  if (event.kind == DragKind::drop) {
    s += ",\"paths\":[";
    for (size_t i = 0; i < event.paths.size(); ++i) {
      if (i) s += ',';
      append_json_string(s, event.paths[i]);
    }
    s += ']';
  }
  if (event.kind != DragKind::leave) {
    s += ",\"position\":{\"x\":";
    append_number(s, event.x);
    s += ",\"y\":";
    append_number(s, event.y);
    s += '}';
  }
  s += "})";
  return page_safe(std::move(s));
}

std::string launch_script(std::string_view launch_paths_json) {
  // Sets a plain global instead of calling the receiver, so it works before the page has defined
  // one.
  std::string s = "window.__fernsiftLaunch=";
  append_parsed_json(s, launch_paths_json);
  s += ';';
  return page_safe(std::move(s));
}

Bridge::Bridge()
    : running_(std::make_shared<std::atomic<int>>(0)), parts_(std::make_shared<PartStore>()) {
#ifdef FERNSIFT_AUTOMATION
  // Tests send their small messages in parts too.
  if (const char* bytes = std::getenv("FERNSIFT_TEST_PART_BYTES")) {
    part_bytes_ = std::strtoull(bytes, nullptr, 10);
  }
#endif
}

void Bridge::attach(Host& host) {
  // The host is kept by address, so it must live as long as dialogs and folders are asked for.
  host_ = &host;
  channel_ = host.channel();
}

// A worker counts until its memory is given back, so the number can stay above 0 for a moment
// after the last reply.
int Bridge::running_workers() const noexcept { return running_->load(); }

void Bridge::send(std::string script) noexcept {
  try {
    if (channel_) channel_->send(std::move(script));
  } catch (...) {
    // Out of memory while answering: the page's promise stays pending; nothing else to do.
  }
}

void Bridge::on_message(std::string message, Reply reply) noexcept {
  const auto malformed = [&reply](std::string why) {
    reply(std::unexpected("Malformed message: " + std::move(why)));
  };
  try {
    // The parser is on the heap and travels with its root: simdjson elements point into the
    // parser's memory, so they die with it but survive a move of the ParsedMessage.
    ParsedMessage parsed{std::make_unique<simdjson::dom::parser>(), {}};
    if (auto err = parsed.parser->parse(message).get(parsed.root); err) {
      malformed(simdjson::error_message(err));
      return;
    }
    std::string_view kind;
    if (parsed.root["kind"].get_string().get(kind)) {
      malformed("no \"kind\"");
      return;
    }
    if (kind == "invoke") {
      invoke(std::move(parsed), std::move(reply));
    } else if (kind == "open-dialog") {
      open_dialog(parsed.root, std::move(reply));
    } else if (kind == "show-folder") {
      show_folder(parsed.root, std::move(reply));
    } else if (kind == "part") {
      take_part(parsed.root, std::move(reply));
    } else {
      malformed("unknown kind \"" + std::string(kind) + "\"");
    }
  } catch (const std::exception& e) {
    if (reply) reply(std::unexpected(std::string("Message failed: ") + e.what()));
  } catch (...) {
    if (reply) reply(std::unexpected(std::string("Message failed")));
  }
}

void Bridge::invoke(ParsedMessage message, Reply reply) {
  std::string_view name;
  if (message.root["command"].get_string().get(name)) {
    reply(std::unexpected(std::string("Malformed message: no \"command\"")));
    return;
  }
  const Command* command = find_command(name);
  if (!command) {
    reply(std::unexpected("Unknown command: " + std::string(name)));
    return;
  }
  simdjson::dom::element args;
  if (message.root["args"].get(args)) {
    reply(std::unexpected(std::string("Malformed message: no \"args\"")));
    return;
  }
  // A job's stop is enrolled here, before its worker starts: a cancel that follows at once
  // finds it.
  auto job = enroll_if_job(*command);

  const auto channel = channel_;
  // Captures copies rather than `this`, since a worker may still send events after the Bridge is
  // gone.
  const EventSink sink = [channel, parts = parts_, part_bytes = part_bytes_](
                             std::string_view event, std::string_view payload) {
    try {
      if (channel) channel->send(event_script(event, payload, *parts, part_bytes));
    } catch (...) {
      // A lost event is not the command's failure.
    }
  };
  if (command->run_on == RunOn::ui_thread) {
    // Runs to its end before on_message returns, so `message` on this stack keeps `args` alive.
    reply(in_parts(message_answer(run_command(*command, args, sink, std::move(job))), *parts_,
                   part_bytes_));
    return;
  }
  // Workers are detached: closing the window must not wait for a running job. The worker owns
  // the parsed message; it is freed, with whatever the command allocated, when it ends.
  running_->fetch_add(1);
  try {
    // `message` moves into the closure for the sake of `args`, which points into its parser.
    std::thread([command, message = std::move(message), args, sink, reply, running = running_,
                 job = std::move(job), parts = parts_, part_bytes = part_bytes_]() mutable {
      reply(in_parts(message_answer(run_command(*command, args, sink, job)), *parts, part_bytes));
      // Replaced after the reply, once nothing reads `args` any more, and before the trim, so the
      // parser's memory is among what goes back.
      message = ParsedMessage{};
      // Hand the freed memory of a large command back to the system.
      malloc_trim(0);
      running->fetch_sub(1);
    }).detach();
  } catch (const std::exception& e) {
    running_->fetch_sub(1);
    reply(std::unexpected("Cannot start command " + std::string(name) + ": " + e.what()));
  }
}

void Bridge::open_dialog(simdjson::dom::element message, Reply reply) {
  auto options = read_dialog_options(message);
  if (!options) {
    reply(std::unexpected("Malformed message: " + options.error()));
    return;
  }
  // Holds its own copy of `reply`, so it can be called after this function has returned. A chosen
  // /a/b is answered as the JSON string "/a/b", a cancelled dialog as null and a failure as an
  // error.
  const auto answer = [reply](const DialogAnswer& chosen) {
    if (!chosen) {
      reply(std::unexpected(chosen.error()));
    } else {
      reply(message_answer(*chosen ? json_quote(**chosen) : std::string("null")));
    }
  };
#ifdef FERNSIFT_AUTOMATION
  if (auto scripted = scripted_dialog(*options)) {
    answer(*scripted);
    return;
  }
#endif
  if (!host_) {
    reply(std::unexpected(std::string("No window to open the dialog from")));
    return;
  }
  host_->open_dialog(*options, answer);
}

void Bridge::show_folder(simdjson::dom::element message, Reply reply) {
  std::string_view path;
  if (message["path"].get_string().get(path) || path.empty()) {
    reply(std::unexpected(std::string("Malformed message: no \"path\"")));
    return;
  }
#ifdef FERNSIFT_AUTOMATION
  if (scripted_show_folder(std::string(path))) {
    reply(message_answer(std::string("null")));
    return;
  }
#endif
  if (!host_) {
    reply(std::unexpected(std::string("No window to open the folder from")));
    return;
  }
  auto shown = host_->show_folder(std::string(path));
  if (!shown) {
    reply(std::unexpected(std::move(shown.error())));
    return;
  }
  // Success has no value to report, and null keeps the answer valid JSON.
  reply(message_answer(std::string("null")));
}

void Bridge::take_part(simdjson::dom::element message, Reply reply) {
  uint64_t id = 0;
  uint64_t index = 0;
  // Negative or fractional numbers fail here too, as get_uint64 takes unsigned integers.
  if (message["id"].get_uint64().get(id) || message["index"].get_uint64().get(index)) {
    reply(std::unexpected(std::string("Malformed message: a part needs \"id\" and \"index\"")));
    return;
  }
  auto part = parts_->take(id, index);
  if (!part) {
    reply(std::unexpected(std::string("The message part is no longer held")));
    return;
  }
  // Passed on as stored, since going through in_parts could split the part again.
  reply(std::move(*part));
}

void Bridge::on_drag(const DragEvent& event) noexcept {
  try {
    // Building the script can throw before send() and its own handler are reached, so it is caught
    // here; the drag event is then lost.
    send(drag_script(event));
  } catch (...) {
  }
}

}  // namespace fernsift::shell
