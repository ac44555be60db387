// The driver's option ROM scan and GetPciRom over an arbitrary raw section. Each input builds
// a platform of its own from a reduced default board (built once) with one firmware volume
// whose option ROM file holds the section, so no input sees another's state; it loads and
// starts the host image (the process's copy, its data put back as freshly mapped), and asks
// GetPciRom for the integrated GPU (which a legacy display image reaches through the rewrite)
// and for one more device whose IDs the input chooses.
// Input: flags (bit 0: the second option ROM file, bit 1: two rounds of requests), the extra
// device's vendor and device ID (16 bits each; vendor 0xFFFF: no extra device), the section.
//
// The section buffer the driver receives lives on the host heap, not in platform memory, so
// that AddressSanitizer sees every byte the driver reads or writes outside it.
#include <array>
#include <map>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "Protocol/FirmwareVolume2.h"
#include "Protocol/PciPlatform.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/image/HostImage.h"

namespace {

EFI_FV_READ_SECTION gReadSection = nullptr;
EFI_FREE_POOL gFreePool = nullptr;
std::map<const void*, std::size_t> gSections;  // host copies handed to the driver, by address

// The platform's ReadSection, with the section it allocated moved to an exact-size heap block.
EFI_STATUS EFIAPI GuardedReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                                     EFI_SECTION_TYPE type, UINTN instance, VOID** buffer, UINTN* size,
                                     UINT32* authentication) {
  bool platformAllocates = buffer != nullptr && *buffer == nullptr;
  EFI_STATUS status = gReadSection(self, name, type, instance, buffer, size, authentication);
  if (status != EFI_SUCCESS || !platformAllocates) return status;
  auto* copy = static_cast<std::uint8_t*>(std::malloc(*size));
  FUZZ_CHECK(copy != nullptr || *size == 0);
  if (*size != 0) std::memcpy(copy, *buffer, *size);
  FUZZ_CHECK(gFreePool(*buffer) == EFI_SUCCESS);
  gSections[copy] = *size;
  *buffer = copy;
  return status;
}

EFI_STATUS EFIAPI GuardedFreePool(VOID* buffer) {
  if (auto it = gSections.find(buffer); it != gSections.end()) {
    gSections.erase(it);
    std::free(buffer);
    return EFI_SUCCESS;
  }
  return gFreePool(buffer);
}

// The oracle's own loops carry no coverage: their edges and compares follow the answer's bytes,
// which the driver's coverage already tells apart, and cost the engine a feature each.
#define ORACLE_WITHOUT_COVERAGE __attribute__((no_sanitize("coverage")))

ORACLE_WITHOUT_COVERAGE std::uint8_t ByteSum(const std::uint8_t* bytes, std::size_t size) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
  return sum;
}

// A kept section of the same size that differs from `rom` in at most three bytes (the two of
// the device ID and the checksum byte) and has the same byte sum.
ORACLE_WITHOUT_COVERAGE bool IsRewrittenCopy(const void* rom, std::size_t size) {
  const auto* answer = static_cast<const std::uint8_t*>(rom);
  for (const auto& [buffer, bytes] : gSections) {
    if (bytes != size) continue;
    const auto* section = static_cast<const std::uint8_t*>(buffer);
    std::size_t differing = 0;
    for (std::size_t i = 0; i < size && differing <= 3; ++i) differing += answer[i] != section[i];
    if (differing <= 3 && ByteSum(answer, size) == ByteSum(section, size)) return true;
  }
  return false;
}

EFI_HANDLE HandleOf(sim::Platform& platform, std::uint8_t bus) {
  for (const auto& device : platform.chipset().PciIoHandles()) {
    if (device.bus == bus && device.device == 0 && device.function == 0) return device.handle;
  }
  return nullptr;
}

// The default board reduced to what the option ROM path reaches: the host bridge, the bridge
// to the integrated GPU's bus and the GPU; no volumes of its own and no SMM (the SMM handlers
// have targets of their own, and no answer of GetPciRom passes through SMM). Built once.
const sim::Board& BaseBoard() {
  static const sim::Board board = [] {
    sim::Board reduced = sim::DefaultBoard();
    reduced.firmwareVolumes.clear();
    std::erase_if(reduced.pci, [](const sim::PciFunctionConfig& function) {
      return function.name != "host-bridge" && function.name != "internal-bridge-a" && function.name != "gpu";
    });
    reduced.memorySize = 8ull << 20;
    for (const char* component : {"smm_base2", "smm_communication", "smm_comm_region_table", "vault_handler",
                                  "amd_s3_handler", "amd_s3_comm_buffer", "smm_image"}) {
      reduced.omit.insert(component);
    }
    return reduced;
  }();
  return board;
}

constexpr std::uint8_t kExtraBus = 0x30;

// The same with one more display device on its own bus, whose IDs each input sets. Built once,
// so that an input's copy is made at its size instead of growing for the extra device.
const sim::Board& BoardWithExtraDevice() {
  static const sim::Board board = [] {
    sim::Board extended = BaseBoard();
    sim::PciFunctionConfig extra;
    extra.name = "fuzz-device";
    extra.bus = kExtraBus;
    extra.classBase = 0x03;
    extended.pci.push_back(extra);
    return extended;
  }();
  return board;
}

