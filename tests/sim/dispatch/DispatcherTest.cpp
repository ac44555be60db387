// The dispatcher over fake drivers whose start installs protocols: who starts, in which
// order, and what the ones that never start were waiting for.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Protocol/Pcd.h"
#include "Protocol/TokenPcd.h"
#include "sim/dispatch/Dispatcher.h"
#include "sim/dispatch/ShippedDriverFile.h"
#include "sim/base/GuidNames.h"

namespace {

using namespace sim::dispatch;
using Program = std::vector<DepexInstruction>;

// Protocols no real driver uses. In the tests below P is installed by a fake driver called GivesP,
// while Q is never installed, so whatever needs Q has to stay unstarted.
constexpr EFI_GUID kP = {0x50000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x50}};
constexpr EFI_GUID kQ = {0x51000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x51}};

// EFI_GUID is 16 bytes without padding, so a raw compare is exact.
bool Same(const EFI_GUID& a, const EFI_GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The name of the nth file added to a World, counting from 1. Tests use it to point at a file by
// position, even one that is added later: FileName(3) is the third Add.
EFI_GUID FileName(std::uint8_t n) { return {0xF11E0000u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, n}}; }

const DepexInstruction kEnd{DepexOp::End, {}};
const DepexInstruction kTrue{DepexOp::True, {}};
DepexInstruction Push(const EFI_GUID& g) { return {DepexOp::Push, g}; }

// Fake drivers: each one's start installs its protocols and may schedule files.
class World {
 public:
  // Adds a file that the dispatcher would accept, which a test can then spoil through the returned
  // reference. That reference is into the files vector, so it is good only until the next Add,
  // which may move the elements.
  DriverFile& Add(const std::string& ui, std::optional<Program> depex, std::vector<EFI_GUID> installs = {}) {
    DriverFile file;
    file.origin = "volume 0";
    file.name = FileName(static_cast<std::uint8_t>(files.size() + 1));
    file.userInterface = ui;
    // With nullopt the file has no depex at all, which is a different case from a depex with no
    // bytes in it.
    if (depex) file.depex = EncodeDepex(*depex);
    file.pe32 = std::vector<std::uint8_t>{'M', 'Z'};
    files.push_back(file);
    // Installs, schedules and start status are looked up by this text, so two files in one World
    // need different names.
    installsOf[ui] = std::move(installs);
    return files.back();
  }

  // Dispatches the files with hooks that work on this object's lists. What a start adds to
  // installed or scheduled is seen by the very next query, and that is how one driver makes
  // another one ready.
  DispatchResult Run() {
    DispatchHooks hooks;
    hooks.installed = [this](const EFI_GUID& g) { return Has(installed, g); };
    hooks.start = [this](const DriverFile& file) {
      started.push_back(file.userInterface);
      // Protocols are installed before the status is looked up, so a driver set to fail still
      // leaves its protocols behind.
      for (const EFI_GUID& g : installsOf[file.userInterface]) installed.push_back(g);
      for (const EFI_GUID& g : schedulesOf[file.userInterface]) scheduled.push_back(g);
      auto status = statusOf.find(file.userInterface);
      // A driver without an entry in statusOf succeeds.
      return status == statusOf.end() ? EFI_SUCCESS : status->second;
    };
    hooks.scheduled = [this](const EFI_GUID& g) { return Has(scheduled, g); };
    hooks.architecturalProtocols = architectural;
    return Dispatch(files, hooks);
  }

  // Finds the outcome of a file by its user interface text. The reference points into the result,
  // so the result has to outlive it.
  const DispatchedFile& Entry(const DispatchResult& result, const std::string& ui) const {
    auto it = std::find_if(result.files.begin(), result.files.end(),
                           [&](const DispatchedFile& f) { return f.userInterface == ui; });
    EXPECT_NE(it, result.files.end()) << ui;
    return *it;
  }

  static bool Has(const std::vector<EFI_GUID>& set, const EFI_GUID& g) {
    return std::any_of(set.begin(), set.end(), [&](const EFI_GUID& i) { return Same(i, g); });
  }

  std::vector<DriverFile> files;
  std::map<std::string, std::vector<EFI_GUID>> installsOf;
  std::map<std::string, std::vector<EFI_GUID>> schedulesOf;
  std::map<std::string, EFI_STATUS> statusOf;
  // Filled by a test for what is there from the start, then extended by each start.
  std::vector<EFI_GUID> installed;
  std::vector<EFI_GUID> scheduled;
  // Stands in for the expression of a file without a depex.
  std::vector<EFI_GUID> architectural;
  // Names in the order the start hook was called, to compare with the order the dispatcher
  // reports.
  std::vector<std::string> started;
};

