// Boards that dispatch their driver files: the shipped .ffs boots as the .efi does, a driver
// waits for a protocol another driver installs, and files that cannot start are reported
// with why; board files that place driver files wrongly are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/base/GuidNames.h"
#include "sim/board/BoardError.h"
#include "sim/board/BoardJson.h"
#include "sim/dispatch/Depex.h"
#include "sim/dispatch/DriverFile.h"
#include "sim/dispatch/PlatformDriverFiles.h"
#include "sim/dispatch/ShippedDriverFile.h"
#include "sim/image/NativeExecution.h"
#include "sim/scenario/BootSession.h"
#include "support/BothImagesFixture.h"
#include "support/ScratchDirectory.h"

namespace {

using sim::dispatch::DepexInstruction;
using sim::dispatch::DepexOp;

constexpr EFI_GUID kNeverInstalled = {0x0D15EA5E, 0x1234, 0x4321, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr EFI_GUID kMalformedFile = {0x3A1F0001, 0x0001, 0x4001, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr EFI_GUID kWaitingFile = {0x3A1F0002, 0x0002, 0x4002, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};

// A driver file with the given expression bytes and a PE32 section that is never started.
std::string DriverFileBytes(const EFI_GUID& name, std::vector<std::uint8_t> depex, std::u16string_view ui) {
  sim::fv::FileSpec spec;
  spec.name = name;
  spec.type = sim::dispatch::kFileTypeDriver;
  spec.sections.push_back(sim::dispatch::DepexSection(std::move(depex)));
  const std::uint8_t image[] = {'M', 'Z', 0, 0};
  spec.sections.push_back(sim::dispatch::Pe32Section(image));
  spec.sections.push_back(sim::fv::UserInterfaceSection(ui));
  auto bytes = sim::dispatch::BuildFfsFile(spec);
  return {bytes.begin(), bytes.end()};
}

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class DispatchBoot : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef PCISIM_DRIVER_FFS
    GTEST_SKIP() << "this build makes no driver file";
#endif
    SKIP_UNLESS_PE();
  }

  static nlohmann::json Boot(sim::BootOptions options) {
    sim::BootSession session(std::move(options));
    session.Run();
    return session.Report();
  }

  // The board file is written beside the driver files it names.
  sim::BootOptions WithBoardText(const std::string& text, const std::string& name) const {
    sim::BootOptions options;
    options.board = sim::LoadBoardFile(scratch_.Write(name, text).string());
    return options;
  }

  // The file of the dispatch section with this user-interface name.
  static nlohmann::json File(const nlohmann::json& report, const std::string& ui) {
    for (const auto& file : report.at("dispatch").at("files")) {
      if (file.at("user_interface") == ui) return file;
    }
    ADD_FAILURE() << "no dispatched file " << ui << " in " << report["dispatch"].dump(2);
    return nlohmann::json::object();
  }

  test::ScratchDirectory scratch_;
};

// The dispatched .ffs and --image .ffs give the .efi's report, but for the handles, the image
// path and the dispatch section; a halt inside the dispatched entry too.
TEST_F(DispatchBoot, TheShippedFileBootsAsTheEfiDoes) {
#if defined(PCISIM_PE_IMAGE) && defined(PCISIM_DRIVER_FFS)
  struct Case {
    const char* name;
    bool halting;
    bool dispatch;  // else --image PlatformPciDxe.ffs
    int outcome;
  };
  const Case cases[] = {
      {"dispatched", false, true, 0},
      {"--image .ffs", false, false, 0},
      {"dispatched, halting", true, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootOptions efi;
    efi.imagePath = PCISIM_PE_IMAGE;
    if (c.halting) efi.board.msrs[0xC0010058] &= ~std::uint64_t{1};  // AmdS3SaveInit stops on 0xA0876
    sim::BootOptions ffs = efi;
    if (c.dispatch) {
      ffs.board.dispatch = true;
      ffs.imagePath = "unused";
    } else {
      ffs.imagePath = PCISIM_DRIVER_FFS;
    }
    nlohmann::json expected = Boot(efi);
    nlohmann::json report = Boot(ffs);
    ASSERT_EQ(report["outcome"], c.outcome) << report.dump(2);
    EXPECT_EQ(report["image"], PCISIM_DRIVER_FFS);
    ASSERT_EQ(report.contains("dispatch"), c.dispatch);
    if (c.dispatch) {
      const auto file = File(report, "PlatformPciDxe");
      EXPECT_EQ(file["name"], sim::GuidText(sim::dispatch::kPlatformPciDxeFileGuid));
      EXPECT_EQ(file["state"], "started");
      EXPECT_EQ(file["depex"], "PUSH EFI_PCD_PROTOCOL PUSH TokenPcdProtocol AND END");
      EXPECT_EQ(report["dispatch"]["order"], nlohmann::json::array({"volume main file 1"}));
      if (c.halting) {
        EXPECT_TRUE(file["start_status"].is_null());
        EXPECT_EQ(file["reason"], "its start halted the boot");
      } else {
        EXPECT_EQ(file["start_status_name"], "EFI_SUCCESS");
      }
      report.erase("dispatch");
    }
    const std::string self = test::NormaliseAddresses(report).dump(2);
    const std::string host = test::NormaliseAddresses(expected).dump(2);
    EXPECT_TRUE(self == host) << "the reports differ at " << test::FirstDifference(host, self);
  }
#endif
}

// Without the board's PCD protocols the driver waits; the platform's PCD driver, placed after
// it, installs them, and the driver starts next. Without that driver it never starts.
TEST_F(DispatchBoot, TheDriverWaitsForTheProtocolsAnotherDriverInstalls) {
  const auto pcdDriver = scratch_.Write("pcd.ffs", Bytes(sim::dispatch::BuildPlatformPcdDriverFile()));
  (void)pcdDriver;
  const std::string omit = R"("omit": ["pi_pcd", "token_pcd"], "dispatch": true)";

  auto late = Boot(WithBoardText(R"({"name": "late", )" + omit + R"(, "drivers": [{"ffs": "pcd.ffs", "volume": 1}]})",
                                 "late.json"));
  EXPECT_EQ(late["outcome"], 0) << late["outcome_reasons"].dump(2);
  EXPECT_EQ(late["entry_status_name"], "EFI_SUCCESS");
  // The first pass finds the driver waiting and starts the PCD driver; the second starts it.
  EXPECT_EQ(late["dispatch"]["order"], nlohmann::json::array({"volume option-roms file 1", "volume main file 1"}));
  EXPECT_EQ(File(late, "PlatformPcdDxe")["depex"], "TRUE END");
  EXPECT_FALSE(late["subsystem_ids"].empty());

  auto never = Boot(WithBoardText(R"({"name": "never", )" + omit + "}", "never.json"));
  EXPECT_EQ(never["outcome"], 1);
  EXPECT_TRUE(never["entry_status"].is_null());
  const auto driver = File(never, "PlatformPciDxe");
  EXPECT_EQ(driver["state"], "never-held");
  EXPECT_EQ(driver["waiting_for"],
            nlohmann::json::array({"EFI_PCD_PROTOCOL {" + sim::GuidText(gEfiPcdProtocolGuid) + "}",
                                   "TokenPcdProtocol {" + sim::GuidText(gTokenPcdProtocolGuid) + "}"}));
  EXPECT_TRUE(never["dispatch"]["order"].empty());
  ASSERT_FALSE(never["outcome_reasons"].empty());
  EXPECT_NE(never["outcome_reasons"][0].get<std::string>().find("the dispatcher did not start PlatformPciDxe"),
            std::string::npos)
      << never["outcome_reasons"].dump(2);
  // The SMM copy keeps its own start: the file's image is loaded all the same, and its loader
  // refuses it for the same missing protocol.
  EXPECT_EQ(never["lifecycle"][1]["events"],
            nlohmann::json::array({"the SMM copy of the image not started: the image needs EFI_PCD_PROTOCOL {" +
                                   sim::GuidText(gEfiPcdProtocolGuid) +
                                   "}, which is not installed; the loader does not start it"}));
}

// A file whose expression cannot be read and one whose expression never holds are reported
// with why and are not started; PlatformPciDxe starts all the same.
TEST_F(DispatchBoot, FilesThatCannotStartAreReportedAndLeftAlone) {
  const std::vector<std::uint8_t> malformed = {static_cast<std::uint8_t>(DepexOp::And),
                                               static_cast<std::uint8_t>(DepexOp::End)};
  const DepexInstruction waits[] = {{DepexOp::Push, kNeverInstalled}, {DepexOp::End, {}}};
  scratch_.Write("malformed.ffs", DriverFileBytes(kMalformedFile, malformed, u"Malformed"));
  scratch_.Write("waiting.ffs", DriverFileBytes(kWaitingFile, sim::dispatch::EncodeDepex(waits), u"Waiting"));
  auto report = Boot(WithBoardText(R"({"name": "unstartable", "dispatch": true, "drivers": [
      {"ffs": "malformed.ffs", "volume": 0}, {"ffs": "waiting.ffs", "volume": 0}]})",
                                   "board.json"));
  EXPECT_EQ(report["outcome"], 0) << report["outcome_reasons"].dump(2);
  EXPECT_EQ(report["entry_status_name"], "EFI_SUCCESS");
  // The shipped file follows the board's own files in the first volume.
  EXPECT_EQ(report["dispatch"]["order"], nlohmann::json::array({"volume main file 3"}));

  const auto bad = File(report, "Malformed");
  EXPECT_EQ(bad["state"], "malformed");
  EXPECT_TRUE(bad["start_status"].is_null());
  EXPECT_NE(bad["reason"].get<std::string>().find("malformed DXE_DEPEX"), std::string::npos) << bad;
  EXPECT_NE(bad["depex"].get<std::string>().find("(malformed:"), std::string::npos) << bad;

  const auto waiting = File(report, "Waiting");
  EXPECT_EQ(waiting["state"], "never-held");
  EXPECT_EQ(waiting["depex"], "PUSH " + sim::GuidText(kNeverInstalled) + " END");
  EXPECT_EQ(waiting["waiting_for"], nlohmann::json::array({sim::GuidText(kNeverInstalled)}));
  const std::string reasons = report["outcome_reasons"].dump();
  EXPECT_NE(reasons.find("did not start Malformed"), std::string::npos) << reasons;
  EXPECT_NE(reasons.find("did not start Waiting"), std::string::npos) << reasons;
}

