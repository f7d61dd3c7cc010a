// A long message cut into parts for the page: where it is cut, what the skeleton keeps, and the
// parts handed over once each.
#include "shell/parts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernsift::shell {
namespace {

// The last three fields count only when split is true; rows that expect no split leave them empty.
// Names in path keep their JSON quotes, as in "report" with the quotes included.
struct SplitCase {
  std::string name;
  std::string json;
  size_t part_bytes;
  bool split;
  std::string skeleton;
  std::vector<std::string> path;
  std::vector<std::string> parts;
};

class SplitMessageTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitMessageTest, CutsTheLargestArrayAtItsElements) {
  const SplitCase& c = GetParam();
  auto got = split_message(c.json, c.part_bytes);
  // Has to be an ASSERT: if a split was expected and none came, going on would read an empty
  // optional. The return below then covers the rows where no split is the right answer.
  ASSERT_EQ(got.has_value(), c.split);
  if (!got) return;
  EXPECT_EQ(got->skeleton, c.skeleton);
  EXPECT_EQ(std::vector<std::string>(got->path.begin(), got->path.end()), c.path);
  EXPECT_EQ(got->parts, c.parts);
}

// Brackets, braces, commas and escaped quotes inside strings are text.
const char* const kSyntaxInStrings = R"([{"a":"],[{\"}"},{"b":[1,{"c":"\\"}]}, "x,y"])";
const char* const kReport =
    R"({"report":{"total":3,"files":[{"n":1},{"n":2},{"n":3}],"note":"ok"},"x":1})";

// A part may run past part_bytes, because elements are never cut. In RootArray the limit is 4:
// "1,2" has 3 bytes, so 3 is added, giving 5, and the next part starts at 4. In NestedReport the
// limit is 10: one element has 7 bytes, two with their comma 15, and the third goes alone. A
// message of exactly the limit, 7 of 7 bytes, stays whole. Malformed text, a single element, or a
// largest member that is no array gives no split.
const std::vector<SplitCase> kSplitCases = {
    {"RootArray", "[1,2,3,4,5]", 4, true, "[]", {}, {"[1,2,3]", "[4,5]"}},
    {"ShortMessageWhole", "[1,2,3]", 7, false, "", {}, {}},
    {"ElementLongerThanAPart",
     R"(["abcdef","g"])",
     3,
     true,
     "[]",
     {},
     {R"(["abcdef"])", R"(["g"])"}},
    {"StringsHoldingSyntax",
     kSyntaxInStrings,
     12,
     true,
     "[]",
     {},
     {R"([{"a":"],[{\"}"}])", R"([{"b":[1,{"c":"\\"}]}])", R"(["x,y"])"}},
    // Down through objects to the largest array; the rest stays in the skeleton.
    {"NestedReport",
     kReport,
     10,
     true,
     R"({"report":{"total":3,"files":[],"note":"ok"},"x":1})",
     {R"("report")", R"("files")"},
     {R"([{"n":1},{"n":2}])", R"([{"n":3}])"}},
    {"WhitespaceKept",
     "{ \"rows\" : [ 1 , 2 ,\n 3 ] }",
     4,
     true,
     "{ \"rows\" : [] }",
     {R"("rows")"},
     {"[1 , 2]", "[3]"}},
    {"LargestMemberIsText", R"({"a":[1,2],"b":"a long text value"})", 8, false, "", {}, {}},
    {"OneElement", R"([{"a":"a long element"}])", 4, false, "", {}, {}},
    {"Unbalanced", "[1,2,[3,4]", 4, false, "", {}, {}},
    {"TrailingText", "[1,2,3,4] x", 4, false, "", {}, {}},
    {"UnclosedString", R"(["abc,1,2,3])", 4, false, "", {}, {}},
    {"MissingComma", "[1 2,3,4,5]", 4, false, "", {}, {}},
};

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Shell, SplitMessageTest, testing::ValuesIn(kSplitCases),
                         [](const testing::TestParamInfo<SplitCase>& row) {
                           return row.param.name;
                         });

// The order of the calls matters. Part 1 goes first, then come a repeat, an index past the end and
// an unknown id; none of these may disturb part 0, which is still waiting. Taking part 0 uses up
// the message.
TEST(PartStore, HandsEachPartOverOnceAndForgetsTheMessageWithItsLast) {
  PartStore store;
  const uint64_t id = store.keep({"[1]", "[2]"});
  EXPECT_EQ(store.take(id, 1), "[2]");
  EXPECT_EQ(store.take(id, 1), std::nullopt);
  EXPECT_EQ(store.take(id, 2), std::nullopt);
  EXPECT_EQ(store.take(id + 1, 0), std::nullopt);
  EXPECT_EQ(store.take(id, 0), "[1]");
  EXPECT_EQ(store.take(id, 0), std::nullopt);
}

TEST(PartStore, KeepsOnlyTheLatestMessages) {
  PartStore store;
  const uint64_t first = store.keep({"[1]"});
  uint64_t last = first;
  // Adds kKept messages after the first, which makes kKept + 1 in all, one more than the store
  // holds, so the oldest has to go while the newest stays.
  for (size_t k = 0; k < PartStore::kKept; ++k) last = store.keep({"[2]"});
  EXPECT_EQ(store.take(first, 0), std::nullopt);
  EXPECT_EQ(store.take(last, 0), "[2]");
}

TEST(PartStore, HeaderNamesTheCountPathAndSkeleton) {
  PartStore store;
  const std::string json = R"({"files":[1,2,3],"n":3})";
  auto split = split_message(json, 2);
  ASSERT_TRUE(split);
  const std::string header = keep_parts(store, std::move(*split));
  // A fresh store gives its first message the id 1, which the calls below use as the page would.
  // With a limit of 2, "1,2" fills the first part and 3 is left for the second.
  EXPECT_EQ(header, R"({"id":1,"parts":2,"path":["files"],"skeleton":{"files":[],"n":3}})");
  EXPECT_EQ(store.take(1, 0), "[1,2]");
  EXPECT_EQ(store.take(1, 1), "[3]");
}

}  // namespace
}  // namespace fernsift::shell
