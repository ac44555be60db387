#include "sim/report/TextReport.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace sim {
namespace {

std::string StatusText(const nlohmann::json& status) {
  if (status.is_null()) {
    return "(not run)";
  }
  static const char* const kErrors[] = {
      nullptr,           "EFI_LOAD_ERROR",     "EFI_INVALID_PARAMETER", "EFI_UNSUPPORTED",   "EFI_BAD_BUFFER_SIZE",
      "EFI_BUFFER_TOO_SMALL", "EFI_NOT_READY", "EFI_DEVICE_ERROR",      "EFI_WRITE_PROTECTED", "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED", "EFI_VOLUME_FULL", "EFI_NO_MEDIA",        "EFI_MEDIA_CHANGED", "EFI_NOT_FOUND",
      "EFI_ACCESS_DENIED", "EFI_NO_RESPONSE",  "EFI_NO_MAPPING",        "EFI_TIMEOUT",       "EFI_NOT_STARTED",
      "EFI_ALREADY_STARTED", "EFI_ABORTED"};
  auto value = status.get<std::uint64_t>();
  if (value == 0) {
    return "EFI_SUCCESS (0x0)";
  }
  std::uint64_t code = value & ~(1ull << 63);
  if ((value >> 63) != 0 && code < std::size(kErrors) && kErrors[code] != nullptr) {
    return fmt::format("{} (0x{:X})", kErrors[code], value);
  }
  return fmt::format("0x{:X}", value);
}

std::string Scalar(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// Addresses read best in hex, whichever form the JSON holds them in.
std::string HexOf(const nlohmann::json& value) {
  return value.is_number_unsigned() || value.is_number_integer() ? fmt::format("0x{:X}", value.get<std::uint64_t>())
                                                                 : Scalar(value);
}

void Heading(std::string& out, const std::string& title) { out += fmt::format("\n== {} ==\n", title); }

}  // namespace

std::string RenderTextReport(const nlohmann::json& r) {
  std::string out;
  out += fmt::format("pcisim boot: board '{}', image {}\n", Scalar(r.value("board", "")), Scalar(r.value("image", "")));
  if (r.contains("load_error")) {
    out += fmt::format("image not loaded: {}\n\noutcome: bad usage or input (exit code 2)\n", Scalar(r["load_error"]));
    return out;
  }
  out += fmt::format("entry status: {}\n", StatusText(r["entry_status"]));

  Heading(out, "lifecycle");
  for (const auto& phase : r["lifecycle"]) {
    out += fmt::format("  {}\n", Scalar(phase["phase"]));
    for (const auto& event : phase["events"]) {
      out += fmt::format("    - {}\n", Scalar(event));
    }
    if (phase.contains("vault") && !phase["vault"].empty()) {
      std::string copies;
      for (const auto& copy : phase["vault"]) {
        copies += fmt::format("{}{} ({} bytes)", copies.empty() ? "" : ", ", Scalar(copy["name"]), Scalar(copy["length"]));
      }
      out += fmt::format("    vault: {}\n", copies);
    }
  }

  Heading(out, "protocols installed by the image");
  for (const auto& p : r["protocols"]) {
    out += fmt::format("  {:<36} {{{}}} handle {}{}\n", Scalar(p["name"]), Scalar(p["guid"]), Scalar(p["handle"]),
                       p.value("on_image_handle", false) ? " (image handle)" : "");
  }

  const auto& pci = r["pci"];
  Heading(out, "PCI enumeration");
  out += fmt::format("  platform policy: {}\n", pci["policy"].is_null() ? "(not asked)" : fmt::format("0x{:04X}", pci["policy"].get<unsigned>()));
  out += "  GetPciRom answers:\n";
  for (const auto& q : pci["rom_requests"]) {
    std::string answer = q["status"].get<std::uint64_t>() == 0
                             ? fmt::format("image from {} ({} bytes)", Scalar(q["rom_file"]), Scalar(q["rom_size"]))
                             : StatusText(q["status"]);
    out += fmt::format("    {} {}:{}  {}\n", Scalar(q["bdf"]), Scalar(q["vendor_id"]), Scalar(q["device_id"]), answer);
  }
  // The bus driver's requests repeat the same writes; show each distinct write once with its count.
  out += fmt::format("  configuration writes ({} in all):\n", pci["config_writes"].size());
  std::vector<std::pair<std::string, int>> distinct;
  for (const auto& w : pci["config_writes"]) {
    std::string line = fmt::format("{} +{} ({} bytes) <- {}", Scalar(w["bdf"]), Scalar(w["offset"]),
                                   Scalar(w["width"]), Scalar(w["value"]));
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

  if (r.contains("option_roms")) {
    const auto& roms = r["option_roms"];
    Heading(out, "option ROM registry");
    // Every scan appends a generation; show each distinct entry once, in registry order.
    std::vector<std::pair<std::string, std::vector<std::string>>> entries;
    for (const auto& e : roms.value("registry", nlohmann::json::array())) {
      std::string key = fmt::format("{}:{} {} bytes from {}", Scalar(e["vendor_id"]), Scalar(e["device_id"]),
                                    Scalar(e["size"]), Scalar(e["file"]));
      auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& x) { return x.first == key; });
      if (found == entries.end()) {
        entries.push_back({key, {Scalar(e["generation"])}});
      } else {
        found->second.push_back(Scalar(e["generation"]));
      }
    }
    for (const auto& [key, generations] : entries) {
      out += fmt::format("  {}  (generation {}{})\n", key, generations.front(),
                         generations.size() > 1 ? fmt::format(" to {}", generations.back()) : "");
    }
    for (const auto& e : roms.value("skipped", nlohmann::json::array())) {
      out += fmt::format("  skipped {}: {}\n", Scalar(e["file"]), Scalar(e["reason"]));
    }
    for (const auto& e : roms.value("rejected_volumes", nlohmann::json::array())) {
      out += fmt::format("  volume ignored {}: {}\n", Scalar(e["volume"]), Scalar(e["reason"]));
    }
  }

