/*
 * Turns the text of a linker map into a table from symbol name to offset from the preferred load
 * address, with code and data told apart. ParseLinkerMap collects everything in one pass over the
 * lines and judges it only afterwards; ParseLinkerMapData filters its result. CachedLinkerMap puts
 * a mutex-guarded table, keyed by path, in front of the parser and gets the text from
 * ReadWholeFile.
 */
#include "sim/image/LinkerMap.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/image/PeParser.h"

namespace sim {

namespace {

std::optional<std::uint64_t> Hex(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops at the first character that is no digit without reporting an error, so the
  // end is compared too: "1F" gives 31, "1Fh" gives nothing. A value over 64 bits is refused as
  // well.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// The words of one line, split at blanks; at most `limit`, the rest of the line ignored.
std::size_t Words(std::string_view line, std::string_view* words, std::size_t limit) {
  std::size_t count = 0;
  std::size_t at = 0;
  while (count < limit) {
    at = line.find_first_not_of(" \t\r", at);
    if (at == std::string_view::npos) break;
    std::size_t end = line.find_first_of(" \t\r", at);
    if (end == std::string_view::npos) end = line.size();
    // A view into the caller's text, valid only as long as that text.
    words[count++] = line.substr(at, end - at);
    at = end;
  }
  return count;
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
  std::set<std::string_view> dataSections;
  std::set<std::string_view> codeSections;
  struct Public {
    std::string_view name;
    std::uint64_t address;  // preferred
    std::string_view section;
  };
  // Kept until the whole map is read, so the order of header, section and symbol lines does not
  // matter.
  std::vector<Public> publics;
  for (std::size_t at = 0; at < map.size();) {
    std::size_t end = map.find('\n', at);
    if (end == std::string_view::npos) end = map.size();
    std::string_view w[6];
    // Six is more than the largest exact count tested below, so n == 5 means exactly five words
    // and not a cut-off longer line.
    const std::size_t n = Words(map.substr(at, end - at), w, 6);
    at = end + 1;
    if (n >= 3 && w[0] == "Timestamp" && w[1] == "is") {
      stamp = Hex(w[2]);
    } else if (n == 5 && w[0] == "Preferred" && w[3] == "is") {
      base = Hex(w[4]);
    } else if (n == 4 && w[0].size() == 13 && w[0][4] == ':' && w[1].ends_with('H') &&
               (w[3] == "DATA" || w[3] == "CODE")) {
      (w[3] == "DATA" ? dataSections : codeSections).insert(w[0].substr(0, 4));
    } else if (n >= 3 && w[0].size() == 13 && w[0][4] == ':' && w[2].size() == 16) {
      // The first word, such as 0003:00000030, has 4 + 1 + 8 = 13 characters; its first four name
      // the section.
      if (auto address = Hex(w[2])) {
        publics.push_back({w[1], *address, w[0].substr(0, 4)});
      }
    }
  }
  if (!stamp || *stamp != timeDateStamp || !base) {
    return {};
  }
  for (const auto& [name, address, section] : publics) {
    const bool code = codeSections.contains(section);
    // The lower bound is tested first so that the subtraction cannot wrap. Address 0x140006030
    // with base 0x140000000 gives 0x6030. A section with both CODE and DATA lines counts as code.
    if ((code || dataSections.contains(section)) && address >= *base && address - *base <= kMaxPeImageSize) {
      // emplace keeps the first entry when a name occurs twice.
      symbols.emplace(std::string(name), MapSymbol{static_cast<std::uint32_t>(address - *base), code});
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

std::shared_ptr<const LinkerMapSymbols> CachedLinkerMap(const std::string& path, std::uint32_t timeDateStamp) {
  struct Entry {
    std::int64_t modified = 0;
    off_t size = 0;
    std::uint32_t stamp = 0;
    std::shared_ptr<const LinkerMapSymbols> symbols;
  };
  static std::mutex mutex;
  static std::unordered_map<std::string, Entry> cache;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return nullptr;
  }
  const std::int64_t modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  // Held through reading and parsing, so callers asking at the same time wait instead of parsing
  // twice.
  std::lock_guard lock(mutex);
  // Creates an empty entry for a new path; its null symbols make the test below miss.
  Entry& entry = cache[path];
  if (entry.symbols && entry.modified == modified && entry.size == st.st_size && entry.stamp == timeDateStamp) {
    return entry.symbols;
  }
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) {
    cache.erase(path);
    return nullptr;
  }
  // A map with another timestamp is cached as an empty table, not as nullptr. Callers holding the
  // replaced table keep it alive through their own shared_ptr.
  entry = {modified, st.st_size, timeDateStamp,
           std::make_shared<const LinkerMapSymbols>(ParseLinkerMap(*text, timeDateStamp))};
  return entry.symbols;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) {
    return std::nullopt;
  }
  // The stream was opened at its end, so the position is the size.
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
