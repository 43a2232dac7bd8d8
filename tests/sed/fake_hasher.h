// A password hasher for tests: writes a known pattern, records what it was
// given, or fails.
#pragma once

#include <string>

#include "vornaserver/sed/opal_pwd_hash.h"

namespace vorna::test {

// Test double for COpalPwdHash. Both overloads return the value given to the constructor, so a
// nonzero value makes every hash call report failure.
class FakeHasher final : public opal::COpalPwdHash {
 public:
  explicit FakeHasher(int result = 0) : result_(result) {}
  // The vector form records nothing and leaves `output` untouched.
  int HashPassword(const std::vector<opal::Byte>&, std::uint32_t, const std::vector<opal::Byte>&,
                   std::vector<opal::Byte>&) const override {
    return result_;
  }
  // Records the password, the iteration count and the salt length, but not the salt bytes. It
  // fills the output with 0xC0, 0xC1, 0xC2 and so on, so a key in a frame is recognisable. The
  // fill happens even when it returns a failure.
  int HashPassword(const opal::Byte* password, std::uint32_t password_length, std::uint32_t iterations,
                   const opal::Byte*, std::uint32_t salt_length, opal::Byte* output,
                   std::uint32_t output_length) const override {
    last_password.assign(reinterpret_cast<const char*>(password), password_length);
    last_iterations = iterations;
    last_salt_length = salt_length;
    for (std::uint32_t i = 0; i < output_length; ++i) output[i] = static_cast<opal::Byte>(0xC0 + i);
    return result_;
  }
  // These are mutable because HashPassword is const and must still record what it was given.
  mutable std::string last_password;
  mutable std::uint32_t last_iterations = 0;
  mutable std::uint32_t last_salt_length = 0;

 private:
  int result_;
};

}  // namespace vorna::test
