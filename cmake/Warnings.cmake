# One INTERFACE target carries the warning flags; every target of ours links it.
add_library(fernsift_warnings INTERFACE)
target_compile_options(fernsift_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
  -Wnon-virtual-dtor -Woverloaded-virtual -Wformat=2 -Wimplicit-fallthrough
  -Wduplicated-cond -Wlogical-op)
if(FERNSIFT_WERROR)
  target_compile_options(fernsift_warnings INTERFACE -Werror)
endif()
