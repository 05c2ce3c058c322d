// PEM text as operators and peers hand it over: a lenient reader that skips
// text around blocks and passes over a malformed block in search of the next
// BEGIN line rather than failing the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ha {

struct PemBlock {
  std::string type;
  std::string bytes;
};

// The first well-formed block in `data` and the text after it.
std::optional<std::pair<PemBlock, std::string_view>> decodePem(std::string_view data);

}  // namespace ha
