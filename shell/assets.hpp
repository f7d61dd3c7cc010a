// The page carried inside the executable: a table of Brotli-compressed files generated at build
// time from the built page folder, and the content security policy it is served with.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace fernsift::shell {

struct EmbeddedAsset {
  std::string_view path;    // "/index.html", "/assets/index-….js"
  std::string_view mime;    // the Content-Type header value
  std::string_view brotli;  // compressed bytes
  size_t size;              // bytes once decompressed
};

// Both defined by the generated table of the executable.
std::span<const EmbeddedAsset> embedded_assets() noexcept;
// "sha256-…" sources of the inline scripts of /index.html.
std::span<const std::string_view> index_script_hashes() noexcept;

// nullptr when no file has that path. "/" stands for "/index.html".
const EmbeddedAsset* find_asset(std::string_view path) noexcept;

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset);

// The Content-Security-Policy header value of the page.
std::string content_security_policy();

}  // namespace fernsift::shell
