// The PE32+ header checks over arbitrary files, and the loader for every file they accept:
// whatever is accepted maps, section by section and relocation by relocation, inside the
// image and the file.
#include <string>

#include "FuzzSupport.h"
#include "sim/image/PeImage.h"

namespace {

void CheckLayout(const sim::PeLayout& layout, std::size_t fileSize) {
  FUZZ_CHECK(layout.sizeOfImage != 0 && layout.sizeOfImage <= sim::kMaxPeImageSize);
  FUZZ_CHECK(layout.sizeOfHeaders <= layout.sizeOfImage && layout.sizeOfHeaders <= fileSize);
  bool entryInSection = false;
  for (const auto& section : layout.sections) {
    FUZZ_CHECK(std::uint64_t{section.virtualAddress} + section.extent <= layout.sizeOfImage);
    FUZZ_CHECK(section.fileBytes <= section.extent);
    FUZZ_CHECK(section.fileBytes == 0 || std::uint64_t{section.fileOffset} + section.fileBytes <= fileSize);
    entryInSection = entryInSection || (layout.entryPoint >= section.virtualAddress &&
                                        layout.entryPoint - section.virtualAddress < section.extent);
  }
  FUZZ_CHECK(entryInSection);
  for (std::uint32_t target : layout.dir64Targets) {
    FUZZ_CHECK(std::uint64_t{target} + 8 <= layout.sizeOfImage);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  sim::PeParse parsed = sim::ParsePeImage(file);
  if (!parsed.Accepted()) {
    FUZZ_CHECK(!parsed.reason.empty());
    return 0;
  }
  CheckLayout(parsed.layout, size);

  static fuzz::SmmWorld world;  // a platform without volumes or devices; its memory is reused
  std::string error;
  auto image = sim::PeImage::LoadBytes(*world.platform, file, "fuzz.efi", error);
  FUZZ_CHECK(image != nullptr || !error.empty());
  return 0;
}
