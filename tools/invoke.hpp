// `fernsift-cli invoke COMMAND`: one core command run through the window's dispatcher, its
// argument object read as JSON from standard input, each event and the answer written as JSON
// lines. The face of the core for scripts and tests.
#pragma once

#include <string_view>

namespace fernsift::cli {

extern const std::string_view kInvokeUsage;

// Exit status: 0 answered, 1 the command failed, 2 unknown command.
int run_invoke(std::string_view command_name);

}  // namespace fernsift::cli
