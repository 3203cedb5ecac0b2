#pragma once
// Incremental SHA-256 (OpenSSL; uses the CPU's SHA extensions where present).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace dm {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // 64 lower-case hexadecimal digits; the object must not be updated afterwards.
  std::string final_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dm
