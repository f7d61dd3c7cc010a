// The scan result as the core holds it: one small fixed-size record per file over a shared
// text store, in the scanner's order (sorted by lowercased file name). Paths are put together
// when asked for, and the JSON form is written entry by entry, so that a catalogue of a million
// files costs tens of megabytes and its answer can leave in pieces.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.hpp"

namespace fernsift {

// Append-only text in blocks of up to 2 MiB (one huge page each where the allocator gives them);
// the first few are smaller, so that a small catalogue stays small. Nothing moves once written,
// and growing never copies.
class TextStore {
 public:
  // A handle to the stored bytes; pieces are at most kBlock bytes.
  uint32_t add(std::string_view bytes);
  std::string_view view(uint32_t handle, size_t length) const noexcept {
    return {blocks_[handle >> kShift].get() + (handle & (kBlock - 1)), length};
  }

 private:
  static constexpr unsigned kShift = 21;
  static constexpr size_t kBlock = size_t{1} << kShift;
  static constexpr size_t kFirstBlock = size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = 0;      // in the last block
  size_t capacity_ = 0;  // of the last block; none yet makes the first add start one
};

struct CatalogueEntry {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint32_t folder = 0;     // index into the folder list
  uint32_t extension = 0;  // index into the extension list
  uint32_t name = 0;       // text handles: the file name (with U+FFFD for bytes that are not
  uint32_t key = 0;        // UTF-8), the lowercased file name (the sort key), the lowercased
  uint32_t base = 0;       // stem (the base name)
  uint16_t name_length = 0;
  uint16_t key_length = 0;
  uint16_t base_length = 0;
  bool utf8_name = false;  // false: filename and basename read as empty
  bool plain = false;      // the name and base name need no JSON escapes
};

// The entries in walk order, in blocks of about 2 MiB: growing copies nothing but the first
// block (which starts small, so that a small catalogue stays small), and a full block fills whole
// huge pages.
class EntryStore {
 public:
  static constexpr size_t kPerBlock = (size_t{2} << 20) / sizeof(CatalogueEntry);

  size_t size() const noexcept { return size_; }
  const CatalogueEntry& operator[](size_t i) const noexcept {
    return blocks_[i / kPerBlock][i % kPerBlock];
  }
  void push_back(const CatalogueEntry& e);

 private:
  static constexpr size_t kFirstCapacity = 512;
  std::vector<std::unique_ptr<CatalogueEntry[]>> blocks_;
  size_t size_ = 0;
  size_t first_capacity_ = 0;  // of the first block, until it holds kPerBlock
};

class Catalogue {
 public:
  size_t size() const noexcept { return order_.size(); }
  bool empty() const noexcept { return order_.empty(); }

  // The i-th entry in the scanner's order.
  std::string path(size_t i) const;
  std::string_view filename(size_t i) const noexcept;
  std::string_view basename(size_t i) const noexcept;
  std::string_view extension(size_t i) const noexcept;
  uint64_t file_size(size_t i) const noexcept { return at(i).size; }
  timespec modified(size_t i) const noexcept;
  FileEntry entry(size_t i) const;
  // The folder of the entry relative to the scanned folder ("" or "a/b/").
  std::string_view folder(size_t i) const noexcept { return folders_[at(i).folder]; }

  // The scanned folder with one trailing '/', whether its subfolders were walked, and the
  // extensions taken.
  const std::string& root() const noexcept { return root_; }
  bool recursive() const noexcept { return recursive_; }
  const std::vector<std::string>& extensions() const noexcept { return extensions_; }

  // Appends the entry's JSON object, every field of FileEntry in wire order.
  void append_json(std::string& out, size_t i) const;
  // Appends the entry's path as a JSON string.
  void append_path_json(std::string& out, size_t i) const;

 private:
  friend class CatalogueBuilder;
  const CatalogueEntry& at(size_t i) const noexcept { return entries_[order_[i]]; }

  std::string root_;  // the scanned folder with one trailing '/'
  bool recursive_ = false;
  std::vector<std::string> folders_;
  std::vector<std::string> extensions_;
  // Written once by finish(): each folder's path (root and folder) and each extension as
  // escaped JSON string contents, so that an entry's JSON is mostly copies.
  std::vector<std::string> folder_json_;
  std::vector<std::string> extension_json_;
  TextStore text_;
  EntryStore entries_;           // in walk order
  std::vector<uint32_t> order_;  // the scanner's order, as indices into entries_
};

// Builds a catalogue file by file in walk order; finish() sorts it.
class CatalogueBuilder {
 public:
  // `root` is the scanned folder; `extensions` the accepted ones, lowercased.
  CatalogueBuilder(std::string_view root, std::vector<std::string> extensions);

  const std::vector<std::string>& extensions() const noexcept { return catalogue_.extensions_; }
  void set_recursive(bool recursive) noexcept { catalogue_.recursive_ = recursive; }
  // A folder below the root, relative and ending in '/' ("" for the root itself).
  uint32_t add_folder(std::string_view relative);
  // A file of the folder; `extension` indexes extensions(); `stem` is the name before its
  // last dot.
  void add_file(uint32_t folder, std::string_view name, std::string_view stem, uint32_t extension,
                uint64_t size, const timespec& modified);

  // Sorted stably by lowercased file name; equal names keep walk order.
  Catalogue finish() &&;

 private:
  Catalogue catalogue_;
};

}  // namespace fernsift
