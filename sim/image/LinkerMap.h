// The linker map lld-link writes beside a PE32+ image (/map): the image's public symbols by
// name, as RVAs, for the platform's view of the image.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct MapSymbol {
  std::uint32_t rva = 0;
  bool code = false;  // in a CODE section: a function (of the UEFI calling convention)
};

// Every public symbol of a code or data section inside the image. Empty when the map does not
// name `timeDateStamp`: it belongs to another link.
std::map<std::string, MapSymbol> ParseLinkerMap(std::string_view map, std::uint32_t timeDateStamp);

// The symbols in data sections of a linker map (the listing lld-link writes with /map), as
// RVAs. Empty when the map does not name `timeDateStamp`: it belongs to another link.
std::map<std::string, std::uint32_t> ParseLinkerMapData(std::string_view map, std::uint32_t timeDateStamp);

using LinkerMapSymbols = std::map<std::string, MapSymbol>;

// ParseLinkerMap of the file at `path`, kept per process: the file is read and parsed again
// only when its size or modification time changed (or for another timestamp). nullptr when
// the file cannot be read.
std::shared_ptr<const LinkerMapSymbols> CachedLinkerMap(const std::string& path, std::uint32_t timeDateStamp);

// The whole file in one read; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace sim
