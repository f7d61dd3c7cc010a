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

// Names up to this many bytes take the ASCII path without an allocation (a file name on Linux
// is at most 255 bytes).
constexpr size_t kShortName = 256;

uint16_t short_length(size_t n) {
  if (n > UINT16_MAX) throw std::length_error("file name too long for the catalogue");
  return static_cast<uint16_t>(n);
}

// Whether JSON writes the text as it stands (no quote, backslash or control character).
bool json_plain(std::string_view s) noexcept {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == '"' || u == '\\') return false;
  }
  return true;
}

std::string json_chars(std::string_view s) {
  std::string out;
  append_json_chars(out, s);
  return out;
}

char* put(char* out, std::string_view s) noexcept {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());  // an empty view may hold no pointer
  return out + s.size();
}

// Stable sort of `order` by `less`, merging the runs already in order: a scan's walk order is
// mostly sorted runs (a card's folder of IMG_0001 to IMG_9999), which then cost one comparison
// per entry and a merge per pair of runs instead of a full sort.
template <class Less>
void merge_runs_sort(std::vector<uint32_t>& order, Less less) {
  const size_t n = order.size();
  if (n < 2) return;
  // Runs of at least kMinRun (short ones grown by insertion), so that disorder costs no more
  // than a plain merge sort.
  constexpr size_t kMinRun = 32;
  std::vector<size_t> bounds{0};
  for (size_t start = 0; start < n;) {
    size_t end = start + 1;
    while (end < n && !less(order[end], order[end - 1])) ++end;
    const size_t grown = std::min(n, std::max(end, start + kMinRun));
    for (; end < grown; ++end) {
      const uint32_t v = order[end];
      size_t j = end;
      for (; j > start && less(v, order[j - 1]); --j) order[j] = order[j - 1];
      order[j] = v;
    }
    bounds.push_back(end);
    start = end;
  }
  if (bounds.size() == 2) return;
  std::vector<uint32_t> spare(n);
  std::vector<uint32_t>* from = &order;
  std::vector<uint32_t>* to = &spare;
  std::vector<size_t> merged;
  while (bounds.size() > 2) {
    merged.assign(1, 0);
    for (size_t k = 0; k + 1 < bounds.size(); k += 2) {
      const uint32_t* a = from->data() + bounds[k];
      const uint32_t* const a_end = from->data() + bounds[k + 1];
      const size_t last = k + 2 < bounds.size() ? bounds[k + 2] : bounds[k + 1];
      const uint32_t* b = a_end;
      const uint32_t* const b_end = from->data() + last;
      uint32_t* out = to->data() + bounds[k];
      while (a != a_end && b != b_end) *out++ = less(*b, *a) ? *b++ : *a++;
      out = std::copy(a, a_end, out);
      std::copy(b, b_end, out);
      merged.push_back(last);
    }
    bounds.swap(merged);
    std::swap(from, to);
  }
  if (from != &order) order.swap(spare);
}

}  // namespace

void EntryStore::push_back(const CatalogueEntry& e) {
  if (size_ % kPerBlock == 0 && size_ != 0) {
    blocks_.push_back(std::make_unique_for_overwrite<CatalogueEntry[]>(kPerBlock));
  } else if (size_ == first_capacity_) {
    // The first block grows by doubling until it is whole.
    const size_t capacity = std::min(kPerBlock, std::max(kFirstCapacity, 2 * first_capacity_));
    auto grown = std::make_unique_for_overwrite<CatalogueEntry[]>(capacity);
    if (size_ != 0) std::copy(blocks_[0].get(), blocks_[0].get() + size_, grown.get());
    if (blocks_.empty()) {
      blocks_.push_back(std::move(grown));
    } else {
      blocks_[0] = std::move(grown);
    }
    first_capacity_ = capacity;
  }
  blocks_.back()[size_ % kPerBlock] = e;
  ++size_;
}

uint32_t TextStore::add(std::string_view bytes) {
  if (bytes.size() > kBlock) throw std::length_error("text piece too long for the catalogue");
  if (blocks_.empty() || capacity_ - used_ < bytes.size()) {
    if (blocks_.size() >= (size_t{1} << (32 - kShift))) {
      throw std::length_error("catalogue text beyond 4 GiB");
    }
    // 64 KiB, doubling to 512 KiB, then whole blocks; a piece longer than the next block's size
    // gets a whole one.
    const size_t grown = blocks_.size() < 4 ? kFirstBlock << blocks_.size() : kBlock;
    capacity_ = bytes.size() > grown ? kBlock : grown;
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(capacity_));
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
  if (e.plain && !folder_json_.empty()) {
    // Every piece is known to need no escapes: copy them, with room reserved for the longest.
    const std::string_view folder = folder_json_[e.folder];
    const std::string_view extension = extension_json_[e.extension];
    const std::string_view name = text_.view(e.name, e.name_length);
    const std::string_view shown = e.utf8_name ? name : std::string_view();
    const std::string_view base = basename(i);
    const size_t most = 128 + folder.size() + name.size() + shown.size() + base.size() +
                        extension.size() + kRfc3339Max;
    const size_t used = out.size();
    out.resize_and_overwrite(used + most, [&](char* const start, size_t) {
      char* p = start + used;
      p = put(p, R"({"path":")");
      p = put(p, folder);
      p = put(p, name);
      p = put(p, R"(","filename":")");
      p = put(p, shown);
      p = put(p, R"(","basename":")");
      p = put(p, base);
      p = put(p, R"(","extension":")");
      p = put(p, extension);
      p = put(p, R"(","size":)");
      p = std::to_chars(p, p + 20, e.size).ptr;
      p = put(p, R"(,"modified":")");
      timespec t{};
      t.tv_sec = static_cast<time_t>(e.mtime_sec);
      t.tv_nsec = static_cast<long>(e.mtime_nsec);
      p += format_rfc3339(t, p);
      p = put(p, R"("})");
      return static_cast<size_t>(p - start);
    });
    return;
  }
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
  const bool ascii = name.size() <= kShortName && std::all_of(name.begin(), name.end(), [](char c) {
                       return static_cast<unsigned char>(c) < 0x80;
                     });
  e.utf8_name = ascii || is_valid_utf8(name);
  if (ascii) {
    // ASCII: the key is the name with A-Z lowered, and the base name is the key's front.
    char key[kShortName];
    bool plain = true;
    for (size_t k = 0; k < name.size(); ++k) {
      const char c = name[k];
      key[k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
    }
    const std::string_view key_text(key, name.size());
    e.name = text.add(name);
    e.name_length = short_length(name.size());
    e.key = key_text == name ? e.name : text.add(key_text);
    e.key_length = e.name_length;
    e.base = e.key;
    e.base_length = short_length(stem.size());
    e.plain = plain;
  } else if (!e.utf8_name) {
    // Listed under its path (with U+FFFD), with empty names: it sorts first and matches nothing.
    const std::string shown = sanitize_utf8(name);
    e.name = text.add(shown);
    e.name_length = short_length(shown.size());
    e.key = e.base = e.name;
    e.plain = json_plain(shown);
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
    e.plain = json_plain(name) && json_plain(base);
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
  merge_runs_sort(c.order_, [&key](uint32_t a, uint32_t b) { return key(a) < key(b); });
  c.folder_json_.reserve(c.folders_.size());
  for (const auto& folder : c.folders_) c.folder_json_.push_back(json_chars(c.root_ + folder));
  c.extension_json_.reserve(c.extensions_.size());
  for (const auto& extension : c.extensions_) c.extension_json_.push_back(json_chars(extension));
  return std::move(catalogue_);
}

}  // namespace fernsift
