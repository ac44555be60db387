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
  auto value = status.get<std::uint64_t>();
  return value == 0 ? "EFI_SUCCESS (0x0)" : fmt::format("0x{:X}", value);
}

std::string Scalar(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

void Heading(std::string& out, const std::string& title) { out += fmt::format("\n== {} ==\n", title); }

}  // namespace

std::string RenderTextReport(const nlohmann::json& r) {
  std::string out;
  out += fmt::format("pcisim boot: board '{}', image {}\n", Scalar(r.value("board", "")), Scalar(r.value("image", "")));
  if (r.contains("load_error")) {
    out += fmt::format("image not loaded: {}\n", Scalar(r["load_error"]));
    return out;
  }
  out += fmt::format("entry status: {}\n", StatusText(r["entry_status"]));

  Heading(out, "lifecycle");
  for (const auto& phase : r["lifecycle"]) {
    out += fmt::format("  {}\n", Scalar(phase["phase"]));
    for (const auto& event : phase["events"]) {
      out += fmt::format("    - {}\n", Scalar(event));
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

  // Sections other subsystems add are shown as they are.
  for (const auto& [key, value] : r.items()) {
    static const char* kShown[] = {"board", "image", "entry_status", "lifecycle", "protocols", "pci", "faults", "outcome"};
    bool shown = false;
    for (const char* k : kShown) {
      shown = shown || key == k;
    }
    if (!shown) {
      Heading(out, key);
      out += value.dump(2) + "\n";
    }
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
