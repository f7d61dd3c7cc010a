// Scans kept in the core: the store's lifetime rule, matching by token against matching by the
// whole catalogue, and answers streamed in pieces against the same answer held whole.
#include "core/catalogue_store.hpp"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <array>
#include <cstdint>

#include "core/dispatcher.hpp"
#include "core/json_writer.hpp"
#include "core/scanner.hpp"
#include "core/text.hpp"
#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::TempTree;

const EventSink kNoEvents = [](std::string_view, std::string_view) {};

// The name must be one the dispatcher knows: the result of the lookup is dereferenced unchecked,
// and an unknown name gives a null pointer.
CommandOutcome invoke(std::string_view name, const std::string& args) {
  return run_command(*find_command(name), args, kNoEvents);
}

// The object stays open until the last line, which closes it with or without the "keep" key. The
// scan is always recursive here, so a test of a flat scan has to write its own arguments.
std::string scan_args(const TempTree& tree, bool keep) {
  return R"({"path":)" + json_quote(tree.path()) +
         R"(,"targetType":"raw","extraRawExtensions":[],"recursive":true)" +
         (keep ? R"(,"keep":true})" : "}");
}

// Copies the string out of the parsed document, so the result outlives the parser, even a parse
// used only within one expression. An element that is not a string throws and fails the test.
std::string text(simdjson::dom::element e) { return std::string(std::string_view(e)); }

// Scans afresh on each call, so two calls give two separate catalogues with the same contents. The
// scan's result is dereferenced unchecked: the tree must exist for as long as the call runs.
std::shared_ptr<const Catalogue> catalogue_of(const TempTree& tree) {
  auto c = scan_catalogue(tree.path(), accepted_extensions(true, {}), false);
  return std::make_shared<const Catalogue>(std::move(*c));
}

// The limit counts per side. After t1, s1 and t2 all three are held, although that is three
// catalogues; only t3, the third of the target side, pushes one out.
TEST(CatalogueStore, HoldsTheTwoLatestOfEachSide) {
  TempTree tree({{"a.cr3"}});
  CatalogueStore store;
  const auto t1 = store.keep(CatalogueSide::target, catalogue_of(tree));
  const auto s1 = store.keep(CatalogueSide::source, catalogue_of(tree));
  const auto t2 = store.keep(CatalogueSide::target, catalogue_of(tree));
  EXPECT_NE(t1, t2);
  EXPECT_TRUE(store.find(t1) && store.find(t2) && store.find(s1));
  // A third target scan releases the oldest target, never a source.
  const auto t3 = store.keep(CatalogueSide::target, catalogue_of(tree));
  EXPECT_FALSE(store.find(t1));
  EXPECT_TRUE(store.find(t2) && store.find(t3) && store.find(s1));
  EXPECT_FALSE(store.find("no-such-token"));
}

// Using a token releases what is older on its own side and leaves the rest. With t1 older than t2,
// using t1 releases nothing, while using t2 releases t1; s1 is older than both and stays, being on
// the other side.
TEST(CatalogueStore, ACatalogueInUseReleasesTheOlderOfItsSideOnly) {
  TempTree tree({{"a.cr3"}});
  CatalogueStore store;
  const auto s1 = store.keep(CatalogueSide::source, catalogue_of(tree));
  const auto t1 = store.keep(CatalogueSide::target, catalogue_of(tree));
  const auto t2 = store.keep(CatalogueSide::target, catalogue_of(tree));
  // A newer scan that the page has not taken yet stays (one that finished out of order).
  ASSERT_TRUE(store.use(t1));
  EXPECT_TRUE(store.find(t1) && store.find(t2) && store.find(s1));
  ASSERT_TRUE(store.use(t2));
  EXPECT_FALSE(store.find(t1));
  EXPECT_TRUE(store.find(t2) && store.find(s1));
  // An unknown token is answered with false, not with an exception.
  EXPECT_FALSE(store.use("no-such-token"));
}

