// The message of the std::runtime_error a call throws, or "(no error)".
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace test_support {

inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace test_support
