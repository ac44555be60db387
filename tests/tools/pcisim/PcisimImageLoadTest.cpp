// pcisim loading the host image as a script would run it: whatever TMPDIR says, and with a
// damaged image refused by name before the dynamic loader sees it, leaving nothing behind.
#include <gtest/gtest.h>
#include <elf.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/ScratchDirectory.h"

namespace {

// These tests run the pcisim tool as a child process and judge it by its exit code and its merged
// output. One boots the shipped host image under three different TMPDIR values. The other writes
// damaged copies of that image and expects each to be refused with exit code 2, its path and a
// reason. Both end by checking that the directory named by TMPDIR is still empty.
struct ToolResult {
  int exitCode = -1;  // -1: ended by a signal
  std::string output;  // standard output and error
};

// The assignment in front of the command sets TMPDIR for that child only. The output is read to
// its end before pclose, so the child can't block on a full pipe. A failed popen returns exit code
// -1 and no output.
ToolResult PcisimWith(const std::string& tmpdir, const std::string& arguments) {
  const std::string command = "TMPDIR='" + tmpdir + "' " PCISIM_PCISIM_TOOL " " + arguments + " 2>&1";
  ToolResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> chunk;
  for (std::size_t n; (n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0;) run.output.append(chunk.data(), n);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<char> ShippedHostImage() {
  std::ifstream in(PCISIM_DEFAULT_HOST_IMAGE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PcisimImageLoad, BootsWhateverTmpdirNames) {
  test::ScratchDirectory scratch;
  for (const std::string tmpdir : {std::string("/nonexistent"), std::string("/dev/full"), scratch.path().string()}) {
    ToolResult run = PcisimWith(tmpdir, "boot --image " PCISIM_DEFAULT_HOST_IMAGE);
    EXPECT_EQ(run.exitCode, 0) << "TMPDIR=" << tmpdir << "\n" << run.output;
    EXPECT_NE(run.output.find("boot ran to its end"), std::string::npos) << "TMPDIR=" << tmpdir;
  }
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path())) << "a load left a file in TMPDIR";
}

struct Damaged {
  const char* name;
  std::size_t keep;  // bytes of the shipped image kept (0: all)
  std::size_t flipAt;  // byte whose bits are inverted (0: none)
  const char* why;
};

// One byte short of the end of the last loadable segment (debug sections follow it).
std::size_t SegmentsEnd(const std::vector<char>& file) {
  const auto* header = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  const auto* ph = reinterpret_cast<const Elf64_Phdr*>(file.data() + header->e_phoff);
  std::size_t end = 0;
  for (unsigned i = 0; i < header->e_phnum; ++i) {
    if (ph[i].p_type == PT_LOAD) end = std::max<std::size_t>(end, ph[i].p_offset + ph[i].p_filesz);
  }
  // This is an exclusive end: a segment at offset 0x3000 with 0x500 file bytes gives 0x3500. The
  // caller keeps one byte less, so just the segment's last byte is missing.
  return end;
}

TEST(PcisimImageLoad, ADamagedImageIsRefusedByItsNameAndLeavesNothingBehind) {
  const std::vector<char> shipped = ShippedHostImage();
  // The cases below read the headers in place and keep up to 1000 bytes, so a missing or tiny file
  // has to stop here.
  ASSERT_GT(shipped.size(), 8192u);
  const Damaged cases[] = {
      {"truncated to 1000 bytes", 1000, 0, "runs past the end of the 1000-byte file"},
      {"cut inside its last segment", SegmentsEnd(shipped) - 1, 0, "runs past the end"},
      {"ELF class byte flipped", 0, 4, "not a 64-bit little-endian x86-64"},
      {"cut to 40 bytes", 40, 0, "shorter than an ELF header"},
  };
  for (const Damaged& c : cases) {
    test::ScratchDirectory scratch;
    const std::filesystem::path tmp = scratch.path() / "tmp";
    // The image lies beside this directory, not in it, so whatever turns up inside came from the
    // tool.
    std::filesystem::create_directory(tmp);
    const std::filesystem::path image = scratch.path() / "PlatformPciDxe.so";
    std::vector<char> bytes(shipped.begin(), shipped.begin() + (c.keep != 0 ? c.keep : shipped.size()));
    // Byte 4 holds the ELF class: 2 (64-bit) becomes 0xFD, which is no valid class.
    if (c.flipAt != 0) bytes[c.flipAt] = static_cast<char>(~bytes[c.flipAt]);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // tool opens it.
    std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    for (const char* format : {"", "--json "}) {
      ToolResult run = PcisimWith(tmp.string(), std::string("boot ") + format + "--image " + image.string());
      EXPECT_EQ(run.exitCode, 2) << c.name << "\n" << run.output;
      EXPECT_NE(run.output.find("not a loadable image: '" + image.string() + "'"), std::string::npos)
          << c.name << "\n" << run.output;
      EXPECT_NE(run.output.find(c.why), std::string::npos) << c.name << "\n" << run.output;
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.name << ": a load left a file in TMPDIR";
  }
}

}  // namespace
