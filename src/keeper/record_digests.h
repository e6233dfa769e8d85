// Which records are copies of an earlier one, for import and dedupe, in 16
// bytes a record: a 96-bit digest of the record's 630 bytes (keyed with a
// random seed for each run, so no input can be made to collide on purpose)
// and the record's position. Sorted once, each run of equal digests starts
// with its first copy. The entries live in an anonymous mapping that grows
// in place, so memory holds the entries and nothing more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "store/thought_store.h"

namespace quipwell::keeper {

class RecordDigests {
 public:
  RecordDigests();
  ~RecordDigests();
  RecordDigests(const RecordDigests&) = delete;
  RecordDigests& operator=(const RecordDigests&) = delete;

  // Adds the record at `position` (positions rise as records are added).
  void Add(const store::ThoughtRecord& record, std::uint32_t position);
  // Sorts the entries; call once, after the last Add.
  void Seal();
  // After Seal: the position of the first record equal to `record`, or -1
  // when no record added is.
  std::int64_t FirstCopy(const store::ThoughtRecord& record) const;
  std::size_t size() const { return size_; }
  // After Seal: how many records at `from` or later are copies of an
  // earlier one.
  std::int64_t LaterCopies(std::uint32_t from) const;
  // After Seal: one bit for each position from `from` on, up to `end`, set
  // where the record there is a copy of an earlier one (bit i of word i/64
  // stands for position from + i).
  std::vector<std::uint64_t> LaterCopyMask(std::uint32_t from, std::uint32_t end) const;
  struct Entry {
    std::uint64_t low;
    std::uint32_t high;
    std::uint32_t position;
  };

 private:
  Entry Digest(const store::ThoughtRecord& record, std::uint32_t position) const;
  static bool Equal(const Entry& a, const Entry& b) { return a.low == b.low && a.high == b.high; }

  std::uint64_t seed_ = 0;
  Entry* entries_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // entries the mapping holds
};

}  // namespace quipwell::keeper
