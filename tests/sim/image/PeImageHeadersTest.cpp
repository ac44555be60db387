// The shipped PE32+ image: an x64 EFI boot-service driver with base relocations and no imports.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#ifdef PCISIM_PE_IMAGE

namespace {

#pragma pack(push, 1)
// Reads the built PE32+ file as raw bytes and checks its headers with structures declared here, so
// the result does not lean on the simulator's own parser. The DOS header leads to the PE
// signature, which is followed by the file header and then the optional header with its
// directories. Each header is copied out of the buffer before its fields are used. All of it
// compiles only when PCISIM_PE_IMAGE names the file.
struct DosHeader {
  std::uint16_t magic;
  std::uint8_t unused[58];
  std::uint32_t peOffset;
};
struct FileHeader {
  std::uint16_t machine;
  std::uint16_t numberOfSections;
  std::uint32_t timeDateStamp;
  std::uint32_t symbolTable;
  std::uint32_t numberOfSymbols;
  std::uint16_t sizeOfOptionalHeader;
  std::uint16_t characteristics;
};
struct DataDirectory {
  std::uint32_t rva;
  std::uint32_t size;
};
struct OptionalHeader64 {
  std::uint16_t magic;
  std::uint8_t linkerVersion[2];
  std::uint32_t sizeOfCode, sizeOfInitializedData, sizeOfUninitializedData, addressOfEntryPoint, baseOfCode;
  std::uint64_t imageBase;
  std::uint32_t sectionAlignment, fileAlignment;
  std::uint16_t versions[6];
  std::uint32_t win32Version, sizeOfImage, sizeOfHeaders, checkSum;
  std::uint16_t subsystem, dllCharacteristics;
  std::uint64_t stackReserve, stackCommit, heapReserve, heapCommit;
  std::uint32_t loaderFlags, numberOfRvaAndSizes;
  DataDirectory directories[16];
};
#pragma pack(pop)
// The copies below rely on these exact sizes. For the optional header that is 112 bytes of fields
// plus 16 directories of 8 bytes, 240 in all.
static_assert(sizeof(DosHeader) == 64);
static_assert(sizeof(FileHeader) == 20);
static_assert(sizeof(OptionalHeader64) == 240);

constexpr int kImportDirectory = 1;
constexpr int kBaseRelocationDirectory = 5;

// A file that cannot be opened gives an empty vector, which the first size check reports together
// with the path.
std::vector<std::uint8_t> ReadImage() {
  std::ifstream in(PCISIM_PE_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PeImageHeaders, IsAnX64BootServiceDriverWithRelocationsAndNoImports) {
  auto bytes = ReadImage();
  ASSERT_GE(bytes.size(), sizeof(DosHeader)) << PCISIM_PE_IMAGE;
  DosHeader dos;
  std::memcpy(&dos, bytes.data(), sizeof dos);
  ASSERT_EQ(dos.magic, 0x5A4D);
  ASSERT_LE(dos.peOffset + 4 + sizeof(FileHeader) + sizeof(OptionalHeader64), bytes.size());
  ASSERT_EQ(std::memcmp(bytes.data() + dos.peOffset, "PE\0\0", 4), 0);

  FileHeader file;
  std::memcpy(&file, bytes.data() + dos.peOffset + 4, sizeof file);
  EXPECT_EQ(file.machine, 0x8664);
  ASSERT_GE(file.sizeOfOptionalHeader, sizeof(OptionalHeader64));

  OptionalHeader64 optional;
  std::memcpy(&optional, bytes.data() + dos.peOffset + 4 + sizeof file, sizeof optional);
  EXPECT_EQ(optional.magic, 0x20B) << "PE32+";
  EXPECT_EQ(optional.subsystem, 11) << "EFI boot service driver";
  EXPECT_NE(optional.addressOfEntryPoint, 0u);
  // A directory exists only if the count exceeds its index, so more than 5 covers both the
  // relocation and the import entry.
  ASSERT_GT(optional.numberOfRvaAndSizes, static_cast<std::uint32_t>(kBaseRelocationDirectory));
  EXPECT_NE(optional.directories[kBaseRelocationDirectory].size, 0u) << "base relocations";
  EXPECT_EQ(optional.directories[kImportDirectory].size, 0u) << "no imports";
  EXPECT_EQ(optional.sizeOfImage % optional.sectionAlignment, 0u);
}

}  // namespace

#endif
