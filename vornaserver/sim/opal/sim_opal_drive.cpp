/*
 * Plays the drive's end of TCG security send and receive. send logs every request, passes
 * protocol-2 STACK_RESET requests to manage_com_id and TCG frames on a configured ComID to handle,
 * which tokenizes the SubPacket, dispatches EndOfSession, StartSession or Set, and wraps the reply
 * with answer. Replies wait in pending_ (or management_answers_) under their ComID until one
 * receive takes them, while Level 0 Discovery is rebuilt on every receive of kLevel0ComId.
 * configure derives the credential and resets the lock, try and session state that start_session
 * and set read and change. Every public method here takes mutex_.
 */
#include "vornaserver/sim/opal/sim_opal_drive.h"

#include <openssl/evp.h>

#include <algorithm>
#include <type_traits>

#include "vornaserver/platform/os/errors.h"
#include "vornaserver/sed/opal_host_challenge.h"
#include "vornaserver/sed/opal_uids.h"

namespace vorna::sim {
namespace {

using namespace opal;

// The drive reads a call as a flat run of tokens: control tokens, unsigned
// integers and byte strings.
struct Token {
  // Only the field matching kind is meaningful: control for kControl, value for kInteger, bytes
  // for kBytes.
  enum Kind { kControl, kInteger, kBytes } kind = kControl;
  Byte control = 0;
  std::uint64_t value = 0;
  std::vector<Byte> bytes;

