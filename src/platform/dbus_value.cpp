#include "platform/dbus_value.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <new>

namespace damvex {

namespace {

[[noreturn]] void invalid(std::string message) { throw DbusCallError(dbus_error_invalid_args, std::move(message)); }

bool is_basic(char type) {
  return std::strchr("ybnqiuxtdsog", type) != nullptr && type != '\0';
}

const char* type_name(char type) {
  switch (type) {
    case 'y': return "byte";
    case 'b': return "boolean";
    case 'n': return "int16";
    case 'q': return "uint16";
    case 'i': return "int32";
    case 'u': return "uint32";
    case 'x': return "int64";
    case 't': return "uint64";
    case 'd': return "double";
    case 's': return "string";
    case 'o': return "object path";
    case 'g': return "signature";
    case 'a': return "array";
    case '(': return "struct";
    case 'v': return "variant";
    default: return "value";
  }
}

// Everything a message would carry is checked before the first byte goes to libdbus, so that a
// refused value leaves no half-built container behind.
void check_sendable(const DbusValue& v, std::string_view what) {
  const std::string& sig = v.signature();
  if (sig.empty()) {
    invalid(std::string(what) + ": a value without type");
  }
  switch (sig[0]) {
    case 's':
      if (!valid_dbus_text(v.as_string())) {
        invalid(std::string(what) + ": a string that is not UTF-8 without NUL");
      }
      return;
    case 'o':
      if (!valid_dbus_name(DbusName::object_path, v.as_string())) {
        invalid(std::string(what) + ": an invalid object path");
      }
      return;
    case 'g': {
      DBusError error;
      dbus_error_init(&error);
      const std::string& text = v.as_string();
      const bool ok = text.find('\0') == std::string::npos && dbus_signature_validate(text.c_str(), &error);
      dbus_error_free(&error);
      if (!ok) {
        invalid(std::string(what) + ": an invalid signature value");
      }
      return;
    }
    case 'v':
      check_sendable(v.inner(), what);
      return;
    case '(':
      for (const DbusValue& f : v.fields()) {
        check_sendable(f, what);
      }
      return;
    case 'a':
      if (sig == "ay") {
        return;
      }
      if (sig[1] == '{') {
        for (const DbusDictEntry& e : v.entries()) {
          check_sendable(e.key, what);
          check_sendable(e.value, what);
        }
      } else {
        for (const DbusValue& item : v.items()) {
          check_sendable(item, what);
        }
      }
      return;
    default:
      return;
  }
}

void append_checked(DBusMessageIter& iter, const DbusValue& v);

void append_basic(DBusMessageIter& iter, int type, const void* value) {
  if (!dbus_message_iter_append_basic(&iter, type, value)) {
    throw std::bad_alloc();
  }
}

// libdbus frees a container it could not open; one that opened is always closed here.
void append_container(DBusMessageIter& iter, int type, const char* contained, const auto& fill) {
  DBusMessageIter sub;
  if (!dbus_message_iter_open_container(&iter, type, contained, &sub)) {
    throw std::bad_alloc();
  }
  fill(sub);
  if (!dbus_message_iter_close_container(&iter, &sub)) {
    throw std::bad_alloc();
  }
}

void append_checked(DBusMessageIter& iter, const DbusValue& v) {
  const std::string& sig = v.signature();
  switch (sig[0]) {
    case 'y': {
      const std::uint8_t x = v.as_byte();
      append_basic(iter, DBUS_TYPE_BYTE, &x);
      return;
    }
    case 'b': {
      const dbus_bool_t x = v.as_bool() ? TRUE : FALSE;
      append_basic(iter, DBUS_TYPE_BOOLEAN, &x);
      return;
    }
    case 'n': {
      const dbus_int16_t x = v.as_int16();
      append_basic(iter, DBUS_TYPE_INT16, &x);
      return;
    }
    case 'q': {
      const dbus_uint16_t x = v.as_uint16();
      append_basic(iter, DBUS_TYPE_UINT16, &x);
      return;
    }
    case 'i': {
      const dbus_int32_t x = v.as_int32();
      append_basic(iter, DBUS_TYPE_INT32, &x);
      return;
    }
    case 'u': {
      const dbus_uint32_t x = v.as_uint32();
      append_basic(iter, DBUS_TYPE_UINT32, &x);
      return;
    }
    case 'x': {
      const dbus_int64_t x = v.as_int64();
      append_basic(iter, DBUS_TYPE_INT64, &x);
      return;
    }
    case 't': {
      const dbus_uint64_t x = v.as_uint64();
      append_basic(iter, DBUS_TYPE_UINT64, &x);
      return;
    }
    case 'd': {
      const double x = v.as_double();
      append_basic(iter, DBUS_TYPE_DOUBLE, &x);
      return;
    }
    case 's':
    case 'o':
    case 'g': {
      const char* text = v.as_string().c_str();
      append_basic(iter, sig[0] == 's' ? DBUS_TYPE_STRING : sig[0] == 'o' ? DBUS_TYPE_OBJECT_PATH : DBUS_TYPE_SIGNATURE,
                   &text);
      return;
    }
    case 'v':
      append_container(iter, DBUS_TYPE_VARIANT, v.inner().signature().c_str(),
                       [&](DBusMessageIter& sub) { append_checked(sub, v.inner()); });
      return;
    case '(':
      append_container(iter, DBUS_TYPE_STRUCT, nullptr, [&](DBusMessageIter& sub) {
        for (const DbusValue& f : v.fields()) {
          append_checked(sub, f);
        }
      });
      return;
    default:  // 'a'
      break;
  }
  const std::string element = sig.substr(1);
  append_container(iter, DBUS_TYPE_ARRAY, element.c_str(), [&](DBusMessageIter& sub) {
    if (sig == "ay") {
      const std::vector<std::uint8_t>& b = v.as_bytes();
      const unsigned char* data = b.data();
      if (!dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(b.size()))) {
        throw std::bad_alloc();
      }
    } else if (sig[1] == '{') {
      for (const DbusDictEntry& e : v.entries()) {
        append_container(sub, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter& entry) {
          append_checked(entry, e.key);
          append_checked(entry, e.value);
        });
      }
    } else {
      for (const DbusValue& item : v.items()) {
        append_checked(sub, item);
      }
    }
  });
}

