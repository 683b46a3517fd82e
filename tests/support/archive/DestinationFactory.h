#pragma once
// How the suites that touch files get their destination: a factory that
// makes a fresh, empty destination folder (and one whose folder is missing).
//
// The contract suite of DestinationFileSystem and the suites of the copier,
// the sidecar phase, the sync and the verification take their destination
// from `destinationFactories()`. It is declared here and defined once by
// each test executable that links those suites: the local-folder
// executables link kelvane_test_local_destinations; another implementation
// (the SMB share against a real smbd) links the suites' object libraries
// with a definition of its own returning its factory.
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/DestinationFileSystem.h"

namespace kv::test {

struct DestinationFactory {
  // Shown in the test names: letters, digits and "_" only.
  std::string name;
  // A fresh, empty destination folder used by nothing else. The factory
  // cleans it up when the returned object goes (or as it sees fit).
  std::function<std::shared_ptr<DestinationFileSystem>()> fresh;
  // A destination whose folder does not exist (and is never made by it).
  std::function<std::shared_ptr<DestinationFileSystem>()> missingRoot;
};

inline void PrintTo(const DestinationFactory& factory, std::ostream* out) { *out << factory.name; }

// The test name suffix of a parameter.
inline std::string destinationName(const ::testing::TestParamInfo<DestinationFactory>& info) {
  return info.param.name;
}

// The destinations the file-touching suites of this executable run against.
std::vector<DestinationFactory> destinationFactories();

}  // namespace kv::test