  bool is(Byte c) const { return kind == kControl && control == c; }
  // Lengths are compared too, so a byte string of any other length never matches a UID.
  bool is_uid(const Uid& uid) const {
    return kind == kBytes && std::equal(bytes.begin(), bytes.end(), uid.begin(), uid.end());
  }
};

// Returns nullopt on a header byte outside the ranges below or an atom running past the end, so a
// returned list accounts for every input byte.
std::optional<std::vector<Token>> tokenize(std::span<const Byte> in) {
  std::vector<Token> out;
  std::size_t at = 0;
  while (at < in.size()) {
    const Byte b = in[at];
    Token t;
    std::size_t header = 1, length = 0;
    // Tiny atom: the byte itself is the value, 0 to 0x3F, with no bytes following.
    if (b < 0x40) {
      t.kind = Token::kInteger;
      t.value = b;
    } else if (b >= 0x80 && b <= 0x88) {
      t.kind = Token::kInteger;
      length = b & 0x0F;
    } else if (b >= 0xA0 && b <= 0xAF) {
      t.kind = Token::kBytes;
      length = b & 0x0F;
    } else if (b == 0xD0) {
      if (at + 1 >= in.size()) return std::nullopt;
      t.kind = Token::kBytes;
      header = 2;
      length = in[at + 1];
    } else if (b >= 0xF0) {
      t.control = b;
    } else {
      return std::nullopt;
    }
    // Checked before any atom byte is read.
    if (at + header + length > in.size()) return std::nullopt;
    for (std::size_t i = 0; i < length; ++i) {
      const Byte v = in[at + header + i];
      // Big-endian accumulation: 84 00 00 10 01 yields 0x1001.
      if (t.kind == Token::kInteger) t.value = t.value << 8 | v;
      else t.bytes.push_back(v);
    }
    out.push_back(std::move(t));
    at += header + length;
  }
  return out;
}

// Status list F0 status 00 00 F1; only the low byte of status is sent.
std::vector<Byte> status_list(std::uint32_t status) {
  return {token::kStartList, static_cast<Byte>(status), 0x00, 0x00, token::kEndList};
}

void append(std::vector<Byte>& out, std::initializer_list<Byte> bytes) { out.insert(out.end(), bytes); }

// Four-byte unsigned atom, big-endian: 0x1001 becomes 84 00 00 10 01.
void append_uint4(std::vector<Byte>& out, std::uint32_t v) {
  out.push_back(0x84);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<Byte>(v >> shift));
}

// 0xA8 is the short byte-string header for eight bytes, as tokenize reads it back.
void append_uid(std::vector<Byte>& out, const Uid& uid) {
  out.push_back(0xA8);
  out.insert(out.end(), uid.begin(), uid.end());
}

// The session manager's SyncSession: the two session numbers, or none when
// the session is refused with `status`.
std::vector<Byte> sync_session(std::optional<std::pair<std::uint32_t, std::uint32_t>> sessions,
                               std::uint32_t status) {
  // Built as F8 SMUID SyncSession F0 [host tper] F1 F9 and then the status list; a refusal leaves
  // the inner list empty.
  std::vector<Byte> out{token::kCall};
  append_uid(out, GetObjectUid(kSmuidIndex));
  append_uid(out, kSyncSessionUid);
  out.push_back(token::kStartList);
  if (sessions) {
    append_uint4(out, sessions->first);
    append_uint4(out, sessions->second);
  }
  append(out, {token::kEndList, token::kEndOfData});
  const auto list = status_list(status);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// A method result with an empty value list, followed by the status list.
std::vector<Byte> method_answer(std::uint32_t status) {
  std::vector<Byte> out{token::kStartList, token::kEndList, token::kEndOfData};
  const auto list = status_list(status);
  out.insert(out.end(), list.begin(), list.end());
  return out;
}

// One Level 0 feature descriptor.
void append_feature(std::vector<Byte>& out, std::uint16_t code, std::vector<Byte> data) {
  // Descriptor header: feature code big-endian, version byte 0x10, then the data length in one
  // byte.
  append(out, {static_cast<Byte>(code >> 8), static_cast<Byte>(code), 0x10,
               static_cast<Byte>(data.size())});
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

// Returns the drive to power-on state: new config, derived credential, lock state, try count, no
// session and no queued TCG answers. The credential is PBKDF2-HMAC-SHA1 of the configured text
// with kChallengeSalt and kChallengeIterations, 32 bytes long, and start_session accepts only a
// HostChallenge equal to it.
void SimOpalDrive::configure(const OpalDriveConfig& config) {
  std::lock_guard lock(mutex_);
  config_ = config;
  credential_.fill(0);
  PKCS5_PBKDF2_HMAC_SHA1(config.credential.data(), static_cast<int>(config.credential.size()),
                         kChallengeSalt.data(), static_cast<int>(kChallengeSalt.size()),
                         static_cast<int>(kChallengeIterations), static_cast<int>(credential_.size()),
                         credential_.data());
  // With locking_enabled false the drive starts unlocked whatever locked says.
  read_locked_ = write_locked_ = config.locking_enabled && config.locked;
  failed_tries_ = 0;
  session_.reset();
  pending_.clear();
}

std::vector<Byte> SimOpalDrive::discovery() const {
  // Header bytes start zeroed and are filled at the end, once the total size is known.
  std::vector<Byte> out(Level0Header::kSize, 0);
  append_feature(out, feature::kTper, {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Byte flags = feature::kLockingSupported;
  if (config_.locking_enabled) flags |= feature::kLockingEnabled;
  // Locked is reported when either direction is locked, so the flag follows Set.
  if (config_.locking_enabled && (read_locked_ || write_locked_)) flags |= feature::kLocked;
  append_feature(out, feature::kLocking, {flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  if (config_.empty_feature_before_ssc) append_feature(out, feature::kDataStore, {});
  // std::map iterates by ascending feature code, so SSC descriptors come out sorted by code.
  for (const auto& [code, com_id] : config_.ssc) {
    // Opal 1 data is 12 bytes, the others 16; the base ComID goes big-endian in the first two
    // bytes.
    std::vector<Byte> data(code == feature::kOpalV1 ? 12 : 16, 0);
    data[0] = static_cast<Byte>(com_id >> 8);
    data[1] = static_cast<Byte>(com_id);
    data[3] = 1;  // one ComID
    append_feature(out, code, data);
  }
  // The parameter length leaves out the 4-byte length field itself.
  put_be<Level0Header::ParameterLength>(out, static_cast<std::uint32_t>(out.size() - 4));
  put_be<Level0Header::Revision>(out, std::uint32_t{1});
  return out;
}

DWord SimOpalDrive::send(std::uint8_t protocol, std::uint16_t com_id, std::span<const Byte> payload) {
  std::lock_guard lock(mutex_);
  // Logged before the fault check, so sends() also shows sends an injected fault failed.
  sends_.push_back(OpalSend{protocol, com_id, {payload.begin(), payload.end()}});
  if (auto code = faults_.take(OpalCall::kSend)) return static_cast<DWord>(*code);
  if (protocol == kProtocolComIdManagement) return manage_com_id(com_id, payload);
  if (protocol != kProtocolTcg) return os::err::kInvalidParameter;
  const bool known = std::any_of(config_.ssc.begin(), config_.ssc.end(),
                                 [&](const auto& s) { return s.second == com_id; });
  // An unread earlier answer on this ComID is dropped, so receive gives only the reply to the
  // latest send; if handle rejects the frame nothing is queued and receive returns an empty
  // ComPacket.
  pending_.erase(com_id);
  if (!known) return os::err::kSuccess;  // a ComID the drive does not have: nothing to answer
  auto reply = handle(payload);
  if (!reply.empty()) {
    // Overwrites the ComLength that answer set, leaving the rest of the frame as built.
    if (auto length = faults_.take(OpalCall::kAnswerLength)) {
      put_be<Frame::ComLength>(reply, static_cast<std::uint32_t>(*length));
    }
    // answer leaves ComId zero; it is stamped here with the ComID the request came on.
    put_be<Frame::ComId>(reply, com_id);
    pending_[com_id] = std::move(reply);
  }
  return os::err::kSuccess;
}

DWord SimOpalDrive::receive(std::uint8_t protocol, std::uint16_t com_id, std::span<Byte> out) {
  std::lock_guard lock(mutex_);
  if (auto code = faults_.take(OpalCall::kReceive)) return static_cast<DWord>(*code);
  if (protocol == kProtocolComIdManagement) {
    // Protocol-2 answers are one-shot: out is zeroed, at most out.size() bytes are copied, and the
    // answer is forgotten.
    std::fill(out.begin(), out.end(), Byte{0});
    if (auto it = management_answers_.find(com_id); it != management_answers_.end()) {
      std::copy_n(it->second.begin(), std::min(it->second.size(), out.size()), out.begin());
      management_answers_.erase(it);
    }
    return os::err::kSuccess;
  }
  if (protocol != kProtocolTcg) return os::err::kInvalidParameter;
  std::fill(out.begin(), out.end(), Byte{0});
  std::vector<Byte> bytes;
  // Discovery is never queued, so repeated reads are all answered.
  if (com_id == kLevel0ComId) {
    bytes = discovery();
  } else if (auto it = pending_.find(com_id); it != pending_.end()) {
    bytes = std::move(it->second);
    pending_.erase(it);
  } else {
    // Nothing to answer: an empty ComPacket.
    bytes.assign(Frame::kComHeaderSize, 0);
    put_be<Frame::ComId>(bytes, com_id);
  }
  // Answers longer than out are cut short; anything past the answer stays zero.
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return os::err::kSuccess;
}

DWord SimOpalDrive::manage_com_id(std::uint16_t com_id, std::span<const Byte> request) {
  const bool known = std::any_of(config_.ssc.begin(), config_.ssc.end(),
                                 [&](const auto& s) { return s.second == com_id; });
  // Refuses unknown ComIDs, requests shorter than kRequestSize, and requests whose ComId or
  // request code fields disagree.
  if (!known || request.size() < StackReset::kRequestSize ||
      get_be<StackReset::ComId, std::uint16_t>(request) != com_id ||
      get_be<StackReset::RequestCode, std::uint32_t>(request) != StackReset::kRequestCode) {
    return os::err::kInvalidParameter;
  }
  calls_.push_back("StackReset");
  // The single open session is closed whatever ComID it was opened on; only this ComID's queued
  // TCG answer is dropped.
  session_.reset();
  pending_.erase(com_id);
  std::vector<Byte> answer(StackReset::kAnswerSize, 0);
  put_be<StackReset::ComId>(std::span(answer), com_id);
  put_be<StackReset::RequestCode>(std::span(answer), StackReset::kRequestCode);
  put_be<StackReset::AvailableLength>(std::span(answer), std::uint16_t{4});
  // Waits for a protocol-2 receive on this ComID; a second reset before then replaces it.
  management_answers_[com_id] = std::move(answer);
  return os::err::kSuccess;
}

DWord SimOpalDrive::io_error(bool write) const {
  std::lock_guard lock(mutex_);
  // Data I/O gets kAccessDenied while the direction asked for is locked.
  return (write ? write_locked_ : read_locked_) ? os::err::kAccessDenied : os::err::kSuccess;
}

// A frame too short for its headers, or whose SubLength runs past its end, yields an empty vector,
// and send then queues nothing.
std::vector<Byte> SimOpalDrive::handle(std::span<const Byte> frame) {
  if (frame.size() < Frame::kPayloadOffset) return {};
  const auto length = get_be<Frame::SubLength, std::uint32_t>(frame);
  // Subtracting on the frame side, after the size check, keeps a huge SubLength from wrapping a
  // sum.
  if (length > frame.size() - Frame::kPayloadOffset) return {};
  const auto payload = frame.subspan(Frame::kPayloadOffset, length);
  const auto tper = get_be<Frame::TperSession, std::uint32_t>(frame);
  const auto host = get_be<Frame::HostSession, std::uint32_t>(frame);
  // EndOfSession closes the session only when both numbers in the frame match, but is answered
  // either way.
  if (payload.size() == 1 && payload[0] == token::kEndOfSession) {
    calls_.push_back("EndOfSession");
    if (session_ && session_->tper == tper && session_->host == host) session_.reset();
    const Byte end = token::kEndOfSession;
    return answer(std::span(&end, 1), tper, host);
  }
  const auto tokens = tokenize(payload);
  // A call is recognized by its first three tokens: F8, target UID, method UID.
  if (tokens && tokens->size() >= 3 && (*tokens)[0].is(token::kCall)) {
    const auto& target = (*tokens)[1];
    const auto& method = (*tokens)[2];
    if (target.is_uid(GetObjectUid(kSmuidIndex)) && method.is_uid(GetMethodUid(kStartSessionIndex))) {
      calls_.push_back("StartSession");
      // Session-manager answers carry session numbers 0 and 0.
      return answer(start_session(payload), 0, 0);
    }
    // Set is picked by method UID alone; set checks that the target is the global range.
    if (method.is_uid(GetMethodUid(kSetIndex))) {
      calls_.push_back("Set");
      return answer(set(payload, tper, host), tper, host);
    }
  }
  calls_.push_back("?");
  return answer(method_answer(status::kInvalidParameter), tper, host);
}

std::vector<Byte> SimOpalDrive::start_session(std::span<const Byte> payload) {
  if (auto refused = faults_.take(OpalCall::kStartSession)) {
    return sync_session(std::nullopt, static_cast<std::uint32_t>(*refused));
  }
  // F8 SMUID StartSession F0 HSN SPID Write [F2 name value F3]... F1 F9 status
  const auto t = *tokenize(payload);
  // handle already tokenized this same payload, so the optional holds a value. Fixed positions:
  // t[4] is the host session number, t[5] the Locking SP, t[6] an integer; named parameters start
  // at t[7].
  if (t.size() < 8 || !t[3].is(token::kStartList) || t[4].kind != Token::kInteger ||
      !t[5].is_uid(GetObjectUid(kLockingSpIndex)) || t[6].kind != Token::kInteger) {
    return sync_session(std::nullopt, status::kInvalidParameter);
  }
  const auto host = static_cast<std::uint32_t>(t[4].value);
  std::optional<std::vector<Byte>> challenge;
  bool admin1 = false;
  std::size_t i = 7;
  // Each named parameter is four tokens F2 name value F3: name 0 with a byte string is the
  // challenge, and the last name 3 must be Admin1. A malformed group stops the loop, and the F1
  // check below then fails.
  for (; i + 3 < t.size() && t[i].is(token::kStartName); i += 4) {
    if (!t[i + 3].is(token::kEndName) || t[i + 1].kind != Token::kInteger) break;
    if (t[i + 1].value == 0 && t[i + 2].kind == Token::kBytes) challenge = t[i + 2].bytes;
    if (t[i + 1].value == 3) admin1 = t[i + 2].is_uid(GetObjectUid(kAdmin1Index));
  }
  if (i >= t.size() || !t[i].is(token::kEndList) || !admin1) {
    return sync_session(std::nullopt, status::kInvalidParameter);
  }
  // Checked before the challenge, so at the limit even the right credential is refused and the
  // count stops growing; with 5, the sixth try after five wrong ones gets kAuthorityLockedOut
  // until configure runs.
  if (config_.try_limit > 0 && failed_tries_ >= config_.try_limit) {
    return sync_session(std::nullopt, status::kAuthorityLockedOut);
  }
  // A missing challenge is a failed try, and the challenge must be exactly the 32 credential
  // bytes.
  if (!challenge || !std::equal(challenge->begin(), challenge->end(), credential_.begin(), credential_.end())) {
    ++failed_tries_;
    return sync_session(std::nullopt, status::kNotAuthorized);
  }
  failed_tries_ = 0;
  // Success replaces any open session; tper numbers rise from 0x1001 and configure does not reset
  // them.
  session_ = Session{host, next_tper_session_++};
  return sync_session(std::pair{host, session_->tper}, status::kSuccess);
}

std::vector<Byte> SimOpalDrive::set(std::span<const Byte> payload, std::uint32_t tper, std::uint32_t host) {
  if (auto status = faults_.take(OpalCall::kSet)) return method_answer(static_cast<std::uint32_t>(*status));
  // Only the open session's own numbers may Set.
  if (!session_ || session_->tper != tper || session_->host != host) {
    return method_answer(status::kInvalidParameter);
  }
  // F8 GlobalRange Set F0 F2 01 F0 [F2 column value F3]... F1 F3 F1 F9 status
  const auto t = *tokenize(payload);
  if (t.size() < 9 || !t[1].is_uid(GetObjectUid(kGlobalRangeIndex)) || !t[4].is(token::kStartName) ||
      t[5].kind != Token::kInteger || t[5].value != 1 || !t[6].is(token::kStartList)) {
    return method_answer(status::kInvalidParameter);
  }
  // Changes go to copies stored only after the whole list parses, so a malformed Set leaves both
  // locks as they were.
  bool read_locked = read_locked_, write_locked = write_locked_;
  std::size_t i = 7;
  for (; i + 3 < t.size() && t[i].is(token::kStartName); i += 4) {
    if (!t[i + 3].is(token::kEndName) || t[i + 2].kind != Token::kInteger) {
      return method_answer(status::kInvalidParameter);
    }
    // Column 7 sets the read lock and 8 the write lock, nonzero meaning locked; other
    // integer-valued columns pass and are ignored.
    if (t[i + 1].value == 7) read_locked = t[i + 2].value != 0;
    if (t[i + 1].value == 8) write_locked = t[i + 2].value != 0;
  }
  if (i >= t.size() || !t[i].is(token::kEndList)) return method_answer(status::kInvalidParameter);
  read_locked_ = read_locked;
  write_locked_ = write_locked;
  return method_answer(status::kSuccess);
}

std::vector<Byte> SimOpalDrive::answer(std::span<const Byte> payload, std::uint32_t tper,
                                       std::uint32_t host) {
  // ComLength covers the Packet header plus the packet length, PacketLength comes from
  // Frame::packet_length, and SubLength is the payload's exact size; ComId stays zero for send to
  // fill in.
  std::vector<Byte> out(Frame::total_size(payload.size()), 0);
  const std::uint32_t packet = Frame::packet_length(payload.size());
  put_be<Frame::ComLength>(out, static_cast<std::uint32_t>(packet + Frame::kPacketHeaderSize));
  put_be<Frame::TperSession>(out, tper);
  put_be<Frame::HostSession>(out, host);
  put_be<Frame::PacketLength>(out, packet);
  put_be<Frame::SubLength>(out, static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + Frame::kPayloadOffset);
  return out;
}

// Each test reader takes mutex_ and returns a value or copy, so tests can read while another
// thread drives the drive.
bool SimOpalDrive::read_locked() const {
  std::lock_guard lock(mutex_);
  return read_locked_;
}
bool SimOpalDrive::write_locked() const {
  std::lock_guard lock(mutex_);
  return write_locked_;
}
int SimOpalDrive::failed_tries() const {
  std::lock_guard lock(mutex_);
  return failed_tries_;
}
bool SimOpalDrive::session_open() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}
std::vector<std::string> SimOpalDrive::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<OpalSend> SimOpalDrive::sends() const {
  std::lock_guard lock(mutex_);
  return sends_;
}

}  // namespace vorna::sim
