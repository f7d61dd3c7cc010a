// Build tool: packs every file of a built page folder into a C++ source file — a table of
// {path, content type, Brotli bytes, size} — and records the SHA-256 sources of the inline
// scripts of index.html, which the window adds to its content security policy.
//
// Usage: fernsift-embed-page PAGE_DIR OUT_CPP
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct PageFile {
  std::string path;  // "/index.html", "/assets/…"
  std::string mime;
  std::string content;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string mime_for(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : lower_ascii(path.substr(dot + 1));
  struct Entry {
    std::string_view ext, mime;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes) {
    if (t.ext == ext) return std::string(t.mime);
  }
  return "application/octet-stream";
}

bool read_file(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool is_text(std::string_view mime) {
  return mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml";
}

std::string compress(const PageFile& f) {
  size_t size = BrotliEncoderMaxCompressedSize(f.content.size());
  if (size == 0) size = f.content.size() + 1024;
  std::string out(size, '\0');
  const auto mode = is_text(f.mime) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, f.content.size(),
                             reinterpret_cast<const uint8_t*>(f.content.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// "sha256-<base64>", the CSP source form.
std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<size_t>(n));
}

// The bodies of the <script> elements without a src attribute, in document order.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  const std::string lower = lower_ascii(html);
  size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    const char after = pos + 7 < lower.size() ? lower[pos + 7] : '\0';
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r' &&
        after != '/') {
      pos += 7;
      continue;
    }
    const size_t tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    const std::string_view attrs(lower.data() + pos + 7, tag_end - pos - 7);
    const size_t close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = false;
    for (size_t a = attrs.find("src"); a != std::string_view::npos; a = attrs.find("src", a + 3)) {
      const bool starts_word = a == 0 || attrs[a - 1] == ' ' || attrs[a - 1] == '\t' ||
                               attrs[a - 1] == '\n' || attrs[a - 1] == '\r';
      size_t e = a + 3;
      while (e < attrs.size() && (attrs[e] == ' ' || attrs[e] == '\t')) ++e;
      if (starts_word && (e == attrs.size() || attrs[e] == '=')) has_src = true;
    }
    if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    pos = close + 8;
  }
  return scripts;
}

void write_bytes_literal(std::ostream& out, std::string_view bytes) {
  static constexpr char kOct[] = "01234567";
  out << "    \"";
  size_t col = 0;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << ch;
      col += 1;
    } else {
      out << '\\' << kOct[(c >> 6) & 7] << kOct[(c >> 3) & 7] << kOct[c & 7];
      col += 4;
    }
    if (col >= 96) {
      out << "\"\n    \"";
      col = 0;
    }
  }
  out << '"';
}

std::string cpp_string(std::string_view s) {
  std::ostringstream out;
  write_bytes_literal(out, s);
  std::string text = out.str();
  return text.substr(4);  // drop the indent
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: fernsift-embed-page PAGE_DIR OUT_CPP\n", stderr);
    return 2;
  }
  const fs::path root = argv[1];
  const fs::path out_path = argv[2];

  std::error_code ec;
  std::vector<PageFile> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    PageFile f;
    f.path = "/" + fs::relative(it->path(), root).generic_string();
    f.mime = mime_for(f.path);
    if (!read_file(it->path(), f.content)) {
      std::fprintf(stderr, "fernsift-embed-page: cannot read %s\n", it->path().c_str());
      return 1;
    }
    files.push_back(std::move(f));
  }
  if (ec) {
    std::fprintf(stderr, "fernsift-embed-page: cannot list %s: %s\n", root.c_str(),
                 ec.message().c_str());
    return 1;
  }
  std::sort(files.begin(), files.end(),
            [](const PageFile& a, const PageFile& b) { return a.path < b.path; });
  const auto index = std::find_if(files.begin(), files.end(),
                                  [](const PageFile& f) { return f.path == "/index.html"; });
  if (index == files.end()) {
    std::fprintf(stderr, "fernsift-embed-page: %s has no index.html\n", root.c_str());
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by fernsift-embed-page from the built page; do not edit.\n"
         "#include \"shell/assets.hpp\"\n\n"
         "namespace fernsift::shell {\nnamespace {\n\n";
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string packed = compress(files[i]);
    if (packed.empty() && !files[i].content.empty()) {
      std::fprintf(stderr, "fernsift-embed-page: cannot compress %s\n", files[i].path.c_str());
      return 1;
    }
    out << "// " << files[i].path << ": " << files[i].content.size() << " bytes, " << packed.size()
        << " compressed\n";
    out << "constexpr char kData" << i << "[] =\n";
    write_bytes_literal(out, packed);
    out << ";\n\n";
  }
  out << "constexpr EmbeddedAsset kAssets[] = {\n";
  for (size_t i = 0; i < files.size(); ++i) {
    out << "    {" << cpp_string(files[i].path) << ", " << cpp_string(files[i].mime)
        << ", std::string_view(kData" << i << ", sizeof kData" << i << " - 1), "
        << files[i].content.size() << "},\n";
  }
  out << "};\n\n";

  const auto scripts = inline_scripts(index->content);
  out << "constexpr std::string_view kScriptHashes[] = {\n";
  for (const auto script : scripts) out << "    \"" << sha256_source(script) << "\",\n";
  if (scripts.empty()) out << "    \"\",\n";  // keeps the array non-empty
  out << "};\n\n}  // namespace\n\n"
         "std::span<const EmbeddedAsset> embedded_assets() noexcept { return kAssets; }\n\n"
         "std::span<const std::string_view> index_script_hashes() noexcept {\n"
         "  return std::span<const std::string_view>(kScriptHashes).first("
      << scripts.size()
      << ");\n}\n\n"
         "}  // namespace fernsift::shell\n";

  std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
  file << out.str();
  file.close();
  if (!file) {
    std::fprintf(stderr, "fernsift-embed-page: cannot write %s\n", out_path.c_str());
    return 1;
  }
  return 0;
}
