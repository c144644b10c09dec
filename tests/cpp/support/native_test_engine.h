// A scripted native engine for the driver's tests: C-linkage functions with
// the engine's signatures whose context is a TestEngine, per-lane status
// words, frames, palettes and backgrounds, null results on request, a
// diagnostic, and a log of every call with its lane, seed and thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/native_lanes.h"

namespace etg::test {

// Plays back scripted statuses, frames, palettes and backgrounds through the function table that a
// native batch calls, and logs the calls. step_api and reset_api store the TestEngine's own
// address as the context; the C functions turn it back into the object with of(), log themselves
// and then answer from the script. A mutex guards the log, so calls may come from several threads,
// but the scripted fields have no lock and should be set before a batch starts.
inline constexpr uint64_t kTerminalBit = 1;
inline constexpr uint64_t kErrorBit = 4;
inline constexpr uint64_t kFrameUnchangedBit = 8;
inline constexpr uint64_t kBackgroundPresentBit = uint64_t{1} << 52;
// The slot has the eight bits 44 to 51, so it must be at most 255; 256 would run into the present
// bit at 52. Slot 3 sets bits 44, 45 and 52. Other status bits can be OR-ed in.
inline uint64_t background_status(uint64_t slot) {
  return kBackgroundPresentBit | (slot << 44);
}

struct ScriptedLane {
  uint64_t finish_status = 0;
  uint64_t reset_start_status = 0;
  uint64_t reset_status = 0;
  // The count constructor gives a full-size zeroed frame; braces around the count would be taken
  // as a list with one element.
  std::vector<uint8_t> frame = std::vector<uint8_t>(kNativeFrameBytes);
  std::vector<uint8_t> palette = std::vector<uint8_t>(kNativePaletteBytes);
  std::array<uint64_t, 2> background{};  // generation, dynamic mask
  // The null flags change only the returned pointer: the call is still logged and the stored bytes
  // are kept.
  bool null_frame = false;
  bool null_palette = false;
  bool null_background = false;
};

struct NativeCall {
  std::string function;
  uint64_t lane = UINT64_MAX;  // UINT64_MAX for the lane-less calls
  uint32_t seed = 0;
  std::thread::id thread;
};

class TestEngine {
 public:
  explicit TestEngine(uint64_t lane_count) : lanes(lane_count) {}

  std::vector<ScriptedLane> lanes;
  uint64_t start_status = 0;
  std::string diagnostic;       // what error_copy writes (at most its capacity)
  // Overrides only the reported count, not the bytes written, so a test can claim a length that
  // disagrees with the diagnostic.
  uint64_t copy_result = 0;     // error_copy's count; 0 means diagnostic.size()
  uint64_t copy_capacity = 0;   // the capacity error_copy was given

  // The address is the engine's identity, so the engine must outlive every table built from it.
  // The mutex member also keeps it from being copied or moved.
  uint64_t context() const { return reinterpret_cast<uint64_t>(this); }

  // Entries are in the order the lock was taken. With several threads the order between lanes can
  // differ from run to run, so compare per lane through lane_calls.
  void record(const char* function, uint64_t lane = UINT64_MAX, uint32_t seed = 0) {
    std::lock_guard<std::mutex> hold(log_lock_);
    log_.push_back({function, lane, seed, std::this_thread::get_id()});
  }
  // Returns a copy made under the lock. lane_calls and count go through here and must not hold the
  // lock themselves, since std::mutex is not recursive.
  std::vector<NativeCall> log() const {
    std::lock_guard<std::mutex> hold(log_lock_);
    return log_;
  }
  void clear_log() {
    std::lock_guard<std::mutex> hold(log_lock_);
    log_.clear();
  }
  // The named calls of one lane, in call order.
  std::vector<std::string> lane_calls(uint64_t lane) const {
    std::vector<std::string> calls;
    for (const NativeCall& call : log()) {
      if (call.lane == lane) calls.push_back(call.function);
    }
    return calls;
  }
  // The default lane matches every call of that name, with or without a lane, so UINT64_MAX cannot
  // be used to select the lane-less calls alone.
  size_t count(const std::string& function, uint64_t lane = UINT64_MAX) const {
    size_t n = 0;
    for (const NativeCall& call : log()) {
      n += call.function == function && (lane == UINT64_MAX || call.lane == lane);
    }
    return n;
  }

