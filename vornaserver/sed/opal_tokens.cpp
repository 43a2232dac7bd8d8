/*
 * Encodes and decodes the TCG data stream tokens: atoms, lists, named values, the status list and
 * a whole method call. Encoding first computes EncodedSize and refuses a buffer that is too small,
 * so the nested Encode calls have room. Decoding picks a class by the first byte through
 * decode_element and recurses with a depth that stops at kMaxNesting. On malformed or truncated
 * input it resets the object and answers 0. Lists and named values own their children through
 * unique_ptr, and Clone makes deep copies.
 */
#include "vornaserver/sed/opal_tokens.h"

#include <algorithm>

namespace vorna::opal {
namespace {

// The class of a list element or named value, chosen by its first byte.
std::unique_ptr<COpalData> element_for(Byte first) {
  if (first == token::kStartList) return std::make_unique<COpalList>();
  if (first == token::kStartName) return std::make_unique<COpalNamePair>();
  // Anything else, control tokens included, is tried as an atom, and the atom's DecodeNested
  // refuses what it cannot read.
  return std::make_unique<COpalDataAtom>();
}

// Reads one element at the start of `in`; null when there is none.
std::unique_ptr<COpalData> decode_element(std::span<const Byte> in, int depth, std::uint64_t* used) {
  // in must not be empty; both callers check their index against the input size first.
  auto element = element_for(in.front());
  *used = element->DecodeNested(in, depth);
  if (*used == 0) return nullptr;
  return element;
}

}  // namespace

// --- atoms ---

COpalDataAtom::COpalDataAtom(std::uint8_t value) : header_(atom::kUint1) { data_[0] = value; }

COpalDataAtom::COpalDataAtom(const Uid& uid) { SetUid(uid); }

COpalDataAtom::COpalDataAtom(std::span<const Byte> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0 || n > atom::kMaxData) return;
  // Under 16 bytes the header is 0xA0 plus the length. From 16 to 32 bytes it is 0xD000 plus the
  // length: 20 bytes give 0xD014 and go out as D0 14 followed by the bytes.
  header_ = static_cast<std::uint16_t>(n < 16 ? atom::kShortBytes + n : atom::kMediumBytes + n);
  std::copy(bytes.begin(), bytes.end(), data_.begin());
}

void COpalDataAtom::SetUint4(std::uint32_t value) {
  Reset();
  header_ = atom::kUint4;
  // Integers are stored least significant byte first and Encode reverses them, so 0x12345678 goes
  // out as 84 12 34 56 78.
  layout::store_le(data_.data(), value, 4);
}

void COpalDataAtom::SetUid(const Uid& uid) {
  Reset();
  header_ = static_cast<std::uint16_t>(atom::kShortBytes + uid.size());
  std::copy(uid.begin(), uid.end(), data_.begin());
}

void COpalDataAtom::Reset() {
  header_ = atom::kEmpty;
  data_.fill(0);
}

bool COpalDataAtom::is_integer() const {
  // Headers 0x81 to 0x8F are integers of (header minus 0x80) bytes.
  return header_ > 0x80 && header_ <= 0x8F;
}

std::size_t COpalDataAtom::data_length() const {
  if (header_ >= atom::kMediumBytes) return header_ - atom::kMediumBytes;
  if (header_ >= atom::kShortBytes && header_ <= atom::kShortBytesMax) return header_ - atom::kShortBytes;
  if (is_integer()) return header_ - 0x80u;
  return 0;
}

std::uint64_t COpalDataAtom::integer() const {
  // Because the least significant byte comes first, capping at 8 keeps the low 64 bits of a wider
  // integer.
  return layout::load_le(data_.data(), std::min<std::size_t>(data_length(), 8));
}

// A 1-byte integer goes out as a tiny atom; tiny atoms above 0x3F are
// signed, so a larger byte keeps its header.
std::size_t COpalDataAtom::header_length() const {
  if (header_ == atom::kEmpty) return 0;
  // Example: 5 is written as the single byte 05, while 0x50 needs 81 50.
  if (header_ == atom::kUint1) return data_[0] < 0x40 ? 0 : 1;
  if (header_ >= atom::kMediumBytes) return 2;
  return 1;
}

std::uint64_t COpalDataAtom::EncodedSize() const {
  if (header_ == atom::kEmpty) return 0;
  return header_length() + data_length();
}

std::uint64_t COpalDataAtom::Encode(std::span<Byte> out) const {
  const std::uint64_t size = EncodedSize();
  if (size == 0 || out.size() < size) return 0;
  Byte* at = out.data();
  if (header_ >= atom::kMediumBytes) {
    *at++ = atom::kMediumByte;
    *at++ = static_cast<Byte>(data_length());
  } else if (header_length() == 1) {
    *at++ = static_cast<Byte>(header_);
  }
  const std::size_t n = data_length();
  if (is_integer()) {
    for (std::size_t i = 0; i < n; ++i) at[i] = data_[n - 1 - i];  // big-endian
  } else {
    std::copy_n(data_.begin(), n, at);
  }
  return size;
}

