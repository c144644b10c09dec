// The module's own allocations: exhausted memory ends the process with a
// notice on standard error instead of unwinding through CPython. The version
// script keeps these definitions local to the module. Both these and the
// C++ runtime's own forms sit on malloc and free, so memory that the runtime
// allocates inside libstdc++ may be freed here and the other way round.
//
// Sanitizer builds keep the sanitizer's allocator, which tracks which form
// allocated what and reports exhausted memory itself.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

[[noreturn]] void allocation_failed(std::size_t size) {
  // No allocation here: format into a stack buffer and write it directly.
  char text[64];
  const int length =
      std::snprintf(text, sizeof text, "memory allocation of %zu bytes failed\n", size);
  if (length > 0) {
    ssize_t ignored = ::write(STDERR_FILENO, text, static_cast<std::size_t>(length));
    (void)ignored;
  }
  std::abort();
}

void* allocate(std::size_t size) noexcept { return std::malloc(size != 0 ? size : 1); }

void* allocate_aligned(std::size_t size, std::align_val_t alignment) noexcept {
  const auto align = static_cast<std::size_t>(alignment);
  void* memory = nullptr;
  const std::size_t bytes = size != 0 ? size : 1;
  if (posix_memalign(&memory, align < sizeof(void*) ? sizeof(void*) : align, bytes) != 0) {
    return nullptr;
  }
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  void* memory = allocate(size);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}
void* operator new[](std::size_t size) {
  void* memory = allocate(size);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  void* memory = allocate_aligned(size, alignment);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  void* memory = allocate_aligned(size, alignment);
  if (memory == nullptr) allocation_failed(size);
  return memory;
}

// The nothrow forms keep their contract (nullptr on failure) for callers
// that handle it; they share the allocator with the forms above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return allocate_aligned(size, alignment);
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}

#endif  // !__SANITIZE_ADDRESS__ && !__SANITIZE_THREAD__