  static TestEngine& of(uint64_t context) { return *reinterpret_cast<TestEngine*>(context); }

  // Every function given; the optional ones as the flags say.
  NativeLaneApi step_api(bool background = true, bool reset_start = true) const;
  NativeLaneApi reset_api(bool reset = true) const;

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex log_lock_;
  std::vector<NativeCall> log_;
};

extern "C" {

// The C functions are static, so each source file that includes this header gets its own copies
// and the names do not clash at link time.
static void test_engine_error_clear(uint64_t context) { TestEngine::of(context).record("error_clear"); }

static uint64_t test_engine_error_copy(uint64_t context, uint8_t* buffer, uint64_t capacity) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("error_copy");
  engine.copy_capacity = capacity;
  // The write is cut to the capacity but the returned count is not: a 10-byte diagnostic with
  // capacity 4 writes 4 bytes and reports 10. No terminating zero is added.
  const size_t n = std::min<size_t>(engine.diagnostic.size(), capacity);
  std::memcpy(buffer, engine.diagnostic.data(), n);
  return engine.copy_result != 0 ? engine.copy_result : engine.diagnostic.size();
}

static uint64_t test_engine_start(uint64_t context) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("start");
  return engine.start_status;
}

static uint64_t test_engine_finish(uint64_t context, uint64_t lane) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("finish", lane);
  // at() throws std::out_of_range for a lane outside the script, after the call has been logged.
  return engine.lanes.at(lane).finish_status;
}

static const uint8_t* test_engine_frame(uint64_t context, uint64_t lane) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("frame", lane);
  const ScriptedLane& scripted = engine.lanes.at(lane);
  // Points into the lane's own vector, so resizing that frame or the lanes vector leaves the
  // caller with a dangling pointer.
  return scripted.null_frame ? nullptr : scripted.frame.data();
}

static const uint8_t* test_engine_palette(uint64_t context, uint64_t lane) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("palette", lane);
  const ScriptedLane& scripted = engine.lanes.at(lane);
  return scripted.null_palette ? nullptr : scripted.palette.data();
}

static const uint8_t* test_engine_background(uint64_t context, uint64_t lane) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("background", lane);
  const ScriptedLane& scripted = engine.lanes.at(lane);
  // Hands out the two 64-bit words as 16 raw bytes in the machine's byte order, generation first.
  return scripted.null_background ? nullptr
                                  : reinterpret_cast<const uint8_t*>(scripted.background.data());
}

static uint64_t test_engine_reset_start(uint64_t context, uint64_t lane, uint32_t seed) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("reset_start", lane, seed);
  return engine.lanes.at(lane).reset_start_status;
}

// Returns a status and logs the seed but leaves the lane's frame and palette alone; a test that
// wants a new frame after a reset must script it.
static uint64_t test_engine_reset(uint64_t context, uint64_t lane, uint32_t seed) {
  TestEngine& engine = TestEngine::of(context);
  engine.record("reset", lane, seed);
  return engine.lanes.at(lane).reset_status;
}

}  // extern "C"

// A cleared flag leaves that entry at NativeLaneApi's default. The reset entry is not filled in
// here; reset_api does that.
inline NativeLaneApi TestEngine::step_api(bool background, bool reset_start) const {
  NativeLaneApi api;
  api.context = context();
  api.error_clear = test_engine_error_clear;
  api.error_copy = test_engine_error_copy;
  api.start = test_engine_start;
  api.finish = test_engine_finish;
  api.frame = test_engine_frame;
  api.palette = test_engine_palette;
  if (background) api.background = test_engine_background;
  if (reset_start) api.reset_start = test_engine_reset_start;
  return api;
}

// Start, finish, background and reset_start are left at their defaults, so this table suits only
// the reset batch.
inline NativeLaneApi TestEngine::reset_api(bool reset) const {
  NativeLaneApi api;
  api.context = context();
  api.error_clear = test_engine_error_clear;
  api.error_copy = test_engine_error_copy;
  api.frame = test_engine_frame;
  api.palette = test_engine_palette;
  if (reset) api.reset = test_engine_reset;
  return api;
}

}  // namespace etg::test
