// The AMD S3 SMM handler with arbitrary close-table messages, sent from outside SMM and from
// inside it, naming a record and a table the input places in platform memory.
// Input: flags (FuzzSupport Placement), u8 length, the message bytes, then the data area.
#include "FuzzSupport.h"
#include "amd_s3_save/AmdS3SaveFormats.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  fuzz::SmmWorld& world = fuzz::ReusedSmmWorld();
  sim::Platform& platform = *world.platform;
  // A handler of this input's own, whose SMRAM copies are released when the input ends.
  sim::Smm& smm = platform.smm();
  std::vector<std::uint64_t> blocks;
  sim::SmramAccess smram{
      [&smm](std::uint64_t address, std::uint64_t length) { return smm.OverlapsSmram(address, length); },
      [&smm, &blocks](std::size_t bytes) -> std::span<std::uint8_t> {
        auto block = smm.smram().Allocate(bytes);
        if (!block) return {};
        blocks.push_back(*block);
        return {reinterpret_cast<std::uint8_t*>(*block), bytes};
      }};
  sim::AmdS3Handler handler(platform.ram(), smram);
  smm.RegisterHandler(AmdS3SmmHandlerGuid,
                      [&handler](std::span<std::uint8_t> buffer, bool fromSmm) { return handler.Handle(buffer, fromSmm); });
  fuzz::Placement placement = fuzz::PlacementOf(in.Byte());
  auto message = in.Take(in.Byte());
  auto area = in.Rest();
  std::memcpy(world.Data().data(), area.data(), std::min(area.size(), world.Data().size()));

  std::uint8_t* buffer = platform.ram().Pointer(platform.amdS3().CommBuffer());
  FUZZ_CHECK(buffer != nullptr);
  EFI_STATUS status = fuzz::Send(platform.smm(), buffer, sim::AmdS3Support::kCommBufferPages * EFI_PAGE_SIZE,
                                 message, placement);

  const auto& received = handler.Received();
  FUZZ_CHECK(received.size() <= 1);
  if (!received.empty() && received[0].status == EFI_SUCCESS) {
    // An accepted message left exact copies of the record and of the table up to its boundary mark.
    FUZZ_CHECK(status == EFI_SUCCESS && received[0].rejected.empty());
    const sim::AmdS3Reception& got = received[0];
    FUZZ_CHECK(got.record.size() == sizeof(AmdS3LibPrivateData));
    FUZZ_CHECK(std::memcmp(got.record.data(), platform.ram().Pointer(got.privateDataAddress), got.record.size()) == 0);
    FUZZ_CHECK(got.table.size() >= sizeof(AmdS3LibTableHeader) + kAmdS3TableBoundaryMarkSize);
    FUZZ_CHECK(got.table.size() <= sim::AmdS3Handler::kMaxTableCopy + kAmdS3TableBoundaryMarkSize);
    FUZZ_CHECK(platform.ram().Contains(got.tableAddress, got.table.size()));
  }
  smm.UnregisterHandler(AmdS3SmmHandlerGuid);
  for (std::uint64_t block : blocks) smm.smram().Free(block);
  fuzz::InputDone(world);
  return 0;
}