// The result's order holds indexes into its files; this turns them into names that are easy to
// read in a failure.
std::vector<std::string> Order(const DispatchResult& result) {
  std::vector<std::string> order;
  for (std::size_t i : result.order) order.push_back(result.files[i].userInterface);
  return order;
}

TEST(Dispatcher, DriverWaitsUntilAnotherInstallsWhatItNeeds) {
  World world;
  // The shipped expression: TokenPcdProtocol comes only with the second driver.
  DriverFile& shipped = world.Add("PlatformPciDxe", PlatformPciDxeDepex());
  shipped.name = kPlatformPciDxeFileGuid;
  world.Add("TokenPcdDxe", Program{Push(gEfiPcdProtocolGuid), kEnd}, {gTokenPcdProtocolGuid});
  // One of the two protocols is there from the start. TokenPcdDxe can then start at once, and its
  // start brings the second one that PlatformPciDxe needs.
  world.installed = {gEfiPcdProtocolGuid};

  DispatchResult result = world.Run();
  EXPECT_EQ(Order(result), (std::vector<std::string>{"TokenPcdDxe", "PlatformPciDxe"}));
  EXPECT_EQ(world.started, Order(result)) << "the start hook is called in the reported order";
  const DispatchedFile& entry = world.Entry(result, "PlatformPciDxe");
  EXPECT_EQ(entry.state, DispatchState::Started);
  EXPECT_EQ(entry.depexText, "PUSH EFI_PCD_PROTOCOL PUSH TokenPcdProtocol AND END");
  EXPECT_TRUE(entry.reason.empty());
}

TEST(Dispatcher, FilesThatNeverHoldNameWhatTheyWaitFor) {
  World world;
  // GivesP supplies one half of this AND, and nobody supplies the other.
  world.Add("Needy", Program{Push(kP), Push(kQ), DepexInstruction{DepexOp::And, {}}, kEnd});
  world.Add("GivesP", Program{kTrue, kEnd}, {kP});
  // Once P is there, NOT P is false: every start is followed by a fresh evaluation.
  world.Add("OnlyWithoutP", Program{Push(kP), DepexInstruction{DepexOp::Not, {}}, kEnd});
  world.Add("NoDepex", std::nullopt);
  // A file with no depex waits for these instead. Q never comes, so NoDepex never starts, and its
  // text shows the expression used in place of its own.
  world.architectural = {kQ};

  DispatchResult result = world.Run();
  EXPECT_EQ(Order(result), std::vector<std::string>{"GivesP"});

  const DispatchedFile& needy = world.Entry(result, "Needy");
  EXPECT_EQ(needy.state, DispatchState::NeverHeld);
  // The list is what is still missing at the end of the run, not what was missing when the file
  // was first looked at.
  ASSERT_EQ(needy.waitingFor.size(), 1u);
  EXPECT_TRUE(Same(needy.waitingFor[0], kQ)) << "P was installed by then";
  EXPECT_NE(needy.reason.find("waits for " + sim::GuidText(kQ)), std::string::npos) << needy.reason;

  const DispatchedFile& notP = world.Entry(result, "OnlyWithoutP");
  EXPECT_EQ(notP.state, DispatchState::NeverHeld);
  // Nothing is missing here: P is installed, and that is just what makes NOT P false. The reason
  // has to say so instead of naming a protocol to wait for.
  EXPECT_TRUE(notP.waitingFor.empty());
  EXPECT_NE(notP.reason.find("false with every protocol it names installed"), std::string::npos) << notP.reason;

  const DispatchedFile& none = world.Entry(result, "NoDepex");
  EXPECT_EQ(none.state, DispatchState::NeverHeld);
  EXPECT_NE(none.depexText.find("no DXE_DEPEX section: PUSH " + sim::GuidText(kQ) + " END"), std::string::npos)
      << none.depexText;
}

