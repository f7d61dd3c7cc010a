/*
 * Pulls the TIFF block out of a HEIF picture through a caller-supplied read function, so the file
 * as a whole is not loaded. meta_box steps over the top-level boxes and returns the content of
 * 'meta'; exif_item turns its iinf child into an item id, item_location turns that id into
 * extents, and the extents are joined and stripped of their prefix. The iinf, iloc and idat views
 * point into the meta string, which has to outlive them. A failure in one of these steps gives
 * nullopt for the whole search.
 */
#include "core/heif_exif.hpp"

#include <array>
#include <string_view>
#include <vector>

namespace fernsift {
namespace {

// Bounds on the walks that hold whatever counts the file claims; an iloc of version 2, for one,
// has a 32-bit item count.
constexpr size_t kMaxTopBoxes = 64;
constexpr size_t kMaxChildBoxes = 1024;
constexpr size_t kMaxItems = 65536;
constexpr size_t kMaxExtents = 256;

// Reads big-endian numbers from a byte range; a read past its end fails the cursor for good.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  size_t left() const { return ok_ ? bytes_.size() - at_ : 0; }
  size_t at() const { return at_; }

  uint64_t number(size_t width) {
    // While ok_ holds, at_ is at most the size, so the subtraction cannot wrap. A width of 0
    // succeeds, gives 0 and does not move, which item_location relies on for fields that are
    // absent.
    if (!ok_ || width > 8 || bytes_.size() - at_ < width) {
      ok_ = false;
      return 0;
    }
    uint64_t v = 0;
    // The bytes 01 02 give (1 << 8) | 2 = 258. The cast stops a byte such as 0xFF from being
    // sign-extended over the higher bits.
    for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<unsigned char>(bytes_[at_ + i]);
    at_ += width;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(number(1)); }
  uint16_t u16() { return static_cast<uint16_t>(number(2)); }
  uint32_t u32() { return static_cast<uint32_t>(number(4)); }
  std::string_view bytes(size_t n) {
    if (!ok_ || bytes_.size() - at_ < n) {
      ok_ = false;
      return {};
    }
    const auto out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  void skip_text() {  // a NUL-terminated string
    while (ok_ && at_ < bytes_.size() && bytes_[at_] != '\0') ++at_;
    if (at_ >= bytes_.size()) ok_ = false;
    ++at_;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  bool ok_ = true;
};

struct BoxHeader {
  // A view into the bytes given to box_header, valid as long as they are.
  std::string_view type;
  uint64_t header = 0;  // bytes before the content
  uint64_t size = 0;    // header included
};

// A box header at the start of `bytes` inside a container of `room` bytes from there.
std::optional<BoxHeader> box_header(std::string_view bytes, uint64_t room) {
  // `bytes` may be shorter than the box: meta_box passes 16 bytes with the rest of the file as
  // room. It has to cover the header alone.
  Cursor c(bytes);
  uint64_t size = c.u32();
  const std::string_view type = c.bytes(4);
  uint64_t header = 8;
  // A size of 1 says that the real size follows the type as 64 bits, so the content starts at 16
  // instead of 8.
  if (size == 1) {
    size = c.number(8);
    header = 16;
  } else if (size == 0) {
    size = room;  // to the end of what holds it
  }
  // A size of at least the header keeps size - header from wrapping and makes each walk move
  // forward; a size within the room keeps a child inside its container.
  if (!c.ok() || size < header || size > room) return std::nullopt;
  return BoxHeader{type, header, size};
}

// The child boxes of a box's content: (type, content).
std::vector<std::pair<std::string_view, std::string_view>> children(std::string_view content) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t at = 0;
  while (at < content.size() && out.size() < kMaxChildBoxes) {
    auto h = box_header(content.substr(at), content.size() - at);
    // A bad header ends the walk but keeps the children found before it.
    if (!h) break;
    out.emplace_back(h->type, content.substr(at + h->header, h->size - h->header));
    at += h->size;
  }
  return out;
}

bool heif_brand(std::string_view brand) {
  constexpr std::array<std::string_view, 10> brands = {"heic", "heix", "heim", "heis", "hevc",
                                                       "hevx", "hevm", "hevs", "mif1", "msf1"};
  for (auto b : brands) {
    if (brand == b) return true;
  }
  return false;
}

// The item id of the first item of type 'Exif' in an 'iinf' box.
std::optional<uint32_t> exif_item(std::string_view iinf) {
  Cursor c(iinf);
  const uint8_t version = c.u8();
  c.bytes(3);
  const uint32_t count = version == 0 ? c.u16() : c.u32();
  if (!c.ok()) return std::nullopt;
  // The entries start right after the count, at 6 for version 0 (1 + 3 + 2) and at 8 otherwise.
  // The check above guarantees that this offset lies within iinf.
  const auto entries = children(iinf.substr(c.at()));
  for (size_t k = 0; k < entries.size() && k < count; ++k) {
    if (entries[k].first != "infe") continue;
    Cursor e(entries[k].second);
    const uint8_t v = e.u8();
    e.bytes(3);
    if (v < 2) continue;  // versions 0 and 1 carry no item type
    const uint32_t id = v == 2 ? e.u16() : e.u32();
    e.u16();  // protection index
    const std::string_view type = e.bytes(4);
    // A truncated entry fails its own cursor and is passed over; the search goes on with the next
    // one.
    if (e.ok() && type == "Exif") return id;
  }
  return std::nullopt;
}

struct Extent {
  uint64_t offset;
  uint64_t length;
};

struct Location {
  uint8_t method = 0;  // 0: file offsets, 1: offsets into 'idat'
  std::vector<Extent> extents;
};

// Where item `id` lies, from an 'iloc' box.
std::optional<Location> item_location(std::string_view iloc, uint32_t id) {
  Cursor c(iloc);
  const uint8_t version = c.u8();
  c.bytes(3);
  if (version > 2) return std::nullopt;
  const uint8_t sizes = c.u8();
  const uint8_t more = c.u8();
  // Each half byte is a field width in bytes: 0x48 means 4-byte offsets and 8-byte lengths. A
  // width above 8 makes number() fail the cursor.
  const size_t offset_size = sizes >> 4;
  const size_t length_size = sizes & 15;
  const size_t base_size = more >> 4;
  const size_t index_size = version == 0 ? 0 : more & 15;
  const uint32_t count = version < 2 ? c.u16() : c.u32();
  for (uint32_t k = 0; k < count && k < kMaxItems && c.ok(); ++k) {
    const uint32_t item = version < 2 ? c.u16() : c.u32();
    Location location;
    if (version > 0) location.method = static_cast<uint8_t>(c.u16() & 15);
    c.u16();  // data reference index
    const uint64_t base = c.number(base_size);
    const uint16_t extents = c.u16();
    for (uint16_t x = 0; x < extents && c.ok(); ++x) {
      // Read just to move past it; in version 0 the width is 0 and nothing is consumed.
      c.number(index_size);
      const uint64_t offset = c.number(offset_size);
      const uint64_t length = c.number(length_size);
      // The fields of other items are read too, because entries vary in length and the next one is
      // found by walking through this one.
      if (item == id && location.extents.size() < kMaxExtents) {
        if (offset > UINT64_MAX - base) return std::nullopt;
        location.extents.push_back({base + offset, length});
      }
    }
    if (!c.ok()) return std::nullopt;
    if (item == id) return location;
  }
  return std::nullopt;
}

// The content of the top-level 'meta' box, read in full (it is small).
std::optional<std::string> meta_box(const ReadAt& read, uint64_t file_size) {
  uint64_t at = 0;
  for (size_t k = 0; k < kMaxTopBoxes && at < file_size; ++k) {
    // 16 bytes hold the longer header form and, for 'ftyp', the brand at offset 8. Fewer may come
    // back near the end of the file, hence the size check before substr.
    const auto head = read(at, 16);
    if (!head) return std::nullopt;
    auto h = box_header(*head, file_size - at);
    if (!h) return std::nullopt;
    if (k == 0) {
      if (h->type != "ftyp" || head->size() < 12 || !heif_brand(head->substr(8, 4))) {
        return std::nullopt;
      }
    } else if (h->type == "meta") {
      const uint64_t length = h->size - h->header;
      // Checked before the read, so a length claimed by the file cannot cause a larger allocation.
      if (length > kMaxHeifMetaBytes) return std::nullopt;
      auto content = read(at + h->header, static_cast<size_t>(length));
      if (!content || content->size() != length) return std::nullopt;
      return content;
    }
    at += h->size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> heif_exif_tiff(const ReadAt& read, uint64_t file_size) {
  const auto meta = meta_box(read, file_size);
  if (!meta || meta->size() < 4) return std::nullopt;
  std::string_view iinf, iloc, idat;
  // The first 4 bytes of 'meta' are version and flags, and its child boxes follow them. For each
  // type the first box with content counts.
  for (const auto& [type, content] : children(std::string_view(*meta).substr(4))) {
    if (type == "iinf" && iinf.empty()) iinf = content;
    if (type == "iloc" && iloc.empty()) iloc = content;
    if (type == "idat" && idat.empty()) idat = content;
  }
  const auto id = exif_item(iinf);
  if (!id) return std::nullopt;
  const auto location = item_location(iloc, *id);
  if (!location || location->extents.empty() || location->method > 1) return std::nullopt;

  std::string data;
  for (const Extent& e : location->extents) {
    // The cap applies to the sum of the extents. data.size() stays within it, so the subtraction
    // cannot wrap.
    if (e.length == 0 || e.length > kMaxHeifExifBytes - data.size()) return std::nullopt;
    if (location->method == 1) {
      // The offset is tested first so that the subtraction cannot wrap. With 100 bytes of idat,
      // offset 90 and length 20 are refused, since 20 > 10.
      if (e.offset > idat.size() || e.length > idat.size() - e.offset) return std::nullopt;
      data.append(idat.substr(e.offset, e.length));
      continue;
    }
    if (e.offset > file_size || e.length > file_size - e.offset) return std::nullopt;
    auto bytes = read(e.offset, static_cast<size_t>(e.length));
    if (!bytes || bytes->size() != e.length) return std::nullopt;
    data += *bytes;
  }

  // The item: the offset of the TIFF header from after this field, then (often) "Exif\0\0".
  Cursor c(data);
  // A field of 6 followed by "Exif\0\0" puts the TIFF header at 4 + 6 = 10.
  const uint32_t skip = c.u32();
  if (!c.ok() || skip > c.left()) return std::nullopt;
  std::string_view tiff = std::string_view(data).substr(4 + skip);
  if (tiff.size() < 8) return std::nullopt;
  // The length is given explicitly because the marks contain a NUL, at which a plain literal would
  // end.
  if (tiff.substr(0, 4) != std::string_view("II*\0", 4) &&
      tiff.substr(0, 4) != std::string_view("MM\0*", 4)) {
    return std::nullopt;
  }
  return std::string(tiff);
}

}  // namespace fernsift
