// EFI_FIRMWARE_VOLUME2_PROTOCOL over volume images, as a driver calls it.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sim/Platform.h"
#include "sim/fv/FirmwareVolumes.h"
#include "sim/fv/Sections.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/base/GuidNames.h"

namespace {

using namespace sim::fv;
using Bytes = std::vector<std::uint8_t>;

// Builds firmware volume images in memory, installs them on a simulated platform and reads them
// back through the protocol's function pointers. Contents come from Pattern with a seed, so a test
// can recompute the bytes it expects. InstallOne installs an image and returns its protocol, and
// Read wraps ReadSection for the tests. A null buffer makes a read allocate pool that the caller
// frees, while a non-null one is filled up to the stated size. Other tests change installed bytes,
// inspect the read log, or install broken, nested and flash images.
constexpr EFI_GUID kFile = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Differs from kFile in the last byte only, so a lookup has to compare the whole GUID.
constexpr EFI_GUID kOther = {0x5A5A5A5A, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 9}};
constexpr EFI_GUID kAbsent = {0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};

// Byte i is the seed XOR the low byte of i * 7: seed 0x40 gives 0x40, 0x47, 0x4E. Two different
// seeds differ at every index, so bytes from the wrong section or volume cannot match by chance.
Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed ^ (i * 7));
  return bytes;
}

// Makes a pad file, then kFile with a name section and raw sections of 100 and 3 bytes, then
// kOther. Tests depend on this order and on the sizes, and some compute byte offsets from them.
// The short raw section uses seed + 1 to tell it from the long one.
Bytes Volume(std::uint8_t seed, std::uint32_t attributes = VolumeSpec{}.attributes) {
  VolumeSpec spec;
  spec.attributes = attributes;
  FileSpec file;
  file.name = kFile;
  file.sections = {UserInterfaceSection(u"Rom"), RawSection(Pattern(100, seed)), RawSection(Pattern(3, seed + 1))};
  FileSpec other;
  other.name = kOther;
  other.type = kFileTypeRaw;
  // A body in place of sections: the file can be read whole, but a section search in it finds
  // nothing.
  other.body = Pattern(12, seed);
  // kFile keeps the default data checksum, which is why tests that patch its bytes must preserve
  // their sum.
  other.checksumData = false;
  spec.files = {PadFile(8), file, other};
  return BuildVolume(spec);
}

class FirmwareVolume2 : public ::testing::Test {
 protected:
  // The default board's volumes are removed before the platform is built, so the first volume a
  // test installs has index 0.
  FirmwareVolume2() {
    board.firmwareVolumes.clear();
    platform = std::make_unique<sim::Platform>(board);
    volumes = &platform->volumes();
  }

  // Returns the protocol of the last volume in the list. Use it for images without nested volumes:
  // a nested volume is added after its parent and would be the one returned.
  const EFI_FIRMWARE_VOLUME2_PROTOCOL* InstallOne(Bytes image) {
    EXPECT_NE(volumes->Install("test", std::move(image)), nullptr);
    return volumes->Protocol(volumes->Count() - 1);
  }

  EFI_STATUS Read(const EFI_FIRMWARE_VOLUME2_PROTOCOL* fv, const EFI_GUID& name, std::uint8_t type, UINTN instance,
                  VOID** buffer, UINTN* size) {
    // Starts as a nonzero value, so the check for 0 below proves that the call wrote it.
    UINT32 authentication = 0xFFFFFFFF;
    EFI_STATUS status = fv->ReadSection(fv, &name, type, instance, buffer, size, &authentication);
    // EFI_ERROR is false for warnings, so a truncated read must also set the authentication
    // status.
    if (!EFI_ERROR(status)) {
      EXPECT_EQ(authentication, 0u);
    }
    return status;
  }

  // Declared before the platform, so it is constructed first and destroyed last.
  sim::Board board = sim::DefaultBoard();
  std::unique_ptr<sim::Platform> platform;
  // Borrowed from the platform, so it must not be used after platform.reset().
  sim::FirmwareVolumes* volumes = nullptr;
};

