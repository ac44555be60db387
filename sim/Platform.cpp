/*
 * Builds the simulated machine from a Board and wires its parts together. The constructor seeds
 * variables and PCD values, installs the protocols the board does not omit, then sets up SMM and
 * the early firmware volumes; a malformed seed or a failed protocol install throws. Later volumes
 * wait for a separate call, and calls without an instance find the machine through Active.
 */
#include "sim/Platform.h"

#include <memory>
#include <stdexcept>

#include "sim/dxe/PlatformObjects.h"

#include "sim/fv/BoardVolumes.h"
#include "sim/base/GuidNames.h"
#include "sim/smm/SmmPlatform.h"

namespace sim {

namespace {

// A copy of a protocol whose services carry no `This` (they reach the active platform), placed
// in platform memory: what a wild image writes into it lands in simulated RAM, not the host's.
template <class Protocol>
Protocol* InPlatformMemory(HandleDatabase& handles, const Protocol& protocol) {
  // Nothing here frees the block, and the caller gets a bare pointer into platform memory.
  void* block = handles.Objects().Allocate(sizeof(Protocol));
  if (block == nullptr) {
    throw std::runtime_error("no platform memory for the platform's protocols");
  }
  return std::construct_at(static_cast<Protocol*>(block), protocol);
}

}  // namespace

namespace {

constexpr EFI_GUID kAmdPlatformSetupGuid = {
    0x95FDEB3E, 0xB1C9, 0x4EB7, {0xA9, 0x36, 0x86, 0x15, 0x4A, 0x5F, 0xA7, 0x60}};

}  // namespace

// Members are built in the order the class declares them, and each takes references to those
// before it: ram_ needs the size from board_, memory_ needs ram_, and tables_ needs the four
// services. Moving a member in the class can hand out a reference to something not yet built. The
// parameter is moved from at once, so everything after it reads board_.
Platform::Platform(Board board)
    : board_(std::move(board)),
      ram_(board_.memorySize),
      memory_(ram_, faults_),
      events_(faults_),
      handles_(events_, memory_, faults_),
      tables_({memory_, events_, handles_, variables_, faults_, !board_.omit.contains(BoardComponent::Variables)}),
      chipset_(board_, faults_) {
  // The event system is built before the handle database, which takes it as an argument, so it can
  // be given the database's object memory only now.
  events_.PlaceEventsIn(handles_.Objects());
  faults_.SetInSmmProbe([this] { return smm_.InSmm(); });
  if (board_.amdPlatformSetup) {
    variables_.Set(u"AmdPlatformSetup", kAmdPlatformSetupGuid, *board_.amdPlatformSetup);
  }
  for (const PcdSeed& seed : board_.pcds) {
    // A seed without a token space keeps this default; one that names a space must parse, or
    // construction stops.
    EFI_GUID space = PcdStore::DefaultTokenSpace();
    if (seed.tokenSpace && !ParseGuid(*seed.tokenSpace, space)) {
      throw std::invalid_argument("PCD seed with a malformed token space GUID: " + *seed.tokenSpace);
    }
    pcd_.Seed(space, seed.token, seed.value);
  }
  pcd_.PlaceProtocols([this](const auto& protocol) { return InPlatformMemory(handles_, protocol); });
  // Both PCD protocols go through this one variable, so the second lands on the handle the first
  // created. If the board omits the first, the second starts from null and creates the handle
  // itself.
  EFI_HANDLE pcdHandle = nullptr;
  if (Has(BoardComponent::PiPcd) &&
      handles_.InstallProtocolInterface(&pcdHandle, gEfiPcdProtocolGuid, pcd_.PiProtocol()) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install EFI_PCD_PROTOCOL");
  }
  if (Has(BoardComponent::TokenPcd) &&
      handles_.InstallProtocolInterface(&pcdHandle, gTokenPcdProtocolGuid, pcd_.TokenProtocol()) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install TokenPcdProtocol");
  }
  chipset_.InstallProtocols(handles_, Has(BoardComponent::RootBridgeIo), Has(BoardComponent::PciIo));
  EFI_HANDLE debugOutputHandle = nullptr;
  if (Has(BoardComponent::DebugOutput) &&
      handles_.InstallProtocolInterface(&debugOutputHandle, gDebugOutputProtocolGuid,
                                        InPlatformMemory(handles_, *debugOutput_.Protocol())) != EFI_SUCCESS) {
    throw std::runtime_error("cannot install DebugOutputProtocol");
  }
  if (Has(BoardComponent::AmdS3CommBuffer)) {
    amdS3_.ReserveCommBuffer(memory_, pcd_);
  }
  smmCommRegion_ = InstallSmmComponents(tables_, board_, smm_, vault_);
  if (Has(BoardComponent::AmdS3Handler)) {
    amdS3_.AttachHandler(ram_, smm_);
  }
  if (Has(BoardComponent::FirmwareVolumes)) {
    // The flag selects the pass: false takes the volumes not marked installAfterEntry, true the
    // marked ones.
    InstallBoardVolumes(volumes_, board_, false);
  }
}

Platform::~Platform() {
  faults_.SetInSmmProbe(nullptr);  // SMM goes before the fault log does
}

// Nothing here records that the late pass has run, so each call repeats it.
void Platform::InstallLateFirmwareVolumes() {
  if (Has(BoardComponent::FirmwareVolumes)) {
    InstallBoardVolumes(volumes_, board_, true);
  }
}

// Stops the process when no platform is active, so callers need no null check. The reference is
// good only while that platform lives.
Platform& Platform::Active() { return ActivePlatformScope::Need(&ActiveParts::platform, "a firmware service"); }

}  // namespace sim
