// The PE32+ file format as the loader and the writer see it: the DOS stub header, the COFF
// file header, the PE32+ optional header, section headers and base relocation blocks.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim::pe {

inline constexpr std::uint16_t kDosMagic = 0x5A4D;        // "MZ"
inline constexpr std::uint32_t kPeSignature = 0x00004550;  // "PE\0\0"
inline constexpr std::uint16_t kMachineX64 = 0x8664;
inline constexpr std::uint16_t kPe32PlusMagic = 0x20B;
inline constexpr std::uint16_t kSubsystemEfiBootServiceDriver = 11;
inline constexpr std::uint16_t kFileExecutableImage = 0x0002;
inline constexpr std::uint32_t kSectionCode = 0x00000020;
inline constexpr std::uint32_t kSectionInitializedData = 0x00000040;
inline constexpr std::uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr std::uint32_t kSectionDiscardable = 0x02000000;
inline constexpr std::uint32_t kSectionExecute = 0x20000000;
inline constexpr std::uint32_t kSectionRead = 0x40000000;
inline constexpr std::uint32_t kSectionWrite = 0x80000000;

inline constexpr std::size_t kDirectoryCount = 16;
inline constexpr std::size_t kImportDirectory = 1;
inline constexpr std::size_t kCertificateDirectory = 4;  // the only one that holds a file offset
inline constexpr std::size_t kBaseRelocationDirectory = 5;

inline constexpr std::uint16_t kRelocationAbsolute = 0;
inline constexpr std::uint16_t kRelocationDir64 = 10;

#pragma pack(push, 1)
struct DosHeader {
  std::uint16_t Magic;
  std::uint8_t Unused[58];
  std::uint32_t PeOffset;  // e_lfanew
};

struct FileHeader {
  std::uint16_t Machine;
  std::uint16_t NumberOfSections;
  std::uint32_t TimeDateStamp;
  std::uint32_t PointerToSymbolTable;
  std::uint32_t NumberOfSymbols;
  std::uint16_t SizeOfOptionalHeader;
  std::uint16_t Characteristics;
};

struct DataDirectory {
  std::uint32_t VirtualAddress;
  std::uint32_t Size;
};

// The fixed part; NumberOfRvaAndSizes directories follow it.
struct OptionalHeader64 {
  std::uint16_t Magic;
  std::uint8_t MajorLinkerVersion;
  std::uint8_t MinorLinkerVersion;
  std::uint32_t SizeOfCode;
  std::uint32_t SizeOfInitializedData;
  std::uint32_t SizeOfUninitializedData;
  std::uint32_t AddressOfEntryPoint;
  std::uint32_t BaseOfCode;
  std::uint64_t ImageBase;
  std::uint32_t SectionAlignment;
  std::uint32_t FileAlignment;
  std::uint16_t MajorOperatingSystemVersion;
  std::uint16_t MinorOperatingSystemVersion;
  std::uint16_t MajorImageVersion;
  std::uint16_t MinorImageVersion;
  std::uint16_t MajorSubsystemVersion;
  std::uint16_t MinorSubsystemVersion;
  std::uint32_t Win32VersionValue;
  std::uint32_t SizeOfImage;
  std::uint32_t SizeOfHeaders;
  std::uint32_t CheckSum;
  std::uint16_t Subsystem;
  std::uint16_t DllCharacteristics;
  std::uint64_t SizeOfStackReserve;
  std::uint64_t SizeOfStackCommit;
  std::uint64_t SizeOfHeapReserve;
  std::uint64_t SizeOfHeapCommit;
  std::uint32_t LoaderFlags;
  std::uint32_t NumberOfRvaAndSizes;
};

struct SectionHeader {
  char Name[8];
  std::uint32_t VirtualSize;
  std::uint32_t VirtualAddress;
  std::uint32_t SizeOfRawData;
  std::uint32_t PointerToRawData;
  std::uint32_t PointerToRelocations;
  std::uint32_t PointerToLinenumbers;
  std::uint16_t NumberOfRelocations;
  std::uint16_t NumberOfLinenumbers;
  std::uint32_t Characteristics;
};

// Followed by (SizeOfBlock - 8) / 2 entries of Type << 12 | Offset.
struct BaseRelocationBlock {
  std::uint32_t PageRva;
  std::uint32_t SizeOfBlock;
};
#pragma pack(pop)

static_assert(sizeof(DosHeader) == 64);
static_assert(offsetof(DosHeader, PeOffset) == 0x3C);
static_assert(sizeof(FileHeader) == 20);
static_assert(offsetof(FileHeader, NumberOfSections) == 2);
static_assert(offsetof(FileHeader, SizeOfOptionalHeader) == 16);
static_assert(offsetof(FileHeader, Characteristics) == 18);
static_assert(sizeof(DataDirectory) == 8);
static_assert(sizeof(OptionalHeader64) == 112);
static_assert(offsetof(OptionalHeader64, AddressOfEntryPoint) == 16);
static_assert(offsetof(OptionalHeader64, ImageBase) == 24);
static_assert(offsetof(OptionalHeader64, SectionAlignment) == 32);
static_assert(offsetof(OptionalHeader64, FileAlignment) == 36);
static_assert(offsetof(OptionalHeader64, SizeOfImage) == 56);
static_assert(offsetof(OptionalHeader64, SizeOfHeaders) == 60);
static_assert(offsetof(OptionalHeader64, Subsystem) == 68);
static_assert(offsetof(OptionalHeader64, SizeOfStackReserve) == 72);
static_assert(offsetof(OptionalHeader64, LoaderFlags) == 104);
static_assert(offsetof(OptionalHeader64, NumberOfRvaAndSizes) == 108);
static_assert(sizeof(SectionHeader) == 40);
static_assert(offsetof(SectionHeader, VirtualSize) == 8);
static_assert(offsetof(SectionHeader, VirtualAddress) == 12);
static_assert(offsetof(SectionHeader, SizeOfRawData) == 16);
static_assert(offsetof(SectionHeader, PointerToRawData) == 20);
static_assert(offsetof(SectionHeader, Characteristics) == 36);
static_assert(sizeof(BaseRelocationBlock) == 8);
static_assert(offsetof(BaseRelocationBlock, SizeOfBlock) == 4);

}  // namespace sim::pe
