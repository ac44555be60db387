// Ready to boot: the table is checked, terminated, announced to SMM in the reserved buffer,
// marked closed and released, in that order and once.
#include <gtest/gtest.h>

#include "amd_s3_save/AmdS3Fixture.h"

namespace {

using test::AmdS3Fixture;

// Signalling ready to boot runs the library's close-table callback, and the tests check what it
// leaves in the table, the shared record, the communication buffer and the debug log. Prepare
// loads the image, installs the recording SMM protocol, runs the initialiser and saves the table
// and buffer addresses, since the hand-off later zeroes the table's setting.
// RecordingCommunication captures the state at the moment of the call, which is gone once the
// table is released. DamagedTable adds ways to corrupt and mend a table, and ExpectTableKept
// states what a failed hand-off must leave. Loops call MakePlatform before Prepare so that each
// round starts afresh.
class AmdS3CloseTable : public AmdS3Fixture {
 protected:
  // A library set up as at the start of the image, with the recording SMM communication.
  void Prepare(bool withCommunication = true) {
    // Load comes first because it binds the image and empties the recorder that the protocol
    // installed next will fill.
    Load();
    if (withCommunication) {
      InstallCommunication();
    }
    ASSERT_EQ(Init(), EFI_SUCCESS);
    // Saved now because after a hand-off both the setting and the record's TableAddress read 0,
    // and tests still have to ask whether this block was released.
    table_ = Setting(AmdS3TableSetting);
    buffer_ = Setting(AmdS3CommBufferSetting);
    ASSERT_NE(buffer_, 0u) << "the platform reserves the buffer";
  }
  // Copies the 40 message bytes, so a later change to the buffer does not alter a snapshot already
  // taken.
  std::vector<std::uint8_t> Buffer() {
    auto* bytes = reinterpret_cast<std::uint8_t*>(buffer_);
    return {bytes, bytes + sizeof(AmdS3CloseTableMessage)};
  }
  // What a failing run must leave: the table live, not closed, nothing sent.
  void ExpectTableKept() {
    // Relies on table_ as saved by Prepare; a test that skips Prepare must make its own checks.
    EXPECT_TRUE(PoolLive(table_));
    EXPECT_EQ(Record()->TableClosed, 0);
    EXPECT_TRUE(communication_.calls.empty());
  }

  std::uint64_t table_ = 0;
  std::uint64_t buffer_ = 0;
};

// Spelled out byte by byte instead of filling the message struct, so a change in the struct's
// layout would be noticed. 16 GUID bytes, 8 of length, 8 of request and 8 of address make 40; the
// length of 16 counts the last two parts.
std::vector<std::uint8_t> ExpectedMessage(std::uint64_t record) {
  std::vector<std::uint8_t> bytes = {0xF0, 0x61, 0x40, 0x5C, 0x51, 0xD0, 0x43, 0x4F,
                                     0xBC, 0x23, 0x5E, 0x5E, 0x89, 0xB3, 0xCE, 0xC0,  // AmdS3SmmHandlerGuid
                                     16,   0,    0,    0,    0,    0,    0,    0,     // MessageLength
                                     1,    0,    0,    0,    0,    0,    0,    0};    // RequestCode, reserved
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first: an address of 0x12345678 is appended as 78 56 34 12 and four zero bytes.
    bytes.push_back(static_cast<std::uint8_t>(record >> (8 * i)));
  }
  return bytes;
}

using AmdS3CloseTableEachBuild = test::WithEachBuild<AmdS3CloseTable>;
INSTANTIATE_FOR_EACH_BUILD(AmdS3CloseTableEachBuild);

