#pragma once

#include <cstdint>
#include <map>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/errors.hpp"

// libdbus's types, so that users of the value type need not see the C API.
struct DBusMessage;
struct DBusMessageIter;

namespace damvex {

// D-Bus error names the layer gives its own failures (the bus and its peers give theirs).
inline constexpr const char* dbus_error_failed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* dbus_error_invalid_args = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* dbus_error_invalid_signature = "org.freedesktop.DBus.Error.InvalidSignature";
inline constexpr const char* dbus_error_timeout = "org.freedesktop.DBus.Error.Timeout";
inline constexpr const char* dbus_error_disconnected = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr const char* dbus_error_service_unknown = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr const char* dbus_error_unknown_method = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* dbus_error_unknown_interface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* dbus_error_unknown_property = "org.freedesktop.DBus.Error.UnknownProperty";
// A call that its caller's stop test ended; D-Bus has no standard name for it.
inline constexpr const char* dbus_error_cancelled = "damvex.Error.Cancelled";

// A failed D-Bus operation: an error reply (its D-Bus name and message), a time-out, a stop, a
// lost bus, or data that a caller passed or a peer sent and that D-Bus cannot carry or that has
// another type than expected. Its texts never hold argument or reply values, only names and
// signatures, because secrets pass through the layer.
class DbusCallError : public Error {
 public:
  DbusCallError(std::string name, std::string message,
                std::source_location where = std::source_location::current());
  const std::string& name() const noexcept { return name_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string name_;
  std::string message_;
};

struct DbusDictEntry;

// One D-Bus value of any complete type the clients use: the basic types (without Unix file
// descriptors), object paths, signatures, arrays (`ay` held as bytes), dicts, structs and
// variants. It knows its signature; the accessors throw DbusCallError when the value has another
// type, so that a peer's unexpected answer is an error like any other bus error.
class DbusValue {
 public:
  DbusValue();  // no value yet; its signature is empty and it cannot be sent
  DbusValue(const DbusValue&);
  DbusValue(DbusValue&&) noexcept;
  DbusValue& operator=(const DbusValue&);
  DbusValue& operator=(DbusValue&&) noexcept;
  ~DbusValue();

  static DbusValue byte(std::uint8_t v);
  static DbusValue boolean(bool v);
  static DbusValue int16(std::int16_t v);
  static DbusValue uint16(std::uint16_t v);
  static DbusValue int32(std::int32_t v);
  static DbusValue uint32(std::uint32_t v);
  static DbusValue int64(std::int64_t v);
  static DbusValue uint64(std::uint64_t v);
  static DbusValue float64(double v);
  // The text must be UTF-8 without NUL; that is checked when it is sent.
  static DbusValue string(std::string v);
  static DbusValue object_path(std::string v);
  static DbusValue type_signature(std::string v);
  static DbusValue bytes(std::vector<std::uint8_t> v);
  // An array whose items all have `element_signature` (one complete type); an empty array needs
  // it to know its type.
  static DbusValue array(std::string element_signature, std::vector<DbusValue> items);
  static DbusValue strings(const std::vector<std::string>& items);  // as
  // `a{kv}`: `key_signature` is a basic type; the entries keep their order.
  static DbusValue dict(std::string key_signature, std::string value_signature, std::vector<DbusDictEntry> entries);
  static DbusValue structure(std::vector<DbusValue> fields);
  static DbusValue variant(DbusValue inner);

  const std::string& signature() const { return signature_; }

  bool as_bool() const;
  std::uint8_t as_byte() const;
  std::int16_t as_int16() const;
  std::uint16_t as_uint16() const;
  std::int32_t as_int32() const;
  std::uint32_t as_uint32() const;
  std::int64_t as_int64() const;
  std::uint64_t as_uint64() const;
  double as_double() const;
  // The text of a string, object path or signature.
  const std::string& as_string() const;
  const std::vector<std::uint8_t>& as_bytes() const;
  // The items of an array other than `ay` and other than a dict.
  const std::vector<DbusValue>& items() const;
  const std::vector<DbusDictEntry>& entries() const;
  const std::vector<DbusValue>& fields() const;
  const DbusValue& inner() const;  // of a variant
  std::vector<std::string> as_strings() const;  // of `as` or `ao`

  bool operator==(const DbusValue& other) const;

 private:
  using Storage = std::variant<std::monostate, bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                               std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                               std::vector<std::uint8_t>, std::vector<DbusValue>, std::vector<DbusDictEntry>>;
  DbusValue(std::string signature, Storage data);
  template <typename T>
  const T& held(char type) const;

  std::string signature_;
  Storage data_;
};

struct DbusDictEntry {
  DbusValue key;
  DbusValue value;
  bool operator==(const DbusDictEntry& other) const = default;
};

// The common dict shapes as maps (the variants unwrapped): `a{sv}` (the properties of one
// interface, a settings group), `a{sa{sv}}` (an object's interfaces, a connection's settings)
// and `a{oa{sa{sv}}}` (an object manager's objects).
using DbusVardict = std::map<std::string, DbusValue>;
using DbusVardicts = std::map<std::string, DbusVardict>;
using DbusManagedObjects = std::map<std::string, DbusVardicts>;

DbusValue to_dbus(const DbusVardict& v);
DbusValue to_dbus(const DbusVardicts& v);
DbusValue to_dbus(const DbusManagedObjects& v);
// Each throws DbusCallError when the value has another signature.
DbusVardict vardict_of(const DbusValue& v);
DbusVardicts vardicts_of(const DbusValue& v);
DbusManagedObjects managed_objects_of(const DbusValue& v);

// The signature of a list of values, one after the other.
std::string signature_of(const std::vector<DbusValue>& values);

// Names in D-Bus messages, checked with libdbus's own rules before anything goes to libdbus,
// whose checks would end the process.
enum class DbusName { object_path, interface, member, bus_name, error_name };
bool valid_dbus_name(DbusName kind, std::string_view name);
// Throws DbusCallError (InvalidArgs) naming `what` and the kind, never the name itself.
void check_dbus_name(DbusName kind, std::string_view name, std::string_view what);
// A single complete type (`v` for "any" is one too), and a list of them ("" for none); neither
// with Unix file descriptors, which the layer does not take.
bool valid_single_signature(std::string_view signature);
bool valid_dbus_signature(std::string_view signature);
// Text that libdbus takes: UTF-8 without NUL.
bool valid_dbus_text(std::string_view text);

// Reading and writing through libdbus's iterators. The writer checks every text, path and
// signature first and throws DbusCallError (InvalidArgs) where libdbus would end the process;
// `what` names the message in that error. The reader takes what libdbus has already validated and
// throws DbusCallError for a Unix file descriptor, which the layer does not take.
void append_dbus_value(DBusMessageIter& iter, const DbusValue& value, std::string_view what);
DbusValue read_dbus_value(DBusMessageIter& iter);
void append_dbus_args(DBusMessage* message, const std::vector<DbusValue>& args, std::string_view what);
std::vector<DbusValue> read_dbus_args(DBusMessage* message);

}  // namespace damvex
