// The report of one boot as a typed structure: the session fills it from what the platform
// observed, the text renderer and `--json` both read it, and from_json reads a report back.
// docs/report-format.md lists every key with its type.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/report/ReportFields.h"

namespace sim {

#define PCISIM_FIELDS(...)                  \
  template <class Self, class Visit>        \
  static void Fields(Self& s, Visit&& f) {  \
    __VA_ARGS__;                            \
  }

struct VaultCopyReport {
  std::string id, name;
  std::uint64_t length = 0;
  Hex attributes;
  PCISIM_FIELDS(f("id", s.id); f("name", s.name); f("length", s.length); f("attributes", s.attributes))
};

struct PhaseReport {
  std::string phase;
  std::vector<std::string> events;
  std::vector<VaultCopyReport> vault;  // the vault's copies at the end of the phase
  // The phase's share of the run's ordered events: sequence numbers first <= n < end.
  std::uint64_t firstSequence = 0, endSequence = 0;
  PCISIM_FIELDS(f("phase", s.phase); f("events", s.events); f("vault", s.vault);
                f("first_sequence", s.firstSequence); f("end_sequence", s.endSequence))
};

// One thing that happened, in the order of the run over every actor: what the session did
// (the driver's entry, notifications, the resume) and what the platform logged.
struct EventReport {
  std::uint64_t sequence = 0;  // the event's place in the run's order, from 0
  std::string phase;           // the lifecycle phase it happened in, or "image-load" before the first
  std::string actor;           // "dxe", "smm", "chipset", "vault"
  std::string kind;            // "config-write", "get-pci-rom", "vault-save", ...
  std::string detail;          // one line
  std::optional<bool> fault;   // true: a fault or a halt
  // The kind's own facts.
  std::optional<std::string> bdf;
  std::optional<Hex> offset;
  std::optional<unsigned> width;
  std::optional<Hex> value;
  std::optional<Hex> address;  // MMIO address, communicate buffer
  std::optional<Hex> index;    // MSR index
  std::optional<Status> status;
  std::optional<std::string> id;  // vault id
  std::optional<std::uint64_t> length;
  std::optional<Hex> requestCode;
  PCISIM_FIELDS(f("sequence", s.sequence); f("phase", s.phase); f("actor", s.actor); f("kind", s.kind);
                f("detail", s.detail); f("fault", s.fault); f("bdf", s.bdf); f("offset", s.offset);
                f("width", s.width); f("value", s.value); f("address", s.address); f("index", s.index);
                f("status", s.status); f("id", s.id); f("length", s.length); f("request_code", s.requestCode))
};

// Measured on the platform, so two runs of the same boot give the same figures.
struct FiguresReport {
  std::uint64_t timeMs = 0;               // platform time the run took: the PM timer since power-on
  std::uint64_t platformMemoryBytes = 0;  // pages allocated in platform memory at the end
  PCISIM_FIELDS(f("time_ms", s.timeMs); f("platform_memory_bytes", s.platformMemoryBytes))
};

// Platform memory: its size (the board's memory_size) and the allocations it could not serve.
struct RefusedAllocationsReport {
  std::uint64_t count = 0;
  Nullable<std::string> firstPhase;  // the phase of the first refusal; null when none came
  Hex largestBytes;                  // the largest request refused (a page request in whole pages)
  PCISIM_FIELDS(f("count", s.count); f("first_phase", s.firstPhase); f("largest_bytes", s.largestBytes))
};

struct MemoryReport {
  Hex size;
  RefusedAllocationsReport refusedAllocations;
  PCISIM_FIELDS(f("size", s.size); f("refused_allocations", s.refusedAllocations))
};

struct ProtocolReport {
  std::string name, guid;
  std::string handle;  // "#3": handles numbered in order of creation
  bool onImageHandle = false;
  PCISIM_FIELDS(f("name", s.name); f("guid", s.guid); f("handle", s.handle); f("on_image_handle", s.onImageHandle))
};

struct FaultReport {
  std::string kind, detail;
  std::optional<std::uint64_t> times;  // the same fault recorded again: how often in all
  std::optional<bool> inSmm;           // true: recorded while the CPU was in SMM
  PCISIM_FIELDS(f("kind", s.kind); f("detail", s.detail); f("times", s.times); f("in_smm", s.inSmm))
};

// One GetPciRom answer as the bus driver received it.
struct RomAnswerReport {
  std::string bdf, vendorId, deviceId;
  Status status;
  std::uint64_t romSize = 0;
  Nullable<std::string> romFile;           // the volume file whose section the bytes came from
  std::optional<std::string> romVolume;    // the volume that handed out that section
  std::optional<std::string> sha256;       // of the bytes handed out
  std::optional<std::string> pcirVendorId, pcirDeviceId;  // of the PCI data structure handed out
  std::optional<bool> differsFromSection;  // the bytes handed out differ from the section's
  std::optional<std::uint64_t> bytesDiffering;
  PCISIM_FIELDS(f("bdf", s.bdf); f("vendor_id", s.vendorId); f("device_id", s.deviceId); f("status", s.status);
                f("rom_file", s.romFile); f("rom_size", s.romSize); f("rom_volume", s.romVolume);
                f("sha256", s.sha256); f("pcir_vendor_id", s.pcirVendorId); f("pcir_device_id", s.pcirDeviceId);
                f("differs_from_section", s.differsFromSection); f("bytes_differing", s.bytesDiffering))
};

struct ConfigWriteReport {
  std::string bdf, offset;
  unsigned width = 0;
  std::string value;
  PCISIM_FIELDS(f("bdf", s.bdf); f("offset", s.offset); f("width", s.width); f("value", s.value))
  bool operator==(const ConfigWriteReport&) const = default;
};

struct PciReport {
  Nullable<Hex> policy;
  std::vector<RomAnswerReport> romRequests;
  std::vector<ConfigWriteReport> configWrites;
  PCISIM_FIELDS(f("policy", s.policy); f("rom_requests", s.romRequests); f("config_writes", s.configWrites))
};

struct RegistryEntryReport {
  std::string file, vendorId, deviceId;
  std::uint64_t size = 0;
  PCISIM_FIELDS(f("file", s.file); f("vendor_id", s.vendorId); f("device_id", s.deviceId); f("size", s.size))
  bool operator==(const RegistryEntryReport&) const = default;
};

// One ReadSection call the driver made, as the volume answered it.
struct SectionReadReport {
  std::string file, volume;
  Status status;
  std::uint64_t size = 0;
  std::optional<std::string> sha256;
  PCISIM_FIELDS(f("file", s.file); f("volume", s.volume); f("status", s.status); f("size", s.size);
                f("sha256", s.sha256))
  bool operator==(const SectionReadReport&) const = default;
};

struct RejectedVolumeReport {
  std::string volume, reason;
  PCISIM_FIELDS(f("volume", s.volume); f("reason", s.reason))
};

struct OptionRomsReport {
  std::optional<std::string> registryUnavailable;  // "unavailable for this image (...)"
  std::vector<RegistryEntryReport> registry;
  std::optional<std::string> registryError;
  std::vector<SectionReadReport> sectionReads;
  std::vector<RejectedVolumeReport> rejectedVolumes;
  PCISIM_FIELDS(f("registry_unavailable", s.registryUnavailable); f("registry", s.registry);
                f("registry_error", s.registryError); f("section_reads", s.sectionReads);
                f("rejected_volumes", s.rejectedVolumes))
};

// A configuration write of the boot that the driver's boot script also holds for resume.
struct SubsystemIdReport {
  std::string bdf, vendorId, deviceId, offset, value;
  PCISIM_FIELDS(f("bdf", s.bdf); f("vendor_id", s.vendorId); f("device_id", s.deviceId); f("offset", s.offset);
                f("value", s.value))
};

struct BootScriptEntryReport {
  std::uint32_t offset = 0;
  Hex opcode;
  std::uint8_t length = 0;
  std::uint32_t width = 0;
  std::string widthName;  // "Uint32"
  std::uint32_t count = 0;
  Hex address;
  std::vector<std::string> data;  // one hex value per datum, as wide as the datum: "0x0000ABCD"
  PCISIM_FIELDS(f("offset", s.offset); f("opcode", s.opcode); f("length", s.length); f("width", s.width);
                f("width_name", s.widthName); f("count", s.count); f("address", s.address); f("data", s.data))
};

// What a report is made for: every part (JSON, HTML, the attack runner), or the text
// report, which shows how many events and script entries there were but not every one.
enum class ReportDetail { Full, Text };
// The script entries the text report shows.
inline constexpr std::size_t kTextReportScriptEntries = 24;

struct BootScriptTableReport {
  Hex tableAddress;
  std::uint16_t pageCount = 0;
  std::uint32_t usedLength = 0;
  std::uint32_t scriptLength = 0;
  bool locked = false;
  std::vector<BootScriptEntryReport> entries;  // in a ReportDetail::Text report, those the text shows
  std::optional<std::size_t> entryCount;       // how many entries there were, in a ReportDetail::Text report
  PCISIM_FIELDS(f("table_address", s.tableAddress); f("page_count", s.pageCount); f("used_length", s.usedLength);
                f("script_length", s.scriptLength); f("locked", s.locked); f("entries", s.entries))
};

struct S3RegisterReport {
  std::string bdf, offset;
  unsigned width = 0;
  std::string beforeSuspend, afterResume, afterPowerOff;
  PCISIM_FIELDS(f("bdf", s.bdf); f("offset", s.offset); f("width", s.width); f("before_suspend", s.beforeSuspend);
                f("after_power_off", s.afterPowerOff); f("after_resume", s.afterResume))
};

struct S3ResumeReport {
  std::uint64_t replayed = 0;
  std::vector<S3RegisterReport> restored, mismatches;
  Nullable<std::string> error;
  PCISIM_FIELDS(f("replayed", s.replayed); f("restored", s.restored); f("mismatches", s.mismatches);
                f("error", s.error))
};

struct AmdS3RecordReport {
  std::string address;
  std::optional<bool> readable;  // false: the record's bytes could not be read
  std::optional<unsigned> bootScriptLocked, tableClosed;
  std::optional<std::string> tableAddress;
  PCISIM_FIELDS(f("address", s.address); f("readable", s.readable); f("boot_script_locked", s.bootScriptLocked);
                f("table_closed", s.tableClosed); f("table_address", s.tableAddress))
};

struct AmdS3TableReport {
  std::string address;
  std::optional<std::string> size;
  std::optional<bool> live;      // false: released; only the address is shown
  std::optional<bool> readable;  // false: too short for a header
  std::optional<std::string> signature;
  std::optional<std::uint32_t> version;
  std::optional<std::string> boundaryOffset, nextOffset;
  Nullable<std::string> boundaryMark, atNextOffset;
  PCISIM_FIELDS(f("address", s.address); f("size", s.size); f("live", s.live); f("readable", s.readable);
                f("signature", s.signature); f("version", s.version); f("boundary_offset", s.boundaryOffset);
                f("next_offset", s.nextOffset); f("boundary_mark", s.boundaryMark);
                f("at_next_offset", s.atNextOffset))
};

struct AmdS3ReceptionReport {
  Status status;
  bool fromSmm = false;
  std::string commBuffer;
  std::uint64_t messageLength = 0;
  Hex requestCode;
  std::string privateDataAddress;
  std::optional<std::string> rejected;
  Nullable<AmdS3RecordReport> record;
  Nullable<AmdS3TableReport> table;
  PCISIM_FIELDS(f("status", s.status); f("from_smm", s.fromSmm); f("comm_buffer", s.commBuffer);
                f("message_length", s.messageLength); f("request_code", s.requestCode);
                f("private_data_address", s.privateDataAddress); f("rejected", s.rejected); f("record", s.record);
                f("table", s.table))
};

struct AmdS3Report {
  Nullable<AmdS3RecordReport> record;
  Nullable<AmdS3TableReport> table;
  std::vector<AmdS3ReceptionReport> handlerReceived;
  PCISIM_FIELDS(f("record", s.record); f("table", s.table); f("handler_received", s.handlerReceived))
};

struct LogEntryReport {
  std::string level, levelName, text;  // levelName: "AMD_S3", "ERROR|INFO", "bit 12"
  PCISIM_FIELDS(f("level", s.level); f("level_name", s.levelName); f("text", s.text))
};

struct HaltReport {
  std::string code;
  std::vector<std::string> cycle;
  PCISIM_FIELDS(f("code", s.code); f("cycle", s.cycle))
};

// One driver file the dispatcher was given, and what became of it.
struct DispatchedFileReport {
  std::string origin, name, userInterface;  // name: the file GUID
  std::string depex;                        // the expression as text
  std::string state;                        // started, never-held, malformed, refused
  Nullable<Status> startStatus;             // what its entry returned; null when not started
  std::vector<std::string> waitingFor;      // protocols its expression names that never came
  std::optional<std::string> waitingForFile;  // the BEFORE/AFTER file that never started
  std::optional<std::string> reason;          // why it did not start
  PCISIM_FIELDS(f("origin", s.origin); f("name", s.name); f("user_interface", s.userInterface);
                f("depex", s.depex); f("state", s.state); f("start_status", s.startStatus);
                f("waiting_for", s.waitingFor); f("waiting_for_file", s.waitingForFile); f("reason", s.reason))
};

struct DispatchReport {
  std::vector<DispatchedFileReport> files;  // in volume order
  std::vector<std::string> order;           // the files' origins, in the order they started
  PCISIM_FIELDS(f("files", s.files); f("order", s.order))
};


struct BootReport {
  std::string board, image;
  std::optional<std::string> imageKind;  // "pe32+" or "host", once loaded
  std::optional<std::string> loadError;
  Nullable<Status> entryStatus;  // null: the entry point did not run
  std::vector<PhaseReport> lifecycle;
  std::optional<std::string> stoppedAfter;      // the phase --until named, when the boot stopped there
  std::optional<std::string> scenarioRefusal;   // a scenario step that cannot run for this image
  std::vector<ProtocolReport> protocols;
  std::vector<FaultReport> faults;
  PciReport pci;
  std::string boardSubsystemVendorId;
  std::vector<SubsystemIdReport> subsystemIds;
  std::optional<S3ResumeReport> s3Resume;
  std::optional<BootScriptTableReport> bootScript;
  std::optional<std::vector<VaultCopyReport>> vault;
  std::optional<std::vector<std::string>> postCodes;
  std::optional<std::vector<LogEntryReport>> log;
  std::optional<AmdS3Report> amdS3;
  std::optional<OptionRomsReport> optionRoms;
  std::optional<HaltReport> halt;
  std::optional<DispatchReport> dispatch;  // a board that dispatches its driver files
  int outcome = 0;
  std::vector<std::string> outcomeReasons;  // why the boot ended as it did, cause first
  std::vector<EventReport> events;          // in sequence order; empty in a ReportDetail::Text report
  std::optional<std::size_t> eventCount;    // how many events there were, in a ReportDetail::Text report
  std::optional<FiguresReport> figures;
  std::optional<MemoryReport> memory;
  PCISIM_FIELDS(f("board", s.board); f("image", s.image); f("image_kind", s.imageKind); f("load_error", s.loadError);
                f("entry_status", s.entryStatus); f("lifecycle", s.lifecycle); f("stopped_after", s.stoppedAfter);
                f("scenario_refusal", s.scenarioRefusal); f("protocols", s.protocols); f("faults", s.faults);
                f("pci", s.pci); f("board_subsystem_vendor_id", s.boardSubsystemVendorId);
                f("subsystem_ids", s.subsystemIds); f("s3_resume", s.s3Resume); f("boot_script", s.bootScript);
                f("vault", s.vault); f("post_codes", s.postCodes); f("log", s.log); f("amd_s3", s.amdS3);
                f("option_roms", s.optionRoms); f("halt", s.halt); f("dispatch", s.dispatch);
                f("outcome", s.outcome);
                f("outcome_reasons", s.outcomeReasons); f("events", s.events); f("figures", s.figures);
                f("memory", s.memory))
};

#undef PCISIM_FIELDS

PCISIM_REPORT_JSON(VaultCopyReport)
PCISIM_REPORT_JSON(PhaseReport)
PCISIM_REPORT_JSON(EventReport)
PCISIM_REPORT_JSON(FiguresReport)
PCISIM_REPORT_JSON(RefusedAllocationsReport)
PCISIM_REPORT_JSON(MemoryReport)
PCISIM_REPORT_JSON(ProtocolReport)
PCISIM_REPORT_JSON(FaultReport)
PCISIM_REPORT_JSON(RomAnswerReport)
PCISIM_REPORT_JSON(ConfigWriteReport)
PCISIM_REPORT_JSON(PciReport)
PCISIM_REPORT_JSON(RegistryEntryReport)
PCISIM_REPORT_JSON(SectionReadReport)
PCISIM_REPORT_JSON(RejectedVolumeReport)
PCISIM_REPORT_JSON(OptionRomsReport)
PCISIM_REPORT_JSON(SubsystemIdReport)
PCISIM_REPORT_JSON(BootScriptEntryReport)
PCISIM_REPORT_JSON(BootScriptTableReport)
PCISIM_REPORT_JSON(S3RegisterReport)
PCISIM_REPORT_JSON(S3ResumeReport)
PCISIM_REPORT_JSON(AmdS3RecordReport)
PCISIM_REPORT_JSON(AmdS3TableReport)
PCISIM_REPORT_JSON(AmdS3ReceptionReport)
PCISIM_REPORT_JSON(AmdS3Report)
PCISIM_REPORT_JSON(LogEntryReport)
PCISIM_REPORT_JSON(HaltReport)
PCISIM_REPORT_JSON(DispatchedFileReport)
PCISIM_REPORT_JSON(DispatchReport)
PCISIM_REPORT_JSON(BootReport)

}  // namespace sim
