// The proof a job leaves behind: the SHA256SUMS manifest (read by sha256sum -c, merged across
// jobs), checking a folder against it later (in process and through `fernsift-cli verify`),
// and the kept history of reports.
#include <gtest/gtest.h>

#include "core/dispatcher.hpp"
#include "core/history.hpp"
#include "core/jobs.hpp"
#include "core/state.hpp"
#include "core/transfer/manifest.hpp"
#include "core/transfer/reverify.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

// Checks the evidence a copy job leaves, from the manifest it writes to the reports it keeps. The
// manifest tests go from single lines up to whole jobs, with the sha256sum tool as an independent
// judge where it is installed. The folder tests damage files after their hashes were recorded,
// then expect the in-process check and the command line to name the same files. The history tests
// point XDG_STATE_HOME at a temporary folder before any report is kept and put the old value back
// at the end, because the variable is shared by the whole process.
bool have_sha256sum() { return std::system("sha256sum --version >/dev/null 2>&1") == 0; }

// sha256sum -c run in `dir`: its exit status and output.
ProcessResult sha256sum_check(const fs::path& dir) {
  // The output goes beside the checked folder, not into it, so the check adds no file to what a
  // job produced.
  const std::string out = (dir.parent_path() / "sha256sum.out").string();
  // The names in the manifest are relative, hence the cd. With --strict a badly formatted line
  // fails the run instead of only causing a warning.
  const std::string cmd = "cd " + shell_quote(dir.string()) + " && sha256sum -c --strict " +
                          "SHA256SUMS > " + shell_quote(out) + " 2>&1";
  const int raw = std::system(cmd.c_str());
  // system() returns a wait status, not an exit code. A shell that did not exit normally gives -1,
  // which no expected status equals.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(out), {}};
}

// Counts newlines, so a last line without one is not counted.
size_t lines_in(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

TEST(Manifest, ParsesWhatItWritesAndEscapesNamesAsSha256sumDoes) {
  std::vector<ManifestEntry> entries{{"IMG_0001.CR3", {}}, {"odd\\name\nwith breaks", {}}};
  // The digests start as all zeros; one byte set at the front of one and at the end of the other
  // shows that both ends survive the round trip.
  entries[0].digest[0] = 0xab;
  entries[1].digest[31] = 0x01;
  std::string text;
  for (const auto& e : entries) append_manifest_line(text, e);
  // 70 characters are 64 hex digits, two spaces and the first four letters of the name.
  EXPECT_EQ(text.substr(0, 70), "ab" + std::string(62, '0') + "  IMG_");
  // A line whose name needs escaping starts with a backslash. The first newline in the text ends
  // the first entry, since the one inside the second name comes later and is written escaped.
  EXPECT_EQ(text[text.find('\n') + 1], '\\');
  const ParsedManifest parsed = parse_manifest(text + "not a line\n\n");
  EXPECT_EQ(parsed.entries, entries);
  // Two lines of junk were added but one is counted: the empty line is passed over without being
  // called bad.
  EXPECT_EQ(parsed.bad_lines, 1u);
  // The binary-mode marker of sha256sum is read too.
  EXPECT_EQ(parse_manifest(std::string(64, 'F') + " *B.CR3\n").entries.at(0).name, "B.CR3");

  // Merging replaces an entry of the same name in place and appends new names.
  ManifestEntry replaced{"IMG_0001.CR3", {}};
  replaced.digest[0] = 0xcd;
  // The replacement comes after the new name in the second list, yet it must land at index 0,
  // where the entry it replaces stood.
  const auto merged = merge_entries(entries, std::vector{ManifestEntry{"new.CR3", {}}, replaced});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0], replaced);
  EXPECT_EQ(merged[2].name, "new.CR3");
}

