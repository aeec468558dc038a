#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "auth.hpp"
#include "store.hpp"

namespace quenza::cp {

// What every group of routes shares.
struct Service {
  Store& store;
  KdfParams kdf;
  bool test_mode = false;
  std::uint16_t port = 0;
  // Where clients reach the service: "http://127.0.0.1:<port>", or the
  // https address of a team listener.
  std::string base_url;
  SignInLimiter sign_in_limiter;
  // The 32 bytes of master.key; every other secret is derived from it.
  std::string master_key;
  // False when started with --no-vault: the vault has no storage.
  bool vault_configured = true;
  // Seconds added to the system clock; moved only by test mode's clock hook.
  std::atomic<std::int64_t> clock_offset{0};

  // Unix seconds, by which sign-in tokens and Google sign-in states expire.
  std::int64_t now() const {
    const auto system = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    return system + clock_offset.load();
  }
  // The same offset on the monotonic clock, by which sign-in failures wait.
  SignInLimiter::Clock::time_point limiter_now() const {
    return SignInLimiter::Clock::now() + std::chrono::seconds(clock_offset.load());
  }
};

}  // namespace quenza::cp
