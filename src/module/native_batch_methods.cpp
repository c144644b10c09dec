// The native batch methods of ImageProcessor (step_native_batch_into,
// reset_native_batch_into) and frame_cache_results. The batch methods convert
// and check their arguments with the interpreter lock held, clear the
// engine's diagnostic, run the lane job with the lock released, and raise the
// engine's diagnostic when a native call failed.
#include "module/image_processor_methods.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/frame_cache_results.h"
#include "engine/native_lanes.h"
#include "engine/native_reset_batch.h"
#include "engine/native_step_batch.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

// Appends piece to text; false when either is missing (the exception set).
bool append_text(PyRef& text, PyRef piece) {
  // A null argument means its creation has already failed and left an exception pending. It is
  // passed on as false, so callers can hand over a fresh string without checking it first.
  if (!text || !piece) return false;
  // Strings are immutable, so a new one replaces text and the old one is released by the
  // assignment. If the concatenation fails, text ends up null.
  text = PyRef::steal(PyUnicode_Concat(text.get(), piece.get()));
  return static_cast<bool>(text);
}

// RuntimeError prefix + the engine's diagnostic (when a status had the error
// bit) + the null-address text (when a function returned null), the two
// joined by "; ". The diagnostic's bytes are decoded as UTF-8 with each
// invalid sequence replaced by U+FFFD. Always returns nullptr.
PyObject* raise_native_failure(const char* prefix, const NativeLaneApi& api,
                               const NativeErrorFlag& error_flag) {
  // With both kinds of failure the message reads prefix, diagnostic, "; ", null-address text. With
  // only a null address it is the prefix followed directly by that text.
  PyRef message = PyRef::steal(PyUnicode_FromString(prefix));
  bool ok = static_cast<bool>(message);
  if (ok && error_flag.engine_reported()) {
    // The diagnostic has to be read before another error_clear call would wipe it. When none can
    // be read, a fixed text stands in, so the exception still says that the engine reported an
    // error.
    const std::optional<std::string> diagnostic = read_native_diagnostic(api);
    PyRef text = diagnostic ? PyRef::steal(PyUnicode_DecodeUTF8(
                                  diagnostic->data(), static_cast<Py_ssize_t>(diagnostic->size()),
                                  "replace"))
                            : PyRef::steal(PyUnicode_FromString("native diagnostic unavailable"));
    ok = append_text(message, std::move(text));
  }
  const std::string null_text = error_flag.null_address_text();
  if (ok && !null_text.empty()) {
    // The separator is added only when a diagnostic precedes it.
    if (error_flag.engine_reported()) ok = append_text(message, PyRef::steal(PyUnicode_FromString("; ")));
    if (ok) ok = append_text(message, PyRef::steal(PyUnicode_FromString(null_text.c_str())));
  }
  // ok is false if any piece failed, and message may then be null, so a partly built text is never
  // raised.
  if (!ok) ETG_FAULT("the native failure message could not be created");
  // PyErr_SetObject takes its own reference; message releases the local one on return.
  PyErr_SetObject(PyExc_RuntimeError, message.get());
  return nullptr;
}

// The required addresses of a batch call, in parameter order.
struct RequiredAddress {
  // The address is paired with its Python parameter name so that the exception can say which
  // argument was zero.
  uint64_t address;
  const char* name;
};

// Stops at the first refusal, so the order of the list decides what is reported: with finish and
// frame both 0, the error names finish_address.
bool require_addresses(std::span<const RequiredAddress> addresses) {
  for (const RequiredAddress& required : addresses) {
    if (!raise_if_failed(require_native_address(required.address, required.name))) return false;
  }
  return true;
}

// Keeps "not given" apart from "given but empty": an omitted array yields nullopt, while an array
// of length 0 yields the shape (0).
std::optional<Shape> optional_shape(const ArrayArg& array) {
  if (!array.present()) return std::nullopt;
  return array.shape();
}

