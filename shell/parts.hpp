// Large messages for the page travel in parts. A message of many megabytes made into one script
// value stalls both the window's thread (building and serialising it) and the page (receiving and
// parsing it) for hundreds of milliseconds; cut at the elements of its largest array, each part
// is a small JSON array the page parses between two frames and appends where the skeleton says.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift::shell {

// A message cut for the page: the skeleton is the message with the cut array left empty; `path`
// leads from the skeleton's root to that array (object keys, as JSON strings); the parts hold
// the array's elements in order, each part a JSON array.
struct SplitMessage {
  std::string skeleton;
  std::vector<std::string_view> path;  // raw JSON strings, into the message
  std::vector<std::string> parts;
};

// Cuts `json` into parts of about `part_bytes` (at least one element each) when it is longer
// than `part_bytes` and an array holds most of it: the root, or the largest member of the root
// object, followed down through objects. No cut for text that is not well-formed JSON.
std::optional<SplitMessage> split_message(std::string_view json, size_t part_bytes);

// The parts of split messages until the page has taken them. A page that went away mid-way
// leaves its parts behind; only the latest kKept messages are held.
class PartStore {
 public:
  static constexpr size_t kKept = 8;

  // Keeps the parts and answers the message's id.
  uint64_t keep(std::vector<std::string> parts);
  // Part `index` of message `id`, handed over once; the message goes with its last part.
  std::optional<std::string> take(uint64_t id, size_t index);

 private:
  struct Kept {
    uint64_t id;
    std::vector<std::string> parts;
    size_t taken = 0;
  };
  std::mutex mutex_;
  std::deque<Kept> kept_;  // oldest first
  uint64_t next_ = 1;
};

// Keeps the parts of `message` in `store` and answers the header that stands for it:
// {"id":…,"parts":…,"path":[…],"skeleton":…}.
std::string keep_parts(PartStore& store, SplitMessage message);

}  // namespace fernsift::shell