std::string iter_signature(DBusMessageIter& iter) {
  char* raw = dbus_message_iter_get_signature(&iter);
  if (raw == nullptr) {
    throw std::bad_alloc();
  }
  std::string sig(raw);
  dbus_free(raw);
  return sig;
}

template <typename T>
T read_basic(DBusMessageIter& iter) {
  T x{};
  dbus_message_iter_get_basic(&iter, &x);
  return x;
}

}  // namespace

DbusCallError::DbusCallError(std::string name, std::string message, std::source_location where)
    : Error(name + ": " + message, where), name_(std::move(name)), message_(std::move(message)) {}

DbusValue::DbusValue() = default;
DbusValue::DbusValue(const DbusValue&) = default;
DbusValue::DbusValue(DbusValue&&) noexcept = default;
DbusValue& DbusValue::operator=(const DbusValue&) = default;
DbusValue& DbusValue::operator=(DbusValue&&) noexcept = default;
DbusValue::~DbusValue() = default;
DbusValue::DbusValue(std::string signature, Storage data) : signature_(std::move(signature)), data_(std::move(data)) {}

DbusValue DbusValue::byte(std::uint8_t v) { return DbusValue("y", v); }
DbusValue DbusValue::boolean(bool v) { return DbusValue("b", v); }
DbusValue DbusValue::int16(std::int16_t v) { return DbusValue("n", v); }
DbusValue DbusValue::uint16(std::uint16_t v) { return DbusValue("q", v); }
DbusValue DbusValue::int32(std::int32_t v) { return DbusValue("i", v); }
DbusValue DbusValue::uint32(std::uint32_t v) { return DbusValue("u", v); }
DbusValue DbusValue::int64(std::int64_t v) { return DbusValue("x", v); }
DbusValue DbusValue::uint64(std::uint64_t v) { return DbusValue("t", v); }
DbusValue DbusValue::float64(double v) { return DbusValue("d", v); }
DbusValue DbusValue::string(std::string v) { return DbusValue("s", std::move(v)); }
DbusValue DbusValue::object_path(std::string v) { return DbusValue("o", std::move(v)); }
DbusValue DbusValue::type_signature(std::string v) { return DbusValue("g", std::move(v)); }
DbusValue DbusValue::bytes(std::vector<std::uint8_t> v) { return DbusValue("ay", std::move(v)); }