// An omitted array is a success that leaves view without a value. Otherwise emplace creates an
// empty span inside the optional and seeds.view fills it in. After a false return view may hold
// that unfilled span and must not be used.
bool optional_seed_view(const ArrayArg& seeds, std::optional<std::span<const uint32_t>>& view) {
  view.reset();
  if (!seeds.present()) return true;
  return seeds.view(view.emplace());
}

}  // namespace

// The order matches the slots indices in step_native_batch_into: stack is slot 7, reset_seeds slot
// 14.
constexpr const char* kStepNativeParams[] = {
    "context",        "start_address",       "finish_address",      "frame_address",
    "palette_address", "error_clear_address", "error_copy_address", "stack",
    "heads",          "output",              "terminal_indexed",    "terminal_palettes",
    "background_address", "reset_start_address", "reset_seeds"};
// The first 12 of the 15 names are required; background_address, reset_start_address and
// reset_seeds may be left out.
constexpr FunctionDesc kStepNativeBatchInto{"step_native_batch_into", "ImageProcessor",
                                            kStepNativeParams, 12};

// Advances the batch through native functions whose addresses arrive as Python integers. The order
// is convert, validate, take views, refuse zero addresses, clear the diagnostic, run, then report;
// nothing native is called until all the checks have passed.
PyObject* step_native_batch_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[15];
    if (!parse_fastcall(kStepNativeBatchInto, args, nargs, kwnames, slots)) return nullptr;
    // Taken before the record is reached and kept until the lambda returns, so it also covers the
    // stretch in which other Python threads can run.
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    ImageProcessor& processor = record_of(self);
    uint64_t context, start, finish, frame, palette, error_clear, error_copy;
    if (!convert_size(slots[0], "context", context)) return nullptr;
    if (!convert_size(slots[1], "start_address", start)) return nullptr;
    if (!convert_size(slots[2], "finish_address", finish)) return nullptr;
    if (!convert_size(slots[3], "frame_address", frame)) return nullptr;
    if (!convert_size(slots[4], "palette_address", palette)) return nullptr;
    if (!convert_size(slots[5], "error_clear_address", error_clear)) return nullptr;
    if (!convert_size(slots[6], "error_copy_address", error_copy)) return nullptr;
    // Five arrays are written to, so they are converted as outputs. heads is one-dimensional
    // int64; the others are uint8 with 5, 4, 3 and 3 axes.
    ArrayArg stack, heads, output, terminal_indexed, terminal_palettes;
    if (!convert_output_array(slots[7], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[8], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[9], "output", kU8, 4, output)) return nullptr;
    if (!convert_output_array(slots[10], "terminal_indexed", kU8, 3, terminal_indexed)) {
      return nullptr;
    }
    if (!convert_output_array(slots[11], "terminal_palettes", kU8, 3, terminal_palettes)) {
      return nullptr;
    }
    // An empty optional records that the argument was omitted, which the pairing check below needs
    // to know.
    std::optional<uint64_t> background, reset_start;
    if (!convert_optional_size(slots[12], "background_address", background)) return nullptr;
    if (!convert_optional_size(slots[13], "reset_start_address", reset_start)) return nullptr;
    ArrayArg reset_seeds;
    if (!convert_optional_input_array(slots[14], "reset_seeds", kU32, 1, reset_seeds)) {
      return nullptr;
    }

    // The checks short-circuit, so the shapes are only compared once the geometry has been
    // accepted. The pairing check comes last: a reset-start address without seeds, or seeds
    // without the address, is refused.
    if (!raise_if_failed(validate_native_geometry(processor)) ||
        !raise_if_failed(validate_native_step_shapes(processor, stack.shape(), heads.shape(),
                                                     output.shape(), terminal_indexed.shape(),
                                                     terminal_palettes.shape())) ||
        !raise_if_failed(validate_seed_pairing(
            processor, reset_start.has_value(), optional_shape(reset_seeds),
            "native reset-start address and lane seeds must be supplied together"))) {
      return nullptr;
    }
    // Views are taken only after the shapes are known to fit. They borrow the arrays' memory, so
    // the ArrayArg locals must live until the batch has finished.
    NativeStepBuffers buffers;
    if (!optional_seed_view(reset_seeds, buffers.reset_seeds) || !stack.mut_bytes(buffers.stack) ||
        !heads.mut_view(buffers.heads) || !output.mut_bytes(buffers.output) ||
        !terminal_indexed.mut_bytes(buffers.terminal_indexed) ||
        !terminal_palettes.mut_bytes(buffers.terminal_palettes)) {
      return nullptr;
    }
    // An address of 0 would be called: refused before any native call.
    const RequiredAddress required[] = {{start, "start_address"},
                                        {finish, "finish_address"},
                                        {frame, "frame_address"},
                                        {palette, "palette_address"},
                                        {error_clear, "error_clear_address"},
                                        {error_copy, "error_copy_address"}};
    // context isn't listed because it is an argument to the native functions, not a function
    // itself. The background and reset-start addresses aren't listed because they are optional.
    if (!require_addresses(required)) return nullptr;

    // Each integer becomes a pointer of the function type named on its line. Nothing at run time
    // checks that the function behind it has that signature, so the caller must supply matching
    // ones.
    NativeLaneApi api;
    api.context = context;
    api.start = native_function<NativeStartFn>(start);
    api.finish = native_function<NativeLaneFn>(finish);
    api.frame = native_function<NativeLaneAddressFn>(frame);
    api.palette = native_function<NativeLaneAddressFn>(palette);
    api.error_clear = native_function<NativeErrorClearFn>(error_clear);
    api.error_copy = native_function<NativeErrorCopyFn>(error_copy);
    // An omitted address becomes 0, and so a null function pointer, for the two optional
    // functions.
    api.background = native_function<NativeLaneAddressFn>(background.value_or(0));
    api.reset_start = native_function<NativeLaneSeedFn>(reset_start.value_or(0));

    // Sized by the number of environments and local to this call, so the outcome of one batch
    // can't leak into the next.
    NativeStepBatchState state(processor.num_envs);
    // Clears text left by an earlier call; otherwise a failure in this batch could be reported
    // with an old diagnostic. It runs before any lane starts.
    api.error_clear(api.context);
    // The interpreter lock is released because the background function may need it. Holding it
    // while waiting for the lanes could then block both sides forever.
    run_detached([&] { run_native_step_batch(processor, api, buffers, state); });
    // Failure is looked at first, so a batch with a failed lane raises and its terminal flag isn't
    // returned.
    if (state.error_flag.is_set()) {
      return raise_native_failure("native Fenn lane step failed: ", api, state.error_flag);
    }
    // One answer for the whole batch, not one per lane.
    return PyBool_FromLong(state.any_terminal.load(std::memory_order_acquire));
  });
}

