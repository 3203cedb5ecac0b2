#pragma once
// Environment guard for tests that set proxy or other variables the code under test reads.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dm::test {

// Sets and unsets environment variables, restoring every one it touched when it goes away.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Unsets every proxy variable in both spellings, so tests reach 127.0.0.1 directly.
  void clear_proxies();

 private:
  void save(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace dm::test