// Driver files placed where they cannot be dispatched are refused with the board, naming the key.
TEST(DispatchBoard, MisplacedDriverFilesAreRefused) {
  test::ScratchDirectory scratch;
  scratch.Write("pcd.ffs", Bytes(sim::dispatch::BuildPlatformPcdDriverFile()));
  scratch.Write("not.ffs", "not a firmware file at all, only text of some length");
  struct Case {
    const char* board;
    const char* message;
  };
  const Case cases[] = {
      {R"({"drivers": [{"ffs": "pcd.ffs", "volume": 0}]})", "only on a board with \"dispatch\": true"},
      {R"({"dispatch": true, "drivers": [{"ffs": "pcd.ffs", "volume": 2}]})", "/drivers/0/volume: volume 2 does not exist"},
      {R"({"dispatch": true, "drivers": [{"ffs": "not.ffs", "volume": 0}]})", "/drivers/0/ffs: not a firmware file"},
      {R"({"dispatch": true, "drivers": [{"ffs": "absent.ffs", "volume": 0}]})", "driver file"},
      {R"({"dispatch": true, "firmware_volumes": [{"name": "late", "install_after_entry": true}],
          "drivers": [{"ffs": "pcd.ffs", "volume": 0}]})",
       "is installed after the driver entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    try {
      (void)sim::LoadBoardFile(scratch.Write("board.json", c.board).string());
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