// Sends the same names to match_files twice, once with the full catalogue in the arguments and
// once with the token of a kept scan, and compares the rows. A third call replaces the names by a
// token as well.
TEST(KeptScan, MatchingByTokenGivesTheRowsOfTheWholeCatalogue) {
  TempTree picks({{"IMG_0002.JPG"}, {"sub/IMG_0003.heic"}, {"Other.jpg"}});
  TempTree card({{"IMG_0001.CR3", "1"}, {"IMG_0002.CR3", "22"}, {"deep/IMG_0003.NEF", "333"}});

  const auto kept = invoke("scan_target_folder", scan_args(card, true));
  ASSERT_TRUE(kept) << kept.error();
  simdjson::dom::parser parser;
  const simdjson::dom::element answer = parser.parse(*kept);
  const std::string token = text(answer["token"]);
  // A kept scan answers with a token and a count in an object, where the plain scan below answers
  // with the array of entries itself.
  EXPECT_EQ(uint64_t(answer["count"]), 3u);

  const auto whole = invoke("scan_target_folder", scan_args(card, false));
  ASSERT_TRUE(whole);
  // The two lists run in parallel, the null standing for a name without a file name. The order
  // differs from the card's, and "other" has no file there, so both the row order and an unmatched
  // row are put to the test.
  const std::string names =
      R"("sourceBasenames":["img_0002","img_0003","other","img_0001"],)"
      R"("sourceFilenames":["IMG_0002.JPG","IMG_0003.heic","Other.jpg",null])";
  // The plain scan's answer is JSON already and goes in unquoted as the value of "target"; the
  // token below is a string and needs its quotes.
  const auto by_catalogue = invoke("match_files", "{" + names + R"(,"target":)" + *whole + "}");
  const auto by_token = invoke("match_files", "{" + names + R"(,"targetToken":")" + token + "\"}");
  ASSERT_TRUE(by_catalogue && by_token) << by_token.error();

  // The same rows; a kept catalogue's targets carry only path, file name and size.
  simdjson::dom::parser p1, p2;
  // Each answer has a parser of its own: a simdjson parser reuses its memory, so a second parse
  // would invalidate the rows of the first while they are still compared.
  const simdjson::dom::array full = p1.parse(*by_catalogue);
  const simdjson::dom::array reduced = p2.parse(*by_token);
  ASSERT_EQ(full.size(), reduced.size());
  for (size_t i = 0; i < full.size(); ++i) {
    const auto a = full.at(i), b = reduced.at(i);
    EXPECT_EQ(simdjson::to_string(a["sourceBasename"]), simdjson::to_string(b["sourceBasename"]));
    EXPECT_EQ(simdjson::to_string(a["sourceFilename"]), simdjson::to_string(b["sourceFilename"]));
    EXPECT_EQ(bool(a["matched"]), bool(b["matched"]));
    // An unmatched row has no target fields to read, so it must leave the loop before the writer
    // below asks for them.
    if (a["target"].is_null()) {
      EXPECT_TRUE(b["target"].is_null());
      continue;
    }
    // Builds the reduced target from the full one, with the keys in the order the token answer
    // must use. The comparison is on text, so a changed key order or an extra key fails it too.
    JsonWriter w;
    w.begin_object()
        .key("path")
        .value(std::string_view(a["target"]["path"]))
        .key("filename")
        .value(std::string_view(a["target"]["filename"]))
        .key("size")
        .value(uint64_t(a["target"]["size"]))
        .end_object();
    EXPECT_EQ(simdjson::to_string(b["target"]), w.str());
  }
  // Row 0 is img_0002, whose file was written with the contents "22", hence size 2. This pins the
  // reduced form to a literal text, where the loop above only compares two answers with each
  // other.
  EXPECT_EQ(simdjson::to_string(reduced.at(0)["target"]),
            R"({"path":")" + card.path() + R"(/IMG_0002.CR3","filename":"IMG_0002.CR3","size":2})");

  // A kept selection scan stands for the two name lists.
  const auto picked = invoke("scan_source_folder",
                             R"({"path":)" + json_quote(picks.path()) +
                                 R"(,"sourceType":"jpeg","extraRawExtensions":[],"recursive":true,)"
                                 R"("keep":true})");
  ASSERT_TRUE(picked);
  simdjson::dom::parser p3;
  const std::string source_token = text(p3.parse(*picked)["token"]);
  // No name lists are sent here: the rows come from the three files of the kept selection scan, so
  // IMG_0001 of the card, which has no counterpart there, gets no row.
  const auto by_tokens = invoke(
      "match_files", R"({"sourceToken":")" + source_token + R"(","targetToken":")" + token + "\"}");
  ASSERT_TRUE(by_tokens) << by_tokens.error();
  simdjson::dom::parser p4;
  const simdjson::dom::array rows = p4.parse(*by_tokens);
  std::vector<std::string> got;
  for (auto row : rows) {
    // An unmatched row leaves nothing after the equals sign, as in "Other.jpg=".
    got.push_back(text(row["sourceFilename"]) + "=" +
                  (row["target"].is_null() ? "" : text(row["target"]["filename"])));
  }
  // In the selection scan's order (sorted by lowercased file name).
  EXPECT_EQ(got, (std::vector<std::string>{"IMG_0002.JPG=IMG_0002.CR3",
                                           "IMG_0003.heic=IMG_0003.NEF", "Other.jpg="}));
}

