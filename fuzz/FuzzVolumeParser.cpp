// The firmware volume parser over arbitrary images: as given, and again with the volume
// header checksum made right, so that the fuzzer reaches the files without solving it.
// Whatever it accepts lies inside the image.
#include <vector>

#include "FuzzSupport.h"
#include "sim/fv/PiFirmwareVolume.h"
#include "sim/fv/VolumeBuilder.h"
#include "sim/fv/VolumeParser.h"

namespace {

bool Inside(std::span<const std::uint8_t> image, std::span<const std::uint8_t> part) {
  auto begin = reinterpret_cast<std::uintptr_t>(image.data());
  auto at = reinterpret_cast<std::uintptr_t>(part.data());
  return part.empty() || (at >= begin && part.size() <= image.size() && at - begin <= image.size() - part.size());
}

void Parse(std::span<const std::uint8_t> image) {
  sim::fv::ParsedVolume volume = sim::fv::ParseVolume(image);
  if (!volume.Ok()) {
    FUZZ_CHECK(volume.files.empty());
    return;
  }
  FUZZ_CHECK(volume.length <= image.size());
  for (const auto& file : volume.files) {
    FUZZ_CHECK(file.offset + file.size <= volume.length && file.headerSize <= file.size);
    FUZZ_CHECK(Inside(image.first(volume.length), file.data));
    for (const auto& section : file.sections) {
      FUZZ_CHECK(Inside(file.data, section.data));
      FUZZ_CHECK(section.offset >= file.offset + file.headerSize);
    }
    if (file.visible && file.type != sim::fv::kFileTypeFfsPad) {
      FUZZ_CHECK(sim::fv::FindFile(volume, file.name) != nullptr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Parse(std::span<const std::uint8_t>(data, size));
  if (size >= sizeof(sim::fv::FirmwareVolumeHeader)) {
    std::vector<std::uint8_t> fixed(data, data + size);
    sim::fv::FixVolumeHeaderChecksum(fixed);
    Parse(fixed);
  }
  return 0;
}
