// The vault handler with arbitrary requests through EFI_SMM_COMMUNICATION_PROTOCOL, sent from
// outside SMM and from inside it, with the message in platform memory or in SMRAM.
// Input: u16 n, n bytes for the data area, then requests: flags (FuzzSupport Placement), u8
// length, the message bytes.
#include "FuzzSupport.h"
#include "sim/smm/SmmPlatform.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  fuzz::SmmWorld& world = fuzz::ReusedSmmWorld();
  sim::Platform& platform = *world.platform;
  // An empty vault for this input; its registration goes with it.
  sim::VaultHandler vault(platform.smm(), &platform.ram());
  // The input names the vault's buffers: a stack address would name this harness's own frames.
  vault.RefuseCallerStack();
  vault.Register();
  auto area = in.Take(in.U16());
  std::memcpy(world.Data().data(), area.data(), area.size());

  std::uint8_t* region = platform.ram().Pointer(platform.smmCommRegion());
  FUZZ_CHECK(region != nullptr);
  const std::size_t regionSize = sim::kSmmCommRegionPages * EFI_PAGE_SIZE;
  while (!in.Empty()) {
    fuzz::Placement placement = fuzz::PlacementOf(in.Byte());
    auto message = in.Take(in.Byte());
    (void)fuzz::Send(platform.smm(), region, regionSize, message, placement);
  }
  // Every copy the vault keeps is readable in full from SMRAM.
  for (const auto& copy : vault.Copies()) {
    FUZZ_CHECK(copy.bytes.size() == copy.length);
  }
  fuzz::InputDone(world);
  return 0;
}
