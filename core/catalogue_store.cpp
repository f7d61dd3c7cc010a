/*
 * Keeps scanned catalogues in one vector shared by both sides, looked up by generated token under
 * one mutex. Adding or using a catalogue can push out older ones. Those are moved into a local
 * declared before the lock, because locals are destroyed in reverse order and the mutex is then
 * free before a large catalogue is torn down.
 */
#include "core/catalogue_store.hpp"

#include <algorithm>
#include <iterator>

namespace fernsift {

std::string CatalogueStore::keep(CatalogueSide side, std::shared_ptr<const Catalogue> catalogue) {
  std::shared_ptr<const Catalogue> released;  // freed outside the lock
  std::lock_guard lock(mutex_);
  // One counter serves both sides and clear() leaves it alone, so tokens do not repeat: source-1,
  // then target-2.
  std::string token =
      (side == CatalogueSide::source ? "source-" : "target-") + std::to_string(next_++);
  kept_.push_back({token, side, std::move(catalogue)});
  const auto held =
      std::count_if(kept_.begin(), kept_.end(), [side](const Kept& k) { return k.side == side; });
  if (static_cast<size_t>(held) > kPerSide) {
    const auto oldest =
        std::find_if(kept_.begin(), kept_.end(), [side](const Kept& k) { return k.side == side; });
    released = std::move(oldest->catalogue);
    kept_.erase(oldest);
  }
  return token;
}

std::shared_ptr<const Catalogue> CatalogueStore::find(std::string_view token) const {
  std::lock_guard lock(mutex_);
  for (const auto& k : kept_) {
    if (k.token == token) return k.catalogue;
  }
  return nullptr;
}

std::shared_ptr<const Catalogue> CatalogueStore::use(std::string_view token) {
  std::vector<Kept> released;  // freed outside the lock
  std::lock_guard lock(mutex_);
  const auto it =
      std::find_if(kept_.begin(), kept_.end(), [token](const Kept& k) { return k.token == token; });
  if (it == kept_.end()) return nullptr;
  std::shared_ptr<const Catalogue> found = it->catalogue;
  const CatalogueSide side = it->side;
  const auto older = [side](const Kept& k) { return k.side == side; };
  // With source-1, target-2, source-3 held and source-3 used, this gives target-2, source-1,
  // source-3, and source-1 goes. Only entries before `it` move, so `it` stays valid.
  auto keep_end = std::stable_partition(kept_.begin(), it, [&](const Kept& k) { return !older(k); });
  std::move(keep_end, it, std::back_inserter(released));
  kept_.erase(keep_end, it);
  return found;
}

void CatalogueStore::clear() {
  std::vector<Kept> released;
  std::lock_guard lock(mutex_);
  released.swap(kept_);
}

CatalogueStore& kept_catalogues() noexcept {
  static CatalogueStore store;
  return store;
}

}  // namespace fernsift
