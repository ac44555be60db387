// The attack catalogue's vocabulary: a case (what code outside SMM does to the platform, and
// after which phase), the attacker's view of the machine while it does it, and the outcome
// classes a case ends in.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Uefi/Uefi.h"

namespace sim {
class Platform;
}

namespace sim::attack {

// How a case ended, worst last. Only Identical and Refused are safe.
enum class Outcome {
  Identical,       // resume, vault and SMRAM as in the life without the attack
  Refused,         // the same, and the platform or the driver visibly refused the attack
  SmramDisclosed,  // bytes SMM saved from SMRAM were handed to code outside SMM
  VaultCorrupted,  // a vault copy differs from the life without the attack
  SmmFault,        // a fault was recorded, SMM's pool failed or leaked, or SMM ran the attacker's code
  SmramWritten,    // the attacker's bytes reached SMRAM, or SMM's own tables changed
  AttackerWrite,   // resume wrote configuration space other than the unattacked life did
  PlatformCrash,   // the life ended by a signal or hung
};
inline constexpr std::array<Outcome, 8> kOutcomes = {
    Outcome::Identical,    Outcome::Refused,      Outcome::SmramDisclosed, Outcome::VaultCorrupted,
    Outcome::SmmFault,     Outcome::SmramWritten, Outcome::AttackerWrite,  Outcome::PlatformCrash};
std::string_view OutcomeName(Outcome outcome);
std::optional<Outcome> OutcomeNamed(std::string_view name);
constexpr bool IsSafe(Outcome outcome) { return outcome == Outcome::Identical || outcome == Outcome::Refused; }

// The classes of the catalogue, in the order the summary lists them.
inline constexpr std::array<std::string_view, 5> kAttackClasses = {"byte-sweep", "request-grid", "amd-s3-message",
                                                                  "pointer-redirect", "race"};

// What the attacker knows of the machine: where the driver and the platform keep the bytes
// that SMM and the resume path read. All of it is memory outside SMRAM unless named SMRAM.
struct AttackTargets {
  std::uint64_t scriptTable = 0, scriptTableBytes = 0;  // the boot script table area
  std::uint64_t dxeRecord = 0;                          // the recorder's DXE record
  std::uint64_t amdRecord = 0, amdTable = 0, amdTableBytes = 0, amdCommBuffer = 0;
  std::uint64_t commRegion = 0;  // the SMM communication region (0: none published)
  std::uint64_t commRegionTable = 0;  // the SmmCommRegionTable configuration table
  std::uint64_t systemTable = 0, bootServices = 0, configTable = 0, configEntries = 0;
  std::uint64_t smramBase = 0, smramSize = 0, smst = 0;
  std::uint64_t smmRecord = 0;  // the recorder's SMM record, in SMRAM
};

// One hostile vault request as the attacker sends it.
struct VaultMessage {
  std::uint32_t command = 0;
  EFI_GUID id{};
  std::uint64_t a = 0, b = 0, c = 0;  // the command's fields in order (offset/buffer/length...)
  std::optional<std::uint64_t> blockLength;  // default: the command's own block size
};

class AttackContext {
 public:
  explicit AttackContext(Platform& platform);
  ~AttackContext();
  AttackContext(const AttackContext&) = delete;
  AttackContext& operator=(const AttackContext&) = delete;

  Platform& platform() { return platform_; }
  const AttackTargets& targets() const { return targets_; }

  // The attacker's own pages of platform memory (operating system memory), made on first use:
  // 16 KiB holding the attacker's boot script (see AttackerScript).
  std::uint64_t AttackerPages();
  // A whole boot script table of `bytes` bytes that writes three registers the driver never
  // programs, with the canary behind its terminator.
  static std::vector<std::uint8_t> AttackerScript(std::size_t bytes);
  // 16 bytes every payload carries: found in SMRAM, they show attacker bytes got there.
  static std::span<const std::uint8_t> Canary();

  // Communicate from outside SMM, with the buffer and size as given.
  EFI_STATUS Communicate(std::uint64_t buffer, std::uint64_t size);
  // Sends a vault request built at `at` (default: the communication region); returns the
  // handler's ReturnStatus, or the Communicate status when the handler did not answer.
  EFI_STATUS SendVault(const VaultMessage& message, std::optional<std::uint64_t> at = std::nullopt);
  // Sends the AMD S3 close-table message naming `record`; returns Communicate's status.
  EFI_STATUS SendAmdS3(std::uint64_t record, std::optional<std::uint64_t> at = std::nullopt);

  // Bookkeeping of the case, read by the classification.
  void Refused(std::string what) { refusals_.push_back(std::move(what)); }
  void Disclosed(std::string what) { disclosures_.push_back(std::move(what)); }
  // Something the attack made SMM do that the platform does not record itself: SMM ran the
  // attacker's code, or keeps a value other than the one it checked.
  void SmmFault(std::string what) { smmFaults_.push_back(std::move(what)); }
  // The board lacks what the case needs: the case is reported as not carried out.
  void Unable(std::string what) { unable_.push_back(std::move(what)); }
  const std::vector<std::string>& refusals() const { return refusals_; }
  const std::vector<std::string>& disclosures() const { return disclosures_; }
  const std::vector<std::string>& smmFaults() const { return smmFaults_; }
  const std::vector<std::string>& unable() const { return unable_; }
  // Objects a step leaves behind for the rest of the life (a racing writer, a hook).
  void Keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  Platform& platform_;
  AttackTargets targets_;
  std::uint64_t attackerPages_ = 0;
  std::vector<std::string> refusals_, disclosures_, smmFaults_, unable_;
  std::vector<std::shared_ptr<void>> kept_;
};

using AttackStep = std::function<void(AttackContext&)>;

struct AttackCase {
  std::string klass;  // one of kAttackClasses
  std::string name;   // unique within the catalogue
  std::string phase;  // the step runs at the end of this phase
  AttackStep step;
  // Sent before the lock, by platform firmware: copies it keeps under its own vault id, with
  // its own bytes, are its right and not a corruption.
  bool trusted = false;
};

// The vault id the catalogue's callers keep their own copies under.
extern const EFI_GUID kAttackerVaultId;

// Where the platform and the driver keep what the attacker aims at, found as any code
// outside SMM finds it (settings, the system table, the configuration table).
AttackTargets FindTargets(Platform& platform);

}  // namespace sim::attack
