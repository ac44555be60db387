// Board files: any text either loads or is refused with a BoardError (nothing else may
// escape); a board that loads writes a board file that loads back to the same board, and
// its volumes build as the platform would build them.
#include <stdexcept>
#include <string>

#include "FuzzSupport.h"
#include "sim/board/BoardJson.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/VolumeParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  sim::Board board;
  try {
    board = sim::LoadBoardText(text, "fuzz.json");
  } catch (const sim::BoardError&) {
    return 0;
  }
  nlohmann::ordered_json written = sim::BoardToJson(board);
  sim::Board again = sim::LoadBoardText(written.dump(), "round-trip.json");
  FUZZ_CHECK(sim::BoardToJson(again) == written);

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