TEST_F(FirmwareVolume2, ReadSectionWithoutABufferAllocatesBootServicesPool) {
  auto* fv = InstallOne(Volume(0x40));
  // Null asks the call to allocate the buffer, and size is then purely an output.
  VOID* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  ASSERT_NE(buffer, nullptr);
  // The size counts the section's data without its 4-byte header.
  EXPECT_EQ(size, 100u);
  auto pool = platform->memory().FindPool(reinterpret_cast<std::uint64_t>(buffer));
  ASSERT_TRUE(pool.has_value()) << "the buffer is a pool block the caller can free";
  EXPECT_EQ(pool->type, EfiBootServicesData);
  EXPECT_EQ(pool->size, 100u);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size), Pattern(100, 0x40));
  EXPECT_EQ(platform->memory().FreePool(buffer), EFI_SUCCESS);
  EXPECT_TRUE(platform->faults().Empty());
}

TEST_F(FirmwareVolume2, ReadSectionIntoTheCallersBufferTruncatesWithAWarning) {
  auto* fv = InstallOne(Volume(0x41));
  // The buffer has 40 bytes but the call is told 30, so an overrun lands in memory the test owns
  // and can inspect. The pattern's byte at index 30 is 0x93, so it could not pass for the filler.
  Bytes small(40, 0xEE);
  VOID* buffer = small.data();
  UINTN size = 30;
  // A warning and not an error: 30 bytes are delivered, while size reports all 100.
  EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_WARN_BUFFER_TOO_SMALL);
  EXPECT_EQ(buffer, small.data());
  EXPECT_EQ(size, 100u) << "the size the section needs";
  Bytes section = Pattern(100, 0x41);
  EXPECT_EQ(Bytes(small.begin(), small.begin() + 30), Bytes(section.begin(), section.begin() + 30));
  EXPECT_EQ(small[30], 0xEE) << "nothing beyond the stated size";

  Bytes large(200, 0xEE);
  buffer = large.data();
  size = large.size();
  EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(size, 100u);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 100), Pattern(100, 0x41));
}

TEST_F(FirmwareVolume2, SectionsAreFoundByTypeAndInstanceAndOtherwiseNotFound) {
  auto* fv = InstallOne(Volume(0x42));
  struct Case {
    EFI_GUID file;
    std::uint8_t type;
    // Counts from zero among sections of the requested type: raw instance 1 is the 3-byte section
    // and instance 2 does not exist.
    UINTN instance;
    EFI_STATUS status;
    // Data bytes without the section header. The name "Rom" with its terminator is four two-byte
    // characters, hence 8.
    std::size_t size;
  } cases[] = {
      {kFile, EFI_SECTION_RAW, 1, EFI_SUCCESS, 3},
      {kFile, EFI_SECTION_RAW, 2, EFI_NOT_FOUND, 0},
      {kFile, EFI_SECTION_ALL, 0, EFI_SUCCESS, 8},  // the user interface section comes first
      {kFile, EFI_SECTION_PE32, 0, EFI_NOT_FOUND, 0},
      {kOther, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, 0},  // a raw file holds no sections
      {kAbsent, EFI_SECTION_RAW, 0, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    // Null again for each case, so that the failure check sees whether the call itself stored a
    // pointer.
    VOID* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(Read(fv, c.file, c.type, c.instance, &buffer, &size), c.status) << int(c.type) << "/" << c.instance;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(size, c.size);
    } else {
      EXPECT_EQ(buffer, nullptr) << "no buffer on failure";
    }
  }
}

