// Checks what headless Chromium made of the HTML report:
//   html_browser_check dom REPORT.json DOM.html   the page after its script ran
//   html_browser_check png SHOT.png               the screenshot is a picture, not a blank
// Prints what it found and exits 1 on the first mismatch.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/report/html/HtmlReport.h"

namespace {

// Compares a saved page with the JSON report behind it, or decodes a screenshot and judges it by
// its colours, and turns the outcome into an exit status. For the page, CheckDom derives expected
// counts and orders from the report, finds the actual ones by plain text search, and passes both
// to Expect, which prints them and adds mismatches to this counter. A mismatch there does not stop
// the run, so one run lists them all. CheckPng leaves the counter alone and returns its own
// result. Status 2 is kept for bad usage and unreadable files, apart from the 1 of a failed check.
int failures = 0;

template <typename A, typename B>
void Expect(const std::string& what, const A& got, const B& want) {
  bool ok = got == want;
  std::cout << (ok ? "ok   " : "FAIL ") << what << ": " << got;
  if (!ok) std::cout << " (want " << want << ")";
  std::cout << "\n";
  failures += ok ? 0 : 1;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << path << "\n";
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes after the whole match, so overlapping matches count once: "aa" occurs once
  // in "aaa". The part must not be empty, or the position would never advance.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The part of the DOM from the element with this id to the end of its table.
std::string TableBody(const std::string& dom, const std::string& id) {
  auto start = dom.find("id=\"" + id + "\"");
  if (start == std::string::npos) return {};
  auto end = dom.find("</tbody>", start);
  // If the closing tag is missing, the length becomes so large that substr takes everything to the
  // end of the page.
  return dom.substr(start, end - start);
}

// The value of `attribute` on the element whose id is `id`.
std::string Attribute(const std::string& dom, const std::string& id, const std::string& attribute) {
  auto at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "(no element)";
  // The tag is cut from the last '<' before the id to the next '>', so attributes on either side
  // of the id are found. An attribute value containing '>' would cut it short.
  auto open = dom.rfind('<', at);
  auto close = dom.find('>', at);
  auto tag = dom.substr(open, close - open);
  // The leading space stops a name from matching the tail of a longer one, such as "shown" in
  // "data-shown".
  auto a = tag.find(" " + attribute + "=\"");
  if (a == std::string::npos) return "(no attribute)";
  // Skips the name plus three characters: the space, the equals sign and the opening quote. For
  // "data-shown" that is 10 + 3 = 13.
  a += attribute.size() + 3;
  return tag.substr(a, tag.find('"', a) - a);
}

int CheckDom(const std::string& reportPath, const std::string& domPath) {
  auto report = nlohmann::json::parse(ReadFile(reportPath));
  auto dom = ReadFile(domPath);
  Expect("script ran", static_cast<int>(Count(dom, "data-scripts-ran=\"yes\"")), 1);
  for (const char* lane : {"DXE", "SMM", "chipset", "vault"}) {
    Expect(std::string("lane ") + lane, static_cast<int>(Count(dom, std::string("data-lane=\"") + lane + "\"")), 1);
  }
  // One mark per event of the report, in the report's order.
  std::string sequences, marked;
  // Both lists are built as text with a space after each number, such as "1 2 3 ", so one string
  // comparison checks values, order and count.
  for (const auto& e : report["events"]) sequences += e["sequence"].dump() + " ";
  for (auto at = dom.find("data-seq=\""); at != std::string::npos; at = dom.find("data-seq=\"", at + 1)) {
    // Ten is the length of the search text up to and including its opening quote.
    auto from = at + 10;
    marked += dom.substr(from, dom.find('"', from) - from) + " ";
  }
  Expect("timeline marks", Count(dom, "class=\"mark "), report["events"].size());
  Expect("marks in the report's order", marked, sequences);
  const auto& pci = report["pci"];
  std::size_t faults = 0;
  // A fault entry may stand for several occurrences, and one without "times" counts as one:
  // entries with 3 and with none expect 4 marks.
  for (const auto& f : report["faults"]) faults += f.value("times", std::size_t{1});
  Expect("GetPciRom marks", Count(dom, "data-kind=\"get-pci-rom\""), pci["rom_requests"].size());
  Expect("configuration write marks", Count(dom, "data-kind=\"config-write\""), pci["config_writes"].size());
  Expect("POST code marks", Count(dom, "data-kind=\"post-code\""), report["post_codes"].size());
  Expect("fault marks", Count(dom, "data-kind=\"fault\""), faults);

  // The writes table has one row per register, so repeated writes to the same device and offset
  // collapse here, while the timeline check above counts each write.
  std::set<std::pair<std::string, std::string>> registers;
  for (const auto& w : pci["config_writes"]) registers.insert({w["bdf"].get<std::string>(), w["offset"].get<std::string>()});
  std::size_t vaultRows = 0;
  for (const auto& phase : report["lifecycle"]) vaultRows += phase["vault"].size();
  // A report without a resume still expects the table, with its heading row alone.
  std::size_t restored = report.contains("s3_resume") ? report["s3_resume"]["restored"].size() : 0;
  const std::pair<const char*, std::size_t> tables[] = {{"t-roms", pci["rom_requests"].size()},
                                                        {"t-writes", registers.size()},
                                                        {"t-script", report["boot_script"]["entries"].size()},
                                                        {"t-vault", vaultRows},
                                                        {"t-resume", restored}};
  for (const auto& [id, rows] : tables) {
    Expect(std::string("rows of ") + id, Count(TableBody(dom, id), "<tr"), rows + 1);  // and the heading row
    Expect(std::string("rows the script counted in ") + id, Attribute(dom, id, "data-shown"), std::to_string(rows));
  }
  if (report.contains("halt")) {
    Expect("halt mark", static_cast<int>(Count(dom, "class=\"mark chipset halt\"")), 1);
  }
  return failures == 0 ? 0 : 1;
}

// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not shift
// into an int's sign bit. The bytes 00 00 01 00 give 256.
std::uint32_t BigEndian(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Decodes an 8-bit RGB or RGBA PNG and counts its colours and the pixels unlike the commonest one.
int CheckPng(const std::string& path) {
  auto file = ReadFile(path);
  const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
  // 33 bytes are the 8-byte signature plus a complete IHDR chunk of 25. The comparison starts at 1
  // because the signature's first byte is not a letter.
  if (file.size() < 33 || file.compare(1, 3, "PNG") != 0) {
    std::cout << "FAIL " << path << " is no PNG\n";
    return 1;
  }
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  std::string idat;
  // A chunk is a 4-byte length, a 4-byte type, the data and a 4-byte checksum, hence 12 bytes
  // beside the data.
  for (std::size_t at = 8; at + 12 <= file.size();) {
    std::uint32_t length = BigEndian(bytes + at);
    std::string type = file.substr(at + 4, 4);
    if (at + 12 + length > file.size()) break;
    if (type == "IHDR") {
      width = BigEndian(bytes + at + 8);
      height = BigEndian(bytes + at + 12);
      depth = bytes[at + 16];
      colour = bytes[at + 17];
    } else if (type == "IDAT") {
      // The image data may be split over several IDAT chunks that form one zlib stream, so the
      // pieces are joined before inflating.
      idat.append(file, at + 8, length);
    }
    at += 12 + length;
  }
  const int channels = colour == 6 ? 4 : colour == 2 ? 3 : 0;
  if (depth != 8 || channels == 0 || width == 0 || height == 0) {
    std::cout << "FAIL " << path << ": unexpected PNG form (depth " << depth << ", colour type " << colour << ")\n";
    return 1;
  }
  const std::size_t stride = std::size_t{width} * channels;
  // Each row starts with one filter byte: 100 by 50 pixels in RGB inflate to (300 + 1) * 50 =
  // 15050 bytes.
  std::vector<unsigned char> raw((stride + 1) * height);
  uLongf rawSize = raw.size();
  if (uncompress(raw.data(), &rawSize, reinterpret_cast<const Bytef*>(idat.data()), idat.size()) != Z_OK ||
      rawSize != raw.size()) {
    std::cout << "FAIL " << path << ": image data does not inflate to " << raw.size() << " bytes\n";
    return 1;
  }
  std::vector<unsigned char> pixels(stride * height), previous(stride, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const unsigned char* in = &raw[y * (stride + 1)];
    unsigned char* out = &pixels[y * stride];
    for (std::size_t x = 0; x < stride; ++x) {
      // The neighbours are the same channel one pixel to the left (a), above (b) and above left
      // (c). Those outside the picture count as zero.
      int a = x >= static_cast<std::size_t>(channels) ? out[x - channels] : 0, b = previous[x];
      int c = x >= static_cast<std::size_t>(channels) ? previous[x - channels] : 0;
      int predictor = 0;
      switch (in[0]) {
        case 1: predictor = a; break;
        case 2: predictor = b; break;
        case 3: predictor = (a + b) / 2; break;
        case 4: {
          // Picks the neighbour closest to a + b - c, with ties going to a, then b. For a = 10, b
          // = 20, c = 15 the estimate is 15, the distances are 5, 5 and 0, and c is chosen.
          int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          predictor = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: break;
      }
      // The sum wraps modulo 256, as the filter requires: 250 + 10 gives 4.
      out[x] = static_cast<unsigned char>(in[1 + x] + predictor);
    }
    // The next row's predictors need decoded bytes, so the finished row is kept, not the filtered
    // input.
    std::copy(out, out + stride, previous.begin());
  }
  std::map<std::uint32_t, std::size_t> colours;
  for (std::size_t p = 0; p < pixels.size(); p += channels) {
    ++colours[std::uint32_t{pixels[p]} << 16 | std::uint32_t{pixels[p + 1]} << 8 | pixels[p + 2]];
  }
  std::size_t background = 0;
  for (const auto& [rgb, n] : colours) background = std::max(background, n);
  std::size_t total = std::size_t{width} * height;
  std::size_t unlikeBackground = total - background;
  std::cout << path << ": " << width << "x" << height << ", " << colours.size() << " colours, "
            << (100.0 * static_cast<double>(unlikeBackground) / static_cast<double>(total)) << "% unlike the background\n";
  // A blank page is one colour; the report has the lane colours, text and table lines.
  bool ok = colours.size() >= 16 && unlikeBackground * 50 >= total;
  std::cout << (ok ? "ok   screenshot is a picture\n" : "FAIL screenshot looks blank\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "dom") return CheckDom(args[1], args[2]);
  if (args.size() == 2 && args[0] == "png") return CheckPng(args[1]);
  std::cerr << "usage: html_browser_check dom REPORT.json DOM.html | png SHOT.png\n";
  return 2;
}
