// Audit trail: one JSON line per event in the audit log, one system-log message.
#pragma once

#include <string>
#include <string_view>

namespace ha {

// Never fails from the caller's point of view.
void audit(const std::string& path, std::string_view event, std::string_view detail);

// 64 lowercase hex digits of SHA-256 over the text's bytes, no prefix.
std::string fingerprintString(std::string_view text);

}  // namespace ha
