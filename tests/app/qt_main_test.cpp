// The window tests need one QApplication for the whole program; they run on the offscreen platform.

#include <QApplication>
#include <gtest/gtest.h>

#include "copy/copy_worker.h"
#include "support/test_process.h"

int main(int argc, char** argv) {
  // The copy jobs that these tests run start this program again as their copy worker.
  if (IsCopyWorkerCall(argc, argv)) return CopyWorkerMain();
  KeepTheTestsMountsToItself();
  qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
  QApplication Application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
