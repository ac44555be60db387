// A board: everything the platform is built from. The default board models the real platform;
// board files in JSON override it (see docs/board-format.md).
#pragma once
#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/rom/OptionRomBuilder.h"

namespace sim {

struct PciFunctionConfig {
  std::string name;
  std::uint8_t bus = 0;
  std::uint8_t device = 0;
  std::uint8_t function = 0;
  std::uint16_t vendorId = 0xFFFF;
  std::uint16_t deviceId = 0xFFFF;
  std::uint8_t revision = 0;
  std::uint8_t classBase = 0;
  std::uint8_t classSub = 0;
  std::uint8_t classInterface = 0;
  std::uint8_t headerType = 0;  // 0 device, 1 PCI-to-PCI bridge; bit 7 multi-function
  std::uint8_t secondaryBus = 0;    // type 1 only
  std::uint8_t subordinateBus = 0;  // type 1 only
  std::map<std::uint16_t, std::uint8_t> powerOnBytes;  // further power-on values by offset
  std::uint16_t segment = 0;       // PCI segment; each segment has its own root bridge
  std::uint16_t configSize = 256;  // 256, or 4096 with PCI Express extended space
  // Byte masks by offset: bits a write leaves alone, and bits a write of one clears (status
  // registers). The IDs, revision, class code and header type are read-only whatever these say.
  std::map<std::uint16_t, std::uint8_t> readOnlyMasks;
  std::map<std::uint16_t, std::uint8_t> writeOneToClearMasks;
};

inline constexpr std::uint16_t kPciConfigSizes[] = {256, 4096};

// Platform components a board can leave out, so that tests reach the failure paths. A new
// component gets an enumerator here and a row in kBoardComponentNames.
enum class BoardComponent : std::uint8_t {
  RootBridgeIo,
  PciIo,
  PiPcd,
  TokenPcd,
  Variables,
  SmmBase2,
  SmmCommunication,
  SmmCommRegionTable,
  DebugOutput,
  VaultHandler,
  AmdS3Handler,
  AmdS3CommBuffer,
  FirmwareVolumes,
  SmmImage,  // the second copy of the driver image, loaded inside SMM
};

struct BoardComponentName {
  BoardComponent component;
  std::string_view name;  // as a board file's "omit" spells it
};

// In enumerator order, so that a component's row is at its value.
inline constexpr std::array kBoardComponentNames = {
    BoardComponentName{BoardComponent::RootBridgeIo, "root_bridge_io"},
    BoardComponentName{BoardComponent::PciIo, "pci_io"},
    BoardComponentName{BoardComponent::PiPcd, "pi_pcd"},
    BoardComponentName{BoardComponent::TokenPcd, "token_pcd"},
    BoardComponentName{BoardComponent::Variables, "variables"},
    BoardComponentName{BoardComponent::SmmBase2, "smm_base2"},
    BoardComponentName{BoardComponent::SmmCommunication, "smm_communication"},
    BoardComponentName{BoardComponent::SmmCommRegionTable, "smm_comm_region_table"},
    BoardComponentName{BoardComponent::DebugOutput, "debug_output"},
    BoardComponentName{BoardComponent::VaultHandler, "vault_handler"},
    BoardComponentName{BoardComponent::AmdS3Handler, "amd_s3_handler"},
    BoardComponentName{BoardComponent::AmdS3CommBuffer, "amd_s3_comm_buffer"},
    BoardComponentName{BoardComponent::FirmwareVolumes, "firmware_volumes"},
    BoardComponentName{BoardComponent::SmmImage, "smm_image"},
};
inline constexpr std::size_t kBoardComponentCount = kBoardComponentNames.size();

consteval bool ComponentNamesInOrder() {
  for (std::size_t i = 0; i < kBoardComponentCount; ++i) {
    if (static_cast<std::size_t>(kBoardComponentNames[i].component) != i) return false;
  }
  return static_cast<std::size_t>(BoardComponent::SmmImage) + 1 == kBoardComponentCount;
}
static_assert(ComponentNamesInOrder(), "one row per component, in enumerator order");

std::string_view NameOf(BoardComponent component);
// The component a board file names, or nothing for a name that is not one.
std::optional<BoardComponent> FindBoardComponent(std::string_view name);
// All the names, ", "-separated, for messages.
std::string BoardComponentList();

// A set of components. The overloads taking a name serve code that still spells components
// as text; they throw std::invalid_argument for a name that is not a component, so that a
// misspelling fails where it is written instead of meaning "present".
class ComponentSet {
 public:
  class Iterator {
   public:
    using value_type = BoardComponent;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const ComponentSet* set, std::size_t index) : set_(set), index_(index) { Skip(); }
    BoardComponent operator*() const { return static_cast<BoardComponent>(index_); }
    Iterator& operator++() {
      ++index_;
      Skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    void Skip() {
      while (index_ < kBoardComponentCount && !set_->bits_.test(index_)) ++index_;
    }
    const ComponentSet* set_ = nullptr;
    std::size_t index_ = kBoardComponentCount;
  };

