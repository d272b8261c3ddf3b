#include "plugs/sem6000_fixture.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace damvex {
namespace {

using testing::line_showing_pin;

// The log check of the plug tests finds a PIN only as a whole number, and names its line.
TEST(PinInLog, OnlyAWholeNumberIsAPinAndItsLineIsNamed) {
  struct Case {
    const char* log;
    std::optional<std::string> line;
  } const cases[] = {
      {"PIN 7391", "PIN 7391"},
      {"7391,", "7391,"},
      {"17391 ms", std::nullopt},
      {"73910", std::nullopt},
      {"x17391 ms, dann PIN=7391\n", "x17391 ms, dann PIN=7391"},
      {"ok 12\n2025-01-15 11:00:00 : 173910 Bytes\n[C8:00]: alte PIN 7391 abgelehnt\nende\n",
       "[C8:00]: alte PIN 7391 abgelehnt"},
      {"/tmp/damvex-root-a7391B/var/www/html/x.dat\n", "/tmp/damvex-root-a7391B/var/www/html/x.dat"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(line_showing_pin(c.log, "7391"), c.line);
  }
}

}  // namespace
}  // namespace damvex