std::uint64_t COpalDataAtom::DecodeNested(std::span<const Byte> in, int) {
  // Resetting first means every refusal leaves the atom empty; depth is unused because an atom
  // holds no tokens.
  Reset();
  if (in.empty()) return 0;
  const Byte b = in[0];
  if (b <= atom::kTinyMax) {
    // Any first byte up to 0x80 becomes a one-byte integer holding that byte, with one byte
    // consumed.
    header_ = atom::kUint1;
    data_[0] = b;
    return 1;
  }
  std::size_t header_bytes = 1;
  std::uint16_t header = b;
  if (b == atom::kMediumByte) {
    // A medium atom needs its length byte, and that length must be from 1 to 32 so it fits data_.
    if (in.size() < 2 || in[1] == 0 || in[1] > atom::kMaxData) return 0;
    header_bytes = 2;
    header = static_cast<std::uint16_t>(atom::kMediumBytes + in[1]);
  } else if (!(b <= atom::kIntegerMax) && !(b >= atom::kShortBytes && b <= atom::kShortBytesMax)) {
    return 0;  // signed, continued or long atoms, and control tokens
  }
  header_ = header;
  const std::size_t n = data_length();
  if (in.size() < header_bytes + n) {
    Reset();
    return 0;
  }
  // Example: 84 00 00 10 01 holds four data bytes; data_ becomes 01 10 00 00, integer() is 0x1001,
  // and 5 bytes are consumed.
  const Byte* value = in.data() + header_bytes;
  if (is_integer()) {
    for (std::size_t i = 0; i < n; ++i) data_[i] = value[n - 1 - i];  // to host order
  } else {
    std::copy_n(value, n, data_.begin());
  }
  return header_bytes + n;
}

// --- lists ---

COpalList::COpalList(const COpalList& other) : COpalData() { *this = other; }

COpalList& COpalList::operator=(const COpalList& other) {
  // Without this check, clearing elements_ would destroy the source before it is copied.
  if (this == &other) return *this;
  elements_.clear();
  for (const auto& e : other.elements_) AppendCopy(*e);
  return *this;
}

void COpalList::Append(std::unique_ptr<COpalData> element) {
  // A null element, such as Clone's answer for an unknown class, is dropped.
  if (element) elements_.push_back(std::move(element));
}

void COpalList::AppendCopy(const COpalData& element) { Append(Clone(element)); }

void COpalList::Reset() { elements_.clear(); }

std::uint64_t COpalList::EncodedSize() const {
  // Two bytes for StartList and EndList; an empty list encodes as F0 F1.
  std::uint64_t size = 2;
  for (const auto& e : elements_) size += e->EncodedSize();
  return size;
}

std::uint64_t COpalList::Encode(std::span<Byte> out) const {
  const std::uint64_t size = EncodedSize();
  if (out.size() < size) return 0;
  std::uint64_t at = 0;
  out[at++] = token::kStartList;
  for (const auto& e : elements_) at += e->Encode(out.subspan(at));
  out[at++] = token::kEndList;
  return at;
}

std::uint64_t COpalList::DecodeNested(std::span<const Byte> in, int depth) {
  // The call is qualified so that a COpalMethodStatus is emptied here rather than refilled with
  // its placeholder atoms.
  COpalList::Reset();
  if (in.empty() || in[0] != token::kStartList || depth >= kMaxNesting) return 0;
  std::uint64_t at = 1;
  while (at < in.size()) {
    // The count includes the EndList byte: F0 05 F1 consumes 3.
    if (in[at] == token::kEndList) return at + 1;
    std::uint64_t used = 0;
    auto element = decode_element(in.subspan(at), depth + 1, &used);
    if (!element) break;
    elements_.push_back(std::move(element));
    at += used;
  }
  // Reached when an element is unreadable or the input ends before EndList.
  COpalList::Reset();  // not closed inside the bytes given
  return 0;
}

// --- named values ---

COpalNamePair::COpalNamePair(const COpalDataAtom& name, const COpalData& value)
    : name_(name), value_(Clone(value)) {}

COpalNamePair::COpalNamePair(const COpalNamePair& other)
    : COpalData(), name_(other.name_), value_(other.value_ ? Clone(*other.value_) : nullptr) {}

COpalNamePair& COpalNamePair::operator=(const COpalNamePair& other) {
  if (this == &other) return *this;
  name_ = other.name_;
  value_ = other.value_ ? Clone(*other.value_) : nullptr;
  return *this;
}

void COpalNamePair::Reset() {
  name_.Reset();
  value_.reset();
}

std::uint64_t COpalNamePair::EncodedSize() const {
  const std::uint64_t value = value_ ? value_->EncodedSize() : 0;
  // Without a name only the value is written, with no StartName or EndName around it.
  if (name_.empty()) return value;
  return 2 + name_.EncodedSize() + value;
}

