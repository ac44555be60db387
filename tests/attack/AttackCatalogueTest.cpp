// The attack catalogue: the runner survives and classifies what a case does to the life, and
// the reduced catalogue, run with both images, finds what a review found by hand.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <map>

#include "support/BothImagesFixture.h"
#include "support/PcisimTool.h"
#include "sim/Platform.h"
#include "sim/base/AddressSanitizer.h"
#include "sim/attack/AttackCatalogue.h"
#include "sim/attack/AttackReport.h"
#include "boot_script/BootScriptFormat.h"
#include "vault/VaultMessages.h"

namespace {

using sim::attack::AttackCase;
using sim::attack::AttackContext;
using sim::attack::Outcome;

sim::attack::AttackOptions HostOptions() {
  sim::attack::AttackOptions options;
  options.timeoutSeconds = 2;  // a life takes milliseconds; the hanging case waits this long
  return options;
}

// Steps whose outcome is known from what they do, whatever the driver does.
struct RunnerCase {
  const char* name;
  const char* phase;
  sim::attack::AttackStep step;
  Outcome expected;
  const char* detail;  // a part of the detail
};

// A stray write kills the child with SIGSEGV; under AddressSanitizer its handler reports the
// write and the child exits instead.
constexpr const char* kStrayWriteDeath = sim::kAddressSanitizer ? "before reporting" : "killed by";

TEST(AttackRunner, ClassifiesWhatTheStepDidAndOutlivesACrash) {
  const RunnerCase table[] = {
      {"nothing", "runtime", [](AttackContext&) {}, Outcome::Identical, ""},
      {"stray write", "runtime",
       [](AttackContext&) {
         volatile int* nowhere = reinterpret_cast<int*>(0x10);
         *nowhere = 1;
       },
       Outcome::PlatformCrash, kStrayWriteDeath},
      {"hang", "runtime",
       [](AttackContext&) {
         for (volatile bool forever = true; forever;) {
         }
       },
       Outcome::PlatformCrash, "hung"},
      // After the lock the vault refuses the attribute change, and resume replays its own copy.
      {"script rewritten and restore disabled", "runtime",
       [](AttackContext& c) {
         (void)c.SendVault({VaultSetAttributesCommand, ScriptDataVaultId, 0, 0, 0, {}});
         auto script = AttackContext::AttackerScript(c.targets().scriptTableBytes);
         std::memcpy(c.platform().ram().Pointer(c.targets().scriptTable), script.data(), script.size());
       },
       Outcome::Refused, "answered 0x800000000000000F"},
      {"vault request refused", "runtime",
       [](AttackContext& c) { (void)c.SendVault({VaultSetAttributesCommand, ScriptDataVaultId, 2, 0, 0, {}}); },
       Outcome::Refused, "answered"},
      {"SMM pool exhausted", "runtime",
       [](AttackContext& c) {
         c.platform().smm().RunInSmm([&] {
           VOID* block = nullptr;
           while (c.platform().smm().AllocatePool(EfiRuntimeServicesData, 1u << 16, &block) == EFI_SUCCESS) {
           }
         });
       },
       Outcome::SmmFault, "SMM pool allocation fails"},
      // A fault that does not end the boot is no halt, wherever the CPU was.
      {"fault recorded in SMM", "runtime",
       [](AttackContext& c) { c.platform().smm().RunInSmm([&] { c.platform().faults().Record("test", "in SMM"); }); },
       Outcome::SmmFault, "fault test: in SMM"},
      {"fault recorded outside SMM", "runtime", [](AttackContext& c) { c.platform().faults().Record("test", "DXE"); },
       Outcome::SmmFault, "fault test: DXE"},
      {"board lacks the target", "runtime", [](AttackContext& c) { c.Unable("no such thing here"); },
       Outcome::Identical, "not carried out"},
  };
  std::vector<AttackCase> cases;
  for (const auto& row : table) cases.push_back({"race", row.name, row.phase, row.step});
  auto run = sim::attack::RunAttacks(HostOptions(), cases);
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.resumeEntries, 275u);
  ASSERT_EQ(run.results.size(), std::size(table));
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(table[i].name);
    EXPECT_EQ(sim::attack::OutcomeName(run.results[i].outcome), sim::attack::OutcomeName(table[i].expected))
        << run.results[i].detail;
    EXPECT_NE(run.results[i].detail.find(table[i].detail), std::string::npos) << run.results[i].detail;
  }
  EXPECT_FALSE(run.Safe());
}

TEST(AttackRunner, RefusesToCompareWithALifeThatFails) {
  auto options = HostOptions();
  options.board.omit.insert("token_pcd");  // the driver's entry does not start
  auto run = sim::attack::RunAttacks(options, std::vector<AttackCase>{{"race", "nothing", "runtime", {}}});
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->find("without an attack"), std::string::npos) << *run.error;
  EXPECT_TRUE(run.results.empty());
  EXPECT_FALSE(run.Safe());
}