TEST_F(AmdS3CloseTable, HandsTheRecordToSmmThenClosesAndReleasesTheTable) {
  Prepare();
  // The lock comes before ready to boot here, so the record handed to SMM must already show
  // BootScriptLocked as 1.
  InstallReadyToLock();
  ASSERT_EQ(Record()->BootScriptLocked, 1);
  // Kept as a number to show later that the record itself survives while its table is released.
  std::uint64_t record = reinterpret_cast<std::uint64_t>(Record());

  ReadyToBoot();

  ASSERT_EQ(communication_.calls.size(), 1u);
  const auto& call = communication_.calls[0];
  EXPECT_EQ(call.size, 40u);
  EXPECT_EQ(call.message, ExpectedMessage(record));
  // At the call: the live table, terminated at 0x30, the lock state, not yet closed.
  EXPECT_TRUE(call.tableLive);
  EXPECT_EQ(call.record.TableAddress, table_);
  EXPECT_EQ(call.record.BootScriptLocked, 1);
  EXPECT_EQ(call.record.TableClosed, 0);
  ASSERT_EQ(call.tableHead.size(), 0x40u);
  // The end mark goes to NextOffset, which is 0x30 in a table without entries, directly behind the
  // header.
  EXPECT_EQ(call.tableHead[0x30], 0xFF);
  EXPECT_EQ(call.tableHead[0x31], 0xFF);
  // The mark is two bytes wide; the byte behind it stays untouched.
  EXPECT_EQ(call.tableHead[0x32], 0x00);

  // Afterwards: closed and released, and nothing names the released table any more.
  EXPECT_EQ(Record()->TableClosed, 1);
  EXPECT_EQ(Record()->BootScriptLocked, 1);
  EXPECT_FALSE(PoolLive(table_));
  EXPECT_EQ(Record()->TableAddress, 0u);
  EXPECT_EQ(Setting(AmdS3TableSetting), 0u);
  EXPECT_EQ(Setting(AmdS3PrivateDataSetting), record);
  EXPECT_EQ(Record(), reinterpret_cast<AmdS3LibPrivateData*>(record));
  EXPECT_EQ(Buffer(), ExpectedMessage(record)) << "the message stays in the buffer";
  // With its event closed, the callback cannot run a second time.
  EXPECT_FALSE(platform().events().IsOpen(CloseTableEvent()));
  EXPECT_TRUE(ProbedCodes().empty());
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_P(AmdS3CloseTableEachBuild, AnImageStartedAfterTheHandOffMakesItsOwnTable) {
  Prepare();
  std::uint64_t record = reinterpret_cast<std::uint64_t>(Record());
  ReadyToBoot();
  ASSERT_FALSE(PoolLive(table_));

  // Binds a second image on the same platform, whose settings still name the record but no longer
  // a table.
  Load();
  ASSERT_EQ(Init(), EFI_SUCCESS);
  EXPECT_EQ(reinterpret_cast<std::uint64_t>(Record()), record) << "the shared record is adopted";
  std::uint64_t table = Setting(AmdS3TableSetting);
  EXPECT_TRUE(PoolLive(table)) << "a live table of its own, not the released one";
  EXPECT_EQ(Record()->TableAddress, table);
  // U32At follows the record's TableAddress, so these two reads check the signature and the
  // boundary mark of the new table.
  EXPECT_EQ(U32At(0), 0x54335341u);
  EXPECT_EQ(U32At(0x4000), 0x01558844u);
  EXPECT_TRUE(platform().faults().Empty());
}

TEST_F(AmdS3CloseTable, ActsOnceWhenReadyToBootIsSignalledTwice) {
  Prepare();
  ReadyToBoot();
  std::size_t logAfterFirst = platform().debugOutput().Log().size();
  // The second signal must not even print the callback's entry message, hence the unchanged log
  // length.
  ReadyToBoot();
  EXPECT_EQ(communication_.calls.size(), 1u);
  EXPECT_EQ(platform().debugOutput().Log().size(), logAfterFirst);
  EXPECT_TRUE(platform().faults().Empty()) << "no second close or free";
}

TEST_F(AmdS3CloseTable, RecordWithoutTableLogsAndWritesNothing) {
  Load();
  InstallCommunication();
  // The table setting is already taken when Init runs. 0x4004 bytes is the size of a full table,
  // including its 4-byte boundary mark.
  std::uint64_t foreign = reinterpret_cast<std::uint64_t>(ForeignPool<std::uint8_t>(0x4004));
  SetSetting(AmdS3TableSetting, foreign);
  ASSERT_EQ(Init(), EFI_SUCCESS);
  // Set by hand because Prepare is not used here; Buffer reads through it.
  buffer_ = Setting(AmdS3CommBufferSetting);
  std::vector<std::uint8_t> before = Buffer();
  std::size_t logMark = platform().debugOutput().Log().size();

  ReadyToBoot();

  // The same message is printed although a record exists, as the check of TableClosed below shows.
  EXPECT_EQ(LogSince(logMark), (std::vector<std::string>{"AmdS3SaveCloseTableCallBack\n",
                                                          "mAmdS3LibPrivateData is NULL\n"}));
  EXPECT_TRUE(ProbedCodes().empty());
  EXPECT_TRUE(communication_.calls.empty());
  EXPECT_EQ(Buffer(), before);
  EXPECT_EQ(Record()->TableClosed, 0);
  EXPECT_TRUE(PoolLive(foreign));
}

// A table damaged in one place, what the check raises for it, and whether the debugger mends it.
struct Damage {
  const char* name;
  std::uint64_t offset;
  // Only the low `width` bytes are written, so one 64-bit field serves 4-byte marks and 8-byte
  // offsets alike.
  std::uint64_t value;
  unsigned width;
  // The code expected when the check reaches this damage: 0xA0706 for the signature, 0xA0711 for
  // either boundary problem.
  std::uint32_t checkpoint;
};

// The two wrong marks are each one above the right value: 0x54335342 for 0x54335341, and
// 0x01558845 for 0x01558844.
const Damage kDamages[] = {
    {"signature", 0x00, 0x54335342, 4, 0xA0706},
    {"boundary mark", 0x4000, 0x01558845, 4, 0xA0711},
    // Every table is built with its boundary at 0x4000; one elsewhere is a boundary failure
    // even when a mark is found there.
    {"boundary offset", 0x20, 0x2000, 8, 0xA0711},
};

class DamagedTable : public AmdS3CloseTable {
 protected:
  // The word struct in the parameter is required, because inside the class the name Damage means
  // this method. The old bytes are saved before they are overwritten, and only those of the latest
  // call are kept.
  void Damage(const struct Damage& d) {
    std::uint8_t* at = Table() + d.offset;
    original_.assign(at, at + d.width);
    std::memcpy(at, &d.value, d.width);
    // A proper mark is planted at 0x2000, so the offset is the only thing wrong and a check that
    // merely followed it would pass.
    if (d.offset == 0x20) {
      const std::uint32_t mark = 0x01558844;
      std::memcpy(Table() + 0x2000, &mark, sizeof mark);
    }
  }
  // Must be given the same entry as the last Damage call, since original_ holds that entry's
  // bytes.
  void Repair(const struct Damage& d) { std::memcpy(Table() + d.offset, original_.data(), d.width); }
  std::vector<std::uint8_t> original_;
};

TEST_F(DamagedTable, HaltsOnItsCheckpointWithoutADebugger) {
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.name);
    MakePlatform();
    Prepare();
    Damage(d);
    ExpectHaltedOn(d.checkpoint, [&] { ReadyToBoot(); });
  }
}

