#include "core/catalogue.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "core/json_writer.hpp"
#include "core/rfc3339.hpp"
#include "core/text.hpp"

namespace fernsift {
namespace {

uint16_t short_length(size_t n) {
  if (n > UINT16_MAX) throw std::length_error("file name too long for the catalogue");
  return static_cast<uint16_t>(n);
}

}  // namespace

uint32_t TextStore::add(std::string_view bytes) {
  if (bytes.size() > kBlock) throw std::length_error("text piece too long for the catalogue");
  if (kBlock - used_ < bytes.size()) {
    if (blocks_.size() >= (size_t{1} << (32 - kShift))) {
      throw std::length_error("catalogue text beyond 4 GiB");
    }
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
    used_ = 0;
  }
  const auto handle = static_cast<uint32_t>(((blocks_.size() - 1) << kShift) | used_);
  if (!bytes.empty()) std::memcpy(blocks_.back().get() + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return handle;
}

std::string Catalogue::path(size_t i) const {
  const CatalogueEntry& e = at(i);
  const std::string& folder = folders_[e.folder];
  std::string out;
  out.reserve(root_.size() + folder.size() + e.name_length);
  out += root_;
  out += folder;
  out += text_.view(e.name, e.name_length);
  return out;
}

std::string_view Catalogue::filename(size_t i) const noexcept {
  const CatalogueEntry& e = at(i);
  return e.utf8_name ? text_.view(e.name, e.name_length) : std::string_view();
}

std::string_view Catalogue::basename(size_t i) const noexcept {
  const CatalogueEntry& e = at(i);
  return e.utf8_name ? text_.view(e.base, e.base_length) : std::string_view();
}

std::string_view Catalogue::extension(size_t i) const noexcept {
  return extensions_[at(i).extension];
}

timespec Catalogue::modified(size_t i) const noexcept {
  const CatalogueEntry& e = at(i);
  timespec t{};
  t.tv_sec = static_cast<time_t>(e.mtime_sec);
  t.tv_nsec = static_cast<long>(e.mtime_nsec);
  return t;
}

FileEntry Catalogue::entry(size_t i) const {
  return FileEntry{
      path(i),      std::string(filename(i)),   std::string(basename(i)), std::string(extension(i)),
      file_size(i), format_rfc3339(modified(i))};
}

void Catalogue::append_path_json(std::string& out, size_t i) const {
  const CatalogueEntry& e = at(i);
  out += '"';
  append_json_chars(out, root_);
  append_json_chars(out, folders_[e.folder]);
  append_json_chars(out, text_.view(e.name, e.name_length));
  out += '"';
}

void Catalogue::append_json(std::string& out, size_t i) const {
  const CatalogueEntry& e = at(i);
  out += R"({"path":)";
  append_path_json(out, i);
  out += R"(,"filename":)";
  append_json_string(out, filename(i));
  out += R"(,"basename":)";
  append_json_string(out, basename(i));
  out += R"(,"extension":)";
  append_json_string(out, extensions_[e.extension]);
  out += R"(,"size":)";
  char buf[kRfc3339Max];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, e.size).ptr);
  out += R"(,"modified":")";
  out.append(buf, format_rfc3339(modified(i), buf));
  out += R"("})";
}

CatalogueBuilder::CatalogueBuilder(std::string_view root, std::vector<std::string> extensions) {
  catalogue_.root_ = sanitize_utf8(root);
  if (!catalogue_.root_.empty() && catalogue_.root_.back() != '/') catalogue_.root_ += '/';
  catalogue_.extensions_ = std::move(extensions);
}

uint32_t CatalogueBuilder::add_folder(std::string_view relative) {
  if (catalogue_.folders_.size() >= UINT32_MAX) throw std::length_error("too many folders");
  catalogue_.folders_.push_back(sanitize_utf8(relative));
  return static_cast<uint32_t>(catalogue_.folders_.size() - 1);
}

void CatalogueBuilder::add_file(uint32_t folder, std::string_view name, std::string_view stem,
                                uint32_t extension, uint64_t size, const timespec& modified) {
  if (catalogue_.entries_.size() >= UINT32_MAX) throw std::length_error("too many files");
  TextStore& text = catalogue_.text_;
  CatalogueEntry e;
  e.size = size;
  e.mtime_sec = modified.tv_sec;
  e.mtime_nsec = static_cast<uint32_t>(modified.tv_nsec);
  e.folder = folder;
  e.extension = extension;
  e.utf8_name = is_valid_utf8(name);
  if (!e.utf8_name) {
    // Listed under its path (with U+FFFD), with empty names: it sorts first and matches nothing.
    const std::string shown = sanitize_utf8(name);
    e.name = text.add(shown);
    e.name_length = short_length(shown.size());
    e.key = e.base = e.name;
  } else {
    e.name = text.add(name);
    e.name_length = short_length(name.size());
    const std::string key = name_key(name);
    e.key_length = short_length(key.size());
    e.key = key == name ? e.name : text.add(key);
    // The base name is the lowercased stem; it is the key's front unless lowercasing the whole
    // name read a letter differently (a final sigma before the dot).
    const std::string base = name_key(stem);
    e.base_length = short_length(base.size());
    const std::string_view key_text = text.view(e.key, e.key_length);
    e.base = key_text.starts_with(base) ? e.key : text.add(base);
  }
  catalogue_.entries_.push_back(e);
}

Catalogue CatalogueBuilder::finish() && {
  Catalogue& c = catalogue_;
  c.order_.resize(c.entries_.size());
  std::iota(c.order_.begin(), c.order_.end(), uint32_t{0});
  const auto key = [&c](uint32_t i) {
    const CatalogueEntry& e = c.entries_[i];
    return e.utf8_name ? c.text_.view(e.key, e.key_length) : std::string_view();
  };
  std::stable_sort(c.order_.begin(), c.order_.end(),
                   [&key](uint32_t a, uint32_t b) { return key(a) < key(b); });
  return std::move(catalogue_);
}

}  // namespace fernsift
