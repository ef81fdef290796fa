/*
 * Encodes values as tagged fields and reads them back by tag. Each field starts with a head
 * holding its tag and type, which TagWriter appends to out_ ahead of the body. TagReader moves
 * pos_ forward only: SkipTo passes over lower tags, leaves the type it found in last_type_, and a
 * body reader then takes the value. Fields of one level must therefore be read in ascending tag
 * order. Maps, lists and byte arrays carry their count as an ordinary integer field with tag 0.
 */
#include "skelda/wire/tag_codec.h"

#include <cstdint>

#include <fmt/format.h>

namespace skelda::wire {

// High byte first; higher bits of v are cut off. 200 in two bytes is 00 C8, and -2 in one byte is
// FE.
void TagWriter::Put(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The tag takes the high four bits and the type the low four, so tag 3 with kInt16 is 31. A high
// half of 15 marks a tag in the next byte, which is why tag 15 itself needs the long form; tag 20
// with kInt8 is F0 14.
void TagWriter::Head(uint8_t tag, uint8_t type) {
  if (tag < 15) {
    out_.push_back(static_cast<char>((tag << 4) | type));
  } else {
    out_.push_back(static_cast<char>(0xF0 | type));
    out_.push_back(static_cast<char>(tag));
  }
}

// Zero is a head with no body; other values take the narrowest signed width that holds them. 127
// fits one byte, while 200 needs two because a single byte would read back as -56.
void TagWriter::Int(uint8_t tag, int64_t v) {
  if (v == 0) {
    Head(tag, kZero);
  } else if (v >= -128 && v <= 127) {
    Head(tag, kInt8);
    Put(static_cast<uint64_t>(v), 1);
  } else if (v >= -32768 && v <= 32767) {
    Head(tag, kInt16);
    Put(static_cast<uint64_t>(v), 2);
  } else if (v >= INT32_MIN && v <= INT32_MAX) {
    Head(tag, kInt32);
    Put(static_cast<uint64_t>(v), 4);
  } else {
    Head(tag, kInt64);
    Put(static_cast<uint64_t>(v), 8);
  }
}

void TagWriter::Byte(uint8_t tag, int8_t v) {
  if (v == 0) {
    Head(tag, kZero);
  } else {
    Head(tag, kInt8);
    Put(static_cast<uint8_t>(v), 1);
  }
}

void TagWriter::String(uint8_t tag, std::string_view s) {
  // A one-byte length reaches 255; from 256 on, four bytes are used.
  if (s.size() < 256) {
    Head(tag, kString1);
    Put(s.size(), 1);
  } else {
    Head(tag, kString4);
    Put(s.size(), 4);
  }
  out_.append(s);
}

// The head is followed by an element head, the length and the raw bytes. "ab" at tag 2 gives 2D 00
// 00 02 61 62; an empty array ends after its length, 2D 00 0C.
void TagWriter::Bytes(uint8_t tag, std::string_view bytes) {
  Head(tag, kSimpleList);
  Head(0, kInt8);
  Int(0, static_cast<int64_t>(bytes.size()));
  out_.append(bytes);
}

// The entry count comes first, then each key with tag 0 and its value with tag 1, the order MapOf
// relies on.
void TagWriter::StringMap(uint8_t tag, const std::vector<std::pair<std::string, std::string>>& entries) {
  Head(tag, kMap);
  Int(0, static_cast<int64_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    String(0, k);
    String(1, v);
  }
}

void TagWriter::StringMap(uint8_t tag, const std::map<std::string, std::string>& entries) {
  Head(tag, kMap);
  Int(0, static_cast<int64_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    String(0, k);
    String(1, v);
  }
}

// ---- reader ----

namespace {
constexpr int kMaxDepth = 32;  // nesting bound for input from the network
}

// The first message is kept. Missing fields and truncated data return without coming here, so
// failed() stays false for them.
void TagReader::Fail(std::string msg) {
  if (!failed_) error_ = std::move(msg);
  failed_ = true;
}

// Does no bounds check: call Need(bytes) first.
uint64_t TagReader::Get(int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_++]);
  return v;
}

