// `fernsift-cli verify FOLDER`: reads every file the folder's SHA256SUMS lists back from the
// device and says, per file, whether it is still what was written.
#pragma once

#include <span>
#include <string_view>

namespace fernsift::cli {

extern const std::string_view kVerifySynopsis;

int run_verify(std::span<const std::string_view> words);

}  // namespace fernsift::cli
