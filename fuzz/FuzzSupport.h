// What the fuzz targets share: a reader over the input bytes, the oracle's trap, and the worlds
// the SMM targets build (the seed generator builds the same worlds to learn their addresses).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "sim/board/Board.h"
#include "Protocol/SmmCommunication.h"

namespace fuzz {

// A property of the code under test does not hold: the run stops here and libFuzzer keeps the input.
[[noreturn]] inline void Violated(const char* what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what);
  std::abort();
}
#define FUZZ_CHECK(condition) \
  do {                        \
    if (!(condition)) ::fuzz::Violated(#condition); \
  } while (0)

// Takes fixed-size values from the front of the input; past the end it yields zeros.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | Byte() << 8); }
  std::span<const std::uint8_t> Take(std::size_t count) {
    std::size_t n = count < size_ - at_ ? count : size_ - at_;
    std::span<const std::uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }
  std::span<const std::uint8_t> Rest() { return Take(size_ - at_); }
  bool Empty() const { return at_ >= size_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// The driver's host image: $PCISIM_HOST_IMAGE, else the one beside this program (where
// .clusterfuzzlite/build.sh puts it, since the build tree is gone where those targets run),
// else the one this build made.
inline std::string HostImagePath() {
  if (const char* given = std::getenv("PCISIM_HOST_IMAGE"); given != nullptr && *given != 0) return given;
  std::error_code error;
  std::filesystem::path beside = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() /
                                 std::filesystem::path(PCISIM_DEFAULT_HOST_IMAGE).filename();
  if (!error && std::filesystem::exists(beside, error)) return beside.string();
  return PCISIM_DEFAULT_HOST_IMAGE;
}

// A platform with its SMM and the SMM handlers, nothing else the handlers do not need, and a
// data area in platform memory at an address that is the same in every run of one build.
struct SmmWorld {
  static constexpr UINTN kDataPages = 64;  // the largest table a message can name fits

  static sim::Board MakeBoard() {
    sim::Board board = sim::DefaultBoard();
    board.firmwareVolumes.clear();
    board.pci.clear();
    return board;
  }

  SmmWorld() : platform(std::make_unique<sim::Platform>(MakeBoard())) {
    EFI_PHYSICAL_ADDRESS address = 0;
    if (platform->memory().AllocatePages(AllocateAnyPages, EfiBootServicesData, kDataPages, &address) != EFI_SUCCESS) {
      Violated("no platform memory for the data area");
    }
    dataArea = address;
  }

  std::span<std::uint8_t> Data() const { return platform->ram().Bytes(dataArea, kDataPages * EFI_PAGE_SIZE); }

  std::unique_ptr<sim::Platform> platform;
  std::uint64_t dataArea = 0;
};

// One SmmWorld for many inputs (building a platform costs more than most inputs). The
// platform's own SMI handlers are taken away once: each input brings its own handler and
// takes it away again, so no handler keeps what an earlier input sent. Each input finds the
// data area cleared and ends with InputDone.
inline SmmWorld& ReusedSmmWorld() {
  static std::unique_ptr<SmmWorld> world;
  if (!world) {
    world = std::make_unique<SmmWorld>();
    world->platform->smm().UnregisterPlatformHandlers();
  }
  std::memset(world->Data().data(), 0, world->Data().size());
  return *world;
}

// What the platform logged for this input is forgotten before the input ends: the input
// leaves behind no allocation of its own, and libFuzzer's leak check, which runs after every
// input that made more allocations than it freed, stays for real leaks. SMRAM's CPU view
// forgets its pages too, so the next input's SMM entries cost what that input touches.
inline void InputDone(SmmWorld& world) {
  world.platform->smm().ClearLogs();
  world.platform->faults().Clear();
  world.platform->smm().smram().ForgetCpuPages();
}

// Where one message of an SMM target goes, and who sends it.
struct Placement {
  bool fromSmm = false;    // the sender runs in SMM
  bool inSmram = false;    // the message lies in SMRAM
  bool sizeless = false;   // CommSize NULL: the header's MessageLength alone says the size
};

inline Placement PlacementOf(std::uint8_t flags) { return {(flags & 1) != 0, (flags & 2) != 0, (flags & 4) != 0}; }

// Sends `message` through Communicate as `placement` says; `outside` is the buffer outside
// SMRAM (it must hold `message`). The bytes are copied in first, as a sender would write them.
inline EFI_STATUS Send(sim::Smm& smm, std::uint8_t* outside, std::size_t outsideSize,
                       std::span<const std::uint8_t> message, Placement placement) {
  std::size_t length = message.size() < outsideSize ? message.size() : outsideSize;
  if (placement.sizeless) {
    // Without CommSize the header's MessageLength is the size: a sender must not lie about it.
    if (length < SMM_COMMUNICATE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
    std::uint64_t declared = 0;
    std::memcpy(&declared, message.data() + offsetof(EFI_SMM_COMMUNICATE_HEADER, MessageLength), sizeof declared);
    if (declared > length - SMM_COMMUNICATE_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  }
  // A sender in SMM is there for the whole send, so SMRAM is opened once for the copy in, the
  // call and the release, not three times (each switch is an mprotect of all of SMRAM).
  std::optional<sim::SmmEntry> inSmm;
  if (placement.fromSmm) inSmm.emplace(smm);
  std::uint8_t* buffer = outside;
  std::uint64_t smramBlock = 0;
  if (placement.inSmram) {
    auto block = smm.smram().Allocate(length == 0 ? 1 : length);
    if (!block) return EFI_OUT_OF_RESOURCES;
    smramBlock = *block;
    buffer = reinterpret_cast<std::uint8_t*>(smramBlock);
  }
  EFI_STATUS status;
  if (placement.inSmram) {
    smm.smram().HostWrite(smramBlock, message.first(length));
  } else if (length != 0) {
    std::memcpy(buffer, message.data(), length);
  }
  UINTN commSize = length;
  status = smm.Communicate(buffer, placement.sizeless ? nullptr : &commSize);
  if (smramBlock != 0) smm.smram().Free(smramBlock);
  return status;
}

}  // namespace fuzz
