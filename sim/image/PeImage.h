// The shipped PE32+ image in the host platform: the header checks (a pure function over the
// file's bytes), and the loader that maps the image into platform memory, relocates it,
// installs its loaded image protocol and calls its entry point natively.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Uefi.h"
#include "sim/image/DriverImage.h"
#include "sim/image/NativeExecution.h"

namespace sim {

// Why a file is not a loadable image; the first check that fails names it.
enum class PeRefusal {
  None,
  TooSmall,                   // shorter than the DOS header
  NotMz,                      // no "MZ"
  PeHeaderOutsideFile,        // e_lfanew points past the file
  NoPeSignature,              // no "PE\0\0"
  NotX64,                     // machine is not 0x8664
  NotExecutable,              // the file header does not mark an executable image
  BadSectionCount,            // no sections, or more than a loader accepts
  OptionalHeaderTruncated,    // the optional header (with its directories) is not in the file
  NotPe32Plus,                // optional header magic is not 0x20B
  NotBootServiceDriver,       // subsystem is not 11
  TooManyDirectories,         // NumberOfRvaAndSizes above 16
  BadAlignment,               // section or file alignment not a power of two, or inconsistent
  BadSizeOfImage,             // zero, too large, or not a multiple of the section alignment
  BadSizeOfHeaders,           // headers not covering the section table, or beyond file or image
  SectionDataOutsideFile,     // raw data of a section past the end of the file
  SectionOutsideImage,        // a section misaligned, over the headers, or past SizeOfImage
  SectionsOverlap,            // sections not in ascending, disjoint order
  EntryPointNotInCode,        // the entry point is not in an executable section's data
  DirectoryOutsideImage,      // a data directory past SizeOfImage (or the file, for certificates)
  HasImports,                 // an import directory: nothing in the platform resolves it
  RelocationsNotInSection,    // the base relocations are not inside one section's file data
  BadRelocationBlock,         // a relocation block with an impossible size
  UnsupportedRelocation,      // a relocation type other than ABSOLUTE and DIR64
  RelocationOutsideImage,     // a DIR64 target past SizeOfImage
};

struct PeSection {
  std::string name;
  std::uint32_t virtualAddress = 0;
  std::uint32_t extent = 0;      // bytes in memory (VirtualSize, or SizeOfRawData when that is 0)
  std::uint32_t fileOffset = 0;
  std::uint32_t fileBytes = 0;   // bytes copied from the file; the rest of the extent is zero
  std::uint32_t characteristics = 0;
};

struct PeLayout {
  std::uint32_t timeDateStamp = 0;
  std::uint64_t imageBase = 0;
  std::uint32_t sizeOfImage = 0;
  std::uint32_t sizeOfHeaders = 0;
  std::uint32_t sectionAlignment = 0;
  std::uint32_t entryPoint = 0;  // RVA
  std::vector<PeSection> sections;
  bool hasRelocations = false;            // a base relocation directory is present
  std::vector<std::uint32_t> dir64Targets;  // RVAs of the DIR64 relocations, in file order
};

struct PeParse {
  PeRefusal refusal = PeRefusal::None;
  std::string reason;  // empty when accepted
  PeLayout layout;     // meaningful only when accepted
  bool Accepted() const { return refusal == PeRefusal::None; }
};

// Checks every header field the loader relies on; touches nothing outside `file`.
PeParse ParsePeImage(std::span<const std::uint8_t> file);

// The symbols in data sections of a linker map (the listing lld-link writes with /map), as
// RVAs. Empty when the map does not name `timeDateStamp`: it belongs to another link.
std::map<std::string, std::uint32_t> ParseLinkerMapData(std::string_view map, std::uint32_t timeDateStamp);

// The largest image the loader maps.
inline constexpr std::uint32_t kMaxPeImageSize = 16u << 20;

class PeImage final : public DriverImage {
  struct Token {};

 public:
  // Reads, checks and maps the image; installs its loaded image protocol on a new handle.
  // Nothing is left behind when it refuses: nullptr and `error` say why. The linker map
  // beside the file (same name, ".map"), if it belongs to this link, names its data.
  static std::unique_ptr<PeImage> Load(Platform& platform, const std::string& path, std::string& error);
  static std::unique_ptr<PeImage> LoadBytes(Platform& platform, std::span<const std::uint8_t> file,
                                            const std::string& name, std::string& error);
  explicit PeImage(Token) {}
  ~PeImage() override;

  Kind ImageKind() const override { return Kind::Pe; }
  EFI_HANDLE Handle() const override { return handle_; }
  const std::string& Path() const override { return path_; }
  // The entry point runs natively, guarded: a halt or a fault of the image's code ends the
  // start with the exception that ends the boot (sim::BootHalted, sim::ImageFault).
  EFI_STATUS Start(bool ignoreDependencies = false) override;
  EFI_STATUS StartInSmm(Smm& smm, bool ignoreDependencies = false) override;
  bool Started() const override { return started_; }
  // A global of the image's data sections, by the linker map; nullptr without one. Functions
  // are not offered: this build's internal functions follow the UEFI calling convention, so
  // a host call through the host build's pointer type would be wrong.
  void* RawSymbol(const char* name) const override;

  std::uint64_t Base() const { return base_; }
  std::uint64_t Size() const { return size_; }

 private:
  Platform* platform_ = nullptr;
  std::string path_;
  std::uint64_t base_ = 0;
  std::uint64_t size_ = 0;
  std::uint32_t entryPoint_ = 0;
  EFI_HANDLE handle_ = nullptr;
  bool started_ = false;
  std::map<std::string, std::uint32_t> dataSymbols_;
  std::unique_ptr<NativeRegion> region_;
};

}  // namespace sim
