#include "support/source_tree.hpp"

namespace orvo::testing {

// The one file compiled with the folder's path, so that the other files of the tests compile
// alike in every clone and a compiler cache shared between clones serves them.
std::filesystem::path sourceDir() { return ORVO_SOURCE_DIR; }

}  // namespace orvo::testing
