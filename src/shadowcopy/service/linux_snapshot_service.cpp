/*
 * Connects the Linux snapshot engine to the generic shadow copy API: a small adapter hands every
 * new components object the same shared engine.
 */
#include "shadowcopy/service/linux_snapshot_service.h"

#include "shadowcopy/VssAPI.h"
#include "shadowcopy/service/linux_backup_components.h"
#include "shadowcopy/service/snapshot_service.h"

namespace {
class TLinuxVssService : public IVssService {
 public:
  explicit TLinuxVssService(std::shared_ptr<TLinuxSnapshotService> Engine) : FEngine(std::move(Engine)) {}
  HRESULT CreateVssBackupComponents(std::shared_ptr<IVssBackupComponents>& Components) override {
    Components = std::make_shared<TLinuxBackupComponents>(FEngine);
    return S_OK;
  }

 private:
  std::shared_ptr<TLinuxSnapshotService> FEngine;
};
}  // namespace

std::shared_ptr<TLinuxSnapshotService> RegisterLinuxSnapshotService(const TSnapshotServiceOptions& Options) {
  auto engine = std::make_shared<TLinuxSnapshotService>(Options);
  // The engine starts before the adapter is registered, so no components are handed out by an
  // engine that has not run its start-up.
  engine->Start();
  RegisterVssService(std::make_shared<TLinuxVssService>(engine));
  return engine;
}
