#include "sim/report/TextReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "Uefi/Uefi.h"

namespace sim {
namespace {

void Heading(std::string& out, const std::string& title) { out += fmt::format("\n== {} ==\n", title); }

std::string Or(const std::optional<std::string>& value, const char* otherwise) { return value ? *value : otherwise; }

std::string Record(const Nullable<AmdS3RecordReport>& record) {
  if (!record) return "none";
  if (record->readable == false) return fmt::format("at {}: unreadable", record->address);
  return fmt::format("at {}: BootScriptLocked {} TableClosed {} TableAddress {}", record->address,
                     record->bootScriptLocked.value_or(0), record->tableClosed.value_or(0), Or(record->tableAddress, "?"));
}

std::string Table(const AmdS3TableReport& t) {
  if (t.readable == false) return fmt::format("at {}, {} bytes: too short for a header", t.address, Or(t.size, "?"));
  return fmt::format("at {}, {} bytes: signature {} version {} boundary {} at {} next offset {} end mark {}", t.address,
                     Or(t.size, "?"), Or(t.signature, "?"), t.version.value_or(0), Or(t.boundaryMark, "none"),
                     Or(t.boundaryOffset, "?"), Or(t.nextOffset, "?"), Or(t.atNextOffset, "none"));
}

std::string RomAnswer(const RomAnswerReport& q) {
  if (EFI_ERROR(q.status)) return StatusText(q.status);
  std::string from = q.romFile ? fmt::format("the section of file {} (volume '{}')", *q.romFile, Or(q.romVolume, "?"))
                               : std::string("no section a volume handed out");
  std::string change;
  if (q.differsFromSection.value_or(false)) {
    change = fmt::format(", {} bytes changed", q.bytesDiffering.value_or(0));
  } else if (q.romFile) {
    change = ", unchanged";
  }
  std::string ids = q.pcirVendorId ? fmt::format(", PCI data structure {}:{}", *q.pcirVendorId, Or(q.pcirDeviceId, "?"))
                                   : std::string(", no PCI data structure");
  return fmt::format("{} bytes from {}{}{}", q.romSize, from, change, ids);
}

}  // namespace

std::string StatusText(std::uint64_t value) {
  static const char* const kErrors[] = {
      nullptr,           "EFI_LOAD_ERROR",     "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",   "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR",      "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA",        "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE",  "EFI_NO_MAPPING",        "EFI_TIMEOUT",       "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED", "EFI_ABORTED"};
  if (value == 0) {
    return "EFI_SUCCESS (0x0)";
  }
  std::uint64_t code = value & ~(1ull << 63);
  if ((value >> 63) != 0 && code < std::size(kErrors) && kErrors[code] != nullptr) {
    return fmt::format("{} (0x{:X})", kErrors[code], value);
  }
  return fmt::format("0x{:X}", value);
}

std::string RenderTextReport(const BootReport& r) {
  std::string out;
  out += fmt::format("pcisim boot: board '{}', image {}\n", r.board, r.image);
  if (r.loadError) {
    out += fmt::format("image not loaded: {}\n\noutcome: bad usage or input (exit code 2)\n", *r.loadError);
    return out;
  }
  out += fmt::format("entry status: {}\n", r.entryStatus ? StatusText(*r.entryStatus) : "(not run)");

  Heading(out, "lifecycle");
  for (const auto& phase : r.lifecycle) {
    out += fmt::format("  {}\n", phase.phase);
    for (const auto& event : phase.events) {
      out += fmt::format("    - {}\n", event);
    }
    if (!phase.vault.empty()) {
      std::string copies;
      for (const auto& copy : phase.vault) {
        copies += fmt::format("{}{} ({} bytes)", copies.empty() ? "" : ", ", copy.name, copy.length);
      }
      out += fmt::format("    vault: {}\n", copies);
    }
  }

  Heading(out, "protocols installed by the image");
  for (const auto& p : r.protocols) {
    out += fmt::format("  {:<36} {{{}}} handle {}{}\n", p.name, p.guid, p.handle,
                       p.onImageHandle ? " (image handle)" : "");
  }

  Heading(out, "PCI enumeration");
  out += fmt::format("  platform policy: {}\n", r.pci.policy ? fmt::format("0x{:04X}", *r.pci.policy) : "(not asked)");
  out += "  GetPciRom answers:\n";
  for (const auto& q : r.pci.romRequests) {
    out += fmt::format("    {} {}:{}  {}\n", q.bdf, q.vendorId, q.deviceId, RomAnswer(q));
    if (q.sha256) out += fmt::format("      sha256 {}\n", *q.sha256);
  }
  // The bus driver's requests repeat the same writes; show each distinct write once with its count.
  out += fmt::format("  configuration writes ({} in all):\n", r.pci.configWrites.size());
  std::vector<std::pair<std::string, int>> distinct;
  for (const auto& w : r.pci.configWrites) {
    std::string line = fmt::format("{} +{} ({} bytes) <- {}", w.bdf, w.offset, w.width, w.value);
    auto found = std::find_if(distinct.begin(), distinct.end(), [&](const auto& d) { return d.first == line; });
    if (found == distinct.end()) {
      distinct.emplace_back(line, 1);
    } else {
      ++found->second;
    }
  }
  for (const auto& [line, count] : distinct) {
    out += fmt::format("    {}{}\n", line, count > 1 ? fmt::format("  x{}", count) : "");
  }

  if (r.optionRoms) {
    const auto& roms = *r.optionRoms;
    Heading(out, "option ROM registry");
    if (roms.registryUnavailable) {
      out += fmt::format("  {}\n", *roms.registryUnavailable);
    }
    // Every scan appends its entries again; show each distinct entry once, with its count.
    std::vector<std::pair<std::string, int>> entries;
    for (const auto& e : roms.registry) {
      std::string key = fmt::format("{}:{} {} bytes from {}", e.vendorId, e.deviceId, e.size, e.file);
      auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.first == key; });
      if (found == entries.end()) {
        entries.emplace_back(key, 1);
      } else {
        ++found->second;
      }
    }
    for (const auto& [key, count] : entries) {
      out += fmt::format("  {}{}\n", key, count > 1 ? fmt::format("  x{}", count) : "");
    }
    if (roms.registryError) {
      out += fmt::format("  registry walk ended: {}\n", *roms.registryError);
    }
    out += "  sections the volumes handed out:\n";
    for (const auto& s : roms.sectionReads) {
      out += fmt::format("    {} from '{}': {}{}\n", s.file, s.volume,
                         EFI_ERROR(s.status) ? StatusText(s.status) : fmt::format("{} bytes", s.size),
                         s.sha256 ? fmt::format(", sha256 {}", s.sha256->substr(0, 16)) : "");
    }
    for (const auto& e : roms.rejectedVolumes) {
      out += fmt::format("  volume ignored {}: {}\n", e.volume, e.reason);
    }
  }

  Heading(out, fmt::format("subsystem IDs (board subsystem vendor ID {})", r.boardSubsystemVendorId));
  for (const auto& s : r.subsystemIds) {
    out += fmt::format("  {} {}:{} +{} <- {}\n", s.bdf, s.vendorId, s.deviceId, s.offset, s.value);
  }

  if (r.bootScript) {
    const auto& b = *r.bootScript;
    Heading(out, "S3 boot script");
    out += fmt::format("  table 0x{:X} pages {} used {} script length {} locked {}\n", b.tableAddress, b.pageCount,
                       b.usedLength, b.scriptLength, b.locked);
    std::size_t shown = 0;
    for (const auto& e : b.entries) {
      if (++shown > 24) {
        out += fmt::format("  ... {} entries in all (--json lists every one)\n", b.entries.size());
        break;
      }
      out += fmt::format("  +{:<5} op {} len {} width {} address 0x{:X} data {}\n", e.offset, e.opcode, e.length,
                         e.width, e.address, e.data);
    }
  }

  if (r.vault) {
    Heading(out, "vault");
    for (const auto& v : *r.vault) {
      out += fmt::format("  {:<24} {} {} bytes attributes {}\n", v.name, v.id, v.length, v.attributes);
    }
  }

  if (r.s3Resume) {
    const auto& s = *r.s3Resume;
    Heading(out, "S3 resume");
    out += fmt::format("  entries replayed {}, registers restored {}, mismatches {}\n", s.replayed, s.restored.size(),
                       s.mismatches.size());
    if (s.error) {
      out += fmt::format("  error: {}\n", *s.error);
    }
    for (const auto& m : s.mismatches) {
      out += fmt::format("  MISMATCH {} +{}: before suspend {}, after resume {}\n", m.bdf, m.offset, m.beforeSuspend,
                         m.afterResume);
    }
  }

  if (r.amdS3) {
    const auto& a = *r.amdS3;
    Heading(out, "AMD S3 save table");
    out += fmt::format("  record {}\n", Record(a.record));
    if (!a.table) {
      out += "  table none\n";
    } else if (a.table->live == false) {
      out += fmt::format("  table at {} released\n", a.table->address);
    } else {
      out += fmt::format("  table {}\n", Table(*a.table));
    }
    for (const auto& m : a.handlerReceived) {
      out += fmt::format("  SMM handler received (status {}): record {}\n", m.status, Record(m.record));
      if (m.rejected) {
        out += fmt::format("    refused: {}\n", *m.rejected);
      }
      if (m.table) {
        out += fmt::format("    table {}\n", Table(*m.table));
      }
    }
  }

  if (r.postCodes) {
    Heading(out, "POST codes (port 0x80)");
    std::string line = "  ";
    for (const auto& code : *r.postCodes) {
      line += code + " ";
    }
    out += (r.postCodes->empty() ? std::string("  none") : line) + "\n";
  }

  if (r.log) {
    Heading(out, "debug log");
    for (const auto& m : *r.log) {
      std::string text = m.text;
      while (!text.empty() && text.back() == '\n') {
        text.pop_back();
      }
      out += fmt::format("  [{}] {}\n", m.level, text);
    }
  }

  if (r.halt) {
    Heading(out, "HALTED");
    out += fmt::format("  checkpoint {}; display cycle on port 0x80: {}\n", r.halt->code, fmt::join(r.halt->cycle, " "));
  }

  Heading(out, "faults recorded by the platform");
  if (r.faults.empty()) {
    out += "  none\n";
  }
  for (const auto& f : r.faults) {
    out += fmt::format("  {}: {}\n", f.kind, f.detail);
  }
  out += "\n";
  if (r.scenarioRefusal) {
    out += fmt::format("scenario step refused: {}\n", *r.scenarioRefusal);
  }
  if (r.stoppedAfter) {
    out += fmt::format("stopped after {} as asked\n", *r.stoppedAfter);
  }
  static const char* kOutcomes[] = {"boot ran to its end", "the driver reported an error or the platform recorded a fault",
                                    "bad usage or input", "boot halted on a checkpoint"};
  const char* outcome = kOutcomes[r.outcome & 3];
  if (r.stoppedAfter && r.outcome == 0) {
    outcome = "boot ran as far as asked";
  }
  out += fmt::format("outcome: {} (exit code {})\n", outcome, r.outcome);
  return out;
}

}  // namespace sim