// Three names cover the three cases: img_1 has two files, img_2 has one and img_3 has none. The
// compact answer is held against the full one for the same arguments.
TEST(KeptScan, CompactRowsLeaveOutNullsAndTheOneCandidate) {
  TempTree card({{"A/IMG_1.CR3", "1"}, {"B/IMG_1.CR3", "22"}, {"IMG_2.CR3", "333"}});
  const auto kept = invoke("scan_target_folder", scan_args(card, true));
  ASSERT_TRUE(kept);
  simdjson::dom::parser parser;
  const std::string token = text(parser.parse(*kept)["token"]);
  // Left without its closing brace so that each of the two calls can add its own ending.
  const std::string args = R"({"sourceBasenames":["img_1","img_2","img_3"],)"
                           R"("sourceFilenames":[null,null,null],"targetToken":")" +
                           token + "\"";
  const auto full = invoke("match_files", args + "}");
  const auto compact = invoke("match_files", args + R"(,"compact":true})");
  ASSERT_TRUE(full && compact) << compact.error();

  simdjson::dom::parser p1, p2;
  const simdjson::dom::array full_rows = p1.parse(*full);
  const simdjson::dom::array compact_rows = p2.parse(*compact);
  ASSERT_EQ(full_rows.size(), 3u);
  ASSERT_EQ(compact_rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const simdjson::dom::object a = full_rows.at(i);
    const simdjson::dom::object b = compact_rows.at(i);
    // Walks the full row's keys. A key the compact row still has must hold the same value; one it
    // lacks must be a candidate list of at most one entry, or null.
    for (auto [key, value] : a) {
      simdjson::dom::element kept_value;
      // get() reports a missing key as an error code. Converting the lookup straight to an element
      // would throw instead.
      if (b[key].get(kept_value) == simdjson::SUCCESS) {
        EXPECT_EQ(simdjson::to_string(kept_value), simdjson::to_string(value)) << key;
      } else if (key == "candidates") {
        EXPECT_LE(simdjson::dom::array(value).size(), 1u) << "row " << i;
      } else {
        EXPECT_TRUE(value.is_null()) << key << " left out of row " << i;
      }
    }
    // The loop goes by the full row's keys and would not notice additions, so a compact row that
    // has grown is caught here.
    EXPECT_LE(b.size(), a.size());
  }
  // The name two cards hold keeps both candidates.
  EXPECT_EQ(simdjson::dom::array(compact_rows.at(0)["candidates"]).size(), 2u);
  // The single file of img_2 is still named by the target, so leaving out its candidate list loses
  // nothing.
  EXPECT_EQ(text(compact_rows.at(1)["target"]["filename"]), "IMG_2.CR3");
}

// A folder searched without its subfolders: a name whose only file is in a subfolder says so and
// offers that file; a name found in the folder itself, or nowhere, is not sent below.
TEST(KeptScan, ANameFoundOnlyInASubfolderSaysSo) {
  TempTree card({{"IMG_0001.CR3", "1"}, {"a/IMG_0002.CR3", "22"}, {"a/b/IMG_0003.NEF", "333"},
                 {"a/IMG_0001.CR3", "4444"}});
  // Spelled out because scan_args always asks for a recursive scan, which would find all three
  // names directly.
  const auto kept = invoke("scan_target_folder",
                           R"({"path":)" + json_quote(card.path()) +
                               R"(,"targetType":"raw","extraRawExtensions":[],"recursive":false,)"
                               R"("keep":true})");
  ASSERT_TRUE(kept) << kept.error();
  simdjson::dom::parser parser;
  const std::string token = text(parser.parse(*kept)["token"]);
  const auto matched = invoke(
      "match_files",
      R"({"sourceBasenames":["img_0001","img_0002","img_0003","img_0009"],)"
      R"("sourceFilenames":[null,null,null,null],"compact":true,"targetToken":")" + token + "\"}");
  ASSERT_TRUE(matched) << matched.error();
  simdjson::dom::parser p2;
  std::vector<std::string> got;
  for (auto row : simdjson::dom::array(p2.parse(*matched))) {
    std::string line = text(row["sourceBasename"]) + " " + text(row["status"]);
    simdjson::dom::element near;
    // This relies on the compact form, where a null nearMiss is left out. In the full form the key
    // would be present with null, the lookup would succeed and reading its "kind" would throw.
    if (row["nearMiss"].get(near) == simdjson::SUCCESS) {
      line += " " + text(near["kind"]);
      for (auto c : simdjson::dom::array(near["candidates"])) line += " " + text(c["path"]);
    }
    got.push_back(line);
  }
  // img_0001 also exists below, in a/, but the file in the folder itself settles it. img_0003 lies
  // two levels down and is still reported, so the search below goes deeper than one level.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "img_0001 found",
                     "img_0002 missing subfolder " + card.path() + "/a/IMG_0002.CR3",
                     "img_0003 missing subfolder " + card.path() + "/a/b/IMG_0003.NEF",
                     "img_0009 missing",
                 }));
}