// Does not move pos_; the caller adds len once it accepts the head.
std::optional<TagReader::Head> TagReader::PeekHead() const {
  if (!Need(1)) return std::nullopt;
  uint8_t b = static_cast<uint8_t>(data_[pos_]);
  Head h{static_cast<uint8_t>(b >> 4), static_cast<uint8_t>(b & 0x0F), 1};
  if (h.tag == 15) {
    if (!Need(2)) return std::nullopt;
    h.tag = static_cast<uint8_t>(data_[pos_ + 1]);
    h.len = 2;
  }
  return h;
}

bool TagReader::SkipTo(uint8_t tag) {
  for (;;) {
    auto h = PeekHead();
    if (!h) return false;
    // A higher tag or the end of the struct means the field is absent. pos_ stays on that head, so
    // a later read for a higher tag still works.
    if (h->type == kStructEnd || h->tag > tag) return false;
    pos_ += h->len;
    if (h->tag == tag) {
      last_type_ = h->type;
      return true;
    }
    if (!SkipField(h->type)) return false;
  }
}

// Passes over a field's body, its head having been consumed already. Containers recurse once per
// inner field, and the per-thread depth, lowered again by the guard on each return, bounds that
// recursion.
bool TagReader::SkipField(uint8_t type) {
  static thread_local int depth = 0;
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& x) : d(x) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth);
  if (depth > kMaxDepth) {
    Fail("nesting too deep");
    return false;
  }
  auto skip = [&](size_t n) {
    if (!Need(n)) return false;
    pos_ += n;
    return true;
  };
  auto next_head = [&]() -> std::optional<Head> {
    auto h = PeekHead();
    if (h) pos_ += h->len;
    return h;
  };
  switch (type) {
    case kInt8: return skip(1);
    case kInt16: return skip(2);
    case kInt32: return skip(4);
    case kInt64: return skip(8);
    case kFloat: return skip(4);
    case kDouble: return skip(8);
    case kString1: {
      if (!Need(1)) return false;
      size_t n = static_cast<uint8_t>(data_[pos_++]);
      return skip(n);
    }
    case kString4: {
      if (!Need(4)) return false;
      return skip(Get(4));
    }
    case kMap:
    case kList: {
      auto n = Int(0);
      if (!n || *n < 0) return false;
      // A hostile count must not overflow; no real map comes near this size.
      if (type == kMap && *n > INT64_MAX / 2) return false;
      // A map entry is two fields, key and value, so 3 entries mean 6 fields to skip.
      int64_t fields = type == kMap ? *n * 2 : *n;
      for (int64_t i = 0; i < fields; ++i) {
        auto h = next_head();
        if (!h || !SkipField(h->type)) return false;
      }
      return true;
    }
    case kStructBegin:
      for (;;) {
        auto h = next_head();
        if (!h) return false;
        if (h->type == kStructEnd) return true;
        if (!SkipField(h->type)) return false;
      }
    case kStructEnd:
    case kZero:
      return true;
    case kSimpleList: {
      auto h = next_head();
      if (!h || h->type != kInt8) return false;
      auto n = Int(0);
      if (!n || *n < 0) return false;
      return skip(static_cast<size_t>(*n));
    }
    default:
      Fail(fmt::format("skipField with invalid type, type value:{}.", type));
      return false;
  }
}

// Accepts any width up to max_type, since the writer narrows values; kZero has no body and is
// taken first.
std::optional<int64_t> TagReader::IntBody(uint8_t type, int max_type, uint8_t tag) {
  if (type == kZero) return 0;
  if (type > kInt64 || type > max_type) {
    Fail(fmt::format("read 'Int' type mismatch, tag: {}, get type: {}.", tag, type));
    return std::nullopt;
  }
  // Types 0 to 3 give 1, 2, 4 and 8 bytes.
  int bytes = 1 << type;
  if (!Need(bytes)) return std::nullopt;
  uint64_t raw = Get(bytes);
  // The narrowing cast restores the sign: a one-byte FF becomes -1, not 255.
  switch (type) {
    case kInt8: return static_cast<int8_t>(raw);
    case kInt16: return static_cast<int16_t>(raw);
    case kInt32: return static_cast<int32_t>(raw);
    default: return static_cast<int64_t>(raw);
  }
}