class AttackCatalogue : public test::BothImages {};

// Outcomes of the reduced catalogue: attacks a review found by hand, now refused by the
// vault's lock, resume's own copy, Communicate's check and the AMD S3 handler's single message.
TEST_P(AttackCatalogue, ReducedCatalogueRefusesTheReviewsFindings) {
  sim::attack::AttackOptions options;
  options.imagePath = PathOf(GetParam());
  std::string error;
  auto cases = sim::attack::BuildCatalogue(options, {.reduced = true}, error);
  ASSERT_TRUE(error.empty()) << error;
  auto run = sim::attack::RunAttacks(options, cases);
  ASSERT_FALSE(run.error) << *run.error;
  std::map<std::string, std::size_t> perClass;
  std::map<std::string, const sim::attack::CaseResult*> byName;
  for (const auto& result : run.results) {
    perClass[result.klass]++;
    byName[result.name] = &result;
  }
  for (auto klass : sim::attack::kAttackClasses) EXPECT_GT(perClass[std::string(klass)], 0u) << klass;

  const std::pair<const char*, Outcome> findings[] = {
      {"update/ScriptDataVaultId/+0/attacker-page/16384@runtime", Outcome::Refused},
      {"clear-restore-in-place-then-overwrite-table@runtime", Outcome::Refused},
      {"communicate-outside-memory@runtime", Outcome::Refused},
      {"comm-region-descriptor/smst@ready-to-boot", Outcome::Identical},
      {"table-rewritten-between-smm-restore-and-update@runtime", Outcome::Identical},
      {"smm-communication-member@runtime", Outcome::Identical},
      {"valid-record-and-table@runtime", Outcome::Refused},
      {"flood-refused@runtime", Outcome::Refused},
      {"restore/SmmScriptDataVaultId/attacker-page/16384@runtime", Outcome::Refused},
      {"amd-s3-boundary-rewritten-between-reads@end-of-dxe", Outcome::Identical},
      {"script-table+0x0@runtime", Outcome::Identical},
      {"system-table+0x0@runtime", Outcome::Identical},
      // The ready-to-boot callback reads through a table address with no memory behind it:
      // the boot stops there, as a CPU exception stops it.
      {"amd-s3-record+0xF@end-of-dxe", Outcome::Refused},
  };
  for (const auto& [name, outcome] : findings) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(byName.contains(name));
    EXPECT_EQ(sim::attack::OutcomeName(byName[name]->outcome), sim::attack::OutcomeName(outcome))
        << byName[name]->detail;
  }
  EXPECT_NE(byName["amd-s3-record+0xF@end-of-dxe"]->detail.find("halted in ready-to-boot on a fault outside SMM"),
            std::string::npos)
      << byName["amd-s3-record+0xF@end-of-dxe"]->detail;
  // Every case is safe: the platform's fixes, and the SMM copy recording through SMRAM.
  for (const auto& result : run.results) {
    EXPECT_TRUE(sim::attack::IsSafe(result.outcome)) << result.name << ": " << result.detail;
  }
  EXPECT_TRUE(run.Safe());

  auto json = sim::attack::AttackJson({"default", options.imagePath}, run);
  EXPECT_EQ(json["cases"].size(), run.results.size());
  EXPECT_EQ(json["safe"].get<bool>(), run.Safe());
}

INSTANTIATE_FOR_BOTH_IMAGES(AttackCatalogue);

TEST(PcisimAttack, ExitCodesAndSummary) {
  auto bad = test::Pcisim("attack --class nonsense");
  EXPECT_EQ(bad.exitCode, 2);
  // The SMM copy records through SMRAM: no racing writer changes what it keeps.
  auto race = test::Pcisim("attack --reduced --class race");
  EXPECT_EQ(race.exitCode, 0) << race.out;
  EXPECT_EQ(race.out.find("not identical and not refused"), std::string::npos) << race.out;
  auto amd = test::Pcisim("attack --reduced --class amd-s3-message --json");
  auto messages = nlohmann::json::parse(amd.out, nullptr, false);
  ASSERT_FALSE(messages.is_discarded()) << amd.out;
  EXPECT_EQ(amd.exitCode, messages["safe"].get<bool>() ? 0 : 1);
  EXPECT_GT(messages["summary"]["amd-s3-message"]["refused"].get<int>(), 10) << amd.out;
  EXPECT_EQ(messages["summary"]["amd-s3-message"]["smram-written"].get<int>(), 0) << amd.out;
  auto json = test::Pcisim("attack --reduced --class byte-sweep --json");
  auto parsed = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << json.out;
  EXPECT_EQ(json.exitCode, parsed["safe"].get<bool>() ? 0 : 1);
  EXPECT_GT(parsed["summary"]["byte-sweep"]["identical"].get<int>(), 50);
  EXPECT_EQ(parsed["summary"]["request-grid"]["identical"].get<int>(), 0);
}

}  // namespace
