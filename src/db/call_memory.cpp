#include "db/internal/call_memory.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace orv::db::detail {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

const sqlite3_mem_methods* CallMemoryMethods() { return nullptr; }

#else

namespace {

// A block is a slot: an 8-byte head (the slot's size, or for a large block
// its size with kLarge set) and then what the caller asked for, 8-byte
// aligned as SQLite needs. Slots are multiples of kGrain up to kSlotMax.
constexpr size_t kHead = 8;
constexpr size_t kGrain = 16;
constexpr size_t kSlotMax = 1024;
constexpr size_t kClasses = kSlotMax / kGrain;
// Where slots are cut from; taken from the C library's heap as needed.
constexpr size_t kArenaBytes = size_t{16} << 10;
constexpr uint64_t kLarge = uint64_t{1} << 62;

struct FreeSlot {
  FreeSlot* next;
};

// Held for a few instructions, and by one thread at a time in practice (a
// hook process runs its store on one): a flag costs a fraction of a mutex
// on each of the thousand calls; a rare waiter lets the holder run.
class SpinLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

struct Heap {
  SpinLock mu;
  FreeSlot* free[kClasses] = {};
  char* at = nullptr;
  char* end = nullptr;
};

Heap& heap() {
  static Heap* const h = new Heap();
  return *h;
}

size_t slotFor(size_t n) { return (n + kHead + kGrain - 1) & ~(kGrain - 1); }

uint64_t& headOf(void* p) { return *reinterpret_cast<uint64_t*>(static_cast<char*>(p) - kHead); }

void* largeBlock(size_t n) {
  void* raw = std::malloc(n + kHead);
  if (raw == nullptr) return nullptr;
  *static_cast<uint64_t*>(raw) = kLarge | n;
  return static_cast<char*>(raw) + kHead;
}

void* callMalloc(int n) {
  if (n <= 0) return nullptr;
  const size_t slot = slotFor(static_cast<size_t>(n));
  if (slot > kSlotMax) return largeBlock(static_cast<size_t>(n));
  Heap& h = heap();
  std::lock_guard lock(h.mu);
  FreeSlot*& list = h.free[slot / kGrain - 1];
  char* block = nullptr;
  if (list != nullptr) {
    block = reinterpret_cast<char*>(list);
    list = list->next;
  } else {
    if (h.at == nullptr || static_cast<size_t>(h.end - h.at) < slot) {
      // The rest of the old arena (under one slot) stays unused.
      auto* arena = static_cast<char*>(std::malloc(kArenaBytes));
      if (arena == nullptr) return nullptr;
      h.at = arena;
      h.end = arena + kArenaBytes;
    }
    block = h.at + kHead;
    h.at += slot;
  }
  headOf(block) = slot;
  return block;
}

void callFree(void* p) {
  if (p == nullptr) return;
  const uint64_t head = headOf(p);
  if ((head & kLarge) != 0) {
    std::free(static_cast<char*>(p) - kHead);
    return;
  }
  Heap& h = heap();
  std::lock_guard lock(h.mu);
  auto* slot = static_cast<FreeSlot*>(p);
  FreeSlot*& list = h.free[head / kGrain - 1];
  slot->next = list;
  list = slot;
}

int callSize(void* p) {
  if (p == nullptr) return 0;
  const uint64_t head = headOf(p);
  return static_cast<int>((head & kLarge) != 0 ? head & ~kLarge : head - kHead);
}

void* callRealloc(void* p, int n) {
  if (p == nullptr) return callMalloc(n);
  if (n <= 0) return nullptr;
  const uint64_t head = headOf(p);
  const size_t want = static_cast<size_t>(n);
  if ((head & kLarge) != 0 && slotFor(want) > kSlotMax) {
    void* raw = std::realloc(static_cast<char*>(p) - kHead, want + kHead);
    if (raw == nullptr) return nullptr;
    *static_cast<uint64_t*>(raw) = kLarge | want;
    return static_cast<char*>(raw) + kHead;
  }
  if ((head & kLarge) == 0 && slotFor(want) <= head) return p;
  void* moved = callMalloc(n);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, p, std::min<size_t>(static_cast<size_t>(callSize(p)), want));
  callFree(p);
  return moved;
}

int callRoundup(int n) {
  if (n <= 0) return n;
  const size_t slot = slotFor(static_cast<size_t>(n));
  return slot > kSlotMax ? (n + 7) & ~7 : static_cast<int>(slot - kHead);
}

int callInit(void*) { return SQLITE_OK; }
void callShutdown(void*) {}

const sqlite3_mem_methods kMethods = {callMalloc, callFree,   callRealloc, callSize,
                                      callRoundup, callInit, callShutdown, nullptr};

}  // namespace

const sqlite3_mem_methods* CallMemoryMethods() { return &kMethods; }

#endif

}  // namespace orv::db::detail