TEST_F(DamagedTable, UnderADebuggerThatLeavesItTheCheckFailsAndNothingIsWritten) {
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.name);
    MakePlatform();
    Prepare();
    // With a debugger attached the run goes on after a checkpoint instead of halting, so what
    // follows it can be observed.
    AttachDebugger();
    Damage(d);
    // The snapshot is taken after the damage and reaches through the mark at 0x4000, so any write
    // by the callback shows up.
    std::vector<std::uint8_t> before(Table(), Table() + 0x4004);
    std::vector<std::uint8_t> bufferBefore = Buffer();

    ReadyToBoot();

    EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{d.checkpoint});
    EXPECT_EQ(std::vector<std::uint8_t>(Table(), Table() + 0x4004), before) << "no end mark";
    EXPECT_EQ(Buffer(), bufferBefore);
    ExpectTableKept();
  }
}

TEST_F(DamagedTable, UnderADebuggerThatRepairsItTheHandOffGoesOn) {
  for (const auto& d : kDamages) {
    SCOPED_TRACE(d.name);
    MakePlatform();
    Prepare();
    AttachDebugger();
    Damage(d);
    // The action runs while the checkpoint is being raised. A repair made there is seen by the
    // library, which then continues with the hand-off.
    platform().chipset().SetDebuggerAction([&](std::uint32_t code) {
      if (code == d.checkpoint) {
        Repair(d);
      }
    });

    ReadyToBoot();

    EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{d.checkpoint});
    ASSERT_EQ(communication_.calls.size(), 1u);
    EXPECT_EQ(communication_.calls[0].tableHead[0x30], 0xFF);
    EXPECT_EQ(Record()->TableClosed, 1);
    EXPECT_FALSE(PoolLive(table_));
  }
}

TEST_F(DamagedTable, BothMarksDamagedRaiseBothCheckpointsWhenTheFirstIsRepaired) {
  Prepare();
  AttachDebugger();
  Damage(kDamages[0]);
  // The boundary mark is spoiled directly, since a second Damage call would replace the saved
  // signature bytes that Repair needs.
  const std::uint32_t wrongMark = 0;
  std::memcpy(Table() + 0x4000, &wrongMark, sizeof wrongMark);
  platform().chipset().SetDebuggerAction([&](std::uint32_t code) {
    if (code == 0xA0706) {
      Repair(kDamages[0]);
    }
  });
  ReadyToBoot();
  // Mending the signature lets the check move on to the boundary, which nobody repairs, so the
  // table is still refused.
  EXPECT_EQ(ProbedCodes(), (std::vector<std::uint32_t>{0xA0706, 0xA0711}));
  ExpectTableKept();
}

