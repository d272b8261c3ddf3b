/*
 * Holds typed D-Bus values and moves them into and out of libdbus messages. A value is a signature
 * plus storage of a fitting kind: the factories set both together, and the accessors refuse to
 * read one kind as another. Writing takes two passes, `check_sendable` over everything and then
 * `append_checked`, while `read_dbus_value` rebuilds values through the same factories. The map
 * conversions are built on dicts, one nested in the next. File descriptors, type h, are refused
 * both in the signature checks and on reading.
 */
#include "platform/dbus_value.hpp"

#include <dbus/dbus.h>

#include <cstring>
#include <new>

namespace damvex {

namespace {

// libdbus's checks read C strings: a NUL inside would hide the rest from them, so it makes a text
// invalid.
bool libdbus_accepts(std::string_view text, dbus_bool_t (*check)(const char*, DBusError*)) {
  if (text.find('\0') != std::string_view::npos) {
    return false;
  }
  // A string_view need not end in a NUL, and the libdbus checks need one that does.
  const std::string copy(text);
  DBusError error;
  dbus_error_init(&error);
  const bool ok = check(copy.c_str(), &error);
  // Freeing an error that was never set does nothing, so both outcomes can share this call. The
  // error's text is dropped, since callers only need yes or no.
  dbus_error_free(&error);
  return ok;
}

[[noreturn]] void invalid(std::string message) { throw DbusCallError(dbus_error_invalid_args, std::move(message)); }

bool is_basic(char type) {
  // `strchr` also finds the terminating NUL, so that character has to be ruled out separately.
  return std::strchr("ybnqiuxtdsog", type) != nullptr && type != '\0';
}

// Serves the error text in `held` only.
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
  // A default-constructed value has an empty signature. Without this test it would pass through
  // the default case below.
  if (sig.empty()) {
    invalid(std::string(what) + ": a value without type");
  }
  switch (sig[0]) {
    case 's':
      // The factories take any text, so this is where it gets checked. libdbus treats invalid text
      // in an append as a programming error, not as a failure it reports.
      if (!valid_dbus_text(v.as_string())) {
        invalid(std::string(what) + ": a string that is not UTF-8 without NUL");
      }
      return;
    case 'o':
      if (!valid_dbus_name(DbusName::object_path, v.as_string())) {
        invalid(std::string(what) + ": an invalid object path");
      }
      return;
    case 'g':
      // Checks the text as a signature only, so one that names the type h may be sent as a value
      // although `valid_dbus_signature` refuses it.
      if (!libdbus_accepts(v.as_string(), &dbus_signature_validate)) {
        invalid(std::string(what) + ": an invalid signature value");
      }
      return;
    case 'v':
      check_sendable(v.inner(), what);
      return;
    case '(':
      for (const DbusValue& f : v.fields()) {
        check_sendable(f, what);
      }
      return;
    case 'a':
      // Bytes are stored in a plain byte vector, for which `items` would throw, and any byte may
      // be sent.
      if (sig == "ay") {
        return;
      }
      // The second letter tells a dict, such as a{sv}, from an ordinary array, such as as.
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
    // The numbers and booleans that remain have no invalid values.
    default:
      return;
  }
}

void append_checked(DBusMessageIter& iter, const DbusValue& v);

void append_basic(DBusMessageIter& iter, int type, const void* value) {
  // The values were checked beforehand, so lack of memory is the failure left to report.
  if (!dbus_message_iter_append_basic(&iter, type, value)) {
    throw std::bad_alloc();
  }
}

// `append_checked` hands signature letters to libdbus as type codes, which works only while the
// two are the same.
static_assert(DBUS_TYPE_BYTE == 'y' && DBUS_TYPE_BOOLEAN == 'b' && DBUS_TYPE_INT16 == 'n' && DBUS_TYPE_UINT16 == 'q' &&
              DBUS_TYPE_INT32 == 'i' && DBUS_TYPE_UINT32 == 'u' && DBUS_TYPE_INT64 == 'x' && DBUS_TYPE_UINT64 == 't' &&
              DBUS_TYPE_DOUBLE == 'd' && DBUS_TYPE_STRING == 's' && DBUS_TYPE_OBJECT_PATH == 'o' &&
              DBUS_TYPE_SIGNATURE == 'g');

template <typename T>
void append_fixed(DBusMessageIter& iter, int type, T value) {
  // libdbus reads the value through a pointer, so T must have exactly the width that belongs to
  // the type code.
  append_basic(iter, type, &value);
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

// Expects a value that passed `check_sendable`: it reads the first letter without testing for an
// empty signature and takes whatever the cases do not name for an array.
void append_checked(DBusMessageIter& iter, const DbusValue& v) {
  const std::string& sig = v.signature();
  switch (sig[0]) {
    // libdbus's type codes are the signature's letters.
    case 'y': return append_fixed(iter, 'y', v.as_byte());
    // A D-Bus boolean has 32 bits in libdbus, so a C++ bool must be widened before its address is
    // passed.
    case 'b': return append_fixed<dbus_bool_t>(iter, 'b', v.as_bool() ? TRUE : FALSE);
    case 'n': return append_fixed<dbus_int16_t>(iter, 'n', v.as_int16());
    case 'q': return append_fixed<dbus_uint16_t>(iter, 'q', v.as_uint16());
    case 'i': return append_fixed<dbus_int32_t>(iter, 'i', v.as_int32());
    case 'u': return append_fixed<dbus_uint32_t>(iter, 'u', v.as_uint32());
    case 'x': return append_fixed<dbus_int64_t>(iter, 'x', v.as_int64());
    case 't': return append_fixed<dbus_uint64_t>(iter, 't', v.as_uint64());
    case 'd': return append_fixed(iter, 'd', v.as_double());
    case 's':
    case 'o':
    case 'g': {
      const char* text = v.as_string().c_str();
      // For texts libdbus wants the address of the char pointer, not the pointer itself.
      append_basic(iter, sig[0], &text);
      return;
    }
    case 'v':
      // A variant must name the type it holds when it is opened; a struct passes null because its
      // fields define it.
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
  // For a{sv} this is {sv}, and for aas it is as. Taken from the signature, it is known even when
  // the array is empty.
  const std::string element = sig.substr(1);
  append_container(iter, DBUS_TYPE_ARRAY, element.c_str(), [&](DBusMessageIter& sub) {
    if (sig == "ay") {
      const std::vector<std::uint8_t>& b = v.as_bytes();
      const unsigned char* data = b.data();
      // The bytes go in as one block instead of one append for each.
      if (!dbus_message_iter_append_fixed_array(&sub, DBUS_TYPE_BYTE, &data, static_cast<int>(b.size()))) {
        throw std::bad_alloc();
      }
    } else if (sig[1] == '{') {
      for (const DbusDictEntry& e : v.entries()) {
        append_container(sub, DBUS_TYPE_DICT_ENTRY, nullptr, [&](DBusMessageIter& entry) {
          // The order matters: a dict entry is its key followed by its value.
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
  // libdbus allocated the text, so it has to be released with `dbus_free`.
  dbus_free(raw);
  return sig;
}

// T must have the size libdbus writes for the type at the iterator. For texts it is a pointer into
// the message, valid only as long as the message, and the factories copy from it.
template <typename T>
T read_basic(DBusMessageIter& iter) {
  T x{};
  dbus_message_iter_get_basic(&iter, &x);
  return x;
}

}  // namespace

// The base class is initialised first, so the joined text is built before name and message are
// moved away. Both are also kept apart, because an error reply needs them separately.
DbusCallError::DbusCallError(std::string name, std::string message, std::source_location where)
    : Error(name + ": " + message, where), name_(std::move(name)), message_(std::move(message)) {}

DbusValue::DbusValue() = default;
DbusValue::DbusValue(const DbusValue&) = default;
DbusValue::DbusValue(DbusValue&&) noexcept = default;
DbusValue& DbusValue::operator=(const DbusValue&) = default;
DbusValue& DbusValue::operator=(DbusValue&&) noexcept = default;
DbusValue::~DbusValue() = default;
// Stores the two parts unchecked, so a factory must pair each signature with the storage type that
// `held` expects for it.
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
// Strings, object paths and signatures share one storage type and differ only in the signature.
// Their text is not checked until it is sent.
DbusValue DbusValue::string(std::string v) { return DbusValue("s", std::move(v)); }
DbusValue DbusValue::object_path(std::string v) { return DbusValue("o", std::move(v)); }
DbusValue DbusValue::type_signature(std::string v) { return DbusValue("g", std::move(v)); }
DbusValue DbusValue::bytes(std::vector<std::uint8_t> v) { return DbusValue("ay", std::move(v)); }

// The element type is a parameter so that an empty array still has a full type. Each item must
// have exactly that type.
DbusValue DbusValue::array(std::string element_signature, std::vector<DbusValue> items) {
  if (!valid_single_signature(element_signature)) {
    invalid("array of an invalid element type");
  }
  for (const DbusValue& item : items) {
    if (item.signature() != element_signature) {
      invalid("array of " + element_signature + " with an item of type " + item.signature());
    }
  }
  // Keeps a single form for bytes: an array of y with the items 1 and 2 equals bytes({1, 2}), and
  // `as_bytes` can read it.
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
  // Skips the checks in `array`, since every item was just made by `string`.
  return DbusValue("as", std::move(values));
}

DbusValue DbusValue::dict(std::string key_signature, std::string value_signature, std::vector<DbusDictEntry> entries) {
  // D-Bus allows only a basic type as a dict key, which is always a single letter. The value may
  // be any one complete type.
  if (key_signature.size() != 1 || !is_basic(key_signature[0]) || !valid_single_signature(value_signature)) {
    invalid("dict of an invalid key or value type");
  }
  for (const DbusDictEntry& e : entries) {
    if (e.key.signature() != key_signature || e.value.signature() != value_signature) {
      invalid("dict of " + key_signature + value_signature + " with an entry of type " + e.key.signature() +
              e.value.signature());
    }
  }
  // The key type s and the value type v give a{sv}. Entries keep their order, and repeated keys
  // stay in.
  return DbusValue("a{" + key_signature + value_signature + "}", std::move(entries));
}

DbusValue DbusValue::structure(std::vector<DbusValue> fields) {
  std::string sig = "(" + signature_of(fields) + ")";
  // Fields of type s and u give (su). A struct without fields gives (), which D-Bus does not
  // allow, so it is refused here.
  if (!valid_single_signature(sig)) {
    invalid("struct of invalid fields");
  }
  return DbusValue(std::move(sig), std::move(fields));
}

DbusValue DbusValue::variant(DbusValue inner) {
  if (inner.signature().empty()) {
    invalid("variant without a value");
  }
  // The inner value sits in a vector of one item, as a value cannot directly contain another of
  // its own type.
  std::vector<DbusValue> one;
  one.push_back(std::move(inner));
  return DbusValue("v", std::move(one));
}

// Tests the storage and the signature, because neither is enough alone: arrays, structs and
// variants all hold a vector of values, and three types hold a string. The capitals S and Y are
// codes of this method for any text and for bytes; other letters are compared with the start of
// the signature. So `as_string` accepts an object path, while `items` refuses both ay and a{sv}.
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
// `variant` stores exactly one item, so there is a front to return.
const DbusValue& DbusValue::inner() const { return held<std::vector<DbusValue>>('v').front(); }

std::vector<std::string> DbusValue::as_strings() const {
  // Lists of strings and of object paths are read alike; other arrays are refused even when they
  // are empty.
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
  // The signature has to count, as the string "/a" and the object path "/a" hold the same data. A
  // double that is NaN does not equal itself.
  return signature_ == other.signature_ && data_ == other.data_;
}

namespace {

// The three dict shapes as maps and back: key type, the value's D-Bus type, and how one value
// turns into the other.
template <typename Map, typename ToValue>
DbusValue dict_from(const Map& map, DbusValue (*key)(std::string), const char* value_signature, ToValue to_value) {
  std::vector<DbusDictEntry> entries;
  for (const auto& [k, value] : map) {
    entries.push_back({key(k), to_value(value)});
  }
  // The key type comes from a throwaway key, so an empty map still gives a typed dict, such as an
  // a{sv} without entries.
  return DbusValue::dict(key("").signature(), value_signature, std::move(entries));
}

// A key that a peer sends twice keeps its first value.
template <typename Map, typename FromValue>
Map map_from(const DbusValue& v, const char* signature, FromValue from_value) {
  // The whole signature is compared up front, so the key and value reads below cannot meet another
  // type.
  if (v.signature() != signature) {
    throw DbusCallError(dbus_error_invalid_signature,
                        "a value of type '" + v.signature() + "' where '" + signature + "' was expected");
  }
  Map out;
  for (const DbusDictEntry& e : v.entries()) {
    out.emplace(e.key.as_string(), from_value(e.value));
  }
  return out;
}

}  // namespace

// The map holds plain values: the variant around each is added here and taken off again in
// `vardict_of`.
DbusValue to_dbus(const DbusVardict& v) { return dict_from(v, &DbusValue::string, "v", &DbusValue::variant); }

DbusValue to_dbus(const DbusVardicts& v) {
  return dict_from(v, &DbusValue::string, "a{sv}", [](const DbusVardict& x) { return to_dbus(x); });
}

// Each level converts its values with the overload one level down: objects to interfaces to
// properties. Only the outermost keys are object paths.
DbusValue to_dbus(const DbusManagedObjects& v) {
  return dict_from(v, &DbusValue::object_path, "a{sa{sv}}", [](const DbusVardicts& x) { return to_dbus(x); });
}

DbusVardict vardict_of(const DbusValue& v) {
  return map_from<DbusVardict>(v, "a{sv}", [](const DbusValue& x) { return x.inner(); });
}

DbusVardicts vardicts_of(const DbusValue& v) { return map_from<DbusVardicts>(v, "a{sa{sv}}", &vardict_of); }

DbusManagedObjects managed_objects_of(const DbusValue& v) {
  return map_from<DbusManagedObjects>(v, "a{oa{sa{sv}}}", &vardicts_of);
}

// The types are joined without brackets, as in a message: a string and a uint32 give su, and an
// empty list gives the empty signature of a method without results.
std::string signature_of(const std::vector<DbusValue>& values) {
  std::string sig;
  for (const DbusValue& v : values) {
    sig += v.signature();
  }
  return sig;
}

bool valid_dbus_text(std::string_view text) { return libdbus_accepts(text, &dbus_validate_utf8); }

bool valid_dbus_name(DbusName kind, std::string_view name) {
  switch (kind) {
    case DbusName::object_path: return libdbus_accepts(name, &dbus_validate_path);
    case DbusName::interface: return libdbus_accepts(name, &dbus_validate_interface);
    case DbusName::member: return libdbus_accepts(name, &dbus_validate_member);
    case DbusName::bus_name: return libdbus_accepts(name, &dbus_validate_bus_name);
    case DbusName::error_name: return libdbus_accepts(name, &dbus_validate_error_name);
  }
  return false;
}

// Accepts a list of any number of types, including none, but refuses h at any depth.
bool valid_dbus_signature(std::string_view signature) {
  return signature.find('h') == std::string_view::npos && libdbus_accepts(signature, &dbus_signature_validate);
}

void check_dbus_name(DbusName kind, std::string_view name, std::string_view what) {
  if (valid_dbus_name(kind, name)) {
    return;
  }
  // Indexed by the enum's value, so the texts must stand in the order of `DbusName`.
  static constexpr const char* kinds[] = {"object path", "interface name", "member name", "bus name", "error name"};
  invalid(std::string(what) + ": an invalid " + kinds[static_cast<int>(kind)]);
}

// Exactly one complete type: s and a{sv} pass, su and an empty text do not.
bool valid_single_signature(std::string_view signature) {
  return !signature.empty() && signature.find('h') == std::string_view::npos &&
         libdbus_accepts(signature, &dbus_signature_validate_single);
}

void append_dbus_value(DBusMessageIter& iter, const DbusValue& value, std::string_view what) {
  check_sendable(value, what);
  append_checked(iter, value);
}

// Reads the value at the iterator and leaves the iterator there; moving on is the caller's part.
// Containers are read by recursion through an iterator of their own.
DbusValue read_dbus_value(DBusMessageIter& iter) {
  const int type = dbus_message_iter_get_arg_type(&iter);
  switch (type) {
    case DBUS_TYPE_BYTE: return DbusValue::byte(read_basic<std::uint8_t>(iter));
    // Read at the 32-bit width libdbus writes; reading into a bool would overrun it.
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
      // A variant holds exactly one value, so there is nothing to step through.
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
  // The type of the array at the iterator without its leading a. Taken from the signature and not
  // from the items, so that an empty array keeps its type.
  const std::string element = iter_signature(iter).substr(1);
  // An empty array of descriptors has no item that could reach the default case above, so the type
  // itself is searched, nested ones included.
  if (element.find('h') != std::string::npos) {
    throw DbusCallError(dbus_error_invalid_signature, "a value of a type the layer does not take");
  }
  DBusMessageIter sub;
  dbus_message_iter_recurse(&iter, &sub);
  if (element == "y") {
    const unsigned char* data = nullptr;
    int n = 0;
    dbus_message_iter_get_fixed_array(&sub, &data, &n);
    // The data belongs to the message and is copied here; an empty array has n at 0 and gives an
    // empty vector.
    return DbusValue::bytes(std::vector<std::uint8_t>(data, data + n));
  }
  if (element.starts_with("{")) {
    // For {sv} the key is s and the value is the 4 - 3 = 1 letter from position 2, v. For
    // {oa{sa{sv}}}, with 12 letters, the value is the 9 letters a{sa{sv}}.
    const std::string key = element.substr(1, 1);
    const std::string value = element.substr(2, element.size() - 3);
    std::vector<DbusDictEntry> entries;
    while (dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY) {
      DBusMessageIter entry;
      dbus_message_iter_recurse(&sub, &entry);
      // The key is read into a variable first, because the iterator must move on before the value
      // can be read.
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
  // All arguments are checked before the first is appended, so a bad third one does not leave two
  // in the message.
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
  // libdbus returns false here for a message without arguments, which is a normal case and gives
  // an empty list.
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
