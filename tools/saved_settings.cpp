/*
 * Reads a saved preference from the web view's SQLite local storage and turns it into a form the
 * CLI can use. One function builds the file's path from the environment, the next opens that file
 * read-only and recodes the value from UTF-16LE to UTF-8, and the last takes a number out of such
 * text. They share no state: an empty path means no location, and the lookup answers it with
 * nothing.
 */
#include "tools/saved_settings.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace fernsift::cli {
namespace {

struct CloseDatabase {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};

// UTF-16LE to UTF-8 (unpaired surrogates become U+FFFD).
std::string utf8_from_utf16le(const unsigned char* bytes, size_t size) {
  std::string out;
  // Appends one code point as one to four bytes, six bits in each trailing byte: U+20AC becomes E2
  // 82 AC.
  auto put = [&](uint32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  // Works in two-byte units; an odd byte at the end is dropped.
  for (size_t i = 0; i + 1 < size; i += 2) {
    uint32_t c = static_cast<uint32_t>(bytes[i] | (bytes[i + 1] << 8));
    if (c >= 0xD800 && c < 0xDC00 && i + 3 < size) {
      const uint32_t low = static_cast<uint32_t>(bytes[i + 2] | (bytes[i + 3] << 8));
      if (low >= 0xDC00 && low < 0xE000) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The
        // extra step skips the low half.
        put(0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    put(c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return out;
}

}  // namespace

std::string local_storage_path() {
  std::string base;
  // A relative XDG_DATA_HOME is passed over, and HOME decides instead.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.local/share";
  } else {
    return {};
  }
  return base + "/" FERNSIFT_APP_ID "/localstorage/app_localhost_0.localstorage";
}

std::optional<std::string> saved_preference(const std::string& store, std::string_view key) {
  if (store.empty()) return std::nullopt;
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open_v2(store.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before the result is checked, because SQLite usually hands out a handle even when
  // opening fails, and that one must be closed too.
  const std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK) return std::nullopt;
  sqlite3_busy_timeout(db.get(), 200);  // the window may be writing
  sqlite3_stmt* raw_statement = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT value FROM ItemTable WHERE key = ?1", -1, &raw_statement,
                         nullptr) != SQLITE_OK) {
    return std::nullopt;
  }
  const std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement(raw_statement);
  // SQLITE_STATIC makes SQLite use the key's bytes in place; key stays valid longer than the
  // statement.
  sqlite3_bind_text(statement.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return std::nullopt;
  // Read as a blob to get the stored bytes as they are, without a text conversion by SQLite.
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(statement.get(), 0));
  const int size = sqlite3_column_bytes(statement.get(), 0);
  // A key stored with an empty value gives an empty string, unlike an absent key, which gives
  // nothing.
  if (!bytes || size <= 0) return std::string();
  return utf8_from_utf16le(bytes, static_cast<size_t>(size));
}

std::optional<uint32_t> parse_parallel_count(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t digits = i;
  uint64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Capping at each digit keeps a long number from overflowing; the cap is far above the final
    // limit, so "12" and a hundred nines both end as 8.
    value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), 1000);
    ++i;
  }
  if (i == digits) return std::nullopt;
  // A negative number, whatever its size, lands on the lower limit.
  if (negative) return 1;
  return static_cast<uint32_t>(std::clamp<uint64_t>(value, 1, 8));
}

}  // namespace fernsift::cli
