// candidate_preview: the small picture a camera file carries, as a data URL the page can show
// beside a candidate. Null when the file holds none or it is too large to be a thumbnail.
#include "core/commands.hpp"
#include "core/metadata.hpp"

namespace fernsift {
namespace {

constexpr uint32_t kMinWidth = 160;
constexpr size_t kMaxBytes = size_t{1} << 20;

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8 |
                       uint32_t{static_cast<uint8_t>(bytes[i + 2])};
    for (int k = 3; k >= 0; --k) out += kDigits[(n >> (6 * k)) & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t n = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
    if (rest == 2) n |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += rest == 2 ? kDigits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

CommandOutcome command_candidate_preview(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  const auto preview = read_preview(*path, kMinWidth);
  // Only pictures a web view shows as they are; a TIFF preview is left out.
  if (!preview || preview->bytes.size() > kMaxBytes ||
      (preview->mime_type != "image/jpeg" && preview->mime_type != "image/png")) {
    return std::string("null");
  }
  JsonWriter w;
  w.begin_object().key("url").value("data:" + preview->mime_type + ";base64," +
                                    base64(preview->bytes));
  w.key("width").value(uint64_t{preview->width}).key("height").value(uint64_t{preview->height});
  w.end_object();
  return std::move(w).take();
}

}  // namespace fernsift
