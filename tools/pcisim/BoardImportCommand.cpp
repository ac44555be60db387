/*
 * Turns a capture of a machine's PCI functions, taken from sysfs or from an lspci dump, into a
 * board file. The options are added first, the parse fills them, and RunBoardImport() picks the
 * source by which option was counted.
 */
#include "BoardImportCommand.h"

#include <iostream>

#include "sim/board/MachineImport.h"

namespace pcisim {
namespace {

constexpr const char* kDefaultSysfsDir = "/sys/bus/pci/devices";
constexpr int kBadInput = 2;

}  // namespace

// The pointers are null until AddBoardImportOptions() has run, and that counts as no request.
bool BoardImportOptions::Requested() const {
  return (fromSysfs != nullptr && fromSysfs->count() > 0) || (fromLspci != nullptr && fromLspci->count() > 0);
}

void AddBoardImportOptions(CLI::App& board, BoardImportOptions& options) {
  // DIR may be left out: the option is then counted while sysfsDir stays empty, and
  // RunBoardImport() puts the default directory in its place.
  options.fromSysfs = board.add_option("--from-sysfs", options.sysfsDir,
                                       "write a board with this machine's PCI functions, read from DIR (default " +
                                           std::string(kDefaultSysfsDir) + ")")
                          ->expected(0, 1)
                          ->type_name("[DIR]");
  options.fromLspci =
      board.add_option("--from-lspci", options.lspciFile, "write a board with the PCI functions of an lspci -xxx or -xxxx dump")
          ->type_name("FILE");
  options.fromSysfs->excludes(options.fromLspci);
}

int RunBoardImport(const BoardImportOptions& options) {
  try {
    sim::MachineCapture capture;
    // Reads the pointer unchecked, so the options must have been added before this runs.
    if (options.fromLspci->count() > 0) {
      capture = sim::ReadLspciFile(options.lspciFile);
    } else {
      capture = sim::ReadSysfsPciDevices(options.sysfsDir.empty() ? kDefaultSysfsDir : options.sysfsDir);
    }
    auto machine = sim::BoardFromCapture(capture);
    // Only the JSON goes to standard output, so redirecting it gives a board file without the
    // notes.
    std::cout << sim::MachineBoardToJson(machine).dump(2) << "\n";
    for (const auto& note : machine.notes) {
      std::cerr << "pcisim: board: " << note << "\n";
    }
    return 0;
  } catch (const sim::MachineImportError& error) {
    std::cerr << "pcisim: " << error.what() << "\n";
    return kBadInput;
  }
}

}  // namespace pcisim
