/*
 * Turns a job report's JSON into the text a user saves, and puts text on disk. Both converters
 * parse into a simdjson DOM owned by a local parser, read it through views into that DOM, and copy
 * what they keep into a string before returning, so no view outlives its parser. Saving is
 * separate: the text goes to a temporary file, which takes the final name only after it is
 * written, synced and closed.
 */
#include "core/report_file.hpp"

#include <simdjson.h>

#include "core/json_writer.hpp"
#include "core/os/os.hpp"
#include "core/transfer/naming.hpp"
#include "core/transfer/publish.hpp"

namespace fernsift {
namespace {

// One CSV field. A text a spreadsheet would run as a formula (a file may be named "=cmd…") is
// written with a leading apostrophe, so it stays text.
void append_field(std::string& out, std::string_view text) {
  const bool formula =
      !text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' ||
                        text.front() == '@' || text.front() == '\t' || text.front() == '\r');
  // The apostrophe is written only on the quoted path, so a formula forces quotes even without a
  // comma. For example =a"b comes out as "'=a""b".
  const bool quote = formula || text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quote) {
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A missing key, a value that is not a string and an earlier lookup error all read as empty. The
// view points into the parsed document, so use it while the parser lives.
std::string_view text_or_empty(simdjson::simdjson_result<simdjson::dom::element> e) {
  std::string_view s;
  if (e.get_string().get(s) != simdjson::SUCCESS) return {};
  return s;
}

// What is_notable says of a file's entry as the report's JSON has it.
bool notable_entry(simdjson::dom::element f) {
  const std::string_view outcome = text_or_empty(f["outcome"]);
  if (outcome == "skipped") return false;
  if (outcome == "succeeded") return !text_or_empty(f["reason"]).empty();
  // Any other outcome, a missing one included, is kept, so an unknown state is listed rather than
  // dropped.
  return true;
}

}  // namespace

std::expected<std::string, std::string> report_notable(std::string_view report_json) {
  simdjson::dom::parser parser;
  // simdjson may read past the end of its input, so the text is copied into a buffer with the
  // padding it needs.
  simdjson::padded_string padded(report_json);
  simdjson::dom::object report;
  simdjson::dom::array files;
  if (parser.parse(padded).get_object().get(report) != simdjson::SUCCESS ||
      report["files"].get_array().get(files) != simdjson::SUCCESS) {
    return std::unexpected(std::string("Not a job report"));
  }
  JsonWriter w;
  w.begin_object();
  for (auto field : report) {
    // Both keys are written anew below; copying them here would put them in the object twice.
    if (field.key == "files" || field.key == "filesListed") continue;
    w.key(field.key).raw(simdjson::minify(field.value));
  }
  w.key("filesListed").value("notable");
  w.key("files").begin_array();
  for (simdjson::dom::element f : files) {
    if (notable_entry(f)) w.raw(simdjson::minify(f));
  }
  w.end_array().end_object();
  return std::move(w).take();
}

std::expected<std::string, std::string> report_csv(std::string_view report_json) {
  simdjson::dom::parser parser;
  simdjson::padded_string padded(report_json);
  simdjson::dom::array files;
  if (parser.parse(padded)["files"].get_array().get(files) != simdjson::SUCCESS) {
    return std::unexpected(std::string("Not a job report"));
  }
  std::string out = "source,destination,outcome,reason,verification,sha256,sidecars\r\n";
  out.reserve(report_json.size());
  for (simdjson::dom::element f : files) {
    append_field(out, text_or_empty(f["source"]));
    out += ',';
    append_field(out, text_or_empty(f["destination"]));
    out += ',';
    append_field(out, text_or_empty(f["outcome"]));
    out += ',';
    append_field(out, text_or_empty(f["reason"]));
    out += ',';
    append_field(out, text_or_empty(f["verification"]));
    out += ',';
    append_field(out, text_or_empty(f["sha256"]));
    out += ',';
    // The sidecars that travelled, by destination, one per line of the cell.
    std::string sidecars;
    simdjson::dom::array list;
    // An entry without a sidecar list still gets its last cell, left empty, so each row has seven
    // fields.
    if (f["sidecars"].get_array().get(list) == simdjson::SUCCESS) {
      for (simdjson::dom::element s : list) {
        const std::string_view d = text_or_empty(s["destination"]);
        if (d.empty()) continue;
        if (!sidecars.empty()) sidecars += '\n';
        sidecars += d;
      }
    }
    // Two sidecars a and b are joined by a line feed, which makes append_field quote the cell and
    // keeps the row whole.
    append_field(out, sidecars);
    out += "\r\n";
  }
  return out;
}

std::expected<void, std::string> save_text_file(const std::string& path, std::string_view text) {
  const std::string_view name = final_component(path);
  if (!is_plain_file_name(name)) return std::unexpected("Not a file name: " + path);
  // "out/r.csv" splits into "out/" and "r.csv"; a bare "r.csv" leaves no folder and means the
  // current one.
  std::string folder_path = path.substr(0, path.size() - name.size());
  if (folder_path.empty()) folder_path = ".";
  const auto failed = [&](os::Error e) {
    return std::unexpected("Failed to save " + path + ": " + os::error_text(e));
  };
  auto folder = os::open_folder(folder_path);
  if (!folder) return failed(folder.error());
  auto temp = TempFile::create(*folder, nullptr);
  if (!temp) return failed(temp.error());
  if (os::Error e = os::write_all(temp->file(), std::as_bytes(std::span(text))); e != 0) {
    return failed(e);
  }
  // Synced before the rename, so the final name is not given to data still waiting to be written.
  // A failure up to here leaves the existing file as it was.
  if (os::Error e = os::sync_data(temp->file()); e != 0) return failed(e);
  if (os::Error e = temp->close(); e != 0) return failed(e);
  if (os::Error e = temp->publish_replacing(name); e != 0) return failed(e);
  return {};
}

}  // namespace fernsift
