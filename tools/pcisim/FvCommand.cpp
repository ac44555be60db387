/*
 * Implements `pcisim fv` and the object that holds both inspector subcommands. A flash image is
 * read whole under a size limit, scanned into an inventory, and then either listed as text or JSON
 * or used to extract one file to disk. Damage found on the way does not stop the output; it turns
 * the exit code into 1, while bad input gives 2. ReadInputFile() also serves the option ROM
 * command.
 */
#include "FvCommand.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

#include "sim/fv/Inventory.h"
#include "sim/base/GuidNames.h"

namespace pcisim {

struct FvOptions {
  std::string file;
  bool json = false;
  std::string extract;
  std::string section;
  std::string output;
};

namespace {

constexpr int kDamaged = 1;
constexpr int kBadInput = 2;
constexpr std::size_t kMaxImageSize = 256u << 20;

// Tries the names first, then a number. "unknown" is left out because it is a label for types
// without a name and would otherwise match the first of them.
std::optional<std::uint8_t> SectionTypeByName(const std::string& text) {
  for (unsigned type = 1; type < 0x100; ++type) {
    if (text == sim::fv::SectionTypeName(static_cast<std::uint8_t>(type)) && text != "unknown") {
      return static_cast<std::uint8_t>(type);
    }
  }
  try {
    std::size_t used = 0;
    // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x19" and "25" mean the
    // same type.
    unsigned long value = std::stoul(text, &used, 0);
    // `used` must cover the whole text, so "25x" is refused rather than read as 25.
    if (used == text.size() && value > 0 && value < 0x100) return static_cast<std::uint8_t>(value);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

int RunFv(const FvOptions& options) {
  std::string error;
  auto image = ReadInputFile(options.file, kMaxImageSize, error);
  if (!image) {
    std::cerr << "pcisim fv: " << error << "\n";
    return kBadInput;
  }
  sim::fv::ImageInventory inventory(*image);
  // An image without volumes is still listed when the scan found something else in it.
  if (inventory.Volumes().empty() && inventory.Scan().others.empty()) {
    std::cerr << fmt::format("pcisim fv: {}: no firmware volume header (\"_FVH\") in its {:#x} bytes\n",
                             options.file, image->size());
    return kBadInput;
  }
  if (!options.extract.empty()) {
    EFI_GUID name{};
    if (!sim::ParseGuid(options.extract, name)) {
      std::cerr << "pcisim fv: --extract: '" << options.extract << "' is not a GUID\n";
      return kBadInput;
    }
    // Stays empty without --section, which leaves the choice of section to Extract().
    std::optional<std::uint8_t> type;
    if (!options.section.empty()) {
      type = SectionTypeByName(options.section);
      if (!type) {
        std::cerr << "pcisim fv: --section: '" << options.section
                  << "' is neither a section type number (1 to 0xFF) nor a section type name (raw, pe32, ...)\n";
        return kBadInput;
      }
    }
    if (options.output.empty()) {
      std::cerr << "pcisim fv: --extract needs -o OUT\n";
      return kBadInput;
    }
    auto extracted = inventory.Extract(name, type);
    if (!extracted.bytes) {
      std::cerr << "pcisim fv: " << options.file << ": " << extracted.error << "\n";
      return kDamaged;
    }
    std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(extracted.bytes->data()),
              static_cast<std::streamsize>(extracted.bytes->size()));
    // Closing flushes the buffered bytes, so a disk that fills up at the last moment is still
    // noticed by the test below.
    out.close();
    if (!out) {
      std::cerr << "pcisim fv: cannot write " << options.output << "\n";
      return kBadInput;
    }
    std::cerr << fmt::format("pcisim fv: wrote {:#x} bytes to {}\n", extracted.bytes->size(), options.output);
    // The extracted bytes are written even when another part of the image is damaged; the exit
    // code still tells.
    return inventory.Damaged() ? kDamaged : 0;
  }
  if (options.json) {
    nlohmann::json out = inventory.Json();
    out["file"] = options.file;
    out["file_size"] = image->size();
    std::cout << out.dump(2) << "\n";
  } else {
    std::cout << fmt::format("{}: {:#x} bytes\n", options.file, image->size()) << inventory.Text();
  }
  for (const std::string& damage : inventory.Damage()) std::cerr << "pcisim fv: damaged: " << damage << "\n";
  return inventory.Damaged() ? kDamaged : 0;
}

}  // namespace

// Checks type and size before opening, then reads exactly the size that stat reported. Errors
// leave through `error`, and an empty file is refused too.
std::optional<std::vector<std::uint8_t>> ReadInputFile(const std::string& path, std::size_t limit,
                                                       std::string& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = "cannot read '" + path + "': " + std::strerror(errno);
    return std::nullopt;
  }
  // Directories, devices and pipes are turned away here; opening a pipe could block, and their
  // st_size says nothing of what a read would give.
  if (!S_ISREG(info.st_mode)) {
    error = "'" + path + "' is not a regular file";
    return std::nullopt;
  }
  // Tested before the buffer is allocated, so an oversized file costs no memory.
  if (static_cast<std::uint64_t>(info.st_size) > limit) {
    error = fmt::format("'{}' has {} bytes, more than the {} this command reads", path, +info.st_size, limit);
    return std::nullopt;
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) {
    error = "cannot open '" + path + "': " + std::strerror(errno);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size));
  std::size_t read = std::fread(bytes.data(), 1, bytes.size(), file.get());
  // A short read means the file shrank after stat, and a byte beyond the expected end means it
  // grew.
  if (read != bytes.size() || std::fgetc(file.get()) != EOF) {
    error = "'" + path + "' changed size while being read";
    return std::nullopt;
  }
  if (bytes.empty()) {
    error = "'" + path + "' is empty";
    return std::nullopt;
  }
  return bytes;
}

// The options sit behind a shared pointer because CLI11 writes to them during the parse, after
// this constructor has returned.
Inspectors::Inspectors(CLI::App& app) : fvOptions_(std::make_shared<FvOptions>()) {
  FvOptions& options = *fvOptions_;
  fv_ = app.add_subcommand("fv", "list what a flash image or firmware volume file holds, or extract a file");
  fv_->add_option("FILE", options.file, "flash image or volume file")->required();
  fv_->add_flag("--json", options.json, "print the listing as JSON");
  fv_->add_option("--extract", options.extract, "GUID of the file to extract");
  fv_->add_option("--section", options.section,
                  "with --extract: the section type (number or name, e.g. raw, pe32, user-interface)");
  fv_->add_option("-o,--output", options.output, "with --extract: where to write the bytes");
  rom_ = AddRomCommand(app, romOptions_);
}

// Gives nothing when neither subcommand was parsed, so the caller can go on to others.
std::optional<int> Inspectors::Run() const {
  if (fv_->parsed()) return RunFv(*fvOptions_);
  if (rom_ != nullptr && rom_->parsed()) return RunRom(*romOptions_);
  return std::nullopt;
}

}  // namespace pcisim
