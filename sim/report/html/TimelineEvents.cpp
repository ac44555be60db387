// Where the report's JSON keeps each kind of event, and which actor and phase it belongs to.
// When the report carries one ordered event list with actor and phase, only this file changes.
#include <fmt/format.h>

#include <map>
#include <string_view>

#include "sim/report/html/HtmlReport.h"
#include "sim/report/html/JsonText.h"

namespace sim::html {
namespace {

bool Has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The lifecycle's event sentences name their actor; those that start with a fixed phrase are
// sorted by it, everything else belongs to the platform's DXE side.
TimelineEvent FromLifecycleSentence(const std::string& phase, const std::string& text) {
  TimelineEvent e{Lane::Dxe, phase, "lifecycle", text, text, Severity::Normal};
  if (Has(text, "halted on checkpoint")) {
    e.lane = Lane::Chipset;
    e.kind = "halt";
    e.severity = Severity::Halt;
  } else if (Has(text, "_ModuleEntryPoint")) {
    e.kind = "driver-entry";
  } else if (Has(text, "SMM copy of the image started")) {
    e.lane = Lane::Smm;
    e.kind = "smm-entry";
  } else if (Has(text, "inside SMM") || Has(text, "SMM recorded")) {
    e.lane = Lane::Smm;
    e.kind = "smm-callback";
  } else if (Has(text, "from the vault")) {
    e.lane = Lane::Vault;
    e.kind = "vault-restore";
  } else if (Has(text, "GetPciRom")) {
    e.kind = "get-pci-rom-summary";
  } else if (Has(text, "installed") || Has(text, "signalled")) {
    e.kind = "notify";
  } else if (Has(text, "replayed") || Has(text, "powered off")) {
    e.lane = Lane::Chipset;
    e.kind = "s3";
  }
  e.label = e.kind;
  return e;
}

std::string VaultEntryText(const nlohmann::json& v) {
  return fmt::format("{} {} length {} attributes {}", Text(v, "name"), Text(v, "id"), Text(v, "length"),
                     Text(v, "attributes"));
}

// Vault requests are not logged one by one; the vault after each phase shows what the phase
// saved, updated, re-flagged or removed.
void VaultChanges(const std::string& phase, const nlohmann::json& before, const nlohmann::json& after,
                  std::vector<TimelineEvent>& out) {
  std::map<std::string, const nlohmann::json*> old;
  for (const auto& v : before) old[Text(v, "id")] = &v;
  for (const auto& v : after) {
    auto it = old.find(Text(v, "id"));
    if (it == old.end()) {
      out.push_back({Lane::Vault, phase, "vault-save", "save " + Text(v, "name"), "saved: " + VaultEntryText(v)});
      continue;
    }
    const auto& was = *it->second;
    if (Text(was, "length") != Text(v, "length")) {
      out.push_back({Lane::Vault, phase, "vault-update", "update " + Text(v, "name"),
                     fmt::format("updated: {} (was length {})", VaultEntryText(v), Text(was, "length"))});
    }
    if (Text(was, "attributes") != Text(v, "attributes")) {
      out.push_back({Lane::Vault, phase, "vault-set-attributes", "set-attributes " + Text(v, "name"),
                     fmt::format("attributes set: {} (were {})", VaultEntryText(v), Text(was, "attributes"))});
    }
    old.erase(it);
  }
  for (const auto& [id, v] : old) {
    out.push_back({Lane::Vault, phase, "vault-remove", "remove " + Text(*v, "name"), "removed: " + VaultEntryText(*v)});
  }
}

}  // namespace

std::vector<TimelineEvent> CollectTimelineEvents(const nlohmann::json& report) {
  std::vector<TimelineEvent> events;
  std::vector<TimelineEvent> unplaced;
  const nlohmann::json& lifecycle = Child(report, "lifecycle");
  const nlohmann::json& pci = Child(report, "pci");
  const std::string haltedPhase = [&] {
    for (const auto& p : lifecycle)
      for (const auto& e : Child(p, "events"))
        if (e.is_string() && Has(e.get<std::string>(), "halted on checkpoint")) return Text(p, "phase");
    return std::string();
  }();

  static const nlohmann::json kEmpty = nlohmann::json::array();
  const nlohmann::json* vaultBefore = &kEmpty;
  for (const auto& p : lifecycle) {
    const std::string phase = Text(p, "phase");
    for (const auto& e : Child(p, "events")) {
      events.push_back(FromLifecycleSentence(phase, e.is_string() ? e.get<std::string>() : e.dump()));
    }
    // The platform's PCI bus driver asks for every function's ROM while enumerating.
    if (phase == "pci-enumeration") {
      for (const auto& r : Child(pci, "rom_requests")) {
        events.push_back({Lane::Dxe, phase, "get-pci-rom", "GetPciRom " + Text(r, "bdf"),
                          fmt::format("GetPciRom {} {}:{} -> {}, {} bytes{}", Text(r, "bdf"), Text(r, "vendor_id"),
                                      Text(r, "device_id"), StatusText(Child(r, "status")), Text(r, "rom_size"),
                                      Child(r, "rom_file").is_null() ? "" : ", file " + Text(r, "rom_file"))});
      }
    }
    // The display cycle runs in the phase that halted.
    if (phase == haltedPhase) {
      for (const auto& c : Child(report, "post_codes")) {
        events.push_back({Lane::Chipset, phase, "post-code", "POST " + Text(c), "POST code " + Text(c)});
      }
    }
    const nlohmann::json& vault = Child(p, "vault");
    VaultChanges(phase, *vaultBefore, vault, events);
    vaultBefore = &vault;
  }

  for (const auto& w : Child(pci, "config_writes")) {
    unplaced.push_back({Lane::Chipset, kUnplacedPhase, "config-write",
                        fmt::format("write {} +{}", Text(w, "bdf"), Text(w, "offset")),
                        fmt::format("configuration write {} +{} width {} = {}", Text(w, "bdf"), Text(w, "offset"),
                                    Text(w, "width"), Text(w, "value"))});
  }
  if (haltedPhase.empty()) {
    for (const auto& c : Child(report, "post_codes")) {
      unplaced.push_back({Lane::Chipset, kUnplacedPhase, "post-code", "POST " + Text(c), "POST code " + Text(c)});
    }
  }
  for (const auto& m : Child(Child(report, "amd_s3"), "handler_received")) {
    unplaced.push_back({Lane::Smm, kUnplacedPhase, "handler-message",
                        fmt::format("handler request {}", Text(m, "request_code")),
                        fmt::format("SMM handler message: request {} ({} bytes, buffer {}{}), status {}",
                                    Text(m, "request_code"), Text(m, "message_length"), Text(m, "comm_buffer"),
                                    Child(m, "from_smm").is_boolean() && m["from_smm"].get<bool>() ? ", from SMM" : "",
                                    Text(m, "status"))});
  }
  for (const auto& f : Child(report, "faults")) {
    std::string kind = Text(f, "kind");
    Lane lane = Has(kind, "msr") || Has(kind, "mmio") || Has(kind, "config") ? Lane::Chipset : Lane::Dxe;
    unplaced.push_back({lane, kUnplacedPhase, "fault", "fault " + kind,
                        fmt::format("fault {}: {}", kind, Text(f, "detail")), Severity::Fault});
  }
  events.insert(events.end(), unplaced.begin(), unplaced.end());
  return events;
}

}  // namespace sim::html