TEST_F(FirmwareVolume2, ReadSectionRefusesMissingArgumentsPoolExhaustionAndUnreadableVolumes) {
  auto* fv = InstallOne(Volume(0x43));
  VOID* buffer = nullptr;
  UINTN size = 0;
  // Called directly because Read always supplies an authentication pointer, and that is the
  // argument missing here.
  EXPECT_EQ(fv->ReadSection(fv, &kFile, EFI_SECTION_RAW, 0, &buffer, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(platform->faults().Empty()) << "a driver passing NULL here would crash a real firmware";
  platform->faults().Clear();

  // The buffer is still null, so the next read has to allocate and meets the forced failure.
  platform->memory().FailNextPoolAllocations(1);
  EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(buffer, nullptr);

  // Without the read status attribute the volume still installs, and the refusal comes only when
  // it is read.
  auto* locked = InstallOne(Volume(0x44, VolumeSpec{}.attributes & ~kFvb2ReadStatus));
  EXPECT_EQ(Read(locked, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_ACCESS_DENIED);
}

TEST_F(FirmwareVolume2, EveryCallReadsTheVolumeBytesAsTheyAreNow) {
  auto* fv = InstallOne(Volume(0x45));
  // A view of the installed volume's own bytes, so writes through it change what later reads see.
  std::span<std::uint8_t> image = volumes->MutableImage(0);
  std::size_t file = *FileOffset(image, kFile);
  // Raise one byte of the raw section and lower the next: the file checksum still holds.
  std::size_t at = file + sizeof(FfsFileHeader) + 12 + 4;  // past "Rom" and the raw section header
  // The name section takes 4 + 8 = 12 bytes, already a multiple of 4, so the raw section follows
  // without padding. The checksum is a byte sum modulo 256, where +1 and -1 cancel: 0x45, 0x42
  // become 0x46, 0x41.
  image[at] = static_cast<std::uint8_t>(image[at] + 1);
  image[at + 1] = static_cast<std::uint8_t>(image[at + 1] - 1);
  Bytes expected = Pattern(100, 0x45);
  expected[0] = static_cast<std::uint8_t>(expected[0] + 1);
  expected[1] = static_cast<std::uint8_t>(expected[1] - 1);
  Bytes out(100);
  VOID* buffer = out.data();
  UINTN size = out.size();
  ASSERT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(out, expected);

  image[0x28] = 'x';  // the signature, after installation
  // A valid signature at installation is not enough, since the read checks the volume again.
  EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_VOLUME_CORRUPTED);
}

// The read log keeps what each read handed out: a later change of the volume does not reach
// it, and reads of the same bytes share one copy while reads of other bytes have their own.
TEST_F(FirmwareVolume2, TheReadLogKeepsTheBytesEachReadHandedOut) {
  auto* fv = InstallOne(Volume(0x46));
  std::span<std::uint8_t> image = volumes->MutableImage(0);
  const std::size_t at = *FileOffset(image, kFile) + sizeof(FfsFileHeader) + 12 + 4;
  Bytes out(100);
  // Each read appends one log entry, so the entry just made is at size() - 1. Returning an index
  // lets the test refer to it after further reads have made the log grow.
  auto read = [&] {
    VOID* buffer = out.data();
    UINTN size = out.size();
    EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
    return volumes->SectionReads().size() - 1;
  };
  const std::size_t first = read();
  const std::size_t again = read();
  image[at] = static_cast<std::uint8_t>(image[at] + 1);  // the file checksum still holds with
  image[at + 1] = static_cast<std::uint8_t>(image[at + 1] - 1);
  const std::size_t changed = read();
  const std::size_t small = [&] {
    VOID* buffer = out.data();
    UINTN size = out.size();
    EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 1, &buffer, &size), EFI_SUCCESS);
    return volumes->SectionReads().size() - 1;
  }();
  // Undoes both changes, so the next read returns the same bytes as the first one.
  image[at] = static_cast<std::uint8_t>(image[at] - 1);  // back as it was
  image[at + 1] = static_cast<std::uint8_t>(image[at + 1] + 1);
  const std::size_t restored = read();

  const auto& reads = volumes->SectionReads();
  const Bytes original = Pattern(100, 0x46);
  Bytes raised = original;
  raised[0] = static_cast<std::uint8_t>(raised[0] + 1);
  raised[1] = static_cast<std::uint8_t>(raised[1] - 1);
  auto bytesOf = [&](std::size_t i) { return Bytes(reads[i].bytes.begin(), reads[i].bytes.end()); };
  EXPECT_EQ(bytesOf(first), original);
  EXPECT_EQ(bytesOf(again), original);
  EXPECT_EQ(bytesOf(changed), raised);
  // Volume built the 3-byte section from seed + 1, which is 0x46 + 1 = 0x47.
  EXPECT_EQ(bytesOf(small), Pattern(3, 0x47));
  EXPECT_EQ(bytesOf(restored), original);
  EXPECT_EQ(reads[again].bytes.data(), reads[first].bytes.data());
  // Reads of other bytes came in between, so sharing is not limited to two reads in a row.
  EXPECT_EQ(reads[restored].bytes.data(), reads[first].bytes.data());
  EXPECT_NE(reads[changed].bytes.data(), reads[first].bytes.data());
  // A copy of the log outlives the volumes with its bytes.
  std::vector<sim::SectionRead> kept(reads.begin(), reads.end());
  // From here volumes, reads and image refer to destroyed objects. Only kept and the locally built
  // byte vectors may be used.
  platform.reset();
  EXPECT_EQ(Bytes(kept[changed].bytes.begin(), kept[changed].bytes.end()), raised);
  EXPECT_EQ(Bytes(kept[first].bytes.begin(), kept[first].bytes.end()), original);
}