TEST(KeptScan, TokensNotHeldAreArgumentErrors) {
  const std::string lists = R"("sourceBasenames":["a"],"sourceFilenames":[null])";
  auto r = invoke("match_files", "{" + lists + R"(,"targetToken":"target-999999"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Invalid argument 'targetToken' for command 'match_files': no scan is kept under "
            "\"target-999999\" (scan the folder again)");
  // The target is a valid empty list, so the unknown source token is the only thing to complain
  // about.
  r = invoke("match_files", R"({"sourceToken":"x","target":[]})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("'sourceToken'"), std::string::npos);
  // Neither a token nor the list: the list is what is missing.
  r = invoke("match_files", "{" + lists + "}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("'target'"), std::string::npos);
}

TEST(StreamedAnswer, PiecesMakeTheWholeAnswer) {
  // Enough long names for the answer to leave in several pieces.
  TempTree tree;
  const std::string padding(180, 'p');
  // Each entry repeats the long name in path, filename and basename: about 540 bytes of padding
  // times 2500 entries make some 1.35 MB. A name stays at 188 bytes or less, under the usual limit
  // of 255 for one file name.
  for (int i = 0; i < 2500; ++i) tree.write("d/" + padding + std::to_string(i) + ".ARW", "x");
  const Command& scan = *find_command("scan_target_folder");
  const auto whole = run_command(scan, scan_args(tree, false), kNoEvents);
  ASSERT_TRUE(whole);
  std::vector<std::string> pieces;
  const auto streamed = stream_command(scan, scan_args(tree, false), kNoEvents,
                                       [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(streamed) << streamed.error();
  // Without this the comparison below would also pass for an answer handed over in a single piece,
  // and would prove nothing about joining.
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, *whole);

  // A command that cannot stream hands its whole answer over once; an error reaches nobody.
  pieces.clear();
  ASSERT_TRUE(stream_command(*find_command("cancel_copy"), "{}", kNoEvents,
                             [&](std::string_view p) { pieces.emplace_back(p); }));
  EXPECT_EQ(pieces, std::vector<std::string>{"null"});
  pieces.clear();
  const auto failed = stream_command(scan, R"({"path":"/no/such/folder"})", kNoEvents,
                                     [&](std::string_view p) { pieces.emplace_back(p); });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(pieces.empty());
}

// Path components after the scanned folder: the walk visits in their order, component by
// component, each compared by bytes.
std::vector<std::string> components(std::string_view path) {
  // Comparing whole paths would give another order: "b.cr3" sorts before "b/x" because '.' is less
  // than '/', but by components "b" comes before "b.cr3", so the folder goes first. The text after
  // the last slash is always added, so a path without a slash gives one component.
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t slash; (slash = path.find('/', start)) != std::string_view::npos; start = slash + 1) {
    out.emplace_back(path.substr(start, slash - start));
  }
  out.emplace_back(path.substr(start));
  return out;
}

TEST(StreamedAnswer, LargeScanIsTheCatalogueInOrderByteForByte) {
  // Thousands of files, written in a shuffled order, whose names need every kind of handling:
  // mixed case (equal keys in one folder and across folders), JSON escapes, non-ASCII names
  // lowercased and composed, bytes that are not UTF-8, names that share their first 16 bytes,
  // a folder and a file of the same stem, and times before 1970 and with nanoseconds.
  TempTree tree;
  // The empty prefix puts files in the scanned folder itself.
  const std::vector<std::string> folders{
      "", "DCIM/100CANON/", "DCIM/101CANON/", "Card \"B\"\\x/", "\xC3\xA4rger/", "b/", "b/deeper/"};
  // A number follows each stem. The long stem has 26 characters, so names built on it first differ
  // after that, beyond any comparison of the first 16 bytes alone.
  const std::vector<std::string> stems{"IMG_",
                                       "img_",
                                       "_DSC",
                                       "Quote\"",
                                       "back\\slash",
                                       "tab\t",
                                       "ctl\x01",
                                       "\xC3\x84rger",
                                       "\xCE\xA3\xCE\x8A\xCE\xA3\xCE\xA5\xCE\xA6\xCE\x9F\xCE\xA3",
                                       "e\xCC\x81t\xC3\xA9",
                                       "long_name_sharing_sixteen_",
                                       "bad\xFF"};
  const std::vector<std::string> extensions{"CR3", "cr3", "NEF", "arw", "Dng", "xmp", "jpg"};
  struct Planned {
    std::string path;
    int64_t sec;
    long nsec;
  };
  std::vector<Planned> planned;
  // A fixed seed gives the same sequence of numbers in every run, so a failure can be repeated.
  // The multiplication wraps around, which is well defined for unsigned integers, and the shift
  // uses the high bits because the low bits of such a generator repeat quickly.
  uint64_t state = 12345;
  const auto next = [&state](uint64_t bound) {
    state = state * 6364136223846793005 + 1442695040888963407;
    return (state >> 33) % bound;
  };
  for (int i = 0; i < 9000; ++i) {
    const std::string name = stems[next(stems.size())] + std::to_string(next(700)) + "." +
                             extensions[next(extensions.size())];
    // The generator yields at most 2,147,483,647, so the seconds run from -1,000,000,000 to
    // 1,147,483,647, on both sides of 1970.
    const int64_t sec = static_cast<int64_t>(next(4'000'000'000)) - 1'000'000'000;
    const long nsec = std::array<long, 4>{0, 500000000, 123456000, 7}[next(4)];
    planned.push_back({folders[next(folders.size())] + name, sec, nsec});
  }
  // Stands beside the folder b/, the case where order by components and order by whole path
  // disagree.
  planned.push_back({"b.cr3", 0, 0});
  for (const auto& p : planned) {
    tree.write(p.path, "x");
    // The time is set after the write, since writing would replace it with the current time.
    tree.set_mtime(p.path, static_cast<time_t>(p.sec), p.nsec);
  }

  const Command& scan = *find_command("scan_target_folder");
  const auto whole = run_command(scan, scan_args(tree, false), kNoEvents);
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> pieces;
  const auto streamed = stream_command(scan, scan_args(tree, false), kNoEvents,
                                       [&](std::string_view p) { pieces.emplace_back(p); });
  ASSERT_TRUE(streamed) << streamed.error();
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  // Compared inside EXPECT_TRUE so that a failure prints one sentence and not two answers of many
  // thousand entries.
  EXPECT_TRUE(joined == *whole) << "the streamed answer differs from the one held whole";

  // The same records through the general JSON writer, field by field.
  const auto entries = scan_target_folder(tree.path(), TargetType::raw, {}, true);
  ASSERT_TRUE(entries);
  JsonWriter w;
  w.begin_array();
  for (const auto& e : *entries) write_json(w, e);
  w.end_array();
  EXPECT_TRUE(w.str() == *whole) << "the answer differs from its records written field by field";

  // Sorted by lowercased name; equal names in walk order.
  ASSERT_GT(entries->size(), 5000u);
  // One more than the folder's length skips the slash too, so the components begin below the
  // scanned folder.
  const size_t root = tree.path().size() + 1;
  size_t ties = 0;
  for (size_t i = 1; i < entries->size(); ++i) {
    const FileEntry& a = (*entries)[i - 1];
    const FileEntry& b = (*entries)[i];
    const std::string ka = name_key(a.filename), kb = name_key(b.filename);
    ASSERT_LE(ka, kb) << a.path << " before " << b.path;
    if (ka != kb || a.filename.empty()) continue;
    ++ties;
    // Strictly less, because two entries are two different paths; an equal pair would mean that a
    // file was listed twice.
    EXPECT_LT(components(std::string_view(a.path).substr(root)),
              components(std::string_view(b.path).substr(root)))
        << a.path << " before " << b.path;
  }
  // Makes sure the walk order was really tested: names such as IMG_5.CR3 and img_5.cr3 share a
  // key, and without enough of these pairs the check above would hardly run.
  EXPECT_GT(ties, 100u);
}

}  // namespace
}  // namespace fernsift
