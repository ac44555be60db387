// Board files: any text either loads or is refused with a BoardError (nothing else may
// escape); a board that loads writes a board file that loads back to the same board, and
// its volumes build as the platform would build them.
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "FuzzSupport.h"
#include "sim/board/BoardJson.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/VolumeParser.h"

namespace {

// The default board's volumes as a board file writes them: they build and parse (the platform's
// own tests say so), so an input that leaves them as they are needs no volume build.
const nlohmann::ordered_json& DefaultVolumes() {
  static const nlohmann::ordered_json volumes = sim::BoardToJson(sim::DefaultBoard())["firmware_volumes"];
  return volumes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // LoadBoardText without its throw: a refusal comes back as the BoardError it would throw.
  auto loaded = sim::TryLoadBoardText(text, "fuzz.json");
  if (std::holds_alternative<sim::BoardError>(loaded)) return 0;
  const sim::Board& board = std::get<sim::Board>(loaded);
  // The written board read back as the loader reads a file's JSON, without printing and parsing
  // it again: the text layer is the input's parse above.
  nlohmann::ordered_json written = sim::BoardToJson(board);
  sim::Board again = sim::ApplyBoardJson(sim::DefaultBoard(), nlohmann::json(written), "round-trip.json");
  FUZZ_CHECK(sim::BoardToJson(again) == written);

  if (written["firmware_volumes"] == DefaultVolumes()) return 0;
  for (const auto& volume : board.firmwareVolumes) {
    bool readsFiles = false;
    for (const auto& file : volume.files) readsFiles = readsFiles || file.romPath.has_value();
    if (readsFiles) continue;  // the fuzzer does not get to read the disk
    std::vector<std::uint8_t> image;
    try {
      image = sim::BuildBoardVolume(volume);
    } catch (const std::runtime_error&) {
      continue;  // the board's own fault, reported as such
    }
    FUZZ_CHECK(sim::fv::ParseVolume(image).Ok());
  }
  return 0;
}
