// Destination naming under skip/overwrite/rename, the rename limit, names claimed within a job,
// and the sidecar lookup, on real folders.
#include "core/transfer/naming.hpp"

#include <gtest/gtest.h>

#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using testing::TempTree;
using Kind = Resolution::Kind;

// Checks how a destination name is chosen and how a sidecar is found, against real folders built
// by TempTree. Two tables drive parameterized tests in which each row fills its own folder, makes
// one call and compares the result. Plain tests cover what a row cannot set up: a dangling link,
// nearly ten thousand taken numbers, and claims that carry over from one call to the next.
// Resolving a name looks at what the folder holds, while NameClaims also remembers names it has
// handed out, so the order of calls matters in its test.
struct NamingCase {
  const char* label;
  std::vector<std::string> present;  // entries in the output folder; a trailing '/' is a folder
  std::string name;
  ConflictMode mode;
  Kind kind;
  // Compared only when kind is path, so a skip row leaves it empty.
  std::string expected;  // chosen name for a path result
};

class ResolveDestination : public ::testing::TestWithParam<NamingCase> {};

// The kind is asserted before anything else, because name and path are compared with the expected
// file name only for a path result.
TEST_P(ResolveDestination, ChoosesByModeAndWhatIsTaken) {
  const auto& c = GetParam();
  TempTree out;
  for (const auto& p : c.present) out.write(p, "x");
  const Resolution r = resolve_destination(out.path(), c.name, c.mode);
  ASSERT_EQ(r.kind, c.kind) << r.name;
  if (c.kind == Kind::path) {
    EXPECT_EQ(r.name, c.expected);
    EXPECT_EQ(r.path, out.path() + "/" + c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ResolveDestination,
    ::testing::Values(
        NamingCase{
            "FreeUnderSkip", {}, "IMG_0001.CR3", ConflictMode::skip, Kind::path, "IMG_0001.CR3"},
        NamingCase{"FreeUnderOverwrite",
                   {},
                   "IMG_0001.CR3",
                   ConflictMode::overwrite,
                   Kind::path,
                   "IMG_0001.CR3"},
        NamingCase{"FreeUnderRename",
                   {},
                   "IMG_0001.CR3",
                   ConflictMode::rename,
                   Kind::path,
                   "IMG_0001.CR3"},
        NamingCase{
            "TakenUnderSkip", {"IMG_0001.CR3"}, "IMG_0001.CR3", ConflictMode::skip, Kind::skip, ""},
        NamingCase{"TakenUnderOverwriteIsTheTakenPath",
                   {"IMG_0001.CR3"},
                   "IMG_0001.CR3",
                   ConflictMode::overwrite,
                   Kind::path,
                   "IMG_0001.CR3"},
        NamingCase{"RenameTakesFirstFreeNumber",
                   {"IMG_0001.CR3", "IMG_0001_1.CR3"},
                   "IMG_0001.CR3",
                   ConflictMode::rename,
                   Kind::path,
                   "IMG_0001_2.CR3"},
        NamingCase{"RenameFillsAGap",
                   {"IMG_0001.CR3", "IMG_0001_2.CR3"},
                   "IMG_0001.CR3",
                   ConflictMode::rename,
                   Kind::path,
                   "IMG_0001_1.CR3"},
        NamingCase{"FolderCountsAsTaken",
                   {"IMG_0001.CR3/"},
                   "IMG_0001.CR3",
                   ConflictMode::rename,
                   Kind::path,
                   "IMG_0001_1.CR3"},
        NamingCase{"NumberGoesBeforeLastExtension",
                   {"archive.tar.gz"},
                   "archive.tar.gz",
                   ConflictMode::rename,
                   Kind::path,
                   "archive.tar_1.gz"},
        NamingCase{
            "NoExtension", {"README"}, "README", ConflictMode::rename, Kind::path, "README_1"},
        NamingCase{"LeadingDotIsNoExtension",
                   {".hidden"},
                   ".hidden",
                   ConflictMode::rename,
                   Kind::path,
                   ".hidden_1"},
        NamingCase{"EmptyExtensionKeepsItsDot",
                   {"photo."},
                   "photo.",
                   ConflictMode::rename,
                   Kind::path,
                   "photo_1."},
        NamingCase{"NumberedNameIsNumberedAgain",
                   {"IMG_0001_1.CR3"},
                   "IMG_0001_1.CR3",
                   ConflictMode::rename,
                   Kind::path,
                   "IMG_0001_1_1.CR3"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(ResolveDestination, DanglingLinkCountsAsTaken) {
  // A create through the link would write wherever it points.
  TempTree out;
  // The target does not exist, so an existence check that follows links would call this name free.
  // Only a look at the link itself finds it taken.
  std::filesystem::create_symlink("/nonexistent/target", out.path("IMG.CR3"));
  EXPECT_EQ(resolve_destination(out.path(), "IMG.CR3", ConflictMode::skip).kind, Kind::skip);
  EXPECT_EQ(resolve_destination(out.path(), "IMG.CR3", ConflictMode::rename).name, "IMG_1.CR3");
}

TEST(ResolveDestination, RenameLimitIs9999) {
  TempTree out;
  out.write("IMG.CR3", "");
  // With the plain name and numbers 1 to 9998 taken, 9999 is the only number left within the
  // limit.
  for (int i = 1; i <= 9998; ++i) out.write("IMG_" + std::to_string(i) + ".CR3", "");
  Resolution r = resolve_destination(out.path(), "IMG.CR3", ConflictMode::rename);
  ASSERT_EQ(r.kind, Kind::path);
  EXPECT_EQ(r.name, "IMG_9999.CR3");
  out.write("IMG_9999.CR3", "");
  // Once 9999 is taken too, the result is a failure, and its name field carries the message
  // instead of a file name.
  r = resolve_destination(out.path(), "IMG.CR3", ConflictMode::rename);
  ASSERT_EQ(r.kind, Kind::failure);
  EXPECT_EQ(r.name, "Rename destination not found (limit reached): IMG.CR3");
}

// Issue 3, mend 3: names a job has already chosen are never chosen again by the same job.
TEST(NameClaims, ClaimedNamesAreTakenInEveryMode) {
  // No file is ever written here, so each conflict below comes from the claims alone.
  TempTree out;
  NameClaims claims;
  EXPECT_EQ(claims.claim(out.path(), "A.CR3", ConflictMode::overwrite).name, "A.CR3");
  // Nothing on disk yet, but the name is ours: overwrite numbers it instead of replacing.
  EXPECT_EQ(claims.claim(out.path(), "A.CR3", ConflictMode::overwrite).name, "A_1.CR3");
  // A.CR3 and A_1.CR3 are both claimed by now, which makes 2 the first free number.
  EXPECT_EQ(claims.claim(out.path(), "A.CR3", ConflictMode::rename).name, "A_2.CR3");
  EXPECT_EQ(claims.claim(out.path(), "A.CR3", ConflictMode::skip).kind, Kind::skip);
  // Releasing a name makes it free again. The next rename gets number 1 although A_2.CR3 is still
  // claimed, since the search takes the lowest free number and not the one after the highest.
  claims.release("A_1.CR3");
  EXPECT_EQ(claims.claim(out.path(), "A.CR3", ConflictMode::rename).name, "A_1.CR3");
}

TEST(PlainFileName, RejectsAnythingButOneComponent) {
  // The last entry needs its explicit length of 3: built from the pointer alone, the view would
  // end at the NUL and be just "a", which is a good name.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("../x"),
                               std::string_view("/etc/passwd"), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(is_plain_file_name(bad)) << bad;
  }
  // Three dots are an ordinary name, unlike one or two, and a backslash separates nothing on
  // Linux.
  for (std::string_view good : {"IMG_0001.CR3", "...", ".hidden", "a b", "写真.JPG", "a\\b"}) {
    EXPECT_TRUE(is_plain_file_name(good)) << good;
  }
}

struct SidecarCase {
  const char* label;
  std::vector<std::string> files;  // beside the source
  std::string source;
  // Empty when no sidecar may be found.
  std::optional<std::string> name;
};

class FindSidecar : public ::testing::TestWithParam<SidecarCase> {};

TEST_P(FindSidecar, LooksForStemDotXmpThenXMP) {
  const auto& c = GetParam();
  TempTree dir;
  for (const auto& f : c.files) dir.write(f, "x");
  const auto found = find_sidecar(dir.path(c.source));
  // Both sides must agree on presence first; otherwise c.name could be dereferenced while empty.
  ASSERT_EQ(found.has_value(), c.name.has_value());
  if (found) {
    EXPECT_EQ(found->name, *c.name);
    EXPECT_EQ(found->path, dir.path(*c.name));
  }
}

// The sidecar extension replaces the source's own, so IMG_0001.CR3.xmp does not match. The rows
// with .XMP and .Xmp need a case-sensitive disk: elsewhere IMG.Xmp would answer to the lookup of
// IMG.xmp.
INSTANTIATE_TEST_SUITE_P(
    Table, FindSidecar,
    ::testing::Values(
        SidecarCase{"LowerCase", {"IMG_0001.CR3", "IMG_0001.xmp"}, "IMG_0001.CR3", "IMG_0001.xmp"},
        SidecarCase{"UpperCaseOnCaseSensitiveDisk",
                    {"IMG_0001.CR3", "IMG_0001.XMP"},
                    "IMG_0001.CR3",
                    "IMG_0001.XMP"},
        SidecarCase{"LowerWinsOverUpper",
                    {"IMG_0001.CR3", "IMG_0001.xmp", "IMG_0001.XMP"},
                    "IMG_0001.CR3",
                    "IMG_0001.xmp"},
        SidecarCase{"WholeNameSidecarIsNotFound",
                    {"IMG_0001.CR3", "IMG_0001.CR3.xmp"},
                    "IMG_0001.CR3",
                    std::nullopt},
        SidecarCase{"NoDotInSourceName", {"RAWFILE", "RAWFILE.xmp"}, "RAWFILE", "RAWFILE.xmp"},
        SidecarCase{"MixedCaseIsNotTried", {"IMG.CR3", "IMG.Xmp"}, "IMG.CR3", std::nullopt},
        SidecarCase{"None", {"IMG.CR3"}, "IMG.CR3", std::nullopt}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace fernsift
