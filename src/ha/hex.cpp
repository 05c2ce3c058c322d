/*
 * Writes two lower-case digits per byte into a string sized beforehand; the text overload
 * reinterprets its characters as unsigned bytes.
 */
#include "ha/hex.h"

namespace ha {

std::string hexLower(std::span<const unsigned char> bytes) {
  std::string out(2 * bytes.size(), '\0');
  char* p = out.data();
  for (unsigned char b : bytes) p = putHexByte(p, b);
  return out;
}

std::string hexLower(std::string_view bytes) {
  return hexLower(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

}  // namespace ha