std::uint64_t COpalNamePair::Encode(std::span<Byte> out) const {
  const std::uint64_t size = EncodedSize();
  if (size == 0 || out.size() < size) return 0;
  // A nonzero size with an empty name means value_ is set.
  if (name_.empty()) return value_->Encode(out);
  std::uint64_t at = 0;
  out[at++] = token::kStartName;
  at += name_.Encode(out.subspan(at));
  if (value_) at += value_->Encode(out.subspan(at));
  out[at++] = token::kEndName;
  return at;
}

std::uint64_t COpalNamePair::DecodeNested(std::span<const Byte> in, int depth) {
  Reset();
  if (in.empty() || in[0] != token::kStartName || depth >= kMaxNesting) return 0;
  std::uint64_t at = 1;
  const std::uint64_t name = name_.DecodeNested(in.subspan(at), depth + 1);
  if (name == 0) return 0;
  at += name;
  // The value is optional: F2 01 F3 has a name and no value.
  if (at < in.size() && in[at] != token::kEndName) {
    std::uint64_t used = 0;
    value_ = decode_element(in.subspan(at), depth + 1, &used);
    at += used;
  }
  // A failed value read leaves at on a byte other than EndName, so the pair is refused here.
  // Example: F2 01 05 F3 gives name 1, value 5 and 4 bytes consumed.
  if (at >= in.size() || in[at] != token::kEndName) {
    Reset();
    return 0;
  }
  return at + 1;
}

// --- status list ---

COpalMethodStatus::COpalMethodStatus() { Reset(); }

void COpalMethodStatus::Reset() {
  COpalList::Reset();
  // Each of the three zero atoms encodes as one tiny byte, so a status list that has not been read
  // encodes as F0 00 00 00 F1.
  for (int i = 0; i < 3; ++i) Append(std::make_unique<COpalDataAtom>(std::uint8_t{0}));
  status_ = status::kFail;
}

std::uint64_t COpalMethodStatus::DecodeNested(std::span<const Byte> in, int depth) {
  const std::uint64_t used = COpalList::DecodeNested(in, depth);
  // An empty list, F0 F1, is too short to carry a status.
  if (used < 3) {
    Reset();
    return 0;
  }
  // Takes the byte after StartList, which is the status when the drive sends it as a tiny atom: F0
  // 00 00 00 F1 gives 0.
  status_ = in[1];
  return used;
}

// --- method call ---

void COpalCmdPayload::Reset() {
  invoking_uid.Reset();
  method_uid.Reset();
  args.Reset();
}

std::uint64_t COpalCmdPayload::EncodedSize() const {
  return 2 + invoking_uid.EncodedSize() + method_uid.EncodedSize() + args.EncodedSize() +
         status_list.EncodedSize();
}

std::uint64_t COpalCmdPayload::Encode(std::span<Byte> out) const {
  const std::uint64_t size = EncodedSize();
  if (out.size() < size) return 0;
  std::uint64_t at = 0;
  out[at++] = token::kCall;
  at += invoking_uid.Encode(out.subspan(at));
  at += method_uid.Encode(out.subspan(at));
  at += args.Encode(out.subspan(at));
  out[at++] = token::kEndOfData;
  at += status_list.Encode(out.subspan(at));
  return at;
}

std::uint64_t COpalCmdPayload::DecodeNested(std::span<const Byte> in, int depth) {
  // The check comes before Reset, so input that does not start with Call leaves the earlier
  // contents in place.
  if (in.empty() || in[0] != token::kCall || depth >= kMaxNesting) return 0;
  Reset();
  std::uint64_t at = 1;
  // Any atom is accepted as either UID, but the arguments must be a list.
  for (COpalData* part : {static_cast<COpalData*>(&invoking_uid), static_cast<COpalData*>(&method_uid),
                          static_cast<COpalData*>(&args)}) {
    const std::uint64_t used = part->DecodeNested(in.subspan(at), depth + 1);
    if (used == 0) return 0;
    at += used;
  }
  if (at >= in.size() || in[at] != token::kEndOfData) return 0;
  ++at;
  const std::uint64_t used = status_list.DecodeNested(in.subspan(at), depth + 1);
  if (used == 0) return 0;
  return at + used;
}

std::unique_ptr<COpalData> Clone(const COpalData& element) {
  // A COpalMethodStatus matches the COpalList case and comes back as a plain list without its
  // status; a COpalCmdPayload gets null.
  if (const auto* a = dynamic_cast<const COpalDataAtom*>(&element)) return std::make_unique<COpalDataAtom>(*a);
  if (const auto* l = dynamic_cast<const COpalList*>(&element)) return std::make_unique<COpalList>(*l);
  if (const auto* p = dynamic_cast<const COpalNamePair*>(&element)) return std::make_unique<COpalNamePair>(*p);
  return nullptr;
}

}  // namespace vorna::opal
