// The platform's side of the AMD S3 save table: the reserved buffer through which the
// close-table message reaches SMM (published in AmdS3CommBufferSetting), and the SMM handler.
#pragma once
#include <cstdint>
#include <memory>

#include "sim/amd_s3/AmdS3Handler.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/pcd/PcdStore.h"
#include "sim/smm/Smm.h"

namespace sim {

class AmdS3Support {
 public:
  static constexpr UINTN kCommBufferPages = 1;

  // Reserves the buffer from EfiReservedMemoryType pages below 4 GiB and publishes its address,
  // unless the board already gave AmdS3CommBufferSetting a nonzero value.
  void ReserveCommBuffer(MemoryServices& memory, PcdStore& pcd);
  std::uint64_t CommBuffer() const { return commBuffer_; }  // 0: none reserved

  // Creates the handler over `ram` and SMM's SMRAM and registers it for AmdS3SmmHandlerGuid.
  AmdS3Handler& AttachHandler(const PhysicalMemory& ram, Smm& smm);
  AmdS3Handler* Handler() { return handler_.get(); }  // nullptr: not part of this platform
  const AmdS3Handler* Handler() const { return handler_.get(); }

 private:
  std::uint64_t commBuffer_ = 0;
  std::unique_ptr<AmdS3Handler> handler_;
};

}  // namespace sim
