// A firmware file larger than an FFS2 file header can state: the board is refused at load,
// naming the file and the "ffs3" setting that holds it; with FFS3 the same file boots.
#include <gtest/gtest.h>

#include <string>

#include "sim/board/BoardError.h"
#include "sim/board/BoardJson.h"
#include "sim/fv/BoardVolumes.h"
#include "sim/fv/VolumeBuilder.h"
#include "support/ScratchDirectory.h"

namespace {

std::string Volume(const std::string& file, bool ffs3) {
  return std::string(R"({"firmware_volumes":[{"name":"main",)") + (ffs3 ? R"("ffs3":true,)" : "") +
         R"("files":[{"guid":"9CBA9D12-A029-4366-AB1E-172B81914757",)" + file + "}]}]}";
}

struct SizeCase {
  const char* name;
  std::string file;  // the file's source, as the board names it
};

TEST(Ffs2FileSize, AFileTooLargeForFfs2IsABoardErrorAndFitsFfs3) {
  test::ScratchDirectory scratch;
  scratch.Write("big.rom", std::string(16u << 20, '\0'));
  const SizeCase cases[] = {
      {"16 MiB ROM file", R"("rom_path":"big.rom")"},
      {"built image of 16 MiB code",
       R"("images":[{"code_type":"efi","vendor_id":"0x1002","device_id":"0x1638","code_size":"0x1000000"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto board = scratch.Write("board.json", Volume(c.file, false));
    try {
      (void)sim::LoadBoardFile(board.string());
      ADD_FAILURE() << "the board was accepted";
    } catch (const sim::BoardError& error) {
      std::string message = error.what();
      EXPECT_NE(message.find("/firmware_volumes/0/files/0:"), std::string::npos) << message;
      EXPECT_NE(message.find("\"ffs3\": true"), std::string::npos) << message;
    }
    board = scratch.Write("board.json", Volume(c.file, true));
    sim::Board loaded = sim::LoadBoardFile(board.string());
    auto image = sim::BuildBoardVolume(loaded.firmwareVolumes.at(0));
    EXPECT_GT(sim::BoardFileSize(loaded.firmwareVolumes[0].files.at(0)), sim::fv::kFfs2MaxFileSize);
    EXPECT_GT(image.size(), sim::fv::kFfs2MaxFileSize);
  }
}

// The limit is the header's: a file of exactly 0xFFFFFF bytes still fits FFS2.
TEST(Ffs2FileSize, TheLargestSmallHeaderFileStillFitsFfs2) {
  sim::fv::VolumeSpec spec;
  sim::fv::FileSpec file;
  file.body = std::vector<std::uint8_t>(sim::fv::kFfs2MaxFileSize - 24, 0x5A);
  spec.files = {file};
  EXPECT_EQ(sim::fv::SmallHeaderFileSize(file), sim::fv::kFfs2MaxFileSize);
  EXPECT_NO_THROW((void)sim::fv::BuildVolume(spec));
  file.body->push_back(0);
  spec.files = {file};
  EXPECT_THROW((void)sim::fv::BuildVolume(spec), std::invalid_argument);
}

}  // namespace
