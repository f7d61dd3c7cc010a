// Scan results kept in the core for later commands, so that a catalogue of 100,000 files need
// not travel to the page and back: a scan asked to keep its result answers a token, and
// match_files takes the token in place of the catalogue. The two latest of each side are held
// (two, so that a scan finishing after a newer one does not take the newer one's place); older
// ones are released. A catalogue put to use releases the older ones of its side at once: the
// page matches against the scan it shows, so what was scanned before it is not asked for again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue.hpp"

namespace fernsift {

enum class CatalogueSide { source, target };

class CatalogueStore {
 public:
  static constexpr size_t kPerSide = 2;

  // Holds the catalogue and answers its token; releases the oldest of that side beyond kPerSide.
  std::string keep(CatalogueSide side, std::shared_ptr<const Catalogue> catalogue);
  // The catalogue of a token still held, or nullptr.
  std::shared_ptr<const Catalogue> find(std::string_view token) const;
  // As find, and releases the catalogues of that side kept before it.
  std::shared_ptr<const Catalogue> use(std::string_view token);
  // Releases every catalogue (tests).
  void clear();

 private:
  struct Kept {
    std::string token;
    CatalogueSide side;
    std::shared_ptr<const Catalogue> catalogue;
  };
  mutable std::mutex mutex_;
  std::vector<Kept> kept_;  // oldest first
  uint64_t next_ = 1;
};

// The store the catalogue commands use: one per process, as the window has one page.
CatalogueStore& kept_catalogues() noexcept;

}  // namespace fernsift
