// The main of every test program: the tests run below an owner that ends every process they
// leave behind before the program is seen to end.
#include <gtest/gtest.h>

#include "support.h"

int main(int argc, char** argv) {
  corvane::testing::own_descendants();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
