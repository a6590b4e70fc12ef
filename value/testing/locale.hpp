// Test support: runs a check under the host locales a host may set with setlocale(LC_ALL, ...).
// Readers and writers of Python's notations must not change with them: both decimal points are
// commas, de_DE translates the system's messages, and tr_TR's single-byte character set counts
// high bytes as letters and upper-cases "i" to a dotted capital. scripts/setup.sh generates them.
// Header-only and GoogleTest-based.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

namespace value::testing {

inline constexpr const char* kHostLocales[] = {"de_DE.UTF-8", "tr_TR.ISO-8859-9"};

// Runs `check` once under each host locale, back in the C locale afterwards (also on failure).
inline void under_host_locales(const std::function<void()>& check) {
  struct Restore {
    ~Restore() { std::setlocale(LC_ALL, "C"); }
  } restore;
  for (const char* name : kHostLocales) {
    SCOPED_TRACE(std::string("locale ") + name);
    if (std::setlocale(LC_ALL, name) == nullptr) {
      ADD_FAILURE() << "locale " << name << " is missing: run scripts/setup.sh";
      continue;
    }
    check();
  }
}

}  // namespace value::testing