// What one input's run shows: every answer's status, size and bytes, and what was left
// allocated. Two runs of one input must show the same. The answers' bytes are kept only for a
// run that is compared with another.
struct Outcome {
  std::array<EFI_STATUS, 4> statuses{};  // two rounds of two requests at most
  std::size_t answers = 0;
  std::vector<std::vector<std::uint8_t>> roms;
  std::size_t livePools = 0;
  std::uint64_t poolBytes = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome Run(const std::uint8_t* data, std::size_t size, bool keepAnswers) {
  fuzz::Reader in(data, size);
  std::uint8_t flags = in.Byte();
  std::uint16_t vendor = in.U16();
  std::uint16_t device = in.U16();
  auto section = in.Rest();

  sim::Board board = vendor != 0xFFFF ? BoardWithExtraDevice() : BaseBoard();
  if (vendor != 0xFFFF) {
    board.pci.back().vendorId = vendor;
    board.pci.back().deviceId = device;
  }
  auto platform = std::make_unique<sim::Platform>(std::move(board));

  sim::fv::FileSpec file;
  file.name = (flags & 1) ? sim::kSecondOptionRomFile : sim::kFirstOptionRomFile;
  file.sections = {sim::fv::RawSection(std::vector<std::uint8_t>(section.begin(), section.end()))};
  sim::fv::VolumeSpec volume;
  volume.files.push_back(std::move(file));
  FUZZ_CHECK(platform->volumes().Install("fuzz", sim::fv::BuildVolume(volume)) != nullptr);
  auto* fv = const_cast<EFI_FIRMWARE_VOLUME2_PROTOCOL*>(platform->volumes().Protocol(0));
  gReadSection = fv->ReadSection;
  fv->ReadSection = GuardedReadSection;
  EFI_BOOT_SERVICES* bs = platform->SystemTable()->BootServices;
  gFreePool = bs->FreePool;
  bs->FreePool = GuardedFreePool;

  std::string error;
  static const std::string kImagePath = fuzz::HostImagePath();
  std::unique_ptr<sim::HostImage> image = sim::HostImage::Load(*platform, kImagePath, error);
  if (!image) fuzz::Violated(error.c_str());
  FUZZ_CHECK(image->Start() == EFI_SUCCESS);
  VOID* found = nullptr;
  FUZZ_CHECK(platform->handles().LocateProtocol(gEfiPciPlatformProtocolGuid, nullptr, &found) == EFI_SUCCESS);
  auto* pciPlatform = static_cast<EFI_PCI_PLATFORM_PROTOCOL*>(found);

  Outcome outcome;
  EFI_HANDLE handles[] = {HandleOf(*platform, 0x01), vendor != 0xFFFF ? HandleOf(*platform, kExtraBus) : nullptr};
  for (int round = 0; round < ((flags & 2) ? 2 : 1); ++round) {
    for (EFI_HANDLE handle : handles) {
      if (handle == nullptr) continue;
      VOID* rom = nullptr;
      UINTN romSize = 0;
      EFI_STATUS status = pciPlatform->GetPciRom(pciPlatform, handle, &rom, &romSize);
      FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_NOT_FOUND);
      outcome.statuses.at(outcome.answers++) = status;
      if (status != EFI_SUCCESS) continue;
      // The answer is one whole section the driver kept, or a legacy display image rewritten
      // for this device: a copy of a kept section with the device ID and the checksum byte
      // changed and the byte sum kept.
      auto it = gSections.find(rom);
      FUZZ_CHECK(it == gSections.end() ? IsRewrittenCopy(rom, romSize) : it->second == romSize);
      const auto* bytes = static_cast<const std::uint8_t*>(rom);
      if (keepAnswers) outcome.roms.emplace_back(bytes, bytes + romSize);
    }
  }
  FUZZ_CHECK(platform->faults().Empty());
  outcome.livePools = platform->memory().LivePoolCount() + gSections.size();
  outcome.poolBytes = platform->memory().BytesInUse(EfiBootServicesData);

  // The image's copy stays mapped for the next input (libFuzzer reads its coverage counters
  // after this returns); the next load puts its data back as mapped.
  platform.reset();
  image.reset();
  for (auto& [buffer, bytes] : gSections) std::free(const_cast<void*>(buffer));
  gSections.clear();
  return outcome;
}

}  // namespace

// The first inputs (the seeds and the first mutants) run twice: whatever a run leaves behind
// in the process (the reused image copy, the board built once, the harness's own tables) must
// not change the next run's answers. Only the first: a second run doubles the coverage
// counters, and counts no single run reaches would crowd the corpus.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr unsigned kRerunInputs = 512;
  static unsigned inputs = 0;
  const bool rerun = inputs < kRerunInputs;
  Outcome outcome = Run(data, size, rerun);
  if (rerun) {
    ++inputs;
    FUZZ_CHECK(Run(data, size, true) == outcome);
  }
  return 0;
}
