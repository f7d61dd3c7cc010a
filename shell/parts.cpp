/*
 * Cuts a large JSON message into parts that can be fetched one at a time. split_message follows
 * the largest member from the root object down to an array, groups that array's elements into
 * parts that are JSON arrays themselves, and leaves a skeleton with [] in the array's place.
 * keep_parts puts the parts into a PartStore and returns a small envelope describing them, and
 * take then hands each part out once by id and index. The scanning works on byte offsets and
 * builds no tree.
 */
#include "shell/parts.hpp"

#include <utility>

namespace fernsift::shell {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// The end of the string that starts at `i` (its opening quote), past the closing quote.
std::optional<size_t> string_end(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character too, so the quote in \" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The end of the value that starts at `i`. Containers are walked with a depth count, not by
// recursion, so any nesting is safe; brackets are only checked for balance, which is enough to
// find where a value ends in text that a JSON writer made.
std::optional<size_t> value_end(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  const char c = s[i];
  if (c == '"') return string_end(s, i);
  if (c == '[' || c == '{') {
    size_t depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      // Strings are jumped over whole, so a bracket inside one never changes the depth.
      if (d == '"') {
        auto end = string_end(s, i);
        if (!end) return std::nullopt;
        i = *end;
        continue;
      }
      if (d == '[' || d == '{') {
        ++depth;
      } else if (d == ']' || d == '}') {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::nullopt;
  }
  const size_t start = i;
  while (i < s.size() && !is_space(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  // An empty scalar, as in "[,1]", is malformed; refusing it also means a returned end is always
  // past the start.
  if (i == start) return std::nullopt;
  return i;
}

struct Span {
  size_t begin;
  size_t end;
  size_t size() const { return end - begin; }
};

// The elements of the array at `at`, or nullopt when it is malformed.
std::optional<std::vector<Span>> array_elements(std::string_view s, Span at) {
  std::vector<Span> out;
  size_t i = skip_space(s, at.begin + 1);
  if (i < at.end && s[i] == ']') return out;
  while (i < at.end) {
    auto end = value_end(s, i);
    // value_end scans to the end of the whole text, so its result is checked against this
    // container's end.
    if (!end || *end > at.end) return std::nullopt;
    out.push_back({i, *end});
    i = skip_space(s, *end);
    if (i >= at.end) return std::nullopt;
    if (s[i] == ']') return out;
    if (s[i] != ',') return std::nullopt;
    i = skip_space(s, i + 1);
  }
  return std::nullopt;
}

// The largest member of the object at `at`: its key (with quotes) and its value.
std::optional<std::pair<Span, Span>> largest_member(std::string_view s, Span at) {
  std::optional<std::pair<Span, Span>> best;
  size_t i = skip_space(s, at.begin + 1);
  if (i < at.end && s[i] == '}') return best;
  while (i < at.end) {
    if (s[i] != '"') return std::nullopt;
    auto key_end = string_end(s, i);
    if (!key_end) return std::nullopt;
    const Span key{i, *key_end};
    i = skip_space(s, *key_end);
    if (i >= at.end || s[i] != ':') return std::nullopt;
    i = skip_space(s, i + 1);
    auto end = value_end(s, i);
    if (!end || *end > at.end) return std::nullopt;
    const Span value{i, *end};
    // Sizes are bytes of JSON text, and the strict comparison keeps the first member on a tie.
    if (!best || value.size() > best->second.size()) best = std::pair(key, value);
    i = skip_space(s, *end);
    if (i >= at.end) return std::nullopt;
    if (s[i] == '}') return best;
    if (s[i] != ',') return std::nullopt;
    i = skip_space(s, i + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SplitMessage> split_message(std::string_view json, size_t part_bytes) {
  if (json.size() <= part_bytes) return std::nullopt;
  const size_t begin = skip_space(json, 0);
  auto root_end = value_end(json, begin);
  if (!root_end || skip_space(json, *root_end) != json.size()) return std::nullopt;

  SplitMessage message;
  Span node{begin, *root_end};
  // For {"a":1,"b":{"c":[...]}} the path becomes "b", "c". An empty object has no largest member
  // and ends the split.
  while (json[node.begin] == '{') {
    auto member = largest_member(json, node);
    if (!member) return std::nullopt;
    message.path.push_back(json.substr(member->first.begin, member->first.size()));
    node = member->second;
  }
  if (json[node.begin] != '[' || node.size() <= part_bytes) return std::nullopt;
  auto elements = array_elements(json, node);
  if (!elements || elements->size() < 2) return std::nullopt;

  // Elements are cut out with the separators between them, as the message wrote them.
  size_t first = 0;
  for (size_t k = 0; k < elements->size(); ++k) {
    const size_t bytes = (*elements)[k].end - (*elements)[first].begin;
    // part_bytes is a threshold, not a cap: a part closes once it reaches that size or the
    // elements run out. With part_bytes 4, [10,20,30] gives [10,20] (5 bytes between the brackets)
    // and [30].
    if (bytes < part_bytes && k + 1 < elements->size()) continue;
    std::string part;
    part.reserve(bytes + 2);
    part += '[';
    part.append(json, (*elements)[first].begin, bytes);
    part += ']';
    message.parts.push_back(std::move(part));
    first = k + 1;
  }
  message.skeleton.reserve(json.size() - node.size() + 2);
  message.skeleton.append(json, 0, node.begin);
  message.skeleton += "[]";
  message.skeleton.append(json, node.end);
  return message;
}

std::string keep_parts(PartStore& store, SplitMessage message) {
  const size_t count = message.parts.size();
  // The count is read above because this move gives the parts away.
  const uint64_t id = store.keep(std::move(message.parts));
  std::string out = R"({"id":)";
  out += std::to_string(id);
  out += R"(,"parts":)";
  out += std::to_string(count);
  out += R"(,"path":[)";
  for (size_t k = 0; k < message.path.size(); ++k) {
    if (k) out += ',';
    // Keys were cut out with their quotes and escapes, so they go in unchanged as JSON strings.
    out += message.path[k];
  }
  out += R"(],"skeleton":)";
  out += message.skeleton;
  out += '}';
  return out;
}

uint64_t PartStore::keep(std::vector<std::string> parts) {
  // The lock covers both the id and the insertion, so ids rise in queue order and the entries
  // dropped from the front are the oldest.
  std::lock_guard lock(mutex_);
  const uint64_t id = next_++;
  kept_.push_back({id, std::move(parts)});
  while (kept_.size() > kKept) kept_.pop_front();
  return id;
}

std::optional<std::string> PartStore::take(uint64_t id, size_t index) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->id != id) continue;
    // An empty string marks a part already taken. Parts from split_message hold at least their
    // brackets, so they are never empty beforehand.
    if (index >= it->parts.size() || it->parts[index].empty()) return std::nullopt;
    std::string part = std::move(it->parts[index]);
    it->parts[index].clear();
    // Taking the last part erases the entry, which invalidates the iterator; the return right
    // after keeps the loop from advancing it.
    if (++it->taken == it->parts.size()) kept_.erase(it);
    return part;
  }
  return std::nullopt;
}

}  // namespace fernsift::shell
