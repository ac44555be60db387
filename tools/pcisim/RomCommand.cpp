#include "tools/pcisim/RomCommand.h"

#include <iostream>

namespace pcisim {

struct RomOptions {
  std::string file;
  bool json = false;
};

int RunRom(const RomOptions& options) {
  std::cerr << "pcisim rom: " << options.file << ": not built yet\n";
  return 2;
}

CLI::App* AddRomCommand(CLI::App& app, std::shared_ptr<RomOptions>& options) {
  (void)app;
  options = std::make_shared<RomOptions>();
  return nullptr;
}

}  // namespace pcisim