TEST_F(FirmwareVolume2, MalformedImageIsNotInstalledAndItsReasonIsKept) {
  Bytes image = Volume(0x46);
  // One flipped bit makes the stored checksum disagree with the header, while the rest of the
  // image stays valid.
  image[0x32] ^= 0x10;  // header checksum
  EXPECT_EQ(volumes->Install("broken", image), nullptr);
  ASSERT_EQ(volumes->Rejected().size(), 1u);
  EXPECT_EQ(volumes->Rejected()[0].name, "broken");
  EXPECT_NE(volumes->Rejected()[0].reason.find("checksum"), std::string::npos);
  // A rejected image must leave no handle behind for a driver to find.
  EXPECT_TRUE(platform->handles().HandlesWith(gEfiFirmwareVolume2ProtocolGuid).empty());
}

TEST_F(FirmwareVolume2, HandlesComeInInstallationOrderAlsoForLateVolumes) {
  std::vector<EFI_HANDLE> installed;
  // The volumes hold files with the same names, so only the handles and their order tell them
  // apart here.
  for (std::uint8_t seed : {1, 2, 3}) installed.push_back(volumes->Install("v", Volume(seed)));
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  // The handle array is allocated from pool and belongs to the caller, who frees it at the end of
  // the test.
  ASSERT_EQ(platform->handles().LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &count,
                                                   &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 3u);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(handles[i], installed[i]);
    VOID* interface = nullptr;
    ASSERT_EQ(platform->handles().HandleProtocol(handles[i], gEfiFirmwareVolume2ProtocolGuid, &interface), EFI_SUCCESS);
    // The handle must carry the very object that Protocol(i) returns, which ties handle order to
    // volume index.
    EXPECT_EQ(interface, volumes->Protocol(i));
  }
  EXPECT_EQ(platform->memory().FreePool(handles), EFI_SUCCESS);
}

TEST_F(FirmwareVolume2, ReadFileAndGetNextFileSeeTheVisibleFilesButNoPadding) {
  auto* fv = InstallOne(Volume(0x47));
  EFI_FV_FILETYPE type = 0;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  UINT32 authentication = 1;
  VOID* buffer = nullptr;
  UINTN size = 0;
  ASSERT_EQ(fv->ReadFile(fv, &kOther, &buffer, &size, &type, &attributes, &authentication), EFI_SUCCESS);
  EXPECT_EQ(type, kFileTypeRaw);
  EXPECT_EQ(Bytes(static_cast<std::uint8_t*>(buffer), static_cast<std::uint8_t*>(buffer) + size), Pattern(12, 0x47));
  EXPECT_EQ(platform->memory().FreePool(buffer), EFI_SUCCESS);

  // Zero starts the walk. The call stores its position here, so the key has to live outside the
  // loop and must not be reset.
  UINT64 key = 0;
  std::vector<EFI_GUID> seen;
  for (;;) {
    // The call replaces the filter with the type of the file it found, so it is set back to "all"
    // on each round.
    EFI_FV_FILETYPE filter = EFI_FV_FILETYPE_ALL;
    EFI_GUID name{};
    if (fv->GetNextFile(fv, &key, &filter, &name, &attributes, &size) != EFI_SUCCESS) break;
    seen.push_back(name);
  }
  // The volume was built from three files, and the pad file in front must not be listed. The exact
  // count also catches a walk that ended early on an error.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::memcmp(&seen[0], &kFile, 16), 0);
  EXPECT_EQ(std::memcmp(&seen[1], &kOther, 16), 0);
}

