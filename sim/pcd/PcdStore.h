// One store of platform settings behind both EFI_PCD_PROTOCOL (token space + token) and
// TokenPcdProtocol (token alone, the default token space).
#pragma once
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "Uefi/Status.h"

namespace sim {

struct PcdAccess {
  bool isSet = false;
  const char* protocol = "";  // "EFI_PCD_PROTOCOL" or "TokenPcdProtocol"
  EFI_GUID tokenSpace{};
  UINTN token = 0;
  UINT64 value = 0;
};

class FaultLog;

class PcdStore {
 public:
  explicit PcdStore(FaultLog& faults);
  // The default token space, used by TokenPcdProtocol.
  static const EFI_GUID& DefaultTokenSpace();

  void Seed(const EFI_GUID& tokenSpace, UINTN token, UINT64 value);
  UINT64 Get(const EFI_GUID& tokenSpace, UINTN token) const;  // 0 for an unknown token
  void Set(const EFI_GUID& tokenSpace, UINTN token, UINT64 value);

  // The instances to install: the host's own until PlaceProtocols gives copies elsewhere
  // (the platform puts them in platform memory, out of the host heap).
  EFI_PCD_PROTOCOL* PiProtocol() { return placedPi_ != nullptr ? placedPi_ : &pi_; }
  TOKEN_PCD_PROTOCOL* TokenProtocol() { return placedToken_ != nullptr ? placedToken_ : &token_; }
  template <class Place>
  void PlaceProtocols(Place&& place) {
    placedPi_ = place(pi_);
    placedToken_ = place(token_);
  }
  const std::vector<PcdAccess>& Accesses() const { return accesses_; }
  void RecordAccess(PcdAccess access) { accesses_.push_back(access); }
  FaultLog& faults() { return faults_; }

 private:
  FaultLog& faults_;
  std::map<std::pair<std::vector<std::uint8_t>, UINTN>, UINT64> values_;
  EFI_PCD_PROTOCOL pi_{};
  TOKEN_PCD_PROTOCOL token_{};
  std::vector<PcdAccess> accesses_;
  EFI_PCD_PROTOCOL* placedPi_ = nullptr;
  TOKEN_PCD_PROTOCOL* placedToken_ = nullptr;
};

}  // namespace sim
