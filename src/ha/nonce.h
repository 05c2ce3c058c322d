// Replay store: nonces accepted in the last two windows, kept in a small JSON file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/types.h"

namespace ha {

inline constexpr std::size_t kNonceMin = 16;
inline constexpr std::size_t kNonceMax = 256;

class NonceStore {
 public:
  explicit NonceStore(std::string path) : path_(std::move(path)) {}
  // "nonce length is invalid", "replayed request nonce", or the file-system
  // error; waits (kLockWait at most) while another writer holds the lock of
  // the file's directory.
  Status accept(std::string_view nonce, TimePoint now, std::chrono::seconds window);
  // The same without waiting: an error with LockBusy (ha/fs.h) while another
  // writer holds the lock, nothing recorded, for a caller that waits on its
  // own event loop and tries again.
  Status tryAccept(std::string_view nonce, TimePoint now, std::chrono::seconds window);

 private:
  Status record(std::string_view nonce, TimePoint now, std::chrono::seconds window, bool wait);

  std::string path_;
  std::mutex mu_;
};

inline std::unique_ptr<NonceStore> newNonceStore(std::string path) { return std::make_unique<NonceStore>(std::move(path)); }

}  // namespace ha
