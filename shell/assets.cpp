#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace fernsift::shell {

const EmbeddedAsset* find_asset(std::string_view path) noexcept {
  if (path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  size_t size = out.size();
  const auto status = BrotliDecoderDecompress(asset.brotli.size(),
                                              reinterpret_cast<const uint8_t*>(asset.brotli.data()),
                                              &size, reinterpret_cast<uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) {
    return std::unexpected("Cannot decompress " + std::string(asset.path));
  }
  return out;
}

std::string content_security_policy() {
  // The page loads nothing but its own files; its one inline script (the theme bootstrap that
  // runs before first paint) is allowed by hash. The bridge is a script message handler, not a
  // fetch, so connect-src needs nothing beyond the page's origin.
  std::string script_src = "script-src 'self'";
  for (const auto hash : index_script_hashes()) {
    script_src += " '";
    script_src += hash;
    script_src += '\'';
  }
  return "default-src 'self'; " + script_src +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
         "connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'none'; "
         "frame-ancestors 'none'";
}

}  // namespace fernsift::shell
