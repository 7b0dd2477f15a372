// The GUI tests' entry point: keeps the process's arguments for the cases that
// start the program again with them.
#include <gtest/gtest.h>

#include "harness.hpp"

int main(int argc, char** argv) {
  zarnet_test::program_args(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
