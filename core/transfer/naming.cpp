#include "core/transfer/naming.hpp"

#include "core/os/os.hpp"
#include "core/text.hpp"

namespace fernsift {

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view final_component(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool name_taken(const std::string& path) {
  // Not following the last link also finds a link that leads nowhere.
  return os::info(path, /*follow_links=*/false).has_value();
}

bool is_plain_file_name(std::string_view name) noexcept {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Resolution resolve_destination(std::string_view output_dir, std::string_view name,
                               ConflictMode mode, const ClaimedName& claimed) {
  const auto is_claimed = [&](std::string_view n) { return claimed && claimed(n); };
  const auto path_result = [&](std::string n) {
    Resolution r{Resolution::Kind::path, std::move(n), {}};
    r.path = join_path(output_dir, r.name);
    return r;
  };

  std::string candidate = join_path(output_dir, name);
  const bool ours = is_claimed(name);
  if (!ours && !name_taken(candidate)) return path_result(std::string(name));

  if (mode == ConflictMode::skip) return {Resolution::Kind::skip, {}, {}};
  if (mode == ConflictMode::overwrite && !ours) return path_result(std::string(name));

  const NameParts parts = split_name(name);
  std::string_view stem = is_valid_utf8(parts.stem) ? parts.stem : name;
  std::string suffix;
  if (parts.extension && is_valid_utf8(*parts.extension)) {
    suffix.push_back('.');
    suffix.append(*parts.extension);
  }
  for (int i = 1; i <= kRenameLimit; ++i) {
    std::string numbered(stem);
    numbered += '_';
    numbered += std::to_string(i);
    numbered += suffix;
    if (!is_claimed(numbered) && !name_taken(join_path(output_dir, numbered))) {
      return path_result(std::move(numbered));
    }
  }
  std::string reason = "Rename destination not found (limit reached): ";
  reason += name;
  return {Resolution::Kind::failure, std::move(reason), {}};
}

std::optional<Sidecar> find_sidecar(std::string_view source) {
  // A bare name lives in the current folder.
  const auto slash = source.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view()
                                  : slash == 0                    ? std::string_view("/")
                                                                  : source.substr(0, slash);
  const std::string_view stem = split_name(final_component(source)).stem;
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  for (std::string_view ext : {".xmp", ".XMP"}) {
    std::string name(stem);
    name += ext;
    std::string path = join_path(folder, name);
    if (os::info(path).has_value()) return Sidecar{std::move(path), std::move(name)};
  }
  return std::nullopt;
}

Resolution NameClaims::claim(std::string_view output_dir, std::string_view name,
                             ConflictMode mode) {
  std::lock_guard lock(mutex_);
  Resolution r = resolve_destination(output_dir, name, mode, [this](std::string_view n) {
    return names_.contains(std::string(n));
  });
  if (r.kind == Resolution::Kind::path) names_.insert(r.name);
  return r;
}

void NameClaims::release(const std::string& name) {
  std::lock_guard lock(mutex_);
  names_.erase(name);
}

}  // namespace fernsift