  ComponentSet() = default;
  ComponentSet(std::initializer_list<BoardComponent> components);
  ComponentSet(std::initializer_list<std::string_view> names);

  bool insert(BoardComponent component);  // false when it was in the set already
  bool insert(std::string_view name);
  bool erase(BoardComponent component);
  bool erase(std::string_view name);
  bool contains(BoardComponent component) const { return bits_.test(static_cast<std::size_t>(component)); }
  bool contains(std::string_view name) const;
  bool empty() const { return bits_.none(); }
  std::size_t size() const { return bits_.count(); }
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, kBoardComponentCount); }
  bool operator==(const ComponentSet&) const = default;

 private:
  std::bitset<kBoardComponentCount> bits_;
};

struct PcdSeed {
  std::optional<std::string> tokenSpace;  // GUID text; absent: TokenPcdProtocol's space
  std::uint64_t token = 0;
  std::uint64_t value = 0;
};

// A firmware file whose raw section is an option ROM: built from `images`, or read from the
// ROM image file at `romPath` (so a user can try images of their own).
struct OptionRomFileConfig {
  std::string guid;                       // the file's name, GUID text
  std::vector<RomImageSpec> images;       // in ROM order
  std::optional<std::string> romPath;
  std::optional<std::size_t> truncateTo;  // keep only this many bytes of the ROM
};

// A firmware volume; volumes get their handles in board order, those marked
// installAfterEntry only once the driver's entry has returned. An entry with `imagePath` is a
// flash image or volume file instead: each FFS volume it holds is installed, in image order,
// at the entry's place; `files` and `ffs3` are then unused.
struct FirmwareVolumeConfig {
  std::string name;
  std::vector<OptionRomFileConfig> files;
  bool installAfterEntry = false;
  bool ffs3 = false;  // FFS3 file system instead of FFS2
  std::optional<std::string> imagePath;
};

// A DXE driver file (.ffs) the board places in one of its volumes, for the dispatcher.
struct DriverFileConfig {
  std::string ffs;              // the path, resolved against the board file's directory
  std::size_t volume = 0;       // index into Board::firmwareVolumes
  std::vector<std::uint8_t> bytes;  // the file as read when the board was loaded
};

// The built-in board's volumes: the integrated GPU's legacy display image in the first option
// ROM file, a revision-3 UEFI image for the GPU and two more IDs in the second.
std::vector<FirmwareVolumeConfig> DefaultFirmwareVolumes();

// Platform memory below 4 GiB: its bounds as a board may set it.
inline constexpr std::uint64_t kDefaultMemorySize = 64ull << 20;
inline constexpr std::uint64_t kMinimumMemorySize = 4ull << 20;
inline constexpr std::uint64_t kMaximumMemorySize = 1ull << 30;

struct Board {
  std::string name = "default";
  std::uint64_t memorySize = kDefaultMemorySize;  // bytes, a multiple of 4 KiB
  std::vector<PciFunctionConfig> pci;
  std::map<std::uint64_t, std::uint32_t> mmio;  // 32-bit MMIO registers by address
  std::map<std::uint32_t, std::uint64_t> msrs;
  // AmdPlatformSetup contents; absent means the variable does not exist.
  std::optional<std::vector<std::uint8_t>> amdPlatformSetup;
  std::vector<PcdSeed> pcds;
  ComponentSet omit;
  // Debugger attached on the CPUID probe: it acknowledges every checkpoint.
  bool debuggerAttached = false;
  bool legacyBoot = false;
  std::vector<FirmwareVolumeConfig> firmwareVolumes = DefaultFirmwareVolumes();
  // The driver-entry phase dispatches the driver files of the volumes, as a DXE core does,
  // instead of starting the image directly; without a PlatformPciDxe file among `drivers`
  // the shipped .ffs goes into the first volume.
  bool dispatch = false;
  std::vector<DriverFileConfig> drivers;
};

Board DefaultBoard();

}  // namespace sim
