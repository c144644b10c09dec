// A byte buffer placed against an unreadable page, so that a kernel reading
// one byte past its end (or before its start) faults at once instead of
// reading a neighbour's bytes unnoticed.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace etg::test {

class PageEdgeBytes {
 public:
  enum class Edge { end, start };

  PageEdgeBytes(size_t size, Edge edge) : size_(size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t inner = (size + page - 1) / page * page;
    mapped_ = inner + 2 * page;
    void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<uint8_t*>(base);
    if (mprotect(base_, page, PROT_NONE) != 0 ||
        mprotect(base_ + page + inner, page, PROT_NONE) != 0) {
      std::abort();
    }
    data_ = edge == Edge::start ? base_ + page : base_ + page + inner - size;
  }
  ~PageEdgeBytes() { munmap(base_, mapped_); }
  PageEdgeBytes(const PageEdgeBytes&) = delete;
  PageEdgeBytes& operator=(const PageEdgeBytes&) = delete;

  std::span<uint8_t> span() { return {data_, size_}; }

 private:
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_;
  size_t mapped_ = 0;
};

}  // namespace etg::test