// A volume holding, in an LZMA section, a raw section and a nested volume with its own file.
Bytes NestingVolume() {
  // The inner volume is described first because its finished image becomes the data of a section
  // in the outer one.
  VolumeSpec inner;
  FileSpec nested;
  nested.name = kOther;
  nested.sections = {UserInterfaceSection(u"Nested"), RawSection(Pattern(20, 0x60))};
  inner.files = {nested};
  VolumeSpec outer;
  FileSpec file;
  file.name = kFile;
  file.type = 0x0B;  // firmware volume image file
  file.sections = {LzmaSection({RawSection(Pattern(50, 0x61)), FirmwareVolumeImageSection(BuildVolume(inner))})};
  outer.files = {file};
  return BuildVolume(outer);
}

TEST_F(FirmwareVolume2, EncapsulatedSectionsAreReadAndNestedVolumesInstalledAfterTheirParent) {
  EFI_HANDLE parent = volumes->Install("outer", NestingVolume());
  ASSERT_NE(parent, nullptr);
  // One Install call adds two volumes, the parent at index 0 and the nested one at index 1.
  ASSERT_EQ(volumes->Count(), 2u) << "the nested volume has its own instance";
  EXPECT_EQ(volumes->Protocol(1)->ParentHandle, parent);
  // The nested volume is named after its parent plus the GUID of the file that contains it.
  EXPECT_EQ(volumes->At(1).name, "outer/" + sim::GuidText(kFile));
  auto handles = platform->handles().HandlesWith(gEfiFirmwareVolume2ProtocolGuid);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0], parent);

  Bytes out(64);
  VOID* buffer = out.data();
  UINTN size = out.size();
  ASSERT_EQ(Read(volumes->Protocol(0), kFile, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), Pattern(50, 0x61)) << "the raw section inside the LZMA data";
  // The previous read left 50 here, so the full buffer size is stated again.
  size = out.size();
  ASSERT_EQ(Read(volumes->Protocol(1), kOther, EFI_SECTION_RAW, 0, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + size), Pattern(20, 0x60));
  size = out.size();
  EXPECT_EQ(Read(volumes->Protocol(0), kOther, EFI_SECTION_RAW, 0, &buffer, &size), EFI_NOT_FOUND)
      << "a nested volume's files are read through its own instance";
}