  if (r.contains("subsystem_ids")) {
    Heading(out, fmt::format("subsystem IDs (board subsystem vendor ID {})", Scalar(r.value("board_subsystem_vendor_id", ""))));
    for (const auto& s : r["subsystem_ids"]) {
      out += fmt::format("  {} {}:{} <- {}\n", Scalar(s["bdf"]), Scalar(s["vendor_id"]), Scalar(s["device_id"]),
                         Scalar(s["value"]));
    }
  }

  if (r.contains("boot_script") && r["boot_script"].is_object()) {
    const auto& b = r["boot_script"];
    Heading(out, "S3 boot script");
    out += fmt::format("  table {} pages {} used {} script length {} locked {}\n", HexOf(b["table_address"]),
                       Scalar(b["page_count"]), Scalar(b["used_length"]), Scalar(b["script_length"]),
                       Scalar(b["locked"]));
    std::size_t shown = 0;
    for (const auto& e : b["entries"]) {
      if (++shown > 24) {
        out += fmt::format("  ... {} entries in all (--json lists every one)\n", b["entries"].size());
        break;
      }
      out += fmt::format("  +{:<5} op {} len {} width {} address {} data {}\n", Scalar(e["offset"]),
                         Scalar(e["opcode"]), Scalar(e["length"]), Scalar(e["width"]), HexOf(e["address"]),
                         Scalar(e["data"]));
    }
  }

  if (r.contains("vault")) {
    Heading(out, "vault");
    for (const auto& v : r["vault"]) {
      out += fmt::format("  {:<24} {} {} bytes attributes {}\n", Scalar(v["name"]), Scalar(v["id"]),
                         Scalar(v["length"]), Scalar(v["attributes"]));
    }
  }

