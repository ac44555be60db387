// Dispatches DXE driver files as a DXE core does: a file starts once its dependency
// expression holds over the installed protocols, every start may let others start, and the
// dispatch ends when nothing more can start. BEFORE and AFTER files start next to their
// anchor; a schedule-on-request file waits also for the platform to schedule it.
#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Base.h"
#include "Uefi/Status.h"
#include "sim/dispatch/Depex.h"
#include "sim/dispatch/DriverFile.h"

namespace sim::dispatch {

struct DispatchHooks {
  ProtocolInstalled installed;  // asked afresh at every evaluation
  // Loads and starts the file's PE32 image; its status is recorded, whatever it is.
  std::function<EFI_STATUS(const DriverFile&)> start;
  // Whether a schedule-on-request file has been scheduled; none is when this is empty.
  std::function<bool(const EFI_GUID& file)> scheduled;
  // What a file without a DXE_DEPEX section waits for, all of them together.
  std::vector<EFI_GUID> architecturalProtocols;
  // Files the platform starts by itself, without a PE32 image (its own drivers); none when empty.
  std::function<bool(const DriverFile&)> platformStarts;
  // Asked after every start: true ends the dispatch there (the boot ended inside the start).
  std::function<bool()> stopped;
};

enum class DispatchState {
  Started,    // its image was started (see startStatus)
  NeverHeld,  // its expression never held, or its anchor never started, or it was not scheduled
              // (or the dispatch was stopped before it could start)
  Malformed,  // its DXE_DEPEX section cannot be read
  Refused,    // not a driver file, no PE32 section, or a second file of the same name
};

struct DispatchedFile {
  std::string origin;
  EFI_GUID name{};
  std::string userInterface;
  std::string depexText;  // as decoded, or how the file's dependency was taken
  DispatchState state = DispatchState::NeverHeld;
  EFI_STATUS startStatus = EFI_SUCCESS;  // for a started file
  std::vector<EFI_GUID> waitingFor;      // protocols named by its expression, not installed at the end
  std::optional<EFI_GUID> waitingForFile;  // the BEFORE/AFTER anchor that never started
  std::string reason;                      // why it did not start, in words; empty when started
};

struct DispatchResult {
  std::vector<DispatchedFile> files;  // in the order they were given
  std::vector<std::size_t> order;     // indices into files, in the order they started
  bool stopped = false;               // hooks.stopped ended it: the files left were not evaluated again
};

const char* DispatchStateName(DispatchState state);

DispatchResult Dispatch(std::span<const DriverFile> files, const DispatchHooks& hooks);

}  // namespace sim::dispatch
