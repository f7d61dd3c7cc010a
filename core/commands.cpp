#include "core/commands.hpp"

#include "core/catalogue_store.hpp"
#include "core/list_parser.hpp"
#include "core/matcher.hpp"
#include "core/scanner.hpp"

namespace fernsift {
namespace {

template <class T>
CommandOutcome answer(std::expected<T, std::string>&& result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

// Pieces of about this size leave a streamed answer.
constexpr size_t kPiece = size_t{1} << 20;

// The catalogue as a JSON array: whole when `sink` is null, else in pieces through it.
CommandOutcome catalogue_answer(const Catalogue& catalogue, const AnswerSink* sink) {
  std::string out;
  out.reserve(sink ? kPiece + 4096 : catalogue.size() * 200 + 2);
  out += '[';
  for (size_t i = 0; i < catalogue.size(); ++i) {
    if (i) out += ',';
    catalogue.append_json(out, i);
    if (sink && out.size() >= kPiece) {
      (*sink)(out);
      out.clear();
    }
  }
  out += ']';
  if (!sink) return out;
  (*sink)(out);
  return std::string();
}

// The scan's answer: a token and a count when asked to keep the catalogue, else the array.
CommandOutcome scan_answer(std::expected<Catalogue, std::string>&& scanned, CatalogueSide side,
                           bool keep, const AnswerSink* sink) {
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (!keep) return catalogue_answer(*scanned, sink);
  const size_t count = scanned->size();
  const std::string token =
      kept_catalogues().keep(side, std::make_shared<const Catalogue>(std::move(*scanned)));
  JsonWriter w;
  w.begin_object().key("token").value(token).key("count").value(uint64_t{count}).end_object();
  return std::move(w).take();
}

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

CommandOutcome command_parse_list_file(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  return answer(parse_list_file(*path));
}

namespace {

// A catalogue named by token, or the reason it cannot be had.
std::expected<std::shared_ptr<const Catalogue>, std::string> kept(const ArgReader& args,
                                                                  std::string_view key,
                                                                  std::string_view token) {
  auto found = kept_catalogues().find(token);
  if (!found) {
    return std::unexpected(args.error(
        key, "no scan is kept under \"" + std::string(token) + "\" (scan the folder again)"));
  }
  return found;
}

}  // namespace

// Works on views into the decoded arguments and on kept catalogues: the catalogue can hold
// 100,000 entries and is only read, never copied.
CommandOutcome command_match_files(const ArgReader& args, const EventSink&) {
  // The selection: from a kept source scan, or as two lists.
  std::shared_ptr<const Catalogue> source;
  std::vector<std::string_view> basenames;
  std::vector<std::optional<std::string_view>> filenames;
  auto source_token = args.optional("sourceToken", decode_text_view);
  if (!source_token) return std::unexpected(source_token.error());
  if (*source_token) {
    auto found = kept(args, "sourceToken", **source_token);
    if (!found) return std::unexpected(found.error());
    source = std::move(*found);
    basenames.reserve(source->size());
    filenames.reserve(source->size());
    for (size_t i = 0; i < source->size(); ++i) {
      basenames.push_back(source->basename(i));
      filenames.emplace_back(source->filename(i));
    }
  } else {
    auto b = args.list("sourceBasenames", decode_text_view);
    if (!b) return std::unexpected(b.error());
    auto f = args.list("sourceFilenames", decode_nullable_text_view);
    if (!f) return std::unexpected(f.error());
    basenames = std::move(*b);
    filenames = std::move(*f);
  }

  // The catalogue: kept by a target scan, or sent whole.
  std::shared_ptr<const Catalogue> catalogue;
  std::vector<FileEntryRef> target;
  std::vector<std::string_view> keys;
  auto target_token = args.optional("targetToken", decode_text_view);
  if (!target_token) return std::unexpected(target_token.error());
  if (*target_token) {
    auto found = kept(args, "targetToken", **target_token);
    if (!found) return std::unexpected(found.error());
    catalogue = std::move(*found);
    keys.reserve(catalogue->size());
    for (size_t i = 0; i < catalogue->size(); ++i) keys.push_back(catalogue->basename(i));
  } else {
    auto t = args.list("target", decode_file_entry_ref);
    if (!t) return std::unexpected(t.error());
    target = std::move(*t);
    keys.reserve(target.size());
    for (const auto& e : target) keys.push_back(e.basename);
  }

  const auto found = match_indices(basenames, filenames.size(), keys);

  std::string out;
  out.reserve(found.size() * (catalogue ? 160 : 300) + 64);
  out += '[';
  for (size_t i = 0; i < found.size(); ++i) {
    if (i) out += ',';
    out += R"({"sourceBasename":)";
    append_json_string(out, basenames[i]);
    out += R"(,"sourceFilename":)";
    if (filenames[i]) {
      append_json_string(out, *filenames[i]);
    } else {
      out += "null";
    }
    out += R"(,"target":)";
    if (found[i] == kNoMatch) {
      out += "null";
    } else if (catalogue) {
      // A kept catalogue answers what the page shows and copies: path, name and size.
      out += R"({"path":)";
      catalogue->append_path_json(out, found[i]);
      out += R"(,"filename":)";
      append_json_string(out, catalogue->filename(found[i]));
      out += R"(,"size":)";
      out += std::to_string(catalogue->file_size(found[i]));
      out += '}';
    } else {
      JsonWriter w;
      write_json(w, target[found[i]]);
      out += w.str();
    }
    out += R"(,"matched":)";
    out += found[i] != kNoMatch ? "true}" : "false}";
  }
  out += ']';
  return out;
}

}  // namespace fernsift
