// The data stream tokens of a TCG Storage method call held in memory: atoms,
// lists, named values, the status list and the method call itself. Each
// writes its own encoding and reads one token of its class back.
//
// Reading never goes past the bytes it is given: an atom whose length runs
// past them, a list or named value that is not closed, or nesting deeper than
// kMaxNesting is not a token, and Decode answers 0 for it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "vornaserver/sed/opal_uids.h"
#include "vornaserver/sed/opal_wire.h"

namespace vorna::opal {

inline constexpr int kMaxNesting = 16;

class COpalData {
 public:
  virtual ~COpalData() = default;
  // Writes the token's bytes; the number written, 0 when they do not fit
  // `out` or there is nothing to write.
  virtual std::uint64_t Encode(std::span<Byte> out) const = 0;
  // Reads one token of this class from the start of `in`; the bytes
  // consumed, 0 when `in` does not start with one.
  std::uint64_t Decode(std::span<const Byte> in) { return DecodeNested(in, 0); }
  virtual std::uint64_t EncodedSize() const = 0;
  virtual void Reset() = 0;
  // Decode inside `depth` enclosing lists, named values or calls.
  virtual std::uint64_t DecodeNested(std::span<const Byte> in, int depth) = 0;
};

class COpalDataAtom : public COpalData {
 public:
  COpalDataAtom() = default;
  explicit COpalDataAtom(std::uint8_t value);
  explicit COpalDataAtom(const Uid& uid);
  // A byte string of 1 to 32 bytes; any other length leaves the atom empty.
  explicit COpalDataAtom(std::span<const Byte> bytes);

  // A 4-byte unsigned integer.
  void SetUint4(std::uint32_t value);
  void SetUid(const Uid& uid);

  std::uint64_t Encode(std::span<Byte> out) const override;
  std::uint64_t EncodedSize() const override;
  void Reset() override;

  std::uint16_t header() const { return header_; }
  bool empty() const { return header_ == atom::kEmpty; }
  bool is_integer() const;
  // The value bytes: an integer's in host order, a byte string's as sent.
  std::span<const Byte> data() const { return std::span(data_).first(data_length()); }
  // An integer's value (its low 64 bits).
  std::uint64_t integer() const;
  std::size_t data_length() const;

  std::uint64_t DecodeNested(std::span<const Byte> in, int depth) override;

 private:
  std::size_t header_length() const;

  std::uint16_t header_ = atom::kEmpty;
  std::array<Byte, atom::kMaxData> data_{};
};

class COpalList : public COpalData {
 public:
  COpalList() = default;
  COpalList(const COpalList& other);
  COpalList& operator=(const COpalList& other);

  void Append(std::unique_ptr<COpalData> element);
  void AppendCopy(const COpalData& element);

  std::uint64_t Encode(std::span<Byte> out) const override;
  std::uint64_t EncodedSize() const override;
  void Reset() override;

  std::size_t size() const { return elements_.size(); }
  const COpalData& at(std::size_t i) const { return *elements_[i]; }

  std::uint64_t DecodeNested(std::span<const Byte> in, int depth) override;

 private:
  std::vector<std::unique_ptr<COpalData>> elements_;
};

class COpalNamePair : public COpalData {
 public:
  COpalNamePair() = default;
  // Keeps a copy of `name` and a deep copy of `value`.
  COpalNamePair(const COpalDataAtom& name, const COpalData& value);
  COpalNamePair(const COpalNamePair& other);
  COpalNamePair& operator=(const COpalNamePair& other);

  std::uint64_t Encode(std::span<Byte> out) const override;
  std::uint64_t EncodedSize() const override;
  void Reset() override;

  const COpalDataAtom& name() const { return name_; }
  const COpalData* value() const { return value_.get(); }

  std::uint64_t DecodeNested(std::span<const Byte> in, int depth) override;

 private:
  COpalDataAtom name_;
  std::unique_ptr<COpalData> value_;
};

// The status list closing every method call and answer. Until one has been
// read its status is FAIL.
class COpalMethodStatus : public COpalList {
 public:
  COpalMethodStatus();

  void Reset() override;
  std::uint32_t status() const { return status_; }

  std::uint64_t DecodeNested(std::span<const Byte> in, int depth) override;

 private:
  std::uint32_t status_ = status::kFail;
};

// One method call: Call, invoking UID, method UID, arguments, EndOfData, status list.
class COpalCmdPayload : public COpalData {
 public:
  std::uint64_t Encode(std::span<Byte> out) const override;
  std::uint64_t EncodedSize() const override;
  // Empties the UIDs and the arguments; the status list stays.
  void Reset() override;

  COpalDataAtom invoking_uid;
  COpalDataAtom method_uid;
  COpalList args;
  COpalMethodStatus status_list;

  std::uint64_t DecodeNested(std::span<const Byte> in, int depth) override;
};

// A deep copy of an atom, list or named value; null for any other class.
std::unique_ptr<COpalData> Clone(const COpalData& element);

}  // namespace vorna::opal