TEST_P(AmdS3CloseTableEachBuild, EndMarkIsWrittenOnlyBetweenTheHeaderAndTheBoundary) {
  struct Case {
    std::uint64_t nextOffset;
    bool handedOver;
  };
  // The two-byte mark must fit between 0x30 and 0x4000. At 0x3FFE it ends exactly at the boundary;
  // at 0x3FFF it would overwrite the boundary mark's first byte. The largest value plus 2 wraps
  // round to 1, so a check on that sum alone would accept it.
  for (Case c : {Case{0x30, true}, Case{0x3FFE, true}, Case{0x2F, false}, Case{0, false}, Case{0x3FFF, false},
                 Case{0x4000, false}, Case{0xFFFFFFFFFFFFFFFF, false}}) {
    SCOPED_TRACE(testing::Message() << std::hex << "NextOffset 0x" << c.nextOffset);
    MakePlatform();
    Prepare();
    Header()->NextOffset = c.nextOffset;
    std::vector<std::uint8_t> before(Table(), Table() + 0x4004);
    std::size_t logMark = platform().debugOutput().Log().size();

    ReadyToBoot();

    // A bad NextOffset is only logged; unlike a damaged signature or boundary it raises no
    // checkpoint.
    EXPECT_TRUE(ProbedCodes().empty());
    if (c.handedOver) {
      ASSERT_EQ(communication_.calls.size(), 1u);
      EXPECT_EQ(communication_.calls[0].record.TableClosed, 0);
      EXPECT_EQ(Record()->TableClosed, 1);
    } else {
      EXPECT_EQ(std::vector<std::uint8_t>(Table(), Table() + 0x4004), before) << "header and boundary intact";
      EXPECT_EQ(LogSince(logMark), (std::vector<std::string>{"AmdS3SaveCloseTableCallBack\n",
                                                              "AmdS3Lib table NextOffset check fail\n"}));
      EXPECT_EQ(TableCheck(), 7u);
      ExpectTableKept();
    }
  }
}

TEST_F(AmdS3CloseTable, WithoutACommunicationBufferKeepsTheTerminatedTable) {
  Prepare();
  AttachDebugger();
  // Cleared after Init, so the table is built normally and only the hand-off misses the buffer.
  SetSetting(AmdS3CommBufferSetting, 0);
  std::size_t logMark = platform().debugOutput().Log().size();

  ReadyToBoot();

  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0826});
  // The end mark is written before the buffer is looked up, so it is present although the hand-off
  // failed.
  EXPECT_EQ(U16At(0x30), 0xFFFF) << "end mark written";
  EXPECT_EQ(LogSince(logMark).size(), 1u) << "no message after the checkpoint";
  ExpectTableKept();

  // The second half repeats the failure without a debugger, where the same checkpoint must stop
  // the machine.
  MakePlatform();
  Prepare();
  SetSetting(AmdS3CommBufferSetting, 0);
  ExpectHaltedOn(0xA0826, [&] { ReadyToBoot(); });
}

TEST_F(AmdS3CloseTable, WithoutSmmCommunicationLeavesTheMessageInTheBuffer) {
  Prepare(/*withCommunication=*/false);
  AttachDebugger();
  std::uint64_t record = reinterpret_cast<std::uint64_t>(Record());

  ReadyToBoot();

  EXPECT_EQ(ProbedCodes(), std::vector<std::uint32_t>{0xA0840});
  EXPECT_EQ(U16At(0x30), 0xFFFF);
  // The message is complete before the protocol is looked for, so it is found in the buffer
  // although nobody was called.
  EXPECT_EQ(Buffer(), ExpectedMessage(record));
  ExpectTableKept();

  MakePlatform();
  Prepare(false);
  ExpectHaltedOn(0xA0840, [&] { ReadyToBoot(); });
}

TEST_F(AmdS3CloseTable, TableCheckReportsSevenForADamagedTable) {
  Prepare();
  AttachDebugger();
  EXPECT_EQ(TableCheck(), 0u);
  Header()->Signature = 0;
  EXPECT_EQ(TableCheck(), 7u);
  // The signature is put back first; otherwise the check would stop there and not reach the
  // boundary offset.
  Header()->Signature = 0x54335341;
  Header()->BoundaryOffset = 0x4001;
  EXPECT_EQ(TableCheck(), 7u);
  // Three calls raise two codes: the intact table raises none, and each damaged one raises a
  // single code.
  EXPECT_EQ(ProbedCodes(), (std::vector<std::uint32_t>{0xA0706, 0xA0711}));
}

}  // namespace
