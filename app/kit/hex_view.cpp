/*
 * Formats bytes as lines of sixteen: an eight-digit hex offset, the hex pairs padded to a fixed
 * column, then printable ASCII with dots for everything else.
 */
#include "app/kit/hex_view.h"

namespace wirelark {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr size_t bytesPerLine = 16;
// Two digits per byte and a space between bytes: the width of a full run.
constexpr size_t hexColumnWidth = bytesPerLine * 3 - 1;

}  // namespace

std::string HexView::dump(std::string_view bytes) {
  std::string out;
  size_t lines = (bytes.size() + bytesPerLine - 1) / bytesPerLine;
  // Reserves every line at full width: offset, gap, hex, gap, ASCII, line feed; empty input makes
  // zero lines and an empty string.
  out.reserve(lines * (8 + 2 + hexColumnWidth + 2 + bytesPerLine + 1));
  for (size_t start = 0; start < bytes.size(); start += bytesPerLine) {
    for (int shift = 28; shift >= 0; shift -= 4) out += hexDigits[(start >> shift) & 0xf];
    out += "  ";
    size_t end = std::min(bytes.size(), start + bytesPerLine);
    size_t columnStart = out.size();
    for (size_t i = start; i < end; ++i) {
      auto byte = static_cast<unsigned char>(bytes[i]);
      if (i != start) out += ' ';
      out += hexDigits[byte >> 4];
      out += hexDigits[byte & 0xf];
    }
    // Pads a short last line so its ASCII column lines up: 3 bytes take 8 characters, leaving 39
    // spaces.
    out.append(hexColumnWidth - (out.size() - columnStart), ' ');
    out += "  ";
    for (size_t i = start; i < end; ++i) {
      auto byte = static_cast<unsigned char>(bytes[i]);
      out += byte >= 0x20 && byte <= 0x7e ? static_cast<char>(byte) : '.';
    }
    out += '\n';
  }
  return out;
}

}  // namespace wirelark
