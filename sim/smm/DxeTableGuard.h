// The DXE system table's page while the CPU is in SMM under the SMM lock: the system table,
// its runtime services table and its configuration table live there (ServiceTables), and
// SMM code must not read them then. The page is made inaccessible; a touch of it is an
// "smm-callout" fault, after which the page is accessible again until the CPU leaves SMM.
// A plain read cannot be trapped otherwise; the boot services table and the tables the
// configuration table points to are not covered (a call through them is, by the services).
#pragma once
#include <cstdint>

namespace sim {

class FaultLog;

void GuardDxeTablePage(std::uint64_t page, FaultLog& faults);
// Accessible again; nothing happens for a page that is not guarded.
void ReleaseDxeTablePage(std::uint64_t page);

}  // namespace sim
