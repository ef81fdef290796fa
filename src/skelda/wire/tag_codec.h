// Compact tagged binary encoding of the report packages (big-endian integers, narrowest
// integer form, fields looked up by tag).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skelda::wire {

enum TagType : uint8_t {
  kInt8 = 0,
  kInt16 = 1,
  kInt32 = 2,
  kInt64 = 3,
  kFloat = 4,
  kDouble = 5,
  kString1 = 6,
  kString4 = 7,
  kMap = 8,
  kList = 9,
  kStructBegin = 10,
  kStructEnd = 11,
  kZero = 12,
  kSimpleList = 13,
};

class TagWriter {
 public:
  void Head(uint8_t tag, uint8_t type);
  void Int(uint8_t tag, int64_t v);
  void Byte(uint8_t tag, int8_t v);
  void String(uint8_t tag, std::string_view s);
  void Bytes(uint8_t tag, std::string_view bytes);
  // Entries in the order given.
  void StringMap(uint8_t tag, const std::vector<std::pair<std::string, std::string>>& entries);
  void StringMap(uint8_t tag, const std::map<std::string, std::string>& entries);
  void StructBegin(uint8_t tag) { Head(tag, kStructBegin); }
  void StructEnd() { Head(0, kStructEnd); }
  // Raw bytes already encoded (a structure written elsewhere).
  void Raw(std::string_view bytes) { out_.append(bytes); }

  const std::string& data() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Put(uint64_t v, int bytes);
  std::string out_;
};

// Reads fields of one structure level in order; a field is found by skipping forward.
// Every read returns nullopt on a missing field, a type mismatch or truncated data.
class TagReader {
 public:
  explicit TagReader(std::string_view data) : data_(data) {}

  std::optional<int64_t> Int(uint8_t tag, int max_type = kInt64);
  std::optional<std::string> String(uint8_t tag);
  std::optional<std::string> Bytes(uint8_t tag);
  std::optional<std::map<std::string, std::string>> StringMap(uint8_t tag);
  // map<string, bytes>, values as byte arrays (type 13).
  std::optional<std::map<std::string, std::string>> BytesMap(uint8_t tag);
  // Positions the reader after the struct-begin head of `tag`; read fields, then call
  // SkipToStructEnd.
  bool EnterStruct(uint8_t tag);
  bool SkipToStructEnd();
  // Count of a list at `tag`; the elements follow (each with tag 0).
  std::optional<int64_t> ListSize(uint8_t tag);

  size_t pos() const { return pos_; }
  bool failed() const { return failed_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<std::map<std::string, std::string>> MapOf(uint8_t tag,
                                                           std::optional<std::string> (TagReader::*value)(uint8_t));
  struct Head {
    uint8_t tag;
    uint8_t type;
    size_t len;
  };
  std::optional<Head> PeekHead() const;
  bool SkipTo(uint8_t tag);
  bool SkipField(uint8_t type);
  bool Need(size_t n) const { return pos_ + n <= data_.size(); }
  uint64_t Get(int bytes);
  std::optional<int64_t> IntBody(uint8_t type, int max_type, uint8_t tag);
  std::optional<std::string> StringBody(uint8_t type);
  std::optional<std::string> BytesBody(uint8_t type);
  void Fail(std::string msg);

  std::string_view data_;
  size_t pos_ = 0;
  bool failed_ = false;
  uint8_t last_type_ = 0;
  std::string error_;
};

}  // namespace skelda::wire
