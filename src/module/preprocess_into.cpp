// preprocess_into(current, output, crop, mask_crop, crop_fill, algorithm, previous=None):
// a batch of RGB frames preprocessed once on the process-wide pool, with the
// plan of its geometry from the process's plan cache.
#include "module/preprocess_into.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "common/fault.h"
#include "engine/worker_pool.h"
#include "module/convert.h"
#include "module/entry.h"
#include "preprocess/plan.h"
#include "preprocess/plan_cache.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

namespace {

// The order fixes the slot numbers used below: slots[0] is current and slots[6] is previous.
constexpr const char* kParams[] = {"current",   "output",    "crop",    "mask_crop",
                                   "crop_fill", "algorithm", "previous"};
// The count 6 leaves out previous, the last name and the one argument with a default.
constexpr FunctionDesc kFunction{"preprocess_into", nullptr, kParams, 6};

// Frame i reads bytes [i*F, (i+1)*F) of current (and previous) and writes
// bytes [i*L, (i+1)*L) of output.
void preprocess_frames_detached(const PreprocessPlan& plan, ConstBytes current,
                                std::optional<ConstBytes> previous, MutBytes output,
                                uint64_t frames, uint64_t frame_bytes, uint64_t output_bytes) {
  // An output height or width of 0 passes the checks but leaves no frame to write.
  if (output_bytes == 0) ETG_FAULT("preprocess_into needs output frames of at least one byte");
  // The kernels find frame i by multiplying, so both totals must be exact products. For 4 frames
  // of 210 by 160 RGB, frame_bytes is 100800 and current must hold 403200 bytes.
  ETG_ENSURE(current.size() == frames * frame_bytes && output.size() == frames * output_bytes);
  // previous is read at the same offsets as current, so it must have the same length when it is
  // given.
  ETG_ENSURE(!previous || previous->size() == current.size());
  WorkerPool& pool = process_pool();
  // The lambda captures by reference, which holds only because both paths below finish the work
  // before this function returns.
  auto run_frames = [&](uint64_t begin, uint64_t end) {
    preprocess_rgb_frames(plan, current, previous, output, frame_bytes, output_bytes, begin, end);
  };
  // Zero or one frame leaves nothing to split, so the calling thread does the work; for zero
  // frames the range [0, 0) is empty.
  if (frames <= 1) {
    run_frames(0, frames);
    return;
  }
  // The pool's loop cuts at frames / 2 first, then each half further where
  // workers can use the pieces.
  run_and_wait(pool, [&] { parallel_for_adaptive(0, frames, run_frames); });
}

// Converts and checks the arguments first, then finds the plan, then takes flat views, and writes
// pixels only in the last detached step. A refused call therefore leaves output as it was.
PyObject* preprocess_into(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[std::size(kParams)];
    if (!parse_fastcall(kFunction, args, nargs, kwnames, slots)) return nullptr;

    ArrayArg current;
    if (!convert_input_array(slots[0], "current", ElementType::uint8, 4, current)) {
      return nullptr;
    }
    ArrayArg output;
    if (!convert_output_array(slots[1], "output", ElementType::uint8, 4, output)) {
      return nullptr;
    }
    std::vector<uint64_t> crop;
    if (!convert_size_list(slots[2], "crop", crop)) return nullptr;
    bool mask_crop = false;
    if (!convert_flag(slots[3], "mask_crop", mask_crop)) return nullptr;
    uint8_t crop_fill = 0;
    if (!convert_byte(slots[4], "crop_fill", crop_fill)) return nullptr;
    TextArg algorithm;
    if (!convert_text(slots[5], "algorithm", algorithm)) return nullptr;
    ArrayArg previous;
    if (!convert_optional_input_array(slots[6], "previous", ElementType::uint8, 4, previous)) {
      return nullptr;
    }

    // Both conversions asked for four dimensions, so indices 0 to 3 exist in each shape.
    const auto in_shape = current.shape();
    const auto out_shape = output.shape();
    if (in_shape[3] != 3 || out_shape[0] != in_shape[0] ||
        (out_shape[3] != 1 && out_shape[3] != 3)) {
      return raise_error(Error::value(
          "current must be NHWC RGB and output must be NHWC with one or three channels"));
    }
    // This check must come before borders is built, which reads crop[0] to crop[3].
    if (crop.size() != 4) {
      return raise_error(Error::value("crop must contain top, bottom, left, right"));
    }
    const auto frames = static_cast<uint64_t>(in_shape[0]);
    const auto height = static_cast<uint64_t>(in_shape[1]);
    const auto width = static_cast<uint64_t>(in_shape[2]);
    const Crop borders{crop[0], crop[1], crop[2], crop[3]};
    uint64_t rows_cut = 0;
    uint64_t cols_cut = 0;
    // The overflow test matters because top = 2^64 - 1 with bottom = 1 would wrap to 0 and look
    // like no crop. With height 210, a top of 100 and bottom of 109 leave one row, while 100 and
    // 110 are refused. A height or width of 0 is refused here too.
    if (__builtin_add_overflow(borders.top, borders.bottom, &rows_cut) || rows_cut >= height ||
        __builtin_add_overflow(borders.left, borders.right, &cols_cut) || cols_cut >= width) {
      return raise_error(Error::value("crop must preserve at least one source pixel"));
    }
    if (previous.present()) {
      const auto previous_shape = previous.shape();
      if (!std::equal(previous_shape.begin(), previous_shape.end(), in_shape.begin(),
                      in_shape.end())) {
        return raise_error(Error::value("previous must have the same shape as current"));
      }
    }
    Result<uint8_t> code = parse_algorithm(algorithm.text());
    if (!code) return raise_error(code.error());

    const auto out_height = static_cast<uint64_t>(out_shape[1]);
    const auto out_width = static_cast<uint64_t>(out_shape[2]);
    const auto channels = static_cast<uint64_t>(out_shape[3]);
    // The frame count is not part of the key, so batches of different lengths share one plan.
    const PlanKey key{height,  width,     out_height, out_width,   channels,
                      borders, mask_crop, crop_fill,  code.value()};
    // A geometry seen recently costs a lookup; a new one is built with the
    // interpreter lock released.
    PlanCache& plans = process_plan_cache();
    // The shared pointer keeps the plan alive for the whole job, whatever the cache does with its
    // entry meanwhile.
    std::shared_ptr<const PreprocessPlan> plan = plans.find(key);
    if (!plan) run_detached([&] { plan = plans.get(key); });

    ConstBytes current_view;
    if (!current.bytes(current_view)) return nullptr;
    // Stays empty when no previous frames were given, which is how the kernels are told to use
    // current alone.
    std::optional<ConstBytes> previous_view;
    if (previous.present()) {
      ConstBytes view;
      if (!previous.bytes(view)) return nullptr;
      previous_view = view;
    }
    MutBytes output_view;
    if (!output.mut_bytes(output_view)) return nullptr;

    // With 210 by 160 input and 84 by 84 gray output these are 100800 and 7056 bytes per frame.
    const uint64_t frame_bytes = height * width * 3;
    const uint64_t output_bytes = out_height * out_width * channels;
    run_detached([&] {
      preprocess_frames_detached(*plan, current_view, previous_view, output_view, frames,
                                 frame_bytes, output_bytes);
    });
    Py_RETURN_NONE;
  });
}

}  // namespace

// The entry point takes four arguments, unlike a plain PyCFunction, so it is cast through void
// (*)(). The two METH flags tell CPython the real calling convention and must match the function's
// signature. The "--" line lets Python read the first doc line as the text signature.
PyMethodDef preprocess_into_def = {
    "preprocess_into",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(preprocess_into)),
    METH_FASTCALL | METH_KEYWORDS,
    "preprocess_into(current, output, crop, mask_crop, crop_fill, algorithm, previous=None)\n"
    "--\n\n",
};

}  // namespace etg
