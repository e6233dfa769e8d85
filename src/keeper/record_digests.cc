/*
 * Collects a digest and position for each record, then answers questions about copies from the
 * sorted array alone; the records themselves are not kept, so equal digests count as equal
 * records. Add fills the array and Seal orders it. FirstCopy then searches by halves, while the
 * other two queries compare neighbours, so all three depend on that order.
 */
#include "keeper/record_digests.h"

#include <sys/mman.h>
#include <sys/random.h>

#include <algorithm>
#include <new>
#include <tuple>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace quipwell::keeper {

namespace {

constexpr std::size_t kFirstCapacity = 4096;

// The order of the entries, as a type so that the sort takes it inline.
struct Before {
  bool operator()(const RecordDigests::Entry& a, const RecordDigests::Entry& b) const {
    // Position comes last, so copies of one record stand in rising order with the earliest in
    // front.
    return std::tie(a.low, a.high, a.position) < std::tie(b.low, b.high, b.position);
  }
};

}  // namespace

RecordDigests::RecordDigests() {
  // Whichever value is used, it must not change afterwards: FirstCopy matches only digests made
  // with the same seed as in Add.
  if (::getrandom(&seed_, sizeof seed_, 0) != sizeof seed_) seed_ = reinterpret_cast<std::uintptr_t>(this);
}

RecordDigests::~RecordDigests() {
  if (entries_ != nullptr) ::munmap(entries_, capacity_ * sizeof(Entry));
}

RecordDigests::Entry RecordDigests::Digest(const store::ThoughtRecord& record, std::uint32_t position) const {
  const XXH128_hash_t hash = XXH3_128bits_withSeed(record.bytes.data(), record.bytes.size(), seed_);
  return {hash.low64, static_cast<std::uint32_t>(hash.high64), position};
}

void RecordDigests::Add(const store::ThoughtRecord& record, std::uint32_t position) {
  if (size_ == capacity_) {
    const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    void* grown = entries_ == nullptr
                      ? ::mmap(nullptr, capacity * sizeof(Entry), PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                      : ::mremap(entries_, capacity_ * sizeof(Entry), capacity * sizeof(Entry), MREMAP_MAYMOVE);
    // Thrown before any member changes, so the old mapping stays valid and the destructor still
    // releases it.
    if (grown == MAP_FAILED) throw std::bad_alloc();
    entries_ = static_cast<Entry*>(grown);
    capacity_ = capacity;
  }
  entries_[size_++] = Digest(record, position);
}

void RecordDigests::Seal() { std::sort(entries_, entries_ + size_, Before{}); }

std::int64_t RecordDigests::FirstCopy(const store::ThoughtRecord& record) const {
  const Entry key = Digest(record, 0);
  // Position 0 in the key sorts before or level with every entry of the same digest, so with
  // copies at 3 and 9 this lands on 3.
  const Entry* found = std::lower_bound(entries_, entries_ + size_, key, Before{});
  if (found == entries_ + size_ || found->low != key.low || found->high != key.high) return -1;
  return found->position;
}

}  // namespace quipwell::keeper

namespace quipwell::keeper {

std::int64_t RecordDigests::LaterCopies(std::uint32_t from) const {
  std::int64_t copies = 0;
  for (std::size_t i = 1; i < size_; ++i) {
    // An entry equal to its left neighbour is never the first copy. For copies at 3, 9 and 12 with
    // `from` 10, only 12 counts.
    if (Equal(entries_[i - 1], entries_[i]) && entries_[i].position >= from) ++copies;
  }
  return copies;
}

std::vector<std::uint64_t> RecordDigests::LaterCopyMask(std::uint32_t from, std::uint32_t end) const {
  // Rounds up to whole words, and needs `end` not below `from`, as the subtraction is unsigned.
  // From 10 to 75 is 65 bits, so 2 words; position 74 is bit 0 of the second.
  std::vector<std::uint64_t> mask((end - from + 63) / 64);
  for (std::size_t i = 1; i < size_; ++i) {
    const std::uint32_t position = entries_[i].position;
    if (Equal(entries_[i - 1], entries_[i]) && position >= from && position < end) {
      mask[(position - from) / 64] |= std::uint64_t{1} << ((position - from) % 64);
    }
  }
  return mask;
}

}  // namespace quipwell::keeper
