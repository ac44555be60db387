/*
 * Publishes firmware volume images as instances of EFI_FIRMWARE_VOLUME2_PROTOCOL and serves file
 * and section reads from an index built at installation. InstallVolume opens the image, registers
 * the instance and then installs the volumes nested in its files. Each service starts at FromThis,
 * which maps the protocol pointer back to its instance through a process-wide table; those that
 * read go on through Current, which rebuilds the index if the bytes were changed. ReadSection also
 * logs its calls, with a kept copy of the section it returned.
 */
#include "sim/fv/FirmwareVolumes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

#include "sim/base/PlatformTime.h"
#include "sim/ActivePlatform.h"
#include "sim/dxe/HandleDatabase.h"
#include "sim/dxe/MemoryServices.h"
#include "sim/fv/FlashImage.h"
#include "sim/fv/PiFirmwareVolume.h"
#include "sim/fv/Sections.h"
#include "sim/fv/VolumeParser.h"
#include "sim/dxe/SmmCalloutCheck.h"
#include "sim/smm/Smm.h"
#include "sim/base/GuidNames.h"

namespace sim {
namespace {

constexpr EFI_FV_FILE_ATTRIBUTES kFileAttribFixed = 0x00000100;
constexpr EFI_FV_FILE_ATTRIBUTES kFileAttribMemoryMapped = 0x00000200;

// EFI_FV_FILE_ATTRIB_ALIGNMENT (a power of two) from the FFS alignment attributes.
EFI_FV_FILE_ATTRIBUTES FileAttributes(const fv::FfsFile& file, std::uint32_t volumeAttributes) {
  // The tables hold exponents indexed by the three alignment bits: index 3 gives 9, a 512-byte
  // alignment, or 20, which is 1 MiB, when the second alignment attribute is set.
  static constexpr std::uint8_t kAlignment[] = {0, 4, 7, 9, 10, 12, 15, 16};
  static constexpr std::uint8_t kAlignment2[] = {17, 18, 19, 20, 21, 22, 23, 24};
  unsigned index = (file.attributes & fv::kFfsAttribDataAlignment) >> 3;
  EFI_FV_FILE_ATTRIBUTES attributes =
      (file.attributes & fv::kFfsAttribDataAlignment2) ? kAlignment2[index] : kAlignment[index];
  if (file.attributes & fv::kFfsAttribFixed) attributes |= kFileAttribFixed;
  if (volumeAttributes & fv::kFvb2MemoryMapped) attributes |= kFileAttribMemoryMapped;
  return attributes;
}

// No section extraction for what the section needs (EFI_PROTOCOL_ERROR).
constexpr EFI_STATUS kProtocolError = EncodeError(24);
// Section reads the log has room for from its first read: an option ROM scan's few. A boot's
// 80 or so grow it further; room for those up front would cost fresh pages on every platform.
constexpr std::size_t kFirstReadsRoom = 16;
// Volumes nested in volumes: deeper ones are refused, so a hostile image cannot recurse far.
constexpr std::size_t kMaxVolumeNesting = 4;

// The status ReadSection returns when its search ends at a refused section. A missing extraction
// method and an exceeded limit are told apart; every other refusal counts as damage.
EFI_STATUS RefusalStatus(fv::Refusal refusal) {
  switch (refusal) {
    case fv::Refusal::Unsupported: return kProtocolError;
    case fv::Refusal::OverLimit: return EFI_OUT_OF_RESOURCES;
    default: return EFI_VOLUME_CORRUPTED;
  }
}

}  // namespace

// One installed volume. The protocol structure is embedded, so the address callers hold as This is
// good only as long as the instance; instances are therefore held by pointer and stay put when
// volumes_ grows.
struct FirmwareVolumes::Instance {
  EFI_FIRMWARE_VOLUME2_PROTOCOL protocol{};
  FirmwareVolumes* owner = nullptr;
  std::size_t index = 0;
  Volume volume;
  fv::OpenedVolume opened;
  // Once the bytes were handed out for writing, each call compares them with the bytes the
  // index was built from; otherwise nothing can change them.
  bool exposed = false;
  std::vector<std::uint8_t> parsedBytes;
};

namespace {

// Live protocol instances, so that a service can tell one of its own from a stray pointer.
std::map<const EFI_FIRMWARE_VOLUME2_PROTOCOL*, FirmwareVolumes::Instance*>& LiveInstances() {
  static std::map<const EFI_FIRMWARE_VOLUME2_PROTOCOL*, FirmwareVolumes::Instance*> live;
  return live;
}

}  // namespace

FirmwareVolumes::FirmwareVolumes(HandleDatabase& handles, MemoryServices& memory, FaultLog& faults)
    : handles_(handles), memory_(memory), faults_(faults) {}

// The table is shared by all FirmwareVolumes objects and outlives them, so the entries must go
// before the instances are freed.
FirmwareVolumes::~FirmwareVolumes() {
  for (const auto& instance : volumes_) LiveInstances().erase(&instance->protocol);
}

EFI_HANDLE FirmwareVolumes::Install(std::string name, std::vector<std::uint8_t> image) {
  // Passed on by reference, so a volume and everything nested in it draw on one allowance.
  // InstallImage calls Install once per volume, which gives each its own.
  std::size_t budget = fv::kMaxDecompressedPerVolume;
  return InstallVolume(std::move(name), std::move(image), nullptr, 0, budget);
}

std::vector<EFI_HANDLE> FirmwareVolumes::InstallImage(const std::string& name, std::span<const std::uint8_t> image) {
  std::vector<EFI_HANDLE> handles;
  fv::FlashScan scan = fv::ScanFlashImage(image);
  if (scan.volumes.empty() && scan.others.empty()) {
    rejected_.push_back({name, fmt::format("no firmware volume header in its {:#x} bytes", image.size())});
    return handles;
  }
  // Volumes and the rest, in image order.
  std::size_t other = 0;
  // This merge relies on both lists ascending by offset. With volumes at 0x1000 and 0x3000 and
  // other contents at 0x0 and 0x2000, it rejects 0x0, installs 0x1000, rejects 0x2000 and installs
  // 0x3000.
  for (const fv::FlashVolume& volume : scan.volumes) {
    for (; other < scan.others.size() && scan.others[other].offset < volume.offset; ++other) {
      rejected_.push_back({fmt::format("{}@{:#x}", name, scan.others[other].offset), scan.others[other].reason});
    }
    std::size_t first = volumes_.size();
    (void)Install(fmt::format("{}@{:#x}", name, volume.offset),
                  std::vector<std::uint8_t>(volume.bytes.begin(), volume.bytes.end()));
    // One Install can add several volumes, the outer one first and then its nested ones, or none
    // when it is rejected, so the handles are taken from what volumes_ gained.
    for (std::size_t i = first; i < volumes_.size(); ++i) handles.push_back(volumes_[i]->volume.handle);
  }
  for (; other < scan.others.size(); ++other) {
    rejected_.push_back({fmt::format("{}@{:#x}", name, scan.others[other].offset), scan.others[other].reason});
  }
  return handles;
}

// Returns null and adds to rejected_ when the volume cannot be installed. A nested volume that
// fails does not undo its parent, as the recursive call's result is dropped.
EFI_HANDLE FirmwareVolumes::InstallVolume(std::string name, std::vector<std::uint8_t> image, EFI_HANDLE parent,
                                          std::size_t depth, std::size_t& budget) {
  // The outermost volume has depth 0, so nesting levels 1 to 4 pass and level 5 is refused.
  if (depth > kMaxVolumeNesting) {
    rejected_.push_back({std::move(name), fmt::format("volume nested deeper than {} levels", kMaxVolumeNesting)});
    return nullptr;
  }
  auto instance = std::make_unique<Instance>();
  // Moved into place before it is opened, so the index is built from the bytes the instance keeps.
  // The name is moved only after the check below, because a rejection still needs it.
  instance->volume.image = std::move(image);
  instance->opened = fv::OpenVolume(instance->volume.image, budget);
  if (!instance->opened.parsed.Ok()) {
    rejected_.push_back({std::move(name), instance->opened.parsed.error});
    return nullptr;
  }
  // Charged before the nested volumes are opened, which get what remains.
  budget -= instance->opened.bytes.decompressed;
  instance->owner = this;
  instance->index = volumes_.size();
  instance->volume.name = std::move(name);
  EFI_FIRMWARE_VOLUME2_PROTOCOL& protocol = instance->protocol;
  protocol.GetVolumeAttributes = GetVolumeAttributes;
  protocol.SetVolumeAttributes = SetVolumeAttributes;
  protocol.ReadFile = ReadFile;
  protocol.ReadSection = ReadSection;
  protocol.WriteFile = WriteFile;
  protocol.GetNextFile = GetNextFile;
  protocol.KeySize = sizeof(UINT64);
  protocol.ParentHandle = parent;
  protocol.GetInfo = GetInfo;
  protocol.SetInfo = SetInfo;

  // Live before installation: a notification of the installation may read at once.
  LiveInstances()[&protocol] = instance.get();
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = handles_.InstallProtocolInterface(&handle, gEfiFirmwareVolume2ProtocolGuid, &protocol);
  // The table entry has to go before the return frees the instance. The name was moved above, so
  // the message takes it from the instance.
  if (EFI_ERROR(status)) {
    LiveInstances().erase(&protocol);
    rejected_.push_back({instance->volume.name, fmt::format("the handle database refused it ({:#x})", status)});
    return nullptr;
  }
  instance->volume.handle = handle;
  // The pointer is empty after the move below, and recursive calls may make volumes_ reallocate;
  // the Instance itself keeps its address, so this reference holds.
  Instance& installed = *instance;
  volumes_.push_back(std::move(instance));

  const fv::OpenedVolume& opened = installed.opened;
  // opened.files and opened.parsed.files run in parallel: index i gives both the section tree to
  // search and the GUID that goes into the nested volume's name.
  for (std::size_t i = 0; i < opened.files.size(); ++i) {
    std::vector<const fv::SectionNode*> images;
    fv::CollectVolumeImages(opened.files[i].sections, images);
    for (const fv::SectionNode* section : images) {
      (void)InstallVolume(installed.volume.name + "/" + GuidText(opened.parsed.files[i].name),
                          std::vector<std::uint8_t>(section->data.begin(), section->data.end()), handle, depth + 1,
                          budget);
    }
  }
  return handle;
}

// Services take the index from here and not from instance.opened, so that they see changed bytes.
// A rebuild replaces the whole index, and references from an earlier call must not be used across
// it. If the changed bytes do not parse, the services that read answer EFI_VOLUME_CORRUPTED;
// nested volumes are not installed anew.
const fv::OpenedVolume& FirmwareVolumes::Current(Instance& instance) {
  if (instance.exposed && instance.volume.image != instance.parsedBytes) {
    instance.opened = fv::OpenVolume(instance.volume.image);
    instance.parsedBytes = instance.volume.image;
  }
  return instance.opened;
}

std::size_t FirmwareVolumes::Count() const { return volumes_.size(); }
const FirmwareVolumes::Volume& FirmwareVolumes::At(std::size_t index) const { return volumes_.at(index)->volume; }
std::span<std::uint8_t> FirmwareVolumes::MutableImage(std::size_t index) {
  Instance& instance = *volumes_.at(index);
  // The snapshot is taken once, while image and index still agree. A later one could capture bytes
  // already changed, and Current would then see no difference and serve the old index.
  if (!instance.exposed) {
    instance.exposed = true;
    instance.parsedBytes = instance.volume.image;
  }
  return instance.volume.image;
}
const EFI_FIRMWARE_VOLUME2_PROTOCOL* FirmwareVolumes::Protocol(std::size_t index) const {
  return &volumes_.at(index)->protocol;
}

// Returns null for an unknown This, which the services answer with EFI_INVALID_PARAMETER. The
// pointer serves only as a lookup key and is never dereferenced, so a stray one can be reported.
// The callout check comes first and so covers those calls too.
FirmwareVolumes::Instance* FirmwareVolumes::FromThis(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const char* service) {
  CheckSmmCalloutFormatted("EFI_FIRMWARE_VOLUME2_PROTOCOL.{} (a DXE protocol)", service);
  auto it = LiveInstances().find(self);
  if (it != LiveInstances().end()) return it->second;
  // A `This` that is no instance leads to no owner: the fault goes to the active platform.
  if (FaultLog* faults = ActivePlatformScope::Find(&ActiveParts::faults)) {
    faults->Record("fv2-bad-this",
                   fmt::format("EFI_FIRMWARE_VOLUME2_PROTOCOL.{} called with This = {}, which is no volume's "
                               "protocol instance",
                               service, static_cast<const void*>(self)));
  }
  return nullptr;
}

// The buffer convention shared by ReadFile and ReadSection. With *buffer null the block comes from
// pool and the incoming size is ignored; if that allocation fails, neither output changes.
// Otherwise at most *bufferSize bytes are copied and *bufferSize becomes the full size: 0x400
// bytes into a 0x100 buffer copies 0x100, sets 0x400 and returns EFI_WARN_BUFFER_TOO_SMALL.
EFI_STATUS FirmwareVolumes::CopyOut(std::span<const std::uint8_t> data, VOID** buffer, UINTN* bufferSize,
                                    bool& allocated) {
  if (*buffer == nullptr) {
    VOID* block = nullptr;
    if (EFI_ERROR(memory_.AllocatePool(EfiBootServicesData, data.size(), &block)) || block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memcpy(block, data.data(), data.size());
    *buffer = block;
    *bufferSize = data.size();
    allocated = true;
    return EFI_SUCCESS;
  }
  std::size_t copied = std::min<std::size_t>(*bufferSize, data.size());
  std::memcpy(*buffer, data.data(), copied);
  *bufferSize = data.size();
  return copied < data.size() ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumes::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self,
                                                       EFI_FV_ATTRIBUTES* attributes) {
  PlatformTimeScope platformTime;
  Instance* instance = FromThis(self, "GetVolumeAttributes");
  if (instance == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes == nullptr) {
    instance->owner->faults_.Record("fv2-null-argument", "GetVolumeAttributes called with a NULL FvAttributes");
    return EFI_INVALID_PARAMETER;
  }
  // There is no read status test here, unlike in the file and section reads, so a volume with
  // reads disabled still reports its attributes.
  const fv::ParsedVolume& parsed = Current(*instance).parsed;
  if (!parsed.Ok()) return EFI_VOLUME_CORRUPTED;
  *attributes = parsed.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolumes::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self,
                                                       EFI_FV_ATTRIBUTES* attributes) {
  PlatformTimeScope platformTime;
  (void)attributes;
  return FromThis(self, "SetVolumeAttributes") == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolumes::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                                            VOID** buffer, UINTN* bufferSize, EFI_FV_FILETYPE* foundType,
                                            EFI_FV_FILE_ATTRIBUTES* fileAttributes, UINT32* authenticationStatus) {
  PlatformTimeScope platformTime;
  Instance* instance = FromThis(self, "ReadFile");
  if (instance == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareVolumes& owner = *instance->owner;
  if (name == nullptr || bufferSize == nullptr || foundType == nullptr || fileAttributes == nullptr ||
      authenticationStatus == nullptr) {
    owner.faults_.Record("fv2-null-argument",
                         "ReadFile called with a NULL NameGuid, BufferSize, FoundType, FileAttributes or "
                         "AuthenticationStatus");
    return EFI_INVALID_PARAMETER;
  }
  const fv::ParsedVolume& parsed = Current(*instance).parsed;
  if (!parsed.Ok()) return EFI_VOLUME_CORRUPTED;
  if (!(parsed.attributes & fv::kFvb2ReadStatus)) return EFI_ACCESS_DENIED;
  const fv::FfsFile* file = fv::FindFile(parsed, *name);
  if (file == nullptr) return EFI_NOT_FOUND;
  *foundType = file->type;
  *fileAttributes = FileAttributes(*file, parsed.attributes);
  *authenticationStatus = 0;
  // A null buffer asks for the size only, while a null *buffer asks CopyOut to allocate. Type,
  // attributes and authentication status are already set in both cases, and stay set when the copy
  // is cut short.
  if (buffer == nullptr) {
    *bufferSize = file->data.size();
    return EFI_SUCCESS;
  }
  bool allocated = false;
  return owner.CopyOut(file->data, buffer, bufferSize, allocated);
}

EFI_STATUS EFIAPI FirmwareVolumes::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* name,
                                               EFI_SECTION_TYPE sectionType, UINTN sectionInstance, VOID** buffer,
                                               UINTN* bufferSize, UINT32* authenticationStatus) {
  PlatformTimeScope platformTime;
  Instance* instance = FromThis(self, "ReadSection");
  if (instance == nullptr) return EFI_INVALID_PARAMETER;
  FirmwareVolumes& owner = *instance->owner;
  // The record is started before the arguments are checked, so failed calls are logged as well. A
  // call with a bad This leaves none, having no owner to log to.
  SectionRead read;
  read.sequence = owner.reads_.size();
  read.volume = instance->index;
  read.sectionType = sectionType;
  read.instance = sectionInstance;
  // Each return from here on goes through finish exactly once, as it moves the record into the
  // log.
  auto finish = [&](EFI_STATUS status) {
    read.status = status;
    // Grown from one, the log would move five times before a scan's reads fit.
    if (owner.reads_.capacity() == 0) owner.reads_.reserve(kFirstReadsRoom);
    owner.reads_.push_back(std::move(read));
    return status;
  };
  if (name == nullptr || buffer == nullptr || bufferSize == nullptr || authenticationStatus == nullptr) {
    owner.faults_.Record("fv2-null-argument",
                         "ReadSection called with a NULL NameGuid, Buffer, BufferSize or AuthenticationStatus");
    return finish(EFI_INVALID_PARAMETER);
  }
  read.file = *name;
  const fv::ParsedVolume& parsed = Current(*instance).parsed;
  if (!parsed.Ok()) return finish(EFI_VOLUME_CORRUPTED);
  if (!(parsed.attributes & fv::kFvb2ReadStatus)) return finish(EFI_ACCESS_DENIED);
  const fv::FfsFile* file = fv::FindFile(parsed, *name);
  if (file == nullptr || !fv::IsSectionedFileType(file->type)) return finish(EFI_NOT_FOUND);
  // The pointer difference recovers the file's index, which is also that of its section tree. This
  // second Current call finds the bytes as the first left them, so it rebuilds nothing and the
  // file pointer stays valid.
  const fv::SectionTree& tree = Current(*instance).files[static_cast<std::size_t>(file - parsed.files.data())];
  fv::SectionMatch match = fv::FindSection(tree.sections, sectionType, sectionInstance);
  // Tested before the plain miss below, so that a refused section yields its own status and reason
  // and not EFI_NOT_FOUND.
  if (match.refused != nullptr) {
    read.refusal = fmt::format("{} section at {:#x}: {}", fv::SectionTypeName(match.refused->type),
                               match.refused->offset, match.refused->reason);
    return finish(RefusalStatus(match.refused->refusal));
  }
  const fv::SectionNode* found = match.section;
  if (found == nullptr) return finish(EFI_NOT_FOUND);

  *authenticationStatus = 0;
  EFI_STATUS status = owner.CopyOut(found->data, buffer, bufferSize, read.allocated);
  // EFI_ERROR is false for the too-small warning, so a shortened copy is recorded too, with the
  // section's full size and bytes and not just the part that fitted.
  if (!EFI_ERROR(status)) {
    read.buffer = reinterpret_cast<std::uint64_t>(*buffer);
    read.size = found->data.size();
    read.held = owner.Keep(found->data);
    read.bytes = *read.held;
  }
  return finish(status);
}

// Equal contents share one copy, so a section read many times is stored once. The log can still
// show it after the volume's bytes change or the caller frees its buffer.
std::shared_ptr<const std::vector<std::uint8_t>> FirmwareVolumes::Keep(std::span<const std::uint8_t> data) {
  const std::string_view key(reinterpret_cast<const char*>(data.data()), data.size());
  if (auto it = kept_.find(key); it != kept_.end()) return it->second;
  auto copy = std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end());
  // The key views the copy's bytes and not the caller's, which may change or go away. The entry
  // holds the copy as well, so key and bytes last equally long.
  kept_.emplace(std::string_view(reinterpret_cast<const char*>(copy->data()), copy->size()), copy);
  return copy;
}

EFI_STATUS EFIAPI FirmwareVolumes::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, UINT32 numberOfFiles,
                                             EFI_FV_WRITE_POLICY writePolicy, VOID* fileData) {
  PlatformTimeScope platformTime;
  (void)numberOfFiles;
  (void)writePolicy;
  (void)fileData;
  // Volumes are read-only through the protocol, so This alone decides the answer and the other
  // arguments are not looked at.
  return FromThis(self, "WriteFile") == nullptr ? EFI_INVALID_PARAMETER : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolumes::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, VOID* key,
                                               EFI_FV_FILETYPE* fileType, EFI_GUID* name,
                                               EFI_FV_FILE_ATTRIBUTES* attributes, UINTN* size) {
  PlatformTimeScope platformTime;
  Instance* instance = FromThis(self, "GetNextFile");
  if (instance == nullptr) return EFI_INVALID_PARAMETER;
  if (key == nullptr || fileType == nullptr || name == nullptr || attributes == nullptr || size == nullptr) {
    instance->owner->faults_.Record("fv2-null-argument", "GetNextFile called with a NULL argument");
    return EFI_INVALID_PARAMETER;
  }
  const fv::ParsedVolume& parsed = Current(*instance).parsed;
  if (!parsed.Ok()) return EFI_VOLUME_CORRUPTED;
  if (!(parsed.attributes & fv::kFvb2ReadStatus)) return EFI_ACCESS_DENIED;
  UINT64 next = 0;  // index of the next file to look at; a zeroed key starts the walk
  // Copied and not cast, as the caller's key buffer comes with no promise of alignment.
  // InstallVolume announces its length in KeySize.
  std::memcpy(&next, key, sizeof next);
  // With visible files pad, driver and freeform, a zero key and EFI_FV_FILETYPE_ALL, the first
  // call skips index 0, returns 1 and stores 2; the second returns 2 and stores 3; the third finds
  // nothing and leaves the key alone.
  for (std::size_t index = next; index < parsed.files.size(); ++index) {
    const fv::FfsFile& file = parsed.files[index];
    if (!file.visible) continue;
    // Pad files are skipped only for EFI_FV_FILETYPE_ALL; asking for their own type returns them.
    // *fileType is overwritten with the type found, so a caller walking all files has to set it
    // back before each call.
    if (*fileType == EFI_FV_FILETYPE_ALL ? file.type == fv::kFileTypeFfsPad : file.type != *fileType) continue;
    *fileType = file.type;
    *name = file.name;
    *attributes = FileAttributes(file, parsed.attributes);
    *size = file.data.size();
    next = index + 1;
    std::memcpy(key, &next, sizeof next);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolumes::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* informationType,
                                           UINTN* bufferSize, VOID* buffer) {
  PlatformTimeScope platformTime;
  (void)informationType;
  (void)bufferSize;
  (void)buffer;
  // No information type is offered, so a valid instance gets EFI_UNSUPPORTED whatever is asked;
  // SetInfo answers the same way.
  return FromThis(self, "GetInfo") == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolumes::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* self, const EFI_GUID* informationType,
                                           UINTN bufferSize, const VOID* buffer) {
  PlatformTimeScope platformTime;
  (void)informationType;
  (void)bufferSize;
  (void)buffer;
  return FromThis(self, "SetInfo") == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}

}  // namespace sim
