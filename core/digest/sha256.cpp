// OpenSSL-backed single-stream SHA-256 (see sha256.hpp).
#include "core/digest/sha256.hpp"

#include <openssl/err.h>

namespace fernsift::digest {
namespace {

// Hashes bytes through an OpenSSL digest context and records failures as text instead of throwing
// them. The first failure stays in error_: later updates then do nothing and finish() returns that
// text, so a caller needs to check only the final result. The one-shot sha256() relies on this
// when it ignores how construction and update() went.
std::string openssl_error(const char* call) {
  std::string text = std::string("SHA-256: ") + call + " failed";
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  // ERR_get_error() removed only the oldest queued entry; dropping the rest keeps them out of a
  // later failure's message on this thread.
  ERR_clear_error();
  return text;
}

}  // namespace

Sha256State::Sha256State() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) {
    error_ = openssl_error("EVP_MD_CTX_new");
  } else if (EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    error_ = openssl_error("EVP_DigestInit_ex");
  }
}

void Sha256State::update(std::span<const unsigned char> bytes) noexcept {
  if (!error_.empty() || bytes.empty()) return;
  if (finished_) {
    error_ = "SHA-256: update after finish";
  } else if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    error_ = openssl_error("EVP_DigestUpdate");
  }
}

std::expected<Digest, std::string> Sha256State::finish() noexcept {
  // Testing error_ first keeps an earlier failure from being overwritten by this message.
  if (error_.empty() && finished_) error_ = "SHA-256: finish called twice";
  if (!error_.empty()) return std::unexpected(error_);
  finished_ = true;
  Digest d{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != d.size()) {
    error_ = openssl_error("EVP_DigestFinal_ex");
    return std::unexpected(error_);
  }
  return d;
}

std::expected<Digest, std::string> sha256(std::span<const unsigned char> bytes) noexcept {
  Sha256State state;
  state.update(bytes);
  return state.finish();
}

std::string to_hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    // High nibble first: 0xa7 gives 'a' (10), then '7'.
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace fernsift::digest
