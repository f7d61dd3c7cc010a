/*
 * Runs the folder scans and the list parsing on behalf of the dispatcher. Each scan has two entry
 * points over one shared body: a null sink returns the JSON as a string, a sink receives it in
 * pieces. When the caller asks to keep the catalogue, both forms put it in the process-wide store
 * and return a short token answer instead. A failure at any step comes back as text in the
 * unexpected side of the outcome.
 */
#include "core/commands.hpp"

#include "core/catalogue_store.hpp"
#include "core/list_parser.hpp"
#include "core/scanner.hpp"

namespace fernsift {
namespace {

// Pieces of about this size leave a streamed answer.
constexpr size_t kPiece = size_t{1} << 20;

// The catalogue as a JSON array: whole when `sink` is null, else in pieces through it.
CommandOutcome catalogue_answer(const Catalogue& catalogue, const AnswerSink* sink) {
  std::string out;
  // When streaming, the buffer passes kPiece by part of an entry before it is sent, and the extra
  // 4096 bytes leave room for that. Otherwise 200 bytes an entry is an estimate; the string grows
  // if paths are longer.
  out.reserve(sink ? kPiece + 4096 : catalogue.size() * 200 + 2);
  out += '[';
  for (size_t i = 0; i < catalogue.size(); ++i) {
    if (i) out += ',';
    catalogue.append_json(out, i);
    // Tested after a whole entry, so a piece never ends inside one. The comma is written at the
    // start of the next entry, so the joined pieces form one valid array.
    if (sink && out.size() >= kPiece) {
      (*sink)(out);
      out.clear();
    }
  }
  out += ']';
  if (!sink) return out;
  (*sink)(out);
  // Everything has gone through the sink by now, so the returned text is empty. An empty catalogue
  // still sends one piece, "[]".
  return std::string();
}

// The scan's answer: a token and a count when asked to keep the catalogue, else the array.
CommandOutcome scan_answer(std::expected<Catalogue, std::string>&& scanned, CatalogueSide side,
                           bool keep, const AnswerSink* sink) {
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!keep) return catalogue_answer(*scanned, sink);
  // Read before the move below, which takes the contents out of `scanned`.
  const size_t count = scanned->size();
  const std::string token =
      kept_catalogues().keep(side, std::make_shared<const Catalogue>(std::move(*scanned)));
  JsonWriter w;
  // Returned directly even when a sink was given: the sink is used only for the full array.
  w.begin_object().key("token").value(token).key("count").value(uint64_t{count}).end_object();
  return std::move(w).take();
}

// The first bad argument ends the command, so the order here decides which error is reported when
// several are wrong. The scan starts only once all five are accepted.
CommandOutcome scan_source(const ArgReader& args, const AnswerSink* sink) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  auto type = args.required("sourceType", decode_source_type);
  if (!type) return std::unexpected(type.error());
  auto extra = args.list("extraRawExtensions", decode_text);
  if (!extra) return std::unexpected(extra.error());
  auto recursive = args.required("recursive", decode_bool);
  if (!recursive) return std::unexpected(recursive.error());
  auto keep = args.optional("keep", decode_bool);
  if (!keep) return std::unexpected(keep.error());
  return scan_answer(scan_source_catalogue(*path, *type, *extra, *recursive), CatalogueSide::source,
                     keep->value_or(false), sink);
}

CommandOutcome scan_target(const ArgReader& args, const AnswerSink* sink) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  auto type = args.required("targetType", decode_target_type);
  if (!type) return std::unexpected(type.error());
  auto extra = args.list("extraRawExtensions", decode_text);
  if (!extra) return std::unexpected(extra.error());
  auto recursive = args.required("recursive", decode_bool);
  if (!recursive) return std::unexpected(recursive.error());
  auto keep = args.optional("keep", decode_bool);
  if (!keep) return std::unexpected(keep.error());
  return scan_answer(scan_target_catalogue(*path, *type, *extra, *recursive), CatalogueSide::target,
                     keep->value_or(false), sink);
}

}  // namespace

CommandOutcome command_scan_source_folder(const ArgReader& args, const EventSink&) {
  return scan_source(args, nullptr);
}
CommandOutcome stream_scan_source_folder(const ArgReader& args, const EventSink&,
                                         const AnswerSink& answer) {
  return scan_source(args, &answer);
}
CommandOutcome command_scan_target_folder(const ArgReader& args, const EventSink&) {
  return scan_target(args, nullptr);
}
CommandOutcome stream_scan_target_folder(const ArgReader& args, const EventSink&,
                                         const AnswerSink& answer) {
  return scan_target(args, &answer);
}

namespace {

// The names alone (the answer callers have always had), or with `details` true the names and
// the repeats the list held.
CommandOutcome list_answer(std::expected<ParsedList, std::string>&& parsed, bool details) {
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  JsonWriter w;
  // Without details the array of names is the whole answer; with them the same array becomes the
  // value of "names", and the object stays open for "duplicates".
  if (details) w.begin_object().key("names");
  write_json(w, parsed->names);
  if (details) {
    w.key("duplicates").begin_array();
    for (const auto& d : parsed->duplicates) {
      w.begin_object().key("name").value(d.name);
      w.key("line").value(uint64_t{d.line}).key("firstLine").value(uint64_t{d.first_line});
      w.end_object();
    }
    w.end_array().end_object();
  }
  return std::move(w).take();
}

}  // namespace

CommandOutcome command_parse_list_file(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  auto details = args.optional("details", decode_bool);
  if (!details) return std::unexpected(details.error());
  // An absent or null "details" counts as false and gives the plain array.
  return list_answer(parse_list_file_details(*path), details->value_or(false));
}

CommandOutcome command_parse_list_text(const ArgReader& args, const EventSink&) {
  // Read as a view into the parsed arguments, which spares a copy of a long pasted list.
  auto text = args.required("text", decode_text_view);
  if (!text) return std::unexpected(text.error());
  auto details = args.optional("details", decode_bool);
  if (!details) return std::unexpected(details.error());
  return list_answer(parse_list_details(*text), details->value_or(false));
}

}  // namespace fernsift
