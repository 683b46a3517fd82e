#pragma once
// The contract every DestinationFileSystem keeps (see
// archive/DestinationFileSystem.h), as one suite for every implementation.
// Link the object library kelvane_destination_contract_suite and
// instantiate it with the implementation's factory:
//
//   INSTANTIATE_TEST_SUITE_P(MyShare, DestinationFileSystemContract,
//                            ::testing::Values(myShareFactory()), kv::test::destinationName);
#include <gtest/gtest.h>

#include "tests/support/archive/DestinationFactory.h"

namespace kv::test {

class DestinationFileSystemContract : public ::testing::TestWithParam<DestinationFactory> {
 protected:
  void SetUp() override { fs = GetParam().fresh(); }
  void TearDown() override { fs.reset(); }

  std::shared_ptr<DestinationFileSystem> fs;
};

}  // namespace kv::test
