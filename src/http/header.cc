#include "http/header.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "base/thread_spares.h"

namespace http {

// A block of field text; the text follows the struct in the same allocation.
struct Header::Block {
  Block* prev;
  size_t size;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

namespace {

// The first block holds the fields of a small request or response (the
// next ones double); it is small because a slow upload keeps both headers of
// its exchange for as long as it lasts. A cleared Header keeps one block of
// at most kKeepBytes.
constexpr size_t kFirstBlock = 512 - sizeof(void*) * 2;
constexpr size_t kKeepBytes = 8192;
// The allocation of a first block: the block's head and its text. A thread
// keeps 32 spares of them (16 KiB), as it keeps 32 first field lists.
constexpr size_t kFirstBlockBytes = 512;
using spareBlocks = base::ThreadSpares<kFirstBlockBytes, 32>;

}  // namespace

bool header_internal::FoldedEquals(std::string_view a, std::string_view b) {
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

FixedFields::FixedFields(std::initializer_list<HeaderField> fields) {
  size_t size = 0;
  for (const auto& f : fields) size += f.name.size() + f.value.size() + 4;
  // Made once at its full size: the views below point into it.
  lines_.reserve(size);
  for (const auto& f : fields) {
    const char* name = lines_.data() + lines_.size();
    lines_.append(f.name);
    lines_.append(": ");
    const char* value = lines_.data() + lines_.size();
    for (char c : f.value) lines_.push_back(c == '\r' || c == '\n' ? ' ' : c);
    lines_.append("\r\n");
    fields_.push_back({{name, f.name.size()}, {value, f.value.size()}});
  }
}

Header::Header(const Header& other) { *this = other; }

Header& Header::operator=(const Header& other) {
  if (this == &other) return *this;
  Clear();  // the copy owns its text: no fixed run
  fields_.reserve(other.fields_.size());
  for (const auto& f : other.fields_) Add(f.name, f.value);
  return *this;
}

Header::Header(Header&& other) noexcept
    : fields_(std::move(other.fields_)),
      fixed_(std::exchange(other.fixed_, nullptr)),
      fixed_at_(other.fixed_at_),
      block_(std::exchange(other.block_, nullptr)),
      used_(std::exchange(other.used_, 0)) {
  other.fields_.clear();
}

Header& Header::operator=(Header&& other) noexcept {
  if (this == &other) return *this;
  Release();
  fields_ = std::move(other.fields_);
  other.fields_.clear();
  fixed_ = std::exchange(other.fixed_, nullptr);
  fixed_at_ = other.fixed_at_;
  block_ = std::exchange(other.block_, nullptr);
  used_ = std::exchange(other.used_, 0);
  return *this;
}

Header::~Header() { Release(); }

void* Header::allocBlock(size_t size) {
  static_assert(sizeof(Block) + kFirstBlock == kFirstBlockBytes);
  if (size == kFirstBlock) return spareBlocks::Take();
  return ::operator new(sizeof(Block) + size);
}

void Header::freeBlock(Block* b) {
  if (b->size == kFirstBlock) {
    spareBlocks::Give(b);
  } else {
    ::operator delete(b);
  }
}

std::string_view Header::keep(std::string_view s) {
  if (s.empty()) return {};
  if (block_ == nullptr || block_->size - used_ < s.size()) {
    size_t size = std::max(s.size(), block_ == nullptr ? kFirstBlock : block_->size * 2);
    block_ = new (allocBlock(size)) Block{block_, size};
    used_ = 0;
  }
  char* out = block_->data() + used_;
  std::memcpy(out, s.data(), s.size());
  used_ += s.size();
  return std::string_view(out, s.size());
}

void Header::Clear() {
  fields_.clear();
  fixed_ = nullptr;
  if (block_ == nullptr) return;
  // Only the newest (largest) block is kept, and not when it is large.
  Block* older = std::exchange(block_->prev, nullptr);
  while (older != nullptr) freeBlock(std::exchange(older, older->prev));
  if (block_->size > kKeepBytes) {
    freeBlock(block_);
    block_ = nullptr;
  }
  used_ = 0;
}

void Header::Release() {
  FieldList().swap(fields_);
  fixed_ = nullptr;
  while (block_ != nullptr) freeBlock(std::exchange(block_, block_->prev));
  used_ = 0;
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (NameEquals(f.name, name)) out.push_back(f.value);
  }
  return out;
}

void Header::Set(std::string_view name, std::string_view value) {
  bool done = false;
  for (auto it = fields_.begin(); it != fields_.end();) {
    if (NameEquals(it->name, name)) {
      touched(static_cast<size_t>(it - fields_.begin()));
      if (!done) {
        it->value = keep(value);
        done = true;
        ++it;
      } else {
        it = fields_.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!done) Add(name, value);
}

void Header::Add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) fields_.reserve(kFirstFields);
  // Both texts are copied before the field is added: either may be a view
  // of this Header's own text.
  std::string_view n = keep(name);
  std::string_view v = keep(value);
  fields_.push_back({n, v});
}

void Header::AddFixed(const FixedFields& fixed) {
  if (fixed.Fields().empty()) return;
  if (fields_.capacity() == 0) fields_.reserve(kFirstFields);
  fixed_ = &fixed;
  fixed_at_ = fields_.size();
  fields_.insert(fields_.end(), fixed.Fields().begin(), fixed.Fields().end());
}

const FixedFields* Header::FixedRun(size_t* at) const {
  if (fixed_ == nullptr) return nullptr;
  *at = fixed_at_;
  return fixed_;
}

void Header::touched(size_t i) {
  // A field of the run, or one before it (whose removal moves the run),
  // changes: the run no longer stands as it was added.
  if (fixed_ != nullptr && i < fixed_at_ + fixed_->Fields().size()) fixed_ = nullptr;
}

void Header::Del(std::string_view name) {
  if (const HeaderField* first = Find(name)) touched(static_cast<size_t>(first - fields_.data()));
  std::erase_if(fields_, [&](const HeaderField& f) { return NameEquals(f.name, name); });
}

}  // namespace http
