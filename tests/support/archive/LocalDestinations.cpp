// The destinations of the local test executables: a local folder.
#include "tests/support/archive/LocalFolderDestination.h"

namespace kv::test {

std::vector<DestinationFactory> destinationFactories() { return {localFolderFactory()}; }

}  // namespace kv::test