DbusValue DbusValue::array(std::string element_signature, std::vector<DbusValue> items) {
  if (!valid_single_signature(element_signature)) {
    invalid("array of an invalid element type");
  }
  for (const DbusValue& item : items) {
    if (item.signature() != element_signature) {
      invalid("array of " + element_signature + " with an item of type " + item.signature());
    }
  }
  if (element_signature == "y") {
    std::vector<std::uint8_t> b;
    b.reserve(items.size());
    for (const DbusValue& item : items) {
      b.push_back(item.as_byte());
    }
    return bytes(std::move(b));
  }
  return DbusValue("a" + element_signature, std::move(items));
}

DbusValue DbusValue::strings(const std::vector<std::string>& items) {
  std::vector<DbusValue> values;
  values.reserve(items.size());
  for (const std::string& s : items) {
    values.push_back(string(s));
  }
  return DbusValue("as", std::move(values));
}

DbusValue DbusValue::dict(std::string key_signature, std::string value_signature, std::vector<DbusDictEntry> entries) {
  if (key_signature.size() != 1 || !is_basic(key_signature[0]) || !valid_single_signature(value_signature)) {
    invalid("dict of an invalid key or value type");
  }
  for (const DbusDictEntry& e : entries) {
    if (e.key.signature() != key_signature || e.value.signature() != value_signature) {
      invalid("dict of " + key_signature + value_signature + " with an entry of type " + e.key.signature() +
              e.value.signature());
    }
  }
  return DbusValue("a{" + key_signature + value_signature + "}", std::move(entries));
}

DbusValue DbusValue::structure(std::vector<DbusValue> fields) {
  std::string sig = "(" + signature_of(fields) + ")";
  if (!valid_single_signature(sig)) {
    invalid("struct of invalid fields");
  }
  return DbusValue(std::move(sig), std::move(fields));
}

DbusValue DbusValue::variant(DbusValue inner) {
  if (inner.signature().empty()) {
    invalid("variant without a value");
  }
  std::vector<DbusValue> one;
  one.push_back(std::move(inner));
  return DbusValue("v", std::move(one));
}

template <typename T>
const T& DbusValue::held(char type) const {
  const T* v = std::get_if<T>(&data_);
  const bool kind_ok = type == 'S' ? (signature_ == "s" || signature_ == "o" || signature_ == "g")
                       : type == 'a' ? (signature_.starts_with("a") && signature_ != "ay" && !signature_.starts_with("a{"))
                       : type == '{' ? signature_.starts_with("a{")
                       : type == 'Y' ? signature_ == "ay"
                                     : (signature_.size() >= 1 && signature_[0] == type);
  if (v == nullptr || !kind_ok) {
    throw DbusCallError(dbus_error_invalid_signature,
                        "a value of type '" + signature_ + "' read as " +
                            (type == 'S' ? std::string("text") : type == 'Y' ? std::string("bytes")
                                                                : type == '{' ? std::string("dict")
                                                                              : std::string(type_name(type))));
  }
  return *v;
}

bool DbusValue::as_bool() const { return held<bool>('b'); }
std::uint8_t DbusValue::as_byte() const { return held<std::uint8_t>('y'); }
std::int16_t DbusValue::as_int16() const { return held<std::int16_t>('n'); }
std::uint16_t DbusValue::as_uint16() const { return held<std::uint16_t>('q'); }
std::int32_t DbusValue::as_int32() const { return held<std::int32_t>('i'); }
std::uint32_t DbusValue::as_uint32() const { return held<std::uint32_t>('u'); }
std::int64_t DbusValue::as_int64() const { return held<std::int64_t>('x'); }
std::uint64_t DbusValue::as_uint64() const { return held<std::uint64_t>('t'); }
double DbusValue::as_double() const { return held<double>('d'); }
const std::string& DbusValue::as_string() const { return held<std::string>('S'); }
const std::vector<std::uint8_t>& DbusValue::as_bytes() const { return held<std::vector<std::uint8_t>>('Y'); }
const std::vector<DbusValue>& DbusValue::items() const { return held<std::vector<DbusValue>>('a'); }
const std::vector<DbusDictEntry>& DbusValue::entries() const { return held<std::vector<DbusDictEntry>>('{'); }
const std::vector<DbusValue>& DbusValue::fields() const { return held<std::vector<DbusValue>>('('); }
const DbusValue& DbusValue::inner() const { return held<std::vector<DbusValue>>('v').front(); }

