/*
 * Turns the raw section stream of a firmware file into a tree of nodes, expanding compression and
 * GUID-defined sections as it goes. The work is a recursion: a stream is parsed, an encapsulating
 * section is checked and unwrapped, and its payload goes back in as a stream one level deeper.
 * Trouble inside an encapsulation stays on its node as a refusal with a reason, so its siblings
 * are still opened. Nodes hold spans into the caller's image or into buffers kept in SectionBytes,
 * and both must outlive the tree. The searches at the end walk the finished tree and depend on the
 * opened flag and the refusals set here.
 */
#include "sim/fv/Sections.h"

#include <fmt/format.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>

#include "sim/fv/VolumeParser.h"
#include "sim/base/GuidNames.h"
#include "sim/fv/FvBytes.h"

namespace sim::fv {
namespace {

// The "alone" header before LZMA data: properties, dictionary size, uncompressed size.
constexpr std::size_t kLzmaAloneHeader = 13;
// 256 MiB for the decoder's own working memory, chiefly its dictionary. It is separate from the
// budget for decompressed output.
constexpr std::uint64_t kLzmaMemoryLimit = 256u << 20;
constexpr std::uint8_t kUserInterface = 0x15;

class Opener {
 public:
  explicit Opener(SectionBytes& bytes) : bytes_(bytes) {}

  // Parses one stream; every section in it is opened when it encapsulates.
  std::string Stream(std::span<const std::uint8_t> data, std::size_t baseOffset, std::size_t depth,
                     std::vector<SectionNode>& out) {
    // A parse error returns before anything is added to out. Failures further down do not come
    // back this way; they are recorded on the nodes.
    ParsedSections parsed = ParseSections(data, baseOffset);
    if (!parsed.error.empty()) return parsed.error;
    for (const FfsSection& section : parsed.sections) {
      SectionNode node;
      node.type = section.type;
      node.offset = section.offset;
      node.headerSize = section.headerSize;
      node.size = section.headerSize + section.data.size();
      node.data = section.data;
      if (node.type == kSectionCompression || node.type == kSectionGuidDefined) {
        node.encapsulation = true;
        // Top-level sections are at depth 0, so a first encapsulation opens at depth 1 and one at
        // depth 9 is refused.
        Open(node, depth + 1);
      }
      out.push_back(std::move(node));
    }
    return {};
  }

 private:
  // Leaves the node's type, offsets and data in place, so a refused section can still be listed
  // and matched by its own type.
  void Refuse(SectionNode& node, Refusal refusal, std::string reason) {
    node.refusal = refusal;
    node.reason = std::move(reason);
    node.children.clear();
    node.opened = false;
  }

  // Children in the section's own bytes keep offsets in those bytes; decompressed ones count
  // from the start of the decompressed data.
  void Children(SectionNode& node, std::span<const std::uint8_t> stream, std::size_t depth) {
    // The pointer difference is valid only while stream lies inside node.data, so decompressed
    // must be set before this runs for a separate buffer. For a section at 0x100 with a 4-byte
    // header and a payload 0x14 bytes into its data, the children start at 0x118.
    std::size_t base = node.decompressed ? 0 : node.offset + node.headerSize + (stream.data() - node.data.data());
    std::string error = Stream(stream, base, depth, node.children);
    if (!error.empty()) return Refuse(node, Refusal::Damaged, "its section stream is malformed: " + error);
    node.opened = true;
  }

  void Open(SectionNode& node, std::size_t depth) {
    // Bounds the recursion, which would otherwise go as deep as the image's data asks.
    if (depth > kMaxEncapsulationDepth) {
      return Refuse(node, Refusal::Damaged,
                    fmt::format("encapsulation nested deeper than {} levels", kMaxEncapsulationDepth));
    }
    if (node.type == kSectionCompression) return OpenCompression(node, depth);
    OpenGuidDefined(node, depth);
  }

