// The main() of the test programs: copy jobs in the tests start the test program again as their copy
// worker, as the real programs start themselves.

#include <gtest/gtest.h>

#include "copy/copy_worker.h"
#include "support/test_process.h"

int main(int argc, char** argv) {
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  KeepTheTestsMountsToItself();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
