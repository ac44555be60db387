// pcisim fv and pcisim rom: the inspectors of a flash image or volume file, and of a PCI
// option ROM file.
#pragma once
#include <CLI/CLI.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pcisim {

// Reads a whole input file: a regular file of at most `limit` bytes. On refusal returns
// nothing and sets `error` (what and why). Stands in until the shared input reader lands.
std::optional<std::vector<std::uint8_t>> ReadInputFile(const std::string& path, std::size_t limit,
                                                       std::string& error);

struct FvOptions;
struct RomOptions;

// The inspector subcommands: added to the app before parsing; after parsing, Run() runs the
// one chosen and gives its exit code, or nothing when another subcommand was chosen.
class Inspectors {
 public:
  explicit Inspectors(CLI::App& app);
  std::optional<int> Run() const;

 private:
  CLI::App* fv_ = nullptr;
  CLI::App* rom_ = nullptr;
  std::shared_ptr<FvOptions> fvOptions_;
  std::shared_ptr<RomOptions> romOptions_;
};

// The exit code of `pcisim rom` (in RomCommand.cpp).
int RunRom(const RomOptions& options);
CLI::App* AddRomCommand(CLI::App& app, std::shared_ptr<RomOptions>& options);

}  // namespace pcisim
