// EFI_FIRMWARE_VOLUME2_PROTOCOL instances over PI firmware volume images. A volume is parsed
// (its encapsulated sections opened) when installed and again only when its bytes have changed
// since, so every call answers for the bytes as they are. Volumes are installed on new handles
// in the order Install is called, before or after driver entry; a volume found in a
// firmware-volume-image section of an installed volume is installed right after it, as a DXE
// core does. A malformed image is not installed; its reason is kept for the report.
#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Protocol/FirmwareVolume2.h"
#include "Uefi/Uefi.h"
#include "sim/base/FaultLog.h"

namespace sim::fv {
struct OpenedVolume;
}

namespace sim {

class HandleDatabase;
class MemoryServices;

struct RejectedVolume {
  std::string name;
  std::string reason;
};

// One ReadSection call, as the platform saw it.
struct SectionRead {
  std::uint64_t sequence = 0;  // call order over all volumes
  std::size_t volume = 0;      // index into FirmwareVolumes::Volumes()
  EFI_GUID file{};
  std::uint8_t sectionType = 0;
  std::uint64_t instance = 0;
  EFI_STATUS status = 0;
  bool allocated = false;      // the platform allocated the buffer from pool
  std::uint64_t buffer = 0;    // where the section went
  std::uint64_t size = 0;      // the section size reported
  // The section as read, kept whatever becomes of the volume later. Reads that handed out the
  // same bytes share one copy (`held`), so a section read again and again costs no memory.
  std::span<const std::uint8_t> bytes;
  std::shared_ptr<const std::vector<std::uint8_t>> held;
  std::string refusal;         // why an encapsulating section on the way could not be opened
};

class FirmwareVolumes {
 public:
  FirmwareVolumes(HandleDatabase& handles, MemoryServices& memory, FaultLog& faults);
  ~FirmwareVolumes();
  FirmwareVolumes(const FirmwareVolumes&) = delete;
  FirmwareVolumes& operator=(const FirmwareVolumes&) = delete;

  // Installs the protocol over `image` on a new handle and returns it, or nullptr when the
  // image is malformed (see Rejected()) or the handle database refuses. Volumes nested in its
  // firmware-volume-image sections follow on their own handles, named "<name>/<file GUID>".
  EFI_HANDLE Install(std::string name, std::vector<std::uint8_t> image);

  // Installs every FFS2/FFS3 volume of a flash image or a volume file, in image order (each
  // followed by its nested volumes), named "<name>@<offset>". What is not an FFS volume (a
  // variable store, another file system, a damaged header) and a file without any volume
  // header go to Rejected() with the offset and reason. Returns the handles installed, nested
  // volumes' included, in installation order.
  std::vector<EFI_HANDLE> InstallImage(const std::string& name, std::span<const std::uint8_t> image);

  struct Volume {
    std::string name;
    EFI_HANDLE handle = nullptr;
    std::vector<std::uint8_t> image;
  };
  std::size_t Count() const;
  const Volume& At(std::size_t index) const;
  // The live bytes of an installed volume: tests may damage them after installation.
  std::span<std::uint8_t> MutableImage(std::size_t index);
  const EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol(std::size_t index) const;

  const std::vector<RejectedVolume>& Rejected() const { return rejected_; }
  // A volume the board named that could not be installed for a reason found outside the
  // image (its file could not be read).
  void Reject(std::string name, std::string reason) { rejected_.push_back({std::move(name), std::move(reason)}); }
  const std::vector<SectionRead>& SectionReads() const { return reads_; }

  struct Instance;  // one protocol instance and its volume

 private:
  static Instance* FromThis(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const char* service);

  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self,
                                               EFI_FV_ATTRIBUTES* attributes);
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self,
                                               EFI_FV_ATTRIBUTES* attributes);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name, VOID** buffer,
                                    UINTN* bufferSize, EFI_FV_FILETYPE* foundType,
                                    EFI_FV_FILE_ATTRIBUTES* fileAttributes, UINT32* authenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                                       EFI_SECTION_TYPE sectionType, UINTN sectionInstance, VOID** buffer,
                                       UINTN* bufferSize, UINT32* authenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, UINT32 numberOfFiles,
                                     EFI_FV_WRITE_POLICY writePolicy, VOID* fileData);
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, VOID* key,
                                       EFI_FV_FILETYPE* fileType, EFI_GUID* name,
                                       EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size);
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* informationType,
                                   UINTN* bufferSize, VOID* buffer);
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* informationType,
                                   UINTN bufferSize, const VOID* buffer);

  EFI_HANDLE InstallVolume(std::string name, std::vector<std::uint8_t> image, EFI_HANDLE parent, std::size_t depth,
                           std::size_t& budget);
  // The instance's parsed volume, parsed again first when its bytes changed.
  static const fv::OpenedVolume& Current(Instance& instance);

  // Copies `data` out as the FV2 services do: into a pool buffer when *buffer is NULL, else
  // into the caller's buffer, truncated with EFI_WARN_BUFFER_TOO_SMALL.
  EFI_STATUS CopyOut(std::span<const std::uint8_t> data, VOID** buffer, UINTN* bufferSize, bool& allocated);
  // The log's copy of `data`: the one kept already for the same bytes, or a new one.
  std::shared_ptr<const std::vector<std::uint8_t>> Keep(std::span<const std::uint8_t> data);

  HandleDatabase& handles_;
  MemoryServices& memory_;
  FaultLog& faults_;
  std::vector<std::unique_ptr<Instance>> volumes_;
  std::vector<RejectedVolume> rejected_;
  std::vector<SectionRead> reads_;
  // Every distinct content the log holds, keyed by its own bytes.
  std::unordered_map<std::string_view, std::shared_ptr<const std::vector<std::uint8_t>>> kept_;
};

}  // namespace sim