  if (r.contains("s3_resume")) {
    const auto& s = r["s3_resume"];
    Heading(out, "S3 resume");
    out += fmt::format("  entries replayed {}, registers restored {}, mismatches {}\n", Scalar(s["replayed"]),
                       s["restored"].size(), s["mismatches"].size());
    if (!s["error"].is_null()) {
      out += fmt::format("  error: {}\n", Scalar(s["error"]));
    }
    for (const auto& m : s["mismatches"]) {
      out += fmt::format("  MISMATCH {} +{}: before suspend {}, after resume {}\n", Scalar(m["bdf"]),
                         Scalar(m["offset"]), Scalar(m["before_suspend"]), Scalar(m["after_resume"]));
    }
  }

  if (r.contains("amd_s3")) {
    const auto& a = r["amd_s3"];
    Heading(out, "AMD S3 save table");
    auto record = [](const nlohmann::json& rec) {
      return rec.is_null() ? std::string("none")
                           : fmt::format("at {}: BootScriptLocked {} TableClosed {} TableAddress {}",
                                         Scalar(rec["address"]), Scalar(rec["boot_script_locked"]),
                                         Scalar(rec["table_closed"]), Scalar(rec["table_address"]));
    };
    out += fmt::format("  record {}\n", record(a["record"]));
    if (a["table"].is_null()) {
      out += "  table none\n";
    } else if (!a["table"].value("live", true)) {
      out += fmt::format("  table at {} released\n", Scalar(a["table"]["address"]));
    } else {
      out += fmt::format("  table {}\n", a["table"].dump());
    }
    for (const auto& m : a["handler_received"]) {
      out += fmt::format("  SMM handler received (status {}): record {}\n", Scalar(m["status"]), record(m["record"]));
      if (m.contains("table") && m["table"].is_object()) {
        const auto& t = m["table"];
        out += fmt::format("    table {} bytes: signature {} boundary {} at {} next offset {} end mark {}\n",
                           Scalar(t["size"]), Scalar(t["signature"]), Scalar(t["boundary_mark"]),
                           Scalar(t["boundary_offset"]), Scalar(t["next_offset"]), Scalar(t["at_next_offset"]));
      }
    }
  }

  if (r.contains("post_codes")) {
    Heading(out, "POST codes (port 0x80)");
    std::string line = "  ";
    for (const auto& code : r["post_codes"]) {
      line += Scalar(code) + " ";
    }
    out += (r["post_codes"].empty() ? std::string("  none") : line) + "\n";
  }

  if (r.contains("log")) {
    Heading(out, "debug log");
    for (const auto& m : r["log"]) {
      std::string text = Scalar(m["text"]);
      while (!text.empty() && text.back() == '\n') {
        text.pop_back();
      }
      out += fmt::format("  [{}] {}\n", Scalar(m["level"]), text);
    }
  }

  if (r.contains("halt")) {
    Heading(out, "HALTED");
    std::string cycle;
    for (const auto& v : r["halt"]["cycle"]) {
      cycle += Scalar(v) + " ";
    }
    out += fmt::format("  checkpoint {}; display cycle on port 0x80: {}\n", Scalar(r["halt"]["code"]), cycle);
  }

  Heading(out, "faults recorded by the platform");
  if (r["faults"].empty()) {
    out += "  none\n";
  }
  for (const auto& f : r["faults"]) {
    out += fmt::format("  {}: {}\n", Scalar(f["kind"]), Scalar(f["detail"]));
  }
  static const char* kOutcomes[] = {"boot ran to its end", "the driver reported an error or the platform recorded a fault",
                                    "bad usage or input", "boot halted on a checkpoint"};
  int outcome = r.value("outcome", 1);
  out += fmt::format("\noutcome: {} (exit code {})\n", kOutcomes[outcome & 3], outcome);
  return out;
}

}  // namespace sim