  void OpenCompression(SectionNode& node, std::size_t depth) {
    if (node.data.size() < sizeof(CompressionSectionHeader)) {
      return Refuse(node, Refusal::Damaged,
                    fmt::format("compression section of {:#x} bytes is shorter than its header", node.size));
    }
    auto header = ReadAt<CompressionSectionHeader>(node.data, 0);
    std::span<const std::uint8_t> payload = node.data.subspan(sizeof header);
    // Tested ahead of the length, so intact data in this format is reported as unsupported and not
    // as damaged.
    if (header.CompressionType == kStandardCompression) {
      return Refuse(node, Refusal::Unsupported, "standard (EFI) compression is not supported by this platform");
    }
    if (header.CompressionType != kNotCompressed) {
      return Refuse(node, Refusal::Damaged, fmt::format("unknown compression type {:#x}", header.CompressionType));
    }
    // Stored data must match its declared length exactly: a section with 0x25 data bytes has a
    // 5-byte header and must declare 0x20.
    if (header.UncompressedLength != payload.size()) {
      // The unary plus makes a temporary copy, because the formatter takes its arguments by
      // reference and a packed field cannot be bound to one.
      return Refuse(node, Refusal::Damaged,
                    fmt::format("uncompressed section declares {:#x} bytes but holds {:#x}",
                                +header.UncompressedLength, payload.size()));
    }
    Children(node, payload, depth);
  }

  void OpenGuidDefined(SectionNode& node, std::size_t depth) {
    if (node.data.size() < sizeof(GuidDefinedSectionHeader)) {
      return Refuse(node, Refusal::Damaged,
                    fmt::format("GUID-defined section of {:#x} bytes is shorter than its header", node.size));
    }
    auto header = ReadAt<GuidDefinedSectionHeader>(node.data, 0);
    EFI_GUID definition = header.SectionDefinitionGuid;
    // Recorded before the checks below, so a refused section still shows its GUID and attributes.
    node.guid = definition;
    node.guidAttributes = header.Attributes;
    std::size_t minimum = node.headerSize + sizeof header;
    // The smallest offset is 24 with a 4-byte common header and 28 with the 8-byte one. An offset
    // equal to the section size is accepted and gives an empty payload.
    if (header.DataOffset < minimum || header.DataOffset > node.size) {
      return Refuse(node, Refusal::Damaged,
                    fmt::format("data offset {:#x} is outside the section (header {:#x}, size {:#x})",
                                +header.DataOffset, minimum, node.size));
    }
    // DataOffset counts from the section start but node.data begins after the common header, hence
    // the subtraction: 0x18 becomes 0x14.
    std::span<const std::uint8_t> payload = node.data.subspan(header.DataOffset - node.headerSize);
    const EFI_GUID& guid = *node.guid;
    if (SameGuid(guid, kLzmaSectionGuid)) return OpenLzma(node, payload, depth);
    if (SameGuid(guid, kCrc32SectionGuid)) {
      // The stored CRC sits right after the GUID-defined header, so with a 4-byte common header
      // the data can start at 28 at the earliest.
      if (header.DataOffset < minimum + sizeof(std::uint32_t)) {
        return Refuse(node, Refusal::Damaged,
                      fmt::format("CRC32 section's data offset {:#x} leaves no room for the CRC", +header.DataOffset));
      }
      auto expected = ReadAt<std::uint32_t>(node.data, sizeof header);
      auto actual = static_cast<std::uint32_t>(
          crc32(0, payload.data(), static_cast<uInt>(payload.size())));
      if (actual != expected) {
        return Refuse(node, Refusal::Damaged,
                      fmt::format("CRC32 {:#010x} of the data does not match the stored {:#010x}", actual, expected));
      }
      return Children(node, payload, depth);
    }
    if (SameGuid(guid, kBrotliSectionGuid)) {
      return Refuse(node, Refusal::Unsupported, "Brotli compression is not supported by this platform");
    }
    // The known GUIDs were handled above. For others this bit means the payload is not a plain
    // section stream; without it the payload is parsed as it stands.
    if (header.Attributes & kGuidedSectionProcessingRequired) {
      return Refuse(node, Refusal::Unsupported,
                    fmt::format("no extraction for GUID {}, which requires processing", GuidText(guid)));
    }
    Children(node, payload, depth);
  }

