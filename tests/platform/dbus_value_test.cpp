/*
 * Pins down how D-Bus values are built and read: the signature each shape reports, which shapes
 * cannot be built, and which reads are refused. Failing calls go as closures through `error_name`,
 * which turns the D-Bus error they throw into its name. A bad shape must give the invalid-args
 * name and a read as the wrong type the invalid-signature name, so the two kinds of failure stay
 * apart.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/dbus_value.hpp"
#include "support/dbus_test_bus.hpp"

namespace damvex::testing {
namespace {

using V = DbusValue;

// "none" means that the closure returned, so a case that wrongly succeeds fails its comparison. An
// exception of another type is not caught here and fails the test.
std::string error_name(const std::function<void()>& f) {
  try {
    f();
  } catch (const DbusCallError& e) {
    return e.name();
  }
  return "none";
}

TEST(DbusValueTest, ValuesKnowTheirSignatures) {
  EXPECT_EQ(V::variant(V::strings({"a"})).signature(), "v");
  EXPECT_EQ(V::structure({V::object_path("/"), V::bytes({1}), V::uint32(2)}).signature(), "(oayu)");
  // The element type is passed apart from the items, so an empty array still has a full signature.
  EXPECT_EQ(V::array("a{sv}", {}).signature(), "aa{sv}");
  EXPECT_EQ(to_dbus(DbusManagedObjects{}).signature(), "a{oa{sa{sv}}}");
  // An array of bytes is held as bytes however it was built.
  EXPECT_EQ(V::array("y", {V::byte(7), V::byte(0)}), V::bytes({7, 0}));
  EXPECT_EQ(signature_of({V::string("x"), to_dbus(DbusVardict{}), V::strings({})}), "sa{sv}as");
}

TEST(DbusValueTest, ShapesThatDbusCannotCarryAreRefused) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"item of another type", [] { V::array("s", {V::string("a"), V::int32(1)}); }},
      {"invalid element type", [] { V::array("z", {}); }},
      {"file descriptors", [] { V::array("h", {}); }},
      {"dict with a container key", [] { V::dict("as", "v", {}); }},
      {"dict entry of another type", [] { V::dict("s", "v", {{V::string("k"), V::int32(1)}}); }},
      {"empty struct", [] { V::structure({}); }},
      {"variant of nothing", [] { V::variant(V()); }},
  };
  for (const auto& [what, build] : cases) {
    EXPECT_EQ(error_name(build), dbus_error_invalid_args) << what;
  }
}

TEST(DbusValueTest, ReadingAValueAsAnotherTypeIsADbusError) {
  const V text = V::string("x");
  // Several rows read empty containers: the type alone decides, so `bytes({})` is refused as items
  // though it holds nothing.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"string as bool", [&] { (void)text.as_bool(); }},
      {"int16 as int32", [] { (void)V::int16(1).as_int32(); }},
      {"bytes as items", [] { (void)V::bytes({}).items(); }},
      {"dict as items", [] { (void)to_dbus(DbusVardict{}).items(); }},
      {"array as dict", [] { (void)V::strings({}).entries(); }},
      {"string as variant", [&] { (void)text.inner(); }},
      {"au as strings", [] { (void)V::array("u", {}).as_strings(); }},
      {"a{sv} of another shape", [] { (void)vardict_of(V::dict("s", "s", {})); }},
      {"a{sa{sv}} of another shape", [] { (void)vardicts_of(to_dbus(DbusVardict{})); }},
      {"no value", [] { (void)V().as_string(); }},
  };
  for (const auto& [what, read] : cases) {
    EXPECT_EQ(error_name(read), dbus_error_invalid_signature) << what;
  }
  // Object paths read as strings too, alone or in an array, while the array of `u` above does not.
  EXPECT_EQ(V::object_path("/a").as_string(), "/a");
  EXPECT_EQ(V::array("o", {V::object_path("/a")}).as_strings(), std::vector<std::string>{"/a"});
}

// libdbus reads C strings: a NUL inside would cut a name or a text short without notice.
TEST(DbusValueTest, ANulInsideANameOrATextMakesItInvalid) {
  EXPECT_TRUE(valid_dbus_name(DbusName::member, "Get"));
  // The length is passed because a plain literal would end at the NUL: "Get\0x" would become the
  // valid name "Get".
  EXPECT_FALSE(valid_dbus_name(DbusName::member, std::string("Get\0x", 5)));
  EXPECT_FALSE(valid_dbus_name(DbusName::object_path, std::string("/a\0/b", 5)));
  EXPECT_TRUE(valid_dbus_text("Grüße"));
  // The byte 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent here.
  EXPECT_FALSE(valid_dbus_text("\xc3"));
  EXPECT_FALSE(valid_dbus_text(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_single_signature(std::string("s\0", 2)));
}

}  // namespace
}  // namespace damvex::testing
