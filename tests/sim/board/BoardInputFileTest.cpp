// Board files and the ROM image files they name are read only when they are regular files of a
// size fit for their kind; everything else is refused with the file and the cause, and nothing
// blocks or fills memory on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/ScratchDirectory.h"
#include "sim/base/InputFile.h"
#include "sim/board/BoardJson.h"

namespace {

enum class Kind { Missing, Directory, Fifo, DevZero, Oversized, Empty, Readable };

struct Case {
  const char* name;
  Kind kind;
  const char* fragment;  // of the one-line error; nullptr: the file loads
};

// Makes a file of `kind` in `dir` (a sparse one past `cap` for Oversized) and returns its path.
std::string Make(const test::ScratchDirectory& dir, Kind kind, std::uint64_t cap, std::string_view content) {
  switch (kind) {
    case Kind::Missing:
      return (dir / "missing").string();
    case Kind::Directory:
      std::filesystem::create_directory(dir / "a-directory");
      return (dir / "a-directory").string();
    case Kind::Fifo: {
      auto fifo = dir / "a-fifo";
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      return fifo.string();
    }
    case Kind::DevZero:
      return "/dev/zero";
    case Kind::Oversized: {
      auto big = dir.Write("big", content);
      std::filesystem::resize_file(big, cap + 1);  // sparse: costs no disk
      return big.string();
    }
    case Kind::Empty:
      return "";
    case Kind::Readable:
      return dir.Write("readable", content).string();
  }
  return {};
}

const Case kCases[] = {
    {"missing", Kind::Missing, "cannot be opened: No such file or directory"},
    {"directory", Kind::Directory, "is a directory"},
    {"fifo", Kind::Fifo, "is not a regular file (it is a FIFO)"},
    {"dev-zero", Kind::DevZero, "is not a regular file (it is a character device)"},
    {"oversized", Kind::Oversized, "more than the"},
    {"empty-path", Kind::Empty, "the path is empty"},
    {"readable", Kind::Readable, nullptr},
};

TEST(BoardInputFiles, ABoardFileThatIsNotARegularFileOfItsSizeIsRefused) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScratchDirectory dir;
    const std::string path = Make(dir, c.kind, sim::kBoardFileMaxBytes, R"({"name": "from-disk"})");
    try {
      sim::Board board = sim::LoadBoardFile(path);
      EXPECT_EQ(c.fragment, nullptr) << "loaded";
      EXPECT_EQ(board.name, "from-disk");
    } catch (const sim::BoardError& error) {
      const std::string what = error.what();
      ASSERT_NE(c.fragment, nullptr) << what;
      EXPECT_NE(what.find("board file"), std::string::npos) << what;
      EXPECT_NE(what.find(path), std::string::npos) << what;
      EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
      if (c.kind == Kind::Oversized) EXPECT_NE(what.find("64 MiB"), std::string::npos) << what;
    }
  }
}

TEST(BoardInputFiles, ARomImageFileThatIsNotARegularFileOfItsSizeRefusesTheBoardAtItsField) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    test::ScratchDirectory dir;
    const std::string rom = Make(dir, c.kind, sim::kRomImageFileMaxBytes, std::string(512, '\x55'));
    const std::string text = R"({"firmware_volumes": [{"name": "v", "files": [{"guid":
        "6C568B33-E41D-420D-8591-A08BB06B33FD", "rom_path": ")" + rom + R"("}]}]})";
    try {
      sim::Board board = sim::LoadBoardText(text, "roms.json");
      EXPECT_EQ(c.fragment, nullptr) << "loaded";
      EXPECT_EQ(board.firmwareVolumes.at(0).files.at(0).romPath, rom);
    } catch (const sim::BoardError& error) {
      const std::string what = error.what();
      ASSERT_NE(c.fragment, nullptr) << what;
      EXPECT_NE(what.find("board file 'roms.json': /firmware_volumes/0/files/0/rom_path: ROM image file"),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(c.fragment), std::string::npos) << what;
      if (c.kind == Kind::Oversized) EXPECT_NE(what.find("16 MiB"), std::string::npos) << what;
    }
  }
}

}  // namespace
