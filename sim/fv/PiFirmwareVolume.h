// PI firmware volume format: the volume header with its block map and extended header, FFS
// file headers (with the large-file form) and section headers (with the extended-size form).
#pragma once
#include <cstdint>
#include <span>

#include "Base.h"

namespace sim::fv {

// The FFS2 format keeps a file's size in 24 bits; the FFS3 format below also admits the large-file
// header with its 64-bit size.
inline constexpr EFI_GUID kFfs2FileSystemGuid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFfs3FileSystemGuid = {
    0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

// Stored little-endian, so the bytes in the image read 5F 46 56 48, which spell the text in order.
inline constexpr std::uint32_t kFvSignature = 0x4856465F;  // "_FVH"
inline constexpr std::uint8_t kFvHeaderRevision = 2;

// Volume attributes (EFI_FVB_ATTRIBUTES_2) that the parser and FV2 look at.
inline constexpr std::uint32_t kFvb2ReadDisabledCap = 0x00000001;
inline constexpr std::uint32_t kFvb2ReadEnabledCap = 0x00000002;
inline constexpr std::uint32_t kFvb2ReadStatus = 0x00000004;
inline constexpr std::uint32_t kFvb2MemoryMapped = 0x00000200;
// Set when erased flash reads as ones. The file state bits further down are then stored inverted.
inline constexpr std::uint32_t kFvb2ErasePolarity = 0x00000800;
// The alignment field starts at bit 16 and holds a power of two: 0x00030000 >> 16 is 3, and 1 << 3
// gives 8 bytes.
inline constexpr std::uint32_t kFvb2Alignment8 = 0x00030000;

// A run of NumBlocks blocks of Length bytes each, so 16 blocks of 0x1000 cover 0x10000 bytes. An
// entry with both fields zero ends the map.
struct FvBlockMapEntry {
  std::uint32_t NumBlocks;
  std::uint32_t Length;
} PACKED;
static_assert(sizeof(FvBlockMapEntry) == 8);
static_assert(OFFSET_OF(FvBlockMapEntry, NumBlocks) == 0);
static_assert(OFFSET_OF(FvBlockMapEntry, Length) == 4);

// EFI_FIRMWARE_VOLUME_HEADER up to its block map, which follows at 0x38.
struct FirmwareVolumeHeader {
  std::uint8_t ZeroVector[16];
  EFI_GUID FileSystemGuid;
  std::uint64_t FvLength;
  std::uint32_t Signature;
  std::uint32_t Attributes;
  // Counts the block map too: one entry and the terminator make 0x38 + 8 + 8 = 0x48.
  std::uint16_t HeaderLength;
  std::uint16_t Checksum;
  // Counted from the start of the volume; zero means there is no extended header.
  std::uint16_t ExtHeaderOffset;
  std::uint8_t Reserved;
  std::uint8_t Revision;
} PACKED;
static_assert(sizeof(FirmwareVolumeHeader) == 0x38);
static_assert(OFFSET_OF(FirmwareVolumeHeader, ZeroVector) == 0x00);
static_assert(OFFSET_OF(FirmwareVolumeHeader, FileSystemGuid) == 0x10);
static_assert(OFFSET_OF(FirmwareVolumeHeader, FvLength) == 0x20);
static_assert(OFFSET_OF(FirmwareVolumeHeader, Signature) == 0x28);
static_assert(OFFSET_OF(FirmwareVolumeHeader, Attributes) == 0x2C);
static_assert(OFFSET_OF(FirmwareVolumeHeader, HeaderLength) == 0x30);
static_assert(OFFSET_OF(FirmwareVolumeHeader, Checksum) == 0x32);
static_assert(OFFSET_OF(FirmwareVolumeHeader, ExtHeaderOffset) == 0x34);
static_assert(OFFSET_OF(FirmwareVolumeHeader, Reserved) == 0x36);
static_assert(OFFSET_OF(FirmwareVolumeHeader, Revision) == 0x37);

// EFI_FIRMWARE_VOLUME_EXT_HEADER; ExtHeaderSize counts this header and its entries.
struct FirmwareVolumeExtHeader {
  EFI_GUID FvName;
  std::uint32_t ExtHeaderSize;
} PACKED;
static_assert(sizeof(FirmwareVolumeExtHeader) == 20);
static_assert(OFFSET_OF(FirmwareVolumeExtHeader, FvName) == 0);
static_assert(OFFSET_OF(FirmwareVolumeExtHeader, ExtHeaderSize) == 16);

// EFI_FFS_FILE_HEADER; the large-file form adds ExtendedSize and leaves Size zero.
struct FfsFileHeader {
  EFI_GUID Name;
  // Computed with FileChecksum and State taken as zero, since both change after the header is
  // written.
  std::uint8_t HeaderChecksum;
  std::uint8_t FileChecksum;
  std::uint8_t Type;
  std::uint8_t Attributes;
  // Little-endian and counting the header as well as the data; read it with ReadSize24.
  std::uint8_t Size[3];
  std::uint8_t State;
} PACKED;
static_assert(sizeof(FfsFileHeader) == 0x18);
static_assert(OFFSET_OF(FfsFileHeader, Name) == 0x00);
static_assert(OFFSET_OF(FfsFileHeader, HeaderChecksum) == 0x10);
static_assert(OFFSET_OF(FfsFileHeader, FileChecksum) == 0x11);
static_assert(OFFSET_OF(FfsFileHeader, Type) == 0x12);
static_assert(OFFSET_OF(FfsFileHeader, Attributes) == 0x13);
static_assert(OFFSET_OF(FfsFileHeader, Size) == 0x14);
static_assert(OFFSET_OF(FfsFileHeader, State) == 0x17);

// ExtendedSize takes the place of Common.Size, and the file's data starts at 0x20 instead of 0x18.
struct FfsFileHeader2 {
  FfsFileHeader Common;
  std::uint64_t ExtendedSize;
} PACKED;
static_assert(sizeof(FfsFileHeader2) == 0x20);
static_assert(OFFSET_OF(FfsFileHeader2, ExtendedSize) == 0x18);

inline constexpr std::uint8_t kFfsAttribLargeFile = 0x01;
inline constexpr std::uint8_t kFfsAttribDataAlignment2 = 0x02;
inline constexpr std::uint8_t kFfsAttribFixed = 0x04;
// A mask over bits 3 to 5, not a single flag; shift right by 3 to get the alignment code.
inline constexpr std::uint8_t kFfsAttribDataAlignment = 0x38;
inline constexpr std::uint8_t kFfsAttribChecksum = 0x40;
inline constexpr std::uint8_t kFfsFixedChecksum = 0xAA;  // file checksum when the data is not summed

// File state bits, as they read with an erase polarity of 0.
inline constexpr std::uint8_t kFileHeaderConstruction = 0x01;
// Bits are added as a file moves through its life, so the highest one set tells its state. A
// complete file has 0x01, 0x02 and 0x04 set, which is 0x07; with an erase polarity of 1 the same
// state is stored as 0xF8.
inline constexpr std::uint8_t kFileHeaderValid = 0x02;
inline constexpr std::uint8_t kFileDataValid = 0x04;
inline constexpr std::uint8_t kFileMarkedForUpdate = 0x08;
inline constexpr std::uint8_t kFileDeleted = 0x10;
inline constexpr std::uint8_t kFileHeaderInvalid = 0x20;

inline constexpr std::uint8_t kFileTypeRaw = 0x01;
inline constexpr std::uint8_t kFileTypeFreeform = 0x02;
inline constexpr std::uint8_t kFileTypeFfsPad = 0xF0;

struct CommonSectionHeader {
  std::uint8_t Size[3];
  std::uint8_t Type;
} PACKED;
static_assert(sizeof(CommonSectionHeader) == 4);
static_assert(OFFSET_OF(CommonSectionHeader, Size) == 0);
static_assert(OFFSET_OF(CommonSectionHeader, Type) == 3);

// Used when Size reads 0xFFFFFF.
struct CommonSectionHeader2 {
  CommonSectionHeader Common;
  std::uint32_t ExtendedSize;
} PACKED;
static_assert(sizeof(CommonSectionHeader2) == 8);
static_assert(OFFSET_OF(CommonSectionHeader2, ExtendedSize) == 4);

// This value is taken as the marker, so a section of exactly 0xFFFFFF bytes has to use the
// extended form as well.
inline constexpr std::uint32_t kSectionSizeExtended = 0xFFFFFF;

// The bytes 34 12 00 give 0x1234. Taking the array by reference makes the compiler reject a field
// of another length.
inline std::uint32_t ReadSize24(const std::uint8_t (&size)[3]) {
  return std::uint32_t{size[0]} | std::uint32_t{size[1]} << 8 | std::uint32_t{size[2]} << 16;
}
// Bits above the 24th are dropped, so 0x01000000 would be written as zero. Callers must pick the
// extended header for sizes that do not fit.
inline void WriteSize24(std::uint8_t (&size)[3], std::uint32_t value) {
  size[0] = static_cast<std::uint8_t>(value);
  size[1] = static_cast<std::uint8_t>(value >> 8);
  size[2] = static_cast<std::uint8_t>(value >> 16);
}

// Wraps modulo 256: F0 and 20 sum to 0x10. An empty span gives zero.
inline std::uint8_t Sum8(std::span<const std::uint8_t> bytes) {
  std::uint8_t sum = 0;
  for (std::uint8_t b : bytes) sum = static_cast<std::uint8_t>(sum + b);
  return sum;
}

// Sum of little-endian 16-bit words; the header checksum makes it zero.
inline std::uint16_t Sum16(std::span<const std::uint8_t> bytes) {
  std::uint16_t sum = 0;
  // Writing the test as i + 1 < size keeps an empty span from underflowing, and leaves a trailing
  // odd byte out of the sum.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    sum = static_cast<std::uint16_t>(sum + (bytes[i] | bytes[i + 1] << 8));
  }
  return sum;
}

}  // namespace sim::fv