std::vector<std::string> DbusValue::as_strings() const {
  if (signature_ != "as" && signature_ != "ao") {
    throw DbusCallError(dbus_error_invalid_signature, "a value of type '" + signature_ + "' read as a list of texts");
  }
  std::vector<std::string> out;
  for (const DbusValue& item : items()) {
    out.push_back(item.as_string());
  }
  return out;
}

bool DbusValue::operator==(const DbusValue& other) const {
  return signature_ == other.signature_ && data_ == other.data_;
}

DbusValue to_dbus(const DbusVardict& v) {
  std::vector<DbusDictEntry> entries;
  for (const auto& [key, value] : v) {
    entries.push_back({DbusValue::string(key), DbusValue::variant(value)});
  }
  return DbusValue::dict("s", "v", std::move(entries));
}

DbusValue to_dbus(const DbusVardicts& v) {
  std::vector<DbusDictEntry> entries;
  for (const auto& [key, group] : v) {
    entries.push_back({DbusValue::string(key), to_dbus(group)});
  }
  return DbusValue::dict("s", "a{sv}", std::move(entries));
}

DbusValue to_dbus(const DbusManagedObjects& v) {
  std::vector<DbusDictEntry> entries;
  for (const auto& [path, interfaces] : v) {
    entries.push_back({DbusValue::object_path(path), to_dbus(interfaces)});
  }
  return DbusValue::dict("o", "a{sa{sv}}", std::move(entries));
}

namespace {

void expect_signature(const DbusValue& v, const char* expected) {
  if (v.signature() != expected) {
    throw DbusCallError(dbus_error_invalid_signature,
                        "a value of type '" + v.signature() + "' where '" + expected + "' was expected");
  }
}

}  // namespace

// A key that a peer sends twice keeps its first value.
DbusVardict vardict_of(const DbusValue& v) {
  expect_signature(v, "a{sv}");
  DbusVardict out;
  for (const DbusDictEntry& e : v.entries()) {
    out.emplace(e.key.as_string(), e.value.inner());
  }
  return out;
}

DbusVardicts vardicts_of(const DbusValue& v) {
  expect_signature(v, "a{sa{sv}}");
  DbusVardicts out;
  for (const DbusDictEntry& e : v.entries()) {
    out.emplace(e.key.as_string(), vardict_of(e.value));
  }
  return out;
}

DbusManagedObjects managed_objects_of(const DbusValue& v) {
  expect_signature(v, "a{oa{sa{sv}}}");
  DbusManagedObjects out;
  for (const DbusDictEntry& e : v.entries()) {
    out.emplace(e.key.as_string(), vardicts_of(e.value));
  }
  return out;
}

std::string signature_of(const std::vector<DbusValue>& values) {
  std::string sig;
  for (const DbusValue& v : values) {
    sig += v.signature();
  }
  return sig;
}

bool valid_dbus_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string copy(text);
  DBusError error;
  dbus_error_init(&error);
  const bool ok = dbus_validate_utf8(copy.c_str(), &error);
  dbus_error_free(&error);
  return ok;
}

bool valid_dbus_name(DbusName kind, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return false;
  }
  const std::string copy(name);
  DBusError error;
  dbus_error_init(&error);
  bool ok = false;
  switch (kind) {
    case DbusName::object_path: ok = dbus_validate_path(copy.c_str(), &error); break;
    case DbusName::interface: ok = dbus_validate_interface(copy.c_str(), &error); break;
    case DbusName::member: ok = dbus_validate_member(copy.c_str(), &error); break;
    case DbusName::bus_name: ok = dbus_validate_bus_name(copy.c_str(), &error); break;
    case DbusName::error_name: ok = dbus_validate_error_name(copy.c_str(), &error); break;
  }
  dbus_error_free(&error);
  return ok;
}

void check_dbus_name(DbusName kind, std::string_view name, std::string_view what) {
  if (valid_dbus_name(kind, name)) {
    return;
  }
  static constexpr const char* kinds[] = {"object path", "interface name", "member name", "bus name", "error name"};
  invalid(std::string(what) + ": an invalid " + kinds[static_cast<int>(kind)]);
}

bool valid_single_signature(std::string_view signature) {
  if (signature.empty() || signature.find('\0') != std::string_view::npos ||
      signature.find('h') != std::string_view::npos) {
    return false;
  }
  const std::string copy(signature);
  DBusError error;
  dbus_error_init(&error);
  const bool ok = dbus_signature_validate_single(copy.c_str(), &error);
  dbus_error_free(&error);
  return ok;
}