TEST_F(FirmwareVolume2, ASectionThatCannotBeOpenedAnswersWhyAndTheReadSaysWhere) {
  const std::vector<SectionSpec> raw = {RawSection(Pattern(16, 0x70))};
  SectionSpec badCrc = Crc32Section(raw);
  // Changes the last data byte after the CRC was computed, so the stored CRC no longer matches.
  badCrc.body.back() ^= 1;
  SectionSpec bomb = LzmaSection(raw);
  std::uint64_t declared = kMaxDecompressedPerVolume + 1;  // what a bomb declares
  // The body starts after the 4-byte section header. It holds 20 bytes of GUID, data offset and
  // attributes, then the LZMA header, whose 8-byte size follows 5 property bytes. Only the
  // declared size is changed, to one byte over the limit.
  std::memcpy(bomb.body.data() + 20 + 5, &declared, sizeof declared);
  struct Case {
    const char* name;
    SectionSpec section;
    EFI_STATUS status;
    const char* refusal;
  } cases[] = {
      {"CRC mismatch", badCrc, EFI_VOLUME_CORRUPTED, "CRC32"},
      {"standard compression", CompressionSection(raw, 1), EncodeError(24), "standard"},
      {"decompression over the limit", bomb, EFI_OUT_OF_RESOURCES, "limit"},
  };
  for (const Case& c : cases) {
    VolumeSpec spec;
    FileSpec file;
    file.name = kFile;
    // A readable section goes first, to show that one bad section does not make the whole file
    // unreadable.
    file.sections = {UserInterfaceSection(u"Before"), c.section};
    spec.files = {file};
    const auto* fv = InstallOne(BuildVolume(spec));
    VOID* buffer = nullptr;
    UINTN size = 0;
    EXPECT_EQ(Read(fv, kFile, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size), EFI_SUCCESS) << c.name;
    EXPECT_EQ(platform->memory().FreePool(buffer), EFI_SUCCESS);
    // Still holds the freed address. Left as it is, the next read would take it for a caller's
    // buffer.
    buffer = nullptr;
    EXPECT_EQ(Read(fv, kFile, EFI_SECTION_RAW, 0, &buffer, &size), c.status) << c.name;
    EXPECT_EQ(buffer, nullptr) << c.name;
    // Failed reads are logged too, so the last entry is the refused one.
    const sim::SectionRead& read = volumes->SectionReads().back();
    EXPECT_EQ(read.status, c.status);
    EXPECT_NE(read.refusal.find(c.refusal), std::string::npos) << c.name << ": " << read.refusal;
  }
}

// A file that cannot be opened gives an empty vector, so the caller checks first that the paths
// exist.
Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST_F(FirmwareVolume2, AFlashImageInstallsEveryVolumeInImageOrderAndReportsTheRest) {
  const char* code = "/usr/share/OVMF/OVMF_CODE_4M.fd";
  const char* vars = "/usr/share/OVMF/OVMF_VARS_4M.fd";
  if (!std::filesystem::exists(code) || !std::filesystem::exists(vars)) {
    GTEST_SKIP() << "the Debian ovmf package is not installed";
  }
  auto handles = volumes->InstallImage("ovmf", ReadFile(code));
  // Read from the image: the main volume at 0, inside its LZMA section the PEI and DXE volumes,
  // and the SEC volume at 0x348000.
  for (const auto& rejected : volumes->Rejected()) ADD_FAILURE() << rejected.name << ": " << rejected.reason;
  ASSERT_EQ(handles.size(), 4u);
  EXPECT_EQ(volumes->At(0).name, "ovmf@0x0");
  EXPECT_EQ(volumes->At(1).name, "ovmf@0x0/9E21FD93-9C72-4C15-8C4B-E77F1DB2D792");
  EXPECT_EQ(volumes->At(3).name, "ovmf@0x348000");
  EXPECT_TRUE(volumes->Rejected().empty());
  constexpr EFI_GUID kPciBusDxe = {0x93B80004, 0x9FB3, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
  VOID* buffer = nullptr;
  UINTN size = 0;
  // Nested volumes come right after their parent, so index 2 is the second volume from the LZMA
  // section, ahead of the one at 0x348000.
  ASSERT_EQ(Read(volumes->Protocol(2), kPciBusDxe, EFI_SECTION_USER_INTERFACE, 0, &buffer, &size), EFI_SUCCESS);
  EXPECT_EQ(UserInterfaceName({static_cast<std::uint8_t*>(buffer), size}), "PciBusDxe");

  // A variable store yields no handles but leaves one rejection, named after the image and the
  // offset where it was found.
  EXPECT_TRUE(volumes->InstallImage("vars", ReadFile(vars)).empty());
  ASSERT_EQ(volumes->Rejected().size(), 1u);
  EXPECT_EQ(volumes->Rejected()[0].name, "vars@0x0");
  EXPECT_NE(volumes->Rejected()[0].reason.find("variable store"), std::string::npos);
}

}  // namespace
