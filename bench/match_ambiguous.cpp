// Matching with every candidate and capture-time decisions against the last-wins index it
// replaced, on the same generated data: 50,000 picks (a JPEG folder) against 100,000 RAW files,
// 2,000 of the picks' names held by two files (two cards), whose pictures carry EXIF capture
// times and are read; the other names have one file each and nothing is read for them.
//
//   match-ambiguous-bench TEMPLATE.jpg [--picks 50000] [--files 100000] [--ambiguous 2000]
//                         [--runs 5]
//
// TEMPLATE.jpg is a small JPEG whose EXIF DateTimeOriginal reads "2026:06:01 12:00:05", e.g.
//   convert -size 48x32 xc:'#4a7' t.jpg && exiftool -DateTimeOriginal='2026:06:01 12:00:05' t.jpg
// each collision's files are copies with that text changed. Prints medians and the ratio
// new / reference (lower is better).
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/catalogue_store.hpp"
#include "core/dispatcher.hpp"
#include "core/json_writer.hpp"
#include "core/scanner.hpp"

namespace fs = std::filesystem;
using namespace fernsift;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string with_time(std::string jpeg, int minute, int second) {
  const std::string from = "2026:06:01 12:00:05";
  char to[32];
  std::snprintf(to, sizeof to, "2026:06:01 12:%02d:%02d", minute, second);
  const auto at = jpeg.find(from);
  if (at != std::string::npos) jpeg.replace(at, from.size(), to);
  return jpeg;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string token(const std::string& answer) {
  const auto at = answer.find("\"token\":\"");
  return answer.substr(at + 9, answer.find('"', at + 9) - at - 9);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s TEMPLATE.jpg [--picks N] [--files N] [--ambiguous N] [--runs N]\n",
                 argv[0]);
    return 2;
  }
  size_t picks = 50000, files = 100000, ambiguous = 2000, runs = 5;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const size_t v = std::strtoull(argv[i + 1], nullptr, 10);
    if (k == "--picks") picks = v;
    if (k == "--files") files = v;
    if (k == "--ambiguous") ambiguous = v;
    if (k == "--runs") runs = v;
  }
  const std::string tpl = read_all(argv[1]);
  const fs::path root =
      fs::temp_directory_path() / ("fernsift-match-bench-" + std::to_string(getpid()));
  fs::create_directories(root / "picks");
  fs::create_directories(root / "card/A");
  fs::create_directories(root / "card/B");

  // Names 0..ambiguous-1 collide (A and B hold one each; B's agrees with the pick), the rest of
  // the files have unique names; the picks are the first `picks` names.
  const size_t unique = files - 2 * ambiguous;
  char name[64];
  for (size_t i = 0; i < ambiguous; ++i) {
    std::snprintf(name, sizeof name, "IMG_%07zu", i);
    const int m = static_cast<int>(i % 60), s = static_cast<int>(i / 60 % 60);
    write(root / "picks" / (std::string(name) + ".JPG"), with_time(tpl, m, s));
    write(root / "card/A" / (std::string(name) + ".CR3"), with_time(tpl, (m + 1) % 60, s));
    write(root / "card/B" / (std::string(name) + ".CR3"), with_time(tpl, m, s));
  }
  for (size_t i = ambiguous; i < ambiguous + unique; ++i) {
    std::snprintf(name, sizeof name, "IMG_%07zu", i);
    write(root / "card/A" / (std::string(name) + ".CR3"), "raw");
    if (i < picks) write(root / "picks" / (std::string(name) + ".JPG"), "jpeg");
  }

  const EventSink none = [](std::string_view, std::string_view) {};
  const auto call = [&](std::string_view command, const std::string& args) {
    auto r = run_command(*find_command(command), args, none);
    if (!r) {
      std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(command.size()), command.data(),
                   r.error().c_str());
      std::exit(1);
    }
    return std::move(*r);
  };
  const std::string source = token(
      call("scan_source_folder",
           R"({"path":)" + json_quote((root / "picks").string()) +
               R"(,"sourceType":"jpeg","extraRawExtensions":[],"recursive":false,"keep":true})"));
  const std::string target = token(
      call("scan_target_folder",
           R"({"path":)" + json_quote((root / "card").string()) +
               R"(,"targetType":"raw","extraRawExtensions":[],"recursive":true,"keep":true})"));
  const auto source_catalogue = kept_catalogues().find(source);
  const auto target_catalogue = kept_catalogues().find(target);

  // The reference: the index the matcher had before, the last of equal base names winning, and
  // the same answer fields written for each row.
  const auto reference = [&] {
    const Catalogue& s = *source_catalogue;
    const Catalogue& t = *target_catalogue;
    std::unordered_map<std::string_view, size_t> index;
    index.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) index.insert_or_assign(t.basename(i), i);
    std::string out = "[";
    for (size_t i = 0; i < s.size(); ++i) {
      if (i) out += ',';
      out += R"({"sourceBasename":)";
      append_json_string(out, s.basename(i));
      out += R"(,"sourceFilename":)";
      append_json_string(out, s.filename(i));
      out += R"(,"target":)";
      const auto it = index.find(s.basename(i));
      if (it == index.end()) {
        out += "null,\"matched\":false}";
        continue;
      }
      out += R"({"path":)";
      t.append_path_json(out, it->second);
      out += R"(,"filename":)";
      append_json_string(out, t.filename(it->second));
      out += R"(,"size":)" + std::to_string(t.file_size(it->second)) + "},\"matched\":true}";
    }
    out += ']';
    return out.size();
  };
  const std::string args = R"({"sourceToken":")" + source + R"(","targetToken":")" + target + "\"}";

  std::vector<double> old_times, new_times;
  size_t decided = 0;
  for (size_t r = 0; r < runs; ++r) {
    old_times.push_back(seconds(reference));
    std::string answer;
    new_times.push_back(seconds([&] { answer = call("match_files", args); }));
    decided = 0;
    for (size_t at = answer.find("\"capture-time\""); at != std::string::npos;
         at = answer.find("\"capture-time\"", at + 1)) {
      ++decided;
    }
  }
  const double o = median(old_times), n = median(new_times);
  std::printf("picks %zu, files %zu, names with two files %zu (decided by capture time: %zu)\n",
              source_catalogue->size(), target_catalogue->size(), ambiguous, decided);
  std::printf("last-wins index (reference)        %8.1f ms\n", o * 1000);
  std::printf("every candidate + capture times    %8.1f ms   ratio %.2f\n", n * 1000, n / o);
  std::printf(
      "(files read per run: %zu; a first run reads them from disk, later runs from the "
      "page cache)\n",
      3 * ambiguous);
  std::error_code ec;
  fs::remove_all(root, ec);
  return decided == ambiguous ? 0 : 1;
}
