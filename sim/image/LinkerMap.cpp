#include "sim/image/LinkerMap.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "sim/image/PeParser.h"

namespace sim {

namespace {

std::optional<std::uint64_t> Hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

// Lines of interest:
//    Timestamp is 6b2ab20b (...)
//    Preferred load address is 0000000140000000
//    0003:00000030 000000e8H .bss                    DATA
//    0003:00000030       mOptionRomList             0000000140006030     Object.obj
std::map<std::string, MapSymbol> ParseLinkerMap(std::string_view map, std::uint32_t timeDateStamp) {
  std::map<std::string, MapSymbol> symbols;
  std::optional<std::uint64_t> stamp;
  std::optional<std::uint64_t> base;
  std::set<std::string> dataSections;
  std::set<std::string> codeSections;
  std::vector<std::pair<std::string, std::uint64_t>> publics;  // name, preferred address
  std::vector<std::string> publicSections;
  std::istringstream lines{std::string(map)};
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.size() >= 3 && w[0] == "Timestamp" && w[1] == "is") {
      stamp = Hex(w[2]);
    } else if (w.size() == 5 && w[0] == "Preferred" && w[3] == "is") {
      base = Hex(w[4]);
    } else if (w.size() == 4 && w[0].size() == 13 && w[0][4] == ':' && w[1].ends_with('H') &&
               (w[3] == "DATA" || w[3] == "CODE")) {
      (w[3] == "DATA" ? dataSections : codeSections).insert(w[0].substr(0, 4));
    } else if (w.size() >= 3 && w[0].size() == 13 && w[0][4] == ':' && w[2].size() == 16) {
      if (auto address = Hex(w[2])) {
        publics.emplace_back(w[1], *address);
        publicSections.push_back(w[0].substr(0, 4));
      }
    }
  }
  if (!stamp || *stamp != timeDateStamp || !base) {
    return {};
  }
  for (std::size_t i = 0; i < publics.size(); ++i) {
    const auto& [name, address] = publics[i];
    const bool code = codeSections.contains(publicSections[i]);
    if ((code || dataSections.contains(publicSections[i])) && address >= *base && address - *base <= kMaxPeImageSize) {
      symbols.emplace(name, MapSymbol{static_cast<std::uint32_t>(address - *base), code});
    }
  }
  return symbols;
}

std::map<std::string, std::uint32_t> ParseLinkerMapData(std::string_view map, std::uint32_t timeDateStamp) {
  std::map<std::string, std::uint32_t> data;
  for (const auto& [name, symbol] : ParseLinkerMap(map, timeDateStamp)) {
    if (!symbol.code) {
      data.emplace(name, symbol.rva);
    }
  }
  return data;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return std::nullopt;
  }
  const std::streamoff size = in.tellg();
  if (size < 0) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace sim
