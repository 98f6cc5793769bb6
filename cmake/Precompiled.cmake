# The precompiled-header lists. A header belongs here when many files include it and it is costly
# to parse: the standard library's heavy headers, fmt, nlohmann/json, SQLiteCpp. A header that
# defines macros other code tests, or that only one or two files need (Boost.Beast, OpenSSL), stays
# out: everything in the list is visible to every file of the target.
#
# The effect shows in build/.ninja_log (start and end milliseconds of each step) or with
# -ftime-report on one file.
set(KORVEL_PCH_HEADERS
  <algorithm>
  <array>
  <chrono>
  <cstdint>
  <filesystem>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <span>
  <string>
  <string_view>
  <utility>
  <variant>
  <vector>
  <expected>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <SQLiteCpp/Database.h>
  <SQLiteCpp/Statement.h>
  <SQLiteCpp/Transaction.h>)

# The test targets add GoogleTest and the stream headers the tests use for files.
set(KORVEL_TEST_PCH_HEADERS
  ${KORVEL_PCH_HEADERS}
  <fstream>
  <sstream>
  <thread>
  <gtest/gtest.h>
  <gmock/gmock.h>)
