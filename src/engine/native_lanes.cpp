/*
 * Keeps the record of failed native calls that worker threads write during a batch, and turns it
 * into error text afterwards. Null addresses get their text here, while a status error is
 * explained by the engine's own diagnostic. The argument checks return a Status and call no engine
 * function.
 */
#include "engine/native_lanes.h"

#include <array>

#include "common/fault.h"

namespace etg {

namespace {

// Indexed by the NativeFunction values, so the order must follow that enum.
constexpr std::array<const char*, 3> kAddressFunctionNames = {"frame", "palette", "background"};

}  // namespace

void NativeErrorFlag::set_by_null_address(NativeFunction function, uint64_t lane) {
  // The smallest code wins, which orders by lane and then by function. Palette on lane 3 gives 13,
  // decoded later as 13 % 4 = 1 and 13 / 4 = 3.
  const uint64_t code = lane * 4 + static_cast<uint64_t>(function);
  uint64_t seen = first_null_.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once a lower code is stored.
  while (code < seen && !first_null_.compare_exchange_weak(seen, code, std::memory_order_relaxed)) {
  }
  // Stored last with release, so a thread that sees the flag also sees the code.
  set_.store(true, std::memory_order_release);
}

std::string NativeErrorFlag::null_address_text() const {
  const uint64_t code = first_null_.load(std::memory_order_acquire);
  if (code == UINT64_MAX) return {};
  const uint64_t function = code % 4;
  ETG_ENSURE(function < kAddressFunctionNames.size());
  return std::string("native ") + kAddressFunctionNames[function] +
         " function returned a null address for lane " + std::to_string(code / 4);
}

Status validate_native_geometry(const ImageProcessor& processor) {
  const PreprocessPlan& plan = processor.plan;
  if (plan.algorithm == kArea && plan.out_channels == 1 && plan.raw_width == kSpecialRawWidth &&
      plan.raw_height == kSpecialRawHeight && plan.out_width == kSpecialOutSize &&
      plan.out_height == kSpecialOutSize) {
    return {};
  }
  return Error::value(
      "native batch preprocessing requires 320x240 to 84x84 area-resize grayscale with crop "
      "removal or masking");
}

Status validate_seed_pairing(const ImageProcessor& processor, bool address_given,
                             std::optional<Shape> seeds, const char* message) {
  if (address_given == seeds.has_value() && (!seeds || shape_is(*seeds, {processor.num_envs}))) {
    return {};
  }
  return Error::value(message);
}

Status require_native_address(uint64_t address, const char* name) {
  if (address != 0) return {};
  return Error::value(std::string(name) + " must not be 0");
}

std::optional<std::string> read_native_diagnostic(const NativeLaneApi& api) {
  ETG_ENSURE(api.error_copy != nullptr);
  std::array<uint8_t, kNativeDiagnosticBytes> buffer{};
  const uint64_t written = api.error_copy(api.context, buffer.data(), buffer.size());
  if (written == 0) return std::nullopt;
  // The engine may report more than the capacity; the clamp keeps the read inside the buffer.
  const size_t n = written < buffer.size() ? written : buffer.size();
  return std::string(reinterpret_cast<const char*>(buffer.data()), n);
}

}  // namespace etg
