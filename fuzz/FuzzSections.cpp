// The section walker over arbitrary section streams: encapsulations opened, LZMA decompressed,
// CRC32 checked, nested volume images parsed. Whatever it reaches lies inside the input or in
// bytes it decompressed within its budget; whatever it refuses has a reason and no children.
#include <vector>

#include "FuzzSupport.h"
#include "sim/fv/Sections.h"
#include "sim/fv/VolumeParser.h"

namespace {

// Opens the input once with OpenSections, then examines the resulting tree: Check walks it
// recursively, FindSection is queried by type and instance, and each collected volume image is
// parsed in turn. One SectionBytes runs through all of this. It carries the decompression limit in
// and keeps the decompressed buffers that node spans may point into, so it has to outlive every
// use of the tree.
constexpr std::size_t kFuzzDecompressionLimit = 1u << 20;

// Compares addresses as integers, since the spans may belong to unrelated buffers. The size test
// comes before the subtraction so that it cannot wrap. A 20-byte part of a 100-byte whole passes
// at offsets 0 to 80.
bool Within(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  auto begin = reinterpret_cast<std::uintptr_t>(whole.data());
  auto at = reinterpret_cast<std::uintptr_t>(part.data());
  return part.empty() || (at >= begin && part.size() <= whole.size() && at - begin <= whole.size() - part.size());
}

bool Owned(std::span<const std::uint8_t> part, std::span<const std::uint8_t> input, const sim::fv::SectionBytes& bytes) {
  if (Within(part, input)) return true;
  for (const auto& buffer : bytes.buffers) {
    if (Within(part, *buffer)) return true;
  }
  return false;
}

void Check(const std::vector<sim::fv::SectionNode>& sections, std::span<const std::uint8_t> input,
           const sim::fv::SectionBytes& bytes) {
  for (const auto& node : sections) {
    FUZZ_CHECK(Owned(node.data, input, bytes));
    FUZZ_CHECK(node.size == node.headerSize + node.data.size());
    if (node.refusal != sim::fv::Refusal::None) {
      FUZZ_CHECK(!node.opened && !node.reason.empty() && node.children.empty());
    }
    FUZZ_CHECK(node.opened || node.children.empty());
    Check(node.children, input, bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  sim::fv::SectionBytes bytes;
  bytes.limit = kFuzzDecompressionLimit;
  sim::fv::SectionTree tree = sim::fv::OpenSections(input, 0, bytes);
  FUZZ_CHECK(bytes.decompressed <= bytes.limit);
  if (!tree.error.empty()) {
    FUZZ_CHECK(tree.sections.empty());
    return 0;
  }
  Check(tree.sections, input, bytes);
  // Type 0 matches a section of whatever type, so the type comparison below leaves it out.
  for (std::uint8_t type : {0x00, 0x02, 0x15, 0x17, 0x19}) {
    for (std::size_t instance = 0; instance < 3; ++instance) {
      sim::fv::SectionMatch match = sim::fv::FindSection(tree.sections, type, instance);
      // Both pointers may be null, when nothing matches; a match and a refusal together would
      // contradict each other.
      FUZZ_CHECK(match.section == nullptr || match.refused == nullptr);
      if (match.section != nullptr) FUZZ_CHECK(type == 0 || match.section->type == type);
      if (match.refused != nullptr) FUZZ_CHECK(match.refused->encapsulation && !match.refused->opened);
    }
  }
  (void)sim::fv::FindUserInterfaceName(tree.sections);
  std::vector<const sim::fv::SectionNode*> images;
  sim::fv::CollectVolumeImages(tree.sections, images);
  for (const auto* image : images) {
    sim::fv::ParsedVolume volume = sim::fv::ParseVolume(image->data);
    FUZZ_CHECK(volume.Ok() || volume.files.empty());
  }
  return 0;
}