void append_dbus_value(DBusMessageIter& iter, const DbusValue& value, std::string_view what) {
  check_sendable(value, what);
  append_checked(iter, value);
}

DbusValue read_dbus_value(DBusMessageIter& iter) {
  const int type = dbus_message_iter_get_arg_type(&iter);
  switch (type) {
    case DBUS_TYPE_BYTE: return DbusValue::byte(read_basic<std::uint8_t>(iter));
    case DBUS_TYPE_BOOLEAN: return DbusValue::boolean(read_basic<dbus_bool_t>(iter) != 0);
    case DBUS_TYPE_INT16: return DbusValue::int16(read_basic<dbus_int16_t>(iter));
    case DBUS_TYPE_UINT16: return DbusValue::uint16(read_basic<dbus_uint16_t>(iter));
    case DBUS_TYPE_INT32: return DbusValue::int32(read_basic<dbus_int32_t>(iter));
    case DBUS_TYPE_UINT32: return DbusValue::uint32(read_basic<dbus_uint32_t>(iter));
    case DBUS_TYPE_INT64: return DbusValue::int64(read_basic<dbus_int64_t>(iter));
    case DBUS_TYPE_UINT64: return DbusValue::uint64(read_basic<dbus_uint64_t>(iter));
    case DBUS_TYPE_DOUBLE: return DbusValue::float64(read_basic<double>(iter));
    case DBUS_TYPE_STRING: return DbusValue::string(read_basic<const char*>(iter));
    case DBUS_TYPE_OBJECT_PATH: return DbusValue::object_path(read_basic<const char*>(iter));
    case DBUS_TYPE_SIGNATURE: return DbusValue::type_signature(read_basic<const char*>(iter));
    case DBUS_TYPE_VARIANT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(&iter, &sub);
      return DbusValue::variant(read_dbus_value(sub));
    }
    case DBUS_TYPE_STRUCT: {
      DBusMessageIter sub;
      dbus_message_iter_recurse(&iter, &sub);
      std::vector<DbusValue> fields;
      while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
        fields.push_back(read_dbus_value(sub));
        dbus_message_iter_next(&sub);
      }
      return DbusValue::structure(std::move(fields));
    }
    case DBUS_TYPE_ARRAY:
      break;
    default:
      // Unix file descriptors (which libdbus would duplicate into the process) and anything else.
      throw DbusCallError(dbus_error_invalid_signature, "a value of a type the layer does not take");
  }
  const std::string element = iter_signature(iter).substr(1);
  if (element.find('h') != std::string::npos) {
    throw DbusCallError(dbus_error_invalid_signature, "a value of a type the layer does not take");
  }
  DBusMessageIter sub;
  dbus_message_iter_recurse(&iter, &sub);
  if (element == "y") {
    const unsigned char* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&sub, &data, &n);
    return DbusValue::bytes(std::vector<std::uint8_t>(data, data + n));
  }
  if (element.starts_with("{")) {
    const std::string key = element.substr(1, 1);
    const std::string value = element.substr(2, element.size() - 3);
    std::vector<DbusDictEntry> entries;
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry;
      dbus_message_iter_recurse(&sub, &entry);
      DbusValue k = read_dbus_value(entry);
      dbus_message_iter_next(&entry);
      entries.push_back({std::move(k), read_dbus_value(entry)});
      dbus_message_iter_next(&sub);
    }
    return DbusValue::dict(key, value, std::move(entries));
  }
  std::vector<DbusValue> items;
  while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
    items.push_back(read_dbus_value(sub));
    dbus_message_iter_next(&sub);
  }
  return DbusValue::array(element, std::move(items));
}

void append_dbus_args(DBusMessage* message, const std::vector<DbusValue>& args, std::string_view what) {
  for (const DbusValue& a : args) {
    check_sendable(a, what);
  }
  DBusMessageIter iter;
  dbus_message_iter_init_append(message, &iter);
  for (const DbusValue& a : args) {
    append_checked(iter, a);
  }
}

std::vector<DbusValue> read_dbus_args(DBusMessage* message) {
  std::vector<DbusValue> args;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) {
    return args;
  }
  while (dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INVALID) {
    args.push_back(read_dbus_value(iter));
    dbus_message_iter_next(&iter);
  }
  return args;
}

}  // namespace damvex
