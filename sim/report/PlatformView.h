// What report code may read of a platform: const views of its subsystems. The SMRAM range is
// the one exception that is not const: reading the SMM record opens it for the read.
#pragma once
#include "sim/Platform.h"

namespace sim {

struct PlatformView {
  // Implicit: report helpers take a platform where a view is wanted.
  PlatformView(Platform& platform)  // NOLINT(google-explicit-constructor)
      : board(platform.board()),
        faults(platform.faults()),
        ram(platform.ram()),
        memory(platform.memory()),
        handles(platform.handles()),
        pcd(platform.pcd()),
        chipset(platform.chipset()),
        debugOutput(platform.debugOutput()),
        amdS3(platform.amdS3()),
        vault(platform.vault()),
        volumes(platform.volumes()),
        smm(platform.smm()),
        smram(platform.smm().smram()) {}

  const Board& board;
  const FaultLog& faults;
  const PhysicalMemory& ram;
  const MemoryServices& memory;
  const HandleDatabase& handles;
  const PcdStore& pcd;
  const Chipset& chipset;
  const DebugOutput& debugOutput;
  const AmdS3Support& amdS3;
  const VaultHandler& vault;
  const FirmwareVolumes& volumes;
  const Smm& smm;
  Smram& smram;
};

}  // namespace sim