// The order matches the slots indices in reset_native_batch_into: mask is slot 5, seeds slot 10.
constexpr const char* kResetNativeParams[] = {
    "context", "frame_address", "palette_address", "error_clear_address", "error_copy_address",
    "mask",    "stack",         "heads",           "output",              "reset_address",
    "seeds"};
// The first 9 of the 11 names are required; reset_address and seeds may be left out, but only
// together.
constexpr FunctionDesc kResetNativeBatchInto{"reset_native_batch_into", "ImageProcessor",
                                             kResetNativeParams, 9};

// Follows the same sequence as step_native_batch_into, with a mask as extra input, no terminal
// arrays and None as its result.
PyObject* reset_native_batch_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[11];
    if (!parse_fastcall(kResetNativeBatchInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    ImageProcessor& processor = record_of(self);
    uint64_t context, frame, palette, error_clear, error_copy;
    if (!convert_size(slots[0], "context", context)) return nullptr;
    if (!convert_size(slots[1], "frame_address", frame)) return nullptr;
    if (!convert_size(slots[2], "palette_address", palette)) return nullptr;
    if (!convert_size(slots[3], "error_clear_address", error_clear)) return nullptr;
    if (!convert_size(slots[4], "error_copy_address", error_copy)) return nullptr;
    // mask is the only required array converted as an input. It must be a one-dimensional bool
    // array; stack, heads and output have the same types and axes as in the step method.
    ArrayArg mask, stack, heads, output;
    if (!convert_input_array(slots[5], "mask", kBool, 1, mask)) return nullptr;
    if (!convert_output_array(slots[6], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[7], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[8], "output", kU8, 4, output)) return nullptr;
    std::optional<uint64_t> reset;
    if (!convert_optional_size(slots[9], "reset_address", reset)) return nullptr;
    ArrayArg seeds;
    if (!convert_optional_input_array(slots[10], "seeds", kU32, 1, seeds)) return nullptr;

    if (!raise_if_failed(validate_native_geometry(processor)) ||
        !raise_if_failed(validate_native_reset_shapes(processor, mask.shape(), stack.shape(),
                                                      heads.shape(), output.shape())) ||
        !raise_if_failed(validate_seed_pairing(
            processor, reset.has_value(), optional_shape(seeds),
            "native reset address and lane seeds must be supplied together"))) {
      return nullptr;
    }
    // The bool mask is read as plain bytes, one per element. As in the step method, the views
    // depend on the ArrayArg locals staying alive.
    NativeResetBuffers buffers;
    if (!mask.bytes(buffers.mask) || !optional_seed_view(seeds, buffers.seeds) ||
        !stack.mut_bytes(buffers.stack) || !heads.mut_view(buffers.heads) ||
        !output.mut_bytes(buffers.output)) {
      return nullptr;
    }
    // An address of 0 would be called: refused before any native call.
    const RequiredAddress required[] = {{frame, "frame_address"},
                                        {palette, "palette_address"},
                                        {error_clear, "error_clear_address"},
                                        {error_copy, "error_copy_address"}};
    if (!require_addresses(required)) return nullptr;

    // Only the functions a reset uses are filled in; start, finish, background and reset_start
    // keep the defaults of NativeLaneApi. reset becomes null when no address was given.
    NativeLaneApi api;
    api.context = context;
    api.frame = native_function<NativeLaneAddressFn>(frame);
    api.palette = native_function<NativeLaneAddressFn>(palette);
    api.error_clear = native_function<NativeErrorClearFn>(error_clear);
    api.error_copy = native_function<NativeErrorCopyFn>(error_copy);
    api.reset = native_function<NativeLaneSeedFn>(reset.value_or(0));

    // A reset has no terminal result to gather, so a bare error flag takes the place of the step's
    // state object.
    NativeErrorFlag error_flag;
    // As in the step method, old diagnostic text must be gone before the first lane runs.
    api.error_clear(api.context);
    run_detached([&] { run_native_reset_batch(processor, api, buffers, error_flag); });
    if (error_flag.is_set()) {
      return raise_native_failure("native Fenn lane reset failed: ", api, error_flag);
    }
    Py_RETURN_NONE;
  });
}

// Returns a bytes object with one byte per lane slot, in slot order. The second parameter is the
// unused argument that METH_NOARGS passes.
PyObject* frame_cache_results(PyObject* self, PyObject*) {
  return guarded_entry([&]() -> PyObject* {
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    ImageProcessor& processor = record_of(self);
    const size_t lanes = processor.lane_slots.size();
    // Without lane slots the answer is an empty bytes object, and no lane lock is waited for.
    if (lanes == 0) return PyBytes_FromStringAndSize(nullptr, 0);
    // The results go into plain C++ memory first, because a Python object must not be created or
    // filled while the interpreter lock is released.
    std::vector<uint8_t> results(lanes);
    // A lane busy in a batch is waited for without the interpreter lock: the
    // engine's background function runs under the lane's lock and may need it.
    read_frame_cache_results(processor, results,
                             [](FunctionRef<void()> read) { run_detached(read); });
    // Runs with the interpreter lock held again and copies the vector, which is freed on return.
    PyObject* bytes =
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(results.data()),
                                  static_cast<Py_ssize_t>(lanes));
    if (bytes == nullptr) ETG_FAULT("the frame cache results could not be created");
    return bytes;
  });
}

}  // namespace etg
