#pragma once
// A copy of the built tunnel helper for this test or bench process alone.
//
// Helpers are found by their executable's path: the application stops the
// "stray" helpers of its own path when it starts (MolerunTunnel::killStrays),
// and the suites look for helpers left running the same way. Runs side by
// side that launched the build's one molerun would stop each other's
// helpers; each run launching its own copy never touches another's.
//
// The copy is made on the first call (in a fresh folder below the temporary
// folder), shared by every later call of the process and removed when the
// process exits normally. Thread-safe. Throws std::filesystem::filesystem_error
// when the copy cannot be made.
#include <filesystem>

namespace kv::test {

std::filesystem::path privateMolerun(const std::filesystem::path& built);

}  // namespace kv::test