  void OpenLzma(SectionNode& node, std::span<const std::uint8_t> payload, std::size_t depth) {
    if (payload.size() < kLzmaAloneHeader) {
      return Refuse(node, Refusal::Damaged,
                    fmt::format("LZMA data of {:#x} bytes is shorter than its 13-byte header", payload.size()));
    }
    // The size follows one properties byte and four dictionary bytes. All ones means unknown,
    // which is refused because the output buffer is allocated in one piece beforehand.
    auto declared = ReadAt<std::uint64_t>(payload, 5);
    if (declared == ~std::uint64_t{0}) {
      return Refuse(node, Refusal::Damaged, "LZMA header does not declare the decompressed size");
    }
    // Cannot underflow as long as decompressed stays within limit; the check below keeps it so.
    // With a limit of 0x4000000 and 0x3000000 spent, 0x1000000 is left.
    std::size_t left = bytes_.limit - bytes_.decompressed;
    if (declared > left) {
      return Refuse(node, Refusal::OverLimit,
                    fmt::format("LZMA data declares {:#x} decompressed bytes; the volume may decompress {:#x} more "
                                "(limit {:#x})",
                                declared, left, bytes_.limit));
    }
    // Allocated after the budget check, so a corrupt size cannot demand a huge buffer. The vector
    // has its own heap object so that spans into it survive growth of the buffers list.
    auto out = std::make_unique<std::vector<std::uint8_t>>(static_cast<std::size_t>(declared));
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_ret ret = lzma_alone_decoder(&stream, kLzmaMemoryLimit);
    if (ret != LZMA_OK) {
      return Refuse(node, Refusal::OverLimit, fmt::format("LZMA decoder could not start (liblzma error {})", +ret));
    }
    stream.next_in = payload.data();
    stream.avail_in = payload.size();
    stream.next_out = out->data();
    stream.avail_out = out->size();
    // One call is enough, since the whole input and room for the whole output are supplied.
    ret = lzma_code(&stream, LZMA_FINISH);
    std::size_t produced = out->size() - stream.avail_out;
    // Released here, ahead of the result checks, so that no return below leaks the decoder.
    lzma_end(&stream);
    if (ret == LZMA_MEMLIMIT_ERROR) {
      return Refuse(node, Refusal::OverLimit,
                    fmt::format("LZMA dictionary needs more than {:#x} bytes of memory", kLzmaMemoryLimit));
    }
    // Both tests are needed: the decoder must reach its end, and the output must fill the declared
    // size.
    if (ret != LZMA_STREAM_END || produced != declared) {
      return Refuse(node, Refusal::Damaged,
                    fmt::format("LZMA data does not decompress to its declared {:#x} bytes (liblzma result {}, {:#x} "
                                "bytes produced)",
                                declared, +ret, produced));
    }
    // Charged before the children are opened, so nested LZMA sections draw on what remains.
    bytes_.decompressed += produced;
    std::span<const std::uint8_t> stream_bytes(*out);
    // Moving the pointer leaves the vector where it is, so the span taken above stays valid.
    bytes_.buffers.push_back(std::move(out));
    node.decompressed = true;
    Children(node, stream_bytes, depth);
  }

