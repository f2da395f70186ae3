// HTTP header fields: an ordered list of (name, value) lines with
// case-insensitive names.
//
// The text of the fields lives in storage owned by the Header, taken in a few
// blocks rather than one allocation per name and value: a server connection
// reuses one Header for every request it serves. The first block and the
// first field list of a Header come from a small per-thread store of spares,
// which Release fills again, so that a connection that gives its storage back
// whenever it waits takes no memory from the allocator for the next small
// exchange. The views that Fields(),
// Get() and Values() return stay valid until the Header is cleared, released,
// assigned to or destroyed (a field that Set replaces keeps its old text
// until then).
//
// FixedFields are lines that many responses carry with the same text (the
// CORS fields of every answer, say), made once: a Header takes them without
// copying, and a response head writes them as one piece while they are
// unchanged.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_spares.h"

namespace http {

namespace header_internal {
// Compares two names of the same length without regard to ASCII case.
bool FoldedEquals(std::string_view a, std::string_view b);
}  // namespace header_internal

// ASCII case-insensitive comparison of field names. Inline: the server
// compares a name with several others for every field it reads or writes,
// and most differ in length.
inline bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Names usually come with the same case as they are looked up with.
  return a == b || header_internal::FoldedEquals(a, b);
}

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// A field list of the first size a Header makes room for comes from the
// thread's spares.
inline constexpr size_t kFirstFields = 8;
using FieldList = std::vector<HeaderField, base::SpareAllocator<HeaderField, kFirstFields, 32>>;

// A set of field lines made once. A line break inside a value becomes a
// space, as it does in any response head. Names and values are kept as
// given otherwise.
class FixedFields {
 public:
  FixedFields(std::initializer_list<HeaderField> fields);
  FixedFields(const FixedFields&) = delete;
  FixedFields& operator=(const FixedFields&) = delete;

  // Views into Lines().
  std::span<const HeaderField> Fields() const { return fields_; }
  // "Name: value\r\n" for every field, in order.
  std::string_view Lines() const { return lines_; }

 private:
  std::string lines_;
  std::vector<HeaderField> fields_;
};

class Header {
 public:
  Header() = default;
  Header(const Header& other);
  Header& operator=(const Header& other);
  Header(Header&& other) noexcept;
  Header& operator=(Header&& other) noexcept;
  ~Header();

  // The first line of the field, or null when absent; valid until the
  // fields change. Inline, as the names looked up are mostly constants.
  const HeaderField* Find(std::string_view name) const {
    for (const HeaderField& f : fields_) {
      if (NameEquals(f.name, name)) return &f;
    }
    return nullptr;
  }
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const {
    const HeaderField* f = Find(name);
    return f != nullptr ? f->value : std::string_view();
  }
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  // Every value of the field, in the order received.
  std::vector<std::string_view> Values(std::string_view name) const;
  // Replaces every line of the field with one line.
  void Set(std::string_view name, std::string_view value);
  // Appends a line.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  // Appends the lines of fixed without copying their text: fixed must
  // outlive this Header's fields (a static, say). They are fields like any
  // other: Set and Del change them, Get finds them.
  void AddFixed(const FixedFields& fixed);
  // The FixedFields added last, with their index in Fields(), if its fields
  // still stand there unchanged (no Set or Del has changed or removed one of
  // them or a field before them); null otherwise. A response head then writes
  // its Lines() instead of those fields.
  const FixedFields* FixedRun(size_t* at) const;
  const FieldList& Fields() const { return fields_; }
  // Removes every field and keeps the storage for the next fields.
  void Clear();
  // Removes every field and gives the storage back.
  void Release();

 private:
  struct Block;
  // A block with room for size bytes of text, and its return.
  static void* allocBlock(size_t size);
  static void freeBlock(Block* b);
  // Copies s into the Header's storage.
  std::string_view keep(std::string_view s);
  // Field i is about to change or go: forgets the fixed run if that moves
  // or changes it.
  void touched(size_t i);

  FieldList fields_;
  const FixedFields* fixed_ = nullptr;  // the last AddFixed, while its fields stand unchanged
  size_t fixed_at_ = 0;                 // where its fields were added
  Block* block_ = nullptr;              // the block being filled; older ones chain behind
  size_t used_ = 0;                     // bytes of block_ in use
};

}  // namespace http