TEST(Dispatcher, BeforeAndAfterStartNextToTheirAnchor) {
  World world;
  // Late is file 1, Early 2, Anchor 3, GivesP 4 and AfterLate 5. GivesP starts first and makes the
  // Anchor's expression hold; that pulls in Early just ahead of it and Late just behind it, and
  // Late in turn brings AfterLate.
  world.Add("Late", Program{{DepexOp::After, FileName(3)}, kEnd});
  world.Add("Early", Program{{DepexOp::Before, FileName(3)}, kEnd});
  world.Add("Anchor", Program{Push(kP), kEnd});
  world.Add("GivesP", Program{kTrue, kEnd}, {kP});
  world.Add("AfterLate", Program{{DepexOp::After, FileName(1)}, kEnd});
  // No file has this name, so the anchor can never turn up.
  world.Add("BeforeNobody", Program{{DepexOp::Before, FileName(99)}, kEnd});
  // File 8 is NeverStarts, added next. It is present but waits for Q, so the reason differs from
  // that of a missing anchor.
  world.Add("AfterNeverStarted", Program{{DepexOp::After, FileName(8)}, kEnd});
  world.Add("NeverStarts", Program{Push(kQ), kEnd});

  DispatchResult result = world.Run();
  EXPECT_EQ(Order(result), (std::vector<std::string>{"GivesP", "Early", "Anchor", "Late", "AfterLate"}));

  const DispatchedFile& nobody = world.Entry(result, "BeforeNobody");
  EXPECT_EQ(nobody.state, DispatchState::NeverHeld);
  ASSERT_TRUE(nobody.waitingForFile.has_value());
  EXPECT_TRUE(Same(*nobody.waitingForFile, FileName(99)));
  EXPECT_NE(nobody.reason.find("not among the files"), std::string::npos) << nobody.reason;

  const DispatchedFile& orphan = world.Entry(result, "AfterNeverStarted");
  EXPECT_NE(orphan.reason.find("after NeverStarts"), std::string::npos) << orphan.reason;
  EXPECT_NE(orphan.reason.find("never started"), std::string::npos) << orphan.reason;
}

TEST(Dispatcher, ScheduleOnRequestWaitsToBeScheduled) {
  World world;
  // The expression after SOR is true from the start, so only the missing request holds this file
  // back.
  world.Add("OnRequest", Program{{DepexOp::Sor, {}}, kTrue, kEnd});
  world.Add("NeverScheduled", Program{{DepexOp::Sor, {}}, kTrue, kEnd});
  world.Add("Scheduler", Program{kTrue, kEnd});
  // File 1 is OnRequest. It comes before the Scheduler in the list, so it starts only because the
  // dispatcher goes back to it after the request.
  world.schedulesOf["Scheduler"] = {FileName(1)};

  DispatchResult result = world.Run();
  EXPECT_EQ(Order(result), (std::vector<std::string>{"Scheduler", "OnRequest"}));
  const DispatchedFile& never = world.Entry(result, "NeverScheduled");
  EXPECT_EQ(never.state, DispatchState::NeverHeld);
  EXPECT_NE(never.reason.find("never scheduled"), std::string::npos) << never.reason;
}

TEST(Dispatcher, MalformedAndUnfitFilesAreReportedAndNotStarted) {
  World world;
  DriverFile& malformed = world.Add("Malformed", std::nullopt);
  // Written as raw bytes, so the malformed expression reaches the dispatcher just as it would from
  // a file.
  malformed.depex = std::vector<std::uint8_t>{0x06, 0x03, 0x08};  // TRUE AND END
  world.Add("NoImage", Program{kTrue, kEnd}).pe32.reset();
  world.Add("NotADriver", Program{kTrue, kEnd}).type = 0x02;
  world.Add("Fine", Program{kTrue, kEnd});
  // File 4 is Fine. The file that came first keeps the name and starts; the later one is refused.
  world.Add("SameNameAgain", Program{kTrue, kEnd}).name = FileName(4);
  world.Add("Failing", Program{kTrue, kEnd});
  world.statusOf["Failing"] = EFI_NOT_FOUND;

  DispatchResult result = world.Run();
  // A driver whose start returns an error still counts as started in the order, with its status
  // kept in the entry.
  EXPECT_EQ(Order(result), (std::vector<std::string>{"Fine", "Failing"}));
  EXPECT_EQ(world.Entry(result, "Failing").startStatus, EFI_NOT_FOUND);

  struct Expect {
    const char* ui;
    DispatchState state;
    const char* reason;
  };
  const Expect expects[] = {
      {"Malformed", DispatchState::Malformed, "stack underflow: AND at offset 0x1"},
      {"NoImage", DispatchState::Refused, "no PE32 section"},
      {"NotADriver", DispatchState::Refused, "file type 0x02 is not a DXE driver"},
      {"SameNameAgain", DispatchState::Refused, "same name came earlier"},
  };
  for (const Expect& e : expects) {
    const DispatchedFile& entry = world.Entry(result, e.ui);
    EXPECT_EQ(entry.state, e.state) << e.ui;
    EXPECT_NE(entry.reason.find(e.reason), std::string::npos) << e.ui << ": " << entry.reason;
  }
  // The text of a malformed expression is kept for the report, with the error placed where reading
  // stopped.
  EXPECT_EQ(world.Entry(result, "Malformed").depexText,
            "TRUE AND (malformed: stack underflow: AND at offset 0x1 has 1 of 2 operands)");
}

}  // namespace