  SectionBytes& bytes_;
};

// The counter seen is shared by all levels, which makes instance a zero-based count over the whole
// pre-order walk. Type 0 matches any section. With a GUID-defined section holding one raw section,
// followed by another raw section, instance 1 of raw is the second.
void Collect(const std::vector<SectionNode>& sections, std::uint8_t type, std::size_t instance, std::size_t& seen,
             SectionMatch& match) {
  for (const SectionNode& node : sections) {
    if (type == 0 || node.type == type) {
      if (seen++ == instance) {
        match.section = &node;
        return;
      }
    }
    if (!node.encapsulation) continue;
    // Ends the search, because the unread children might hold the match or shift the count. The
    // node's own type was tested first, so a refused section can itself be found.
    if (!node.opened) {
      match.refused = &node;
      return;
    }
    Collect(node.children, type, instance, seen, match);
    if (match.section != nullptr || match.refused != nullptr) return;
  }
}

}  // namespace

SectionTree OpenSections(std::span<const std::uint8_t> data, std::size_t baseOffset, SectionBytes& bytes) {
  SectionTree tree;
  Opener opener(bytes);
  tree.error = opener.Stream(data, baseOffset, 0, tree.sections);
  if (!tree.error.empty()) tree.sections.clear();
  return tree;
}

// The result points into sections, so the tree must stay in place while it is used. Both pointers
// are null when the search ran to the end without a match.
SectionMatch FindSection(const std::vector<SectionNode>& sections, std::uint8_t type, std::size_t instance) {
  SectionMatch match;
  std::size_t seen = 0;
  Collect(sections, type, instance, seen, match);
  return match;
}

OpenedVolume OpenVolume(std::span<const std::uint8_t> image, std::size_t decompressionLimit) {
  OpenedVolume opened;
  opened.parsed = ParseVolume(image);
  opened.bytes.limit = decompressionLimit;
  // Sized up front so that files[i] belongs to parsed.files[i]; skipped files keep an empty tree.
  opened.files.resize(opened.parsed.files.size());
  for (std::size_t i = 0; i < opened.parsed.files.size(); ++i) {
    const FfsFile& file = opened.parsed.files[i];
    if (!file.visible || !IsSectionedFileType(file.type)) continue;
    // Files share one budget in volume order, so an earlier file can leave too little for a later
    // one.
    opened.files[i] = OpenSections(file.data, file.offset + file.headerSize, opened.bytes);
  }
  return opened;
}

void CollectVolumeImages(const std::vector<SectionNode>& sections, std::vector<const SectionNode*>& out) {
  for (const SectionNode& node : sections) {
    if (node.type == kSectionFirmwareVolumeImage) out.push_back(&node);
    if (node.opened) CollectVolumeImages(node.children, out);
  }
}

std::string UserInterfaceName(std::span<const std::uint8_t> data) {
  std::string name;
  // Stops at the terminator or the last whole 16-bit unit; an odd final byte is ignored.
  for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
    std::uint16_t c = static_cast<std::uint16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    name.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
  }
  return name;
}

// Also empty when a refused encapsulation comes before any name in the search order.
std::optional<std::string> FindUserInterfaceName(const std::vector<SectionNode>& sections) {
  SectionMatch match = FindSection(sections, kUserInterface, 0);
  if (match.section == nullptr) return std::nullopt;
  return UserInterfaceName(match.section->data);
}

const char* SectionTypeName(std::uint8_t type) {
  switch (type) {
    case 0x01: return "compression";
    case 0x02: return "guid-defined";
    case 0x03: return "disposable";
    case 0x10: return "pe32";
    case 0x11: return "pic";
    case 0x12: return "te";
    case 0x13: return "dxe-depex";
    case 0x14: return "version";
    case 0x15: return "user-interface";
    case 0x16: return "compatibility16";
    case 0x17: return "firmware-volume-image";
    case 0x18: return "freeform-subtype-guid";
    case 0x19: return "raw";
    case 0x1B: return "pei-depex";
    case 0x1C: return "mm-depex";
    default: return "unknown";
  }
}

const char* RefusalName(Refusal refusal) {
  switch (refusal) {
    case Refusal::None: return "none";
    case Refusal::Unsupported: return "unsupported";
    case Refusal::Damaged: return "damaged";
    case Refusal::OverLimit: return "over-limit";
  }
  // Reached for a value outside the enumerators; with no default case, compilers can warn when a
  // new one is not handled.
  return "unknown";
}

}  // namespace sim::fv
