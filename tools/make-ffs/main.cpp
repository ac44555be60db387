// Wraps the shipped PE32+ image into the driver's firmware file (docs/driver-file.md).
//   make-ffs <PlatformPciDxe.efi> <PlatformPciDxe.ffs>
// The output is written beside and renamed into place, so a failed run leaves no partial file.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/dispatch/DriverFile.h"
#include "sim/dispatch/ShippedDriverFile.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make-ffs <image.efi> <file.ffs>\n";
    return 2;
  }
  const std::string input = argv[1];
  const std::string output = argv[2];
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << "make-ffs: cannot read '" << input << "'\n";
    return 1;
  }
  std::vector<std::uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (image.size() < 2 || image[0] != 'M' || image[1] != 'Z') {
    std::cerr << "make-ffs: '" << input << "' is not a PE image (no MZ signature)\n";
    return 1;
  }
  std::vector<std::uint8_t> file = sim::dispatch::BuildPlatformPciDxeFile(image);

  // Read back before writing: what ships is a file our own reader accepts.
  sim::dispatch::FfsRead check = sim::dispatch::ReadFfsFile(file, output);
  if (!check.Ok() || !check.file.pe32 || *check.file.pe32 != image) {
    std::cerr << "make-ffs: the built file does not read back: " << (check.Ok() ? "PE32 differs" : check.error)
              << "\n";
    return 1;
  }
  const std::string partial = output + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) {
      std::cerr << "make-ffs: cannot write '" << partial << "'\n";
      return 1;
    }
  }
  std::error_code error;
  std::filesystem::rename(partial, output, error);
  if (error) {
    std::cerr << "make-ffs: cannot rename '" << partial << "' to '" << output << "': " << error.message() << "\n";
    return 1;
  }
  return 0;
}
