// The contract with a native game engine that runs one game per lane: the
// table of its C functions for one batch call, its status word, the checks
// shared by the native batch calls, the record of failed native calls and the
// fetching of the engine's diagnostic.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "engine/image_processor.h"
#include "engine/shapes.h"
#include "preprocess/indexed.h"

namespace etg {

// The engine's functions, in the platform's C calling convention. Addresses
// handed out by the engine stay valid until the lane's work in the batch
// call is done; the module only reads them.
extern "C" {
using NativeErrorClearFn = void (*)(uint64_t context);
using NativeErrorCopyFn = uint64_t (*)(uint64_t context, uint8_t* buffer, uint64_t capacity);
using NativeStartFn = uint64_t (*)(uint64_t context);
using NativeLaneFn = uint64_t (*)(uint64_t context, uint64_t lane);
using NativeLaneAddressFn = const uint8_t* (*)(uint64_t context, uint64_t lane);
using NativeLaneSeedFn = uint64_t (*)(uint64_t context, uint64_t lane, uint32_t seed);
}

// The engine hands out frames and palettes in the palette-indexed layout.
inline constexpr size_t kNativeFrameBytes = kIndexedFrameBytes;
inline constexpr size_t kNativePaletteBytes = kPaletteBytes;
inline constexpr size_t kNativeBackgroundBytes = 16;
inline constexpr size_t kNativeDiagnosticBytes = 2048;

// One batch call's functions, shared read-only by all its lanes. Optional
// functions are null when absent or given as address 0.
struct NativeLaneApi {
  uint64_t context = 0;
  NativeErrorClearFn error_clear = nullptr;
  NativeErrorCopyFn error_copy = nullptr;
  NativeLaneAddressFn frame = nullptr;
  NativeLaneAddressFn palette = nullptr;
  NativeStartFn start = nullptr;              // step batch
  NativeLaneFn finish = nullptr;              // step batch
  NativeLaneAddressFn background = nullptr;   // step batch, optional
  NativeLaneSeedFn reset_start = nullptr;     // step batch, optional
  NativeLaneSeedFn reset = nullptr;           // reset batch, optional
};

// A function address as the Python caller passes it; 0 gives null.
template <typename Fn>
Fn native_function(uint64_t address) {
  static_assert(sizeof(Fn) == sizeof(uint64_t));
  return reinterpret_cast<Fn>(static_cast<uintptr_t>(address));
}

// The status word of start, finish, reset_start and reset. Of start,
// reset_start and reset only the error bit counts.
struct LaneStatus {
  uint64_t word = 0;

  bool terminal() const { return (word & 3) != 0; }
  bool error() const { return ((word >> 2) & 1) != 0; }
  bool frame_unchanged() const { return ((word >> 3) & 1) != 0; }
  bool background_present() const { return ((word >> 52) & 1) != 0; }
  uint64_t background_slot() const { return (word >> 44) & 255; }
};

// The functions that hand out addresses.
enum class NativeFunction : uint8_t { frame = 0, palette = 1, background = 2 };

// The error flag of one batch call: set when a status has the error bit or
// a function that hands out an address returns null; never cleared. Set by
// the lane workers, read by the calling thread once the job has ended.
class NativeErrorFlag {
 public:
  // A status with the error bit: the engine holds a diagnostic.
  void set_by_status() {
    engine_reported_.store(true, std::memory_order_relaxed);
    set_.store(true, std::memory_order_release);
  }
  // Of several null addresses the lowest lane is kept (and for it the first
  // function in call order). Which lanes get that far still depends on
  // timing: a lane that sees the flag set stops before its fetch.
  void set_by_null_address(NativeFunction function, uint64_t lane);

  bool is_set() const { return set_.load(std::memory_order_acquire); }
  bool engine_reported() const { return engine_reported_.load(std::memory_order_acquire); }
  // "native frame function returned a null address for lane 3", or "" when
  // no function did.
  std::string null_address_text() const;

 private:
  std::atomic<bool> set_{false};
  std::atomic<bool> engine_reported_{false};
  std::atomic<uint64_t> first_null_{UINT64_MAX};  // lane * 4 + function
};

// The processor must have the palette-indexed geometry: area resampling to
// one channel from 240x320 to 84x84.
Status validate_native_geometry(const ImageProcessor& processor);

// The pairing of an optional reset address with the lane seeds: the seeds
// are given exactly when the address is (0 counts as given), with shape
// (num_envs,). message is the batch call's ValueError text.
Status validate_seed_pairing(const ImageProcessor& processor, bool address_given,
                             std::optional<Shape> seeds, const char* message);

// A required function address of 0 would be called: ValueError
// "<name> must not be 0".
Status require_native_address(uint64_t address, const char* name);

// The engine's diagnostic: the first min(n, 2048) bytes that error_copy
// wrote, zero bytes included, undecoded; nullopt when it wrote nothing.
std::optional<std::string> read_native_diagnostic(const NativeLaneApi& api);

}  // namespace etg
