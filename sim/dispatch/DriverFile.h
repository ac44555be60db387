// DXE driver files: what the dispatcher needs of one (its name, depex, PE32 image, UI name),
// read from a file the volume parser found or from a stand-alone .ffs, and written as a
// stand-alone .ffs by the volume builder.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/fv/VolumeParser.h"

namespace sim::dispatch {

inline constexpr std::uint8_t kFileTypeDriver = 0x07;
inline constexpr std::uint8_t kSectionPe32 = 0x10;
inline constexpr std::uint8_t kSectionDxeDepex = 0x13;
// A stand-alone .ffs read from a path: far above any driver, far below exhausting memory.
inline constexpr std::uint64_t kDriverFileMaxBytes = 64ull << 20;

struct DriverFile {
  std::string origin;  // where it came from, for reports: a volume, a path
  EFI_GUID name{};
  std::uint8_t type = kFileTypeDriver;
  std::optional<std::vector<std::uint8_t>> depex;  // the DXE_DEPEX section's bytes
  std::optional<std::vector<std::uint8_t>> pe32;   // the PE32 section's bytes: the image
  std::string userInterface;                       // the UI name, non-ASCII as '?'
  std::vector<std::uint8_t> sectionTypes;          // every section, in file order
};

// The first section of each kind counts, as a DXE core reads a file.
DriverFile DriverFileFrom(const fv::FfsFile& file, std::string origin);

// Every visible DRIVER file of a parsed volume, in volume order, its origin "<origin> file <n>".
std::vector<DriverFile> DriverFilesIn(const fv::ParsedVolume& volume, const std::string& origin);

struct FfsRead {
  std::string error;  // what is wrong with the bytes; empty when they are one written file
  DriverFile file;
  fv::FileSpec spec;  // the same file for a volume the builder writes (any erase polarity)
  bool Ok() const { return error.empty(); }
};

// A stand-alone .ffs: exactly one file, its state bits as they read with erase polarity 0,
// checked as the volume parser checks a file in a volume.
FfsRead ReadFfsFile(std::span<const std::uint8_t> bytes, std::string origin);

// Whether `head` (the first bytes of a file, at least a header's worth) starts with a file
// header whose checksum holds: how a loader tells a .ffs from other kinds of file.
bool LooksLikeFfsFile(std::span<const std::uint8_t> head);

// One file as it stands in a volume of erase polarity 0: the stand-alone .ffs form.
std::vector<std::uint8_t> BuildFfsFile(const fv::FileSpec& spec);

fv::SectionSpec DepexSection(std::vector<std::uint8_t> depex);
fv::SectionSpec Pe32Section(std::span<const std::uint8_t> image);

}  // namespace sim::dispatch