// Two strict jobs with sidecars into one folder, the second over a name of the first: the
// manifest lists every file once with its current content, and sha256sum -c agrees.
TEST(Manifest, PassesSha256sumForJobsWithSidecarsMergedInOneFolder) {
  if (!have_sha256sum()) GTEST_SKIP() << "sha256sum not available";
  TempTree t({{"a/IMG_1.CR3", pattern(70'000, 1)},
              {"a/IMG_1.xmp", "<x:xmpmeta one/>"},
              {"a/IMG_2.CR3", pattern(50'000, 2)},
              {"b/IMG_2.CR3", pattern(60'000, 3)},
              {"b/IMG_2.xmp", "<x:xmpmeta two/>"},
              {"b/IMG 3 (copy).CR3", pattern(10, 4)}});
  Recorder rec;
  const CopyReport first =
      run_job(JobSpec{{{t.path("a/IMG_1.CR3"), "IMG_1.CR3"}, {t.path("a/IMG_2.CR3"), "IMG_2.CR3"}},
                      t.path("out"),
                      VerifyMode::strict,
                      OperationMode::copy,
                      ConflictMode::skip,
                      true},
              rec);
  EXPECT_EQ(first.succeeded, 2u);
  EXPECT_EQ(first.manifest, t.path("out/SHA256SUMS"));
  ASSERT_EQ(first.files.at(0).sidecars.size(), 1u);
  EXPECT_EQ(first.files[0].sidecars[0].destination, t.path("out/IMG_1.xmp"));
  EXPECT_TRUE(first.files[0].sidecars[0].sha256);

  // IMG_2.CR3 is already in the output folder with other content, so overwrite replaces it and its
  // old hash in the manifest becomes stale.
  const CopyReport second = run_job(JobSpec{{{t.path("b/IMG_2.CR3"), "IMG_2.CR3"},
                                             {t.path("b/IMG 3 (copy).CR3"), "IMG 3 (copy).CR3"}},
                                            t.path("out"),
                                            VerifyMode::strict,
                                            OperationMode::copy,
                                            ConflictMode::overwrite,
                                            true},
                                    rec);
  EXPECT_EQ(second.succeeded, 2u);

  const std::string manifest = read_all(t.path("out/SHA256SUMS"));
  // The first job leaves three lines. The second replaces the one for IMG_2.CR3 and adds two,
  // which gives five; appending blindly would give six.
  EXPECT_EQ(lines_in(manifest), 5u) << manifest;  // IMG_1, its xmp, IMG_2, its xmp, IMG 3
  // Status 0 needs every listed hash to match the file as it is now, so a leftover line with the
  // old IMG_2.CR3 hash would fail here.
  const ProcessResult check = sha256sum_check(t.path("out"));
  EXPECT_EQ(check.status, 0) << check.out;
  // Error output is captured in the same file, so exactly five lines also means that no warning
  // was printed.
  EXPECT_EQ(lines_in(check.out), 5u) << check.out;
  EXPECT_FALSE(has_temp_files(t.path("out")));
}

TEST(Manifest, NormalModeWritesOneOnlyWhenAskedAndStrictCanTurnItOff) {
  TempTree t({{"src/A.CR3", "a"}});
  Recorder rec;
  // Each job in this test gets its own output folder, so a manifest found there can only come from
  // that job.
  JobSpec spec{{{t.path("src/A.CR3"), "A.CR3"}}, t.path("n1")};
  run_job(spec, rec);
  EXPECT_FALSE(exists(t.path("n1/SHA256SUMS")));

  JobOptions asked = spec.options();
  asked.outputDir = t.path("n2");
  asked.manifest = true;
  const auto with = execute_copy(asked, rec.sink());
  ASSERT_TRUE(with);
  // Asking for a manifest adds the hash of the whole file but does not raise the reported
  // verification level, which stays at samples.
  EXPECT_EQ(with->files.at(0).verification, VerifyLevel::samples);
  ASSERT_TRUE(with->files[0].sha256);
  EXPECT_EQ(read_all(t.path("n2/SHA256SUMS")),
            "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb  A.CR3\n");

  // Strict mode writes a manifest when nothing is said about it, so an explicit false has to win
  // over that default.
  JobOptions off = spec.options();
  off.outputDir = t.path("s");
  off.verifyMode = VerifyMode::strict;
  off.manifest = false;
  ASSERT_TRUE(execute_copy(off, rec.sink()));
  EXPECT_FALSE(exists(t.path("s/SHA256SUMS")));
}

// ---------------------------------------------------------------------------------------------
// Checking a folder later.

class FolderOfThousand : public ::testing::Test {
 protected:
  // Hashes are taken from the intended contents and the manifest is written before the damage is
  // done. Each of the three damaged files therefore disagrees with its entry.
  void SetUp() override {
    std::string manifest;
    for (int i = 0; i < 1000; ++i) {
      // Starting at 1000 keeps every number at four digits, so the order by name is also the order
      // by number.
      const std::string name = "IMG_" + std::to_string(1000 + i) + ".CR3";
      // Sizes run from 1000 to 37963 bytes and the second argument differs per file, so no two
      // files are alike.
      const std::string content =
          pattern(1000 + static_cast<size_t>(i) * 37, static_cast<uint32_t>(i));
      t.write("out/" + name, content);
      Sha256 sha;
      sha.update(content.data(), content.size());
      append_manifest_line(manifest, {name, sha.finish().value()});
    }
    t.write("out/SHA256SUMS", manifest);
    // One flipped byte, one cut short, one gone.
    const fs::path flipped = t.path("out/IMG_1100.CR3");
    std::string bytes = read_all(flipped);
    // One bit in the middle changes while the size stays at 4700 bytes, so only reading the
    // content can reveal it.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
    write_file(flipped, bytes);
    fs::resize_file(t.path("out/IMG_1200.CR3"), 10);
    fs::remove(t.path("out/IMG_1300.CR3"));
  }
  // GoogleTest builds a new fixture for each test, so every test starts from a freshly damaged
  // folder.
  TempTree t;
};

TEST_F(FolderOfThousand, FindsTheFlippedTheTruncatedAndTheMissingFile) {
  // Atomic, so that the count holds even if the callback runs on more than one thread.
  std::atomic<uint64_t> events{0};
  const auto checked = check_folder(
      t.path("out"), {}, [&](const FolderCheckProgress&, const CheckedFile&) { ++events; });
  ASSERT_TRUE(checked) << checked.error();
  // 1000 entries less the three damaged ones. The file cut short counts as changed, not as
  // missing.
  EXPECT_EQ(checked->ok, 997u);
  EXPECT_EQ(checked->changed, 2u);
  EXPECT_EQ(checked->missing, 1u);
  EXPECT_EQ(checked->unreadable, 0u);
  EXPECT_FALSE(checked->all_ok());
  // The callback runs once per manifest entry, the missing file included.
  EXPECT_EQ(events.load(), 1000u);
  std::vector<std::string> not_ok;
  for (const auto& f : checked->files) {
    if (f.state != FileCheck::ok) not_ok.push_back(f.name + " " + std::string(to_string(f.state)));
  }
  // The results are expected in manifest order, whatever order the files were checked in.
  EXPECT_EQ(not_ok, (std::vector<std::string>{"IMG_1100.CR3 changed", "IMG_1200.CR3 changed",
                                              "IMG_1300.CR3 missing"}));
}

TEST_F(FolderOfThousand, TheCliSaysWhichAndExitsWithOne) {
  const auto r = run_cli("verify " + shell_quote(t.path("out")), "");
  EXPECT_EQ(r.status, 1) << r.err;
  // One line per entry plus the closing summary.
  EXPECT_EQ(lines_in(r.out), 1001u);
  EXPECT_NE(r.out.find("IMG_1100.CR3: CHANGED\n"), std::string::npos);
  EXPECT_NE(r.out.find("IMG_1300.CR3: MISSING\n"), std::string::npos);
  EXPECT_NE(r.out.find("Checked: 997 OK, 2 changed, 1 missing, 0 unreadable"), std::string::npos)
      << r.out;
}

TEST_F(FolderOfThousand, AStopLeavesTheRestUnchecked) {
  auto job = enroll_job();
  std::atomic<uint64_t> seen{0};
  const auto checked = check_folder(t.path("out"), job->token(),
                                    [&](const FolderCheckProgress&, const CheckedFile&) {
                                      // Comparing the incremented value with exactly 10 makes the
                                      // request happen once, however many callbacks follow.
                                      if (++seen == 10) job->request_stop();
                                    });
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->cancelled);
  // A stopped check still returns a result, and every entry is accounted for in it. The unreadable
  // count is left out of the sum, so a file wrongly reported as unreadable would show up here.
  EXPECT_EQ(checked->ok + checked->changed + checked->missing + checked->notChecked, 1000u);
  // Files already being checked may still finish after the stop, so the bound leaves room instead
  // of asking for exactly 990.
  EXPECT_GT(checked->notChecked, 900u);
}

TEST(VerifyFolder, ExitsWithTwoWithoutAManifestOrWithWrongArguments) {
  TempTree t({{"out/A.CR3", "a"}});
  auto r = run_cli("verify " + shell_quote(t.path("out")), "");
  // Status 2 means the check could not be run, as opposed to 1 for a folder that was checked and
  // differs.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("No SHA256SUMS in folder: "), std::string::npos) << r.err;
  EXPECT_EQ(run_cli("verify", "").status, 2);
  EXPECT_EQ(run_cli("verify a b", "").status, 2);
  EXPECT_EQ(run_cli("verify --fast " + shell_quote(t.path("out")), "").status, 2);

  // A job's own manifest checks out.
  Recorder rec;
  run_job(JobSpec{{{t.path("out/A.CR3"), "A.CR3"}}, t.path("copy"), VerifyMode::strict}, rec);
  r = run_cli("verify " + shell_quote(t.path("copy")), "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("A.CR3: OK\n"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// History.

TEST(History, KeepsTheLastFiftyAndAnswersTheNewest) {
  TempTree t;
  const char* before = std::getenv("XDG_STATE_HOME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string saved = before ? before : "";
  ::setenv("XDG_STATE_HOME", t.path("state").c_str(), 1);
  // In a new state folder there is no report yet, and the answer is empty.
  EXPECT_FALSE(last_report());
  for (int i = 0; i < 55; ++i) {
    char when[64];
    // The counter stops at 54, so it fits the seconds field and each report is newer than the one
    // before.
    std::snprintf(when, sizeof when, "2026-01-01T00:00:%02d+00:00", i);
    ASSERT_EQ(keep_report("{\"n\":" + std::to_string(i) + "}", when), 0);
  }
  EXPECT_EQ(last_report(), "{\"n\":54}");
  // 55 reports went in, so the oldest must have been dropped to get down to the limit.
  EXPECT_EQ(names_in(t.path("state/fernsift/reports")).size(), kKeptReports);

  // A job keeps its report, and the command answers it.
  TempTree files({{"src/A.CR3", "a"}});
  Recorder rec;
  run_job(JobSpec{{{files.path("src/A.CR3"), "A.CR3"}}, files.path("out")}, rec);
  const auto kept = last_report();
  ASSERT_TRUE(kept);
  const auto completed = rec.events("copy-completed");
  ASSERT_EQ(completed.size(), 1u);
  // The event wraps the very text that was kept, so the two are compared byte for byte.
  EXPECT_EQ("{\"report\":" + *kept + "}", completed[0].payload);
  const auto answer = run_command(*find_command("last_report"), "{}", nullptr);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, *kept);

  // Saved as CSV: a header and one row per task, quoted where a field needs it.
  TempTree more({{"src/=SUM(A1).CR3", "x"}, {"src/a,b.CR3", "y"}});
  // The names are chosen for the CSV: one looks like a formula, one holds a comma, and the last
  // was never created, so its task fails.
  run_job(JobSpec{{{more.path("src/=SUM(A1).CR3"), "=SUM(A1).CR3"},
                   {more.path("src/a,b.CR3"), "a,b.CR3"},
                   {more.path("src/gone.CR3"), "gone.CR3"}},
                  more.path("out"),
                  VerifyMode::strict},
          rec);
  const std::string csv_path = more.path("report.csv");
  const auto saved_csv =
      run_command(*find_command("save_report"),
                  R"({"path":)" + json_quote(csv_path) + R"(,"format":"csv"})", nullptr);
  ASSERT_TRUE(saved_csv) << saved_csv.error();
  const std::string csv = read_all(csv_path);
  // SHA-256 of the one-byte contents "x" and "y".
  const std::string hash_x = "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";
  const std::string hash_y = "a1fce4363854ff888cff4b8e7875d600c2682390412a8cf79b37d0b11148b0fa";
  std::string expected = "source,destination,outcome,reason,verification,sha256,sidecars\r\n";
  // This field is not quoted: it starts with the folder path, not with the equals sign, and holds
  // no comma.
  expected += more.path("src/=SUM(A1).CR3") + "," + more.path("out/=SUM(A1).CR3") +
              ",succeeded,,sha256+readback," + hash_x + ",\r\n";
  expected += "\"" + more.path("src/a,b.CR3") + "\",\"" + more.path("out/a,b.CR3") +
              "\",succeeded,,sha256+readback," + hash_y + ",\r\n";
  // A failed task keeps all seven columns, with destination, hash and sidecars left empty.
  expected += more.path("src/gone.CR3") +
              ",,failed,Failed to open source file: No such file or directory,none,,\r\n";
  EXPECT_EQ(csv, expected);
  EXPECT_FALSE(run_command(*find_command("save_report"),
                           R"({"path":)" + json_quote(csv_path) + R"(,"format":"xls"})", nullptr));

  // A variable that was not set is removed again, since an empty value is not the same as none.
  if (before) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

// A window asks for the files it has to act on only; the kept report still lists every task.
TEST(History, AWindowAsksForTheNotableFilesOnly) {
  TempTree t({{"src/A.CR3", "a"}, {"src/B.CR3", "b"}});
  const char* before = std::getenv("XDG_STATE_HOME");
  const std::string saved = before ? before : "";
  ::setenv("XDG_STATE_HOME", t.path("state").c_str(), 1);
  // Counts how often a piece of text occurs, which gives the number of listed files when that text
  // is the outcome key.
  const auto count = [](const std::string& json, std::string_view what) {
    size_t n = 0;
    for (size_t at = json.find(what); at != std::string::npos; at = json.find(what, at + 1)) ++n;
    return n;
  };
  // Builds the request for three files, of which gone.CR3 does not exist. The listed word is put
  // between quotes as it stands, so it must need no escaping.
  const auto args = [&](std::string_view listed) {
    std::string files;
    for (const char* name : {"A.CR3", "B.CR3", "gone.CR3"}) {
      if (!files.empty()) files += ',';
      files += R"({"sourcePath":)" + json_quote(t.path(std::string("src/") + name)) +
               R"(,"destinationFilename":")" + name + "\"}";
    }
    return "{\"files\":[" + files + "],\"outputDir\":" + json_quote(t.path("out")) +
           R"(,"verifyMode":"normal","operationMode":"copy","conflictMode":"skip",)"
           R"("copySidecarXmp":false,"reportFiles":")" +
           std::string(listed) + "\"}";
  };
  const Command* command = find_command("execute_copy");
  ASSERT_NE(command, nullptr);

  Recorder rec;
  const auto answer =
      run_command(*command, args("notable"), rec.sink(), false, enroll_if_job(*command));
  ASSERT_TRUE(answer) << answer.error();
  // The totals cover all three tasks although only the failed one is listed.
  EXPECT_NE(answer->find(R"("succeeded":2,"failed":1,)"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("filesListed":"notable")"), std::string::npos) << *answer;
  EXPECT_EQ(count(*answer, R"("outcome":)"), 1u) << *answer;
  EXPECT_NE(answer->find(R"("outcome":"failed")"), std::string::npos) << *answer;
  const auto completed = rec.events("copy-completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].payload, "{\"report\":" + *answer + "}");

  const auto kept = last_report();
  ASSERT_TRUE(kept);
  EXPECT_EQ(count(*kept, R"("outcome":)"), 3u);
  // The kept report carries no marker of a shortened list, because the filter applies to the
  // answer and not to what is stored.
  EXPECT_EQ(kept->find("filesListed"), std::string::npos);
  const auto last = [&](std::string_view a) {
    return run_command(*find_command("last_report"), a, nullptr);
  };
  const auto notable = last(R"({"reportFiles":"notable"})");
  ASSERT_TRUE(notable) << notable.error();
  // Filtering the kept report later must give exactly the text the job answered with.
  EXPECT_EQ(*notable, *answer);
  EXPECT_EQ(last(R"({"reportFiles":"all"})"), *kept);
  // An unknown value is refused by both commands rather than treated as one of the known ones.
  EXPECT_FALSE(last(R"({"reportFiles":"some"})"));
  EXPECT_FALSE(run_command(*command, args("some"), nullptr, false, enroll_if_job(*command)));

  if (before) {
    ::setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_STATE_HOME");
  }
}

}  // namespace
}  // namespace fernsift