std::optional<int64_t> TagReader::Int(uint8_t tag, int max_type) {
  if (!SkipTo(tag)) return std::nullopt;
  return IntBody(last_type_, max_type, tag);
}

std::optional<std::string> TagReader::StringBody(uint8_t type) {
  size_t n = 0;
  if (type == kString1) {
    if (!Need(1)) return std::nullopt;
    n = static_cast<uint8_t>(data_[pos_++]);
  } else if (type == kString4) {
    if (!Need(4)) return std::nullopt;
    n = Get(4);
  } else {
    Fail(fmt::format("read 'string' type mismatch, get type: {}.", type));
    return std::nullopt;
  }
  // Checked before substr, which would otherwise quietly return a shorter string.
  if (!Need(n)) return std::nullopt;
  std::string s(data_.substr(pos_, n));
  pos_ += n;
  return s;
}

std::optional<std::string> TagReader::BytesBody(uint8_t type) {
  if (type != kSimpleList) {
    Fail(fmt::format("read 'vector<char>' type mismatch, get type: {}.", type));
    return std::nullopt;
  }
  auto h = PeekHead();
  if (!h || h->type != kInt8) return std::nullopt;
  pos_ += h->len;
  // Int overwrites last_type_, so the field's own type had to be tested before this.
  auto n = Int(0);
  if (!n || *n < 0 || !Need(static_cast<size_t>(*n))) return std::nullopt;
  std::string s(data_.substr(pos_, static_cast<size_t>(*n)));
  pos_ += static_cast<size_t>(*n);
  return s;
}

std::optional<std::string> TagReader::String(uint8_t tag) {
  if (!SkipTo(tag)) return std::nullopt;
  return StringBody(last_type_);
}

std::optional<std::string> TagReader::Bytes(uint8_t tag) {
  if (!SkipTo(tag)) return std::nullopt;
  return BytesBody(last_type_);
}

std::optional<std::map<std::string, std::string>> TagReader::StringMap(uint8_t tag) {
  return MapOf(tag, &TagReader::String);
}

std::optional<std::map<std::string, std::string>> TagReader::BytesMap(uint8_t tag) {
  return MapOf(tag, &TagReader::Bytes);
}

// A map of string keys (tag 0) whose values (tag 1) are read by `value`.
std::optional<std::map<std::string, std::string>> TagReader::MapOf(
    uint8_t tag, std::optional<std::string> (TagReader::*value)(uint8_t)) {
  if (!SkipTo(tag)) return std::nullopt;
  if (last_type_ != kMap) return std::nullopt;
  auto n = Int(0);
  if (!n || *n < 0) return std::nullopt;
  std::map<std::string, std::string> out;
  // Nothing is reserved from the count, and a count larger than the data ends at the first key
  // that cannot be read.
  for (int64_t i = 0; i < *n; ++i) {
    auto k = String(0);
    if (!k) return std::nullopt;
    auto v = (this->*value)(1);
    if (!v) return std::nullopt;
    // A repeated key keeps its last value.
    out[*k] = std::move(*v);
  }
  return out;
}

// If the tag is found with another type, the result is false but its head has already been
// consumed.
bool TagReader::EnterStruct(uint8_t tag) {
  if (!SkipTo(tag)) return false;
  return last_type_ == kStructBegin;
}

// Works from any field boundary inside the struct: skipping a struct body means passing over
// fields up to and including its end head.
bool TagReader::SkipToStructEnd() { return SkipField(kStructBegin); }

std::optional<int64_t> TagReader::ListSize(uint8_t tag) {
  if (!SkipTo(tag)) return std::nullopt;
  if (last_type_ != kList) return std::nullopt;
  auto n = Int(0);
  if (!n || *n < 0) return std::nullopt;
  return n;
}

}  // namespace skelda::wire
