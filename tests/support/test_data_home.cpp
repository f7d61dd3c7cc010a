// Linked into every test binary: files the jobs of the tests put into the Trash go to a folder of
// the build (FERNSIFT_TEST_DATA_HOME), never into the home trash of whoever runs the tests.
#include <cstdlib>

namespace {

const bool kDataHomeSet = [] {
  ::setenv("XDG_DATA_HOME", FERNSIFT_TEST_DATA_HOME, 1);
  return true;
}();

}  // namespace
