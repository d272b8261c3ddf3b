/*
 * Serves a table of objects, interfaces and properties over D-Bus and signals its changes.
 * `objects_` is the single store: remote Get, GetAll and GetManagedObjects read it, and both local
 * changes and a remote Set write to it. Each path gets one Properties export with its first
 * interface and loses it with its last. Changes are stored first and announced only while the bus
 * is open, so a table can be filled beforehand.
 */
#include "platform/dbus_property_table.hpp"

namespace damvex {

DbusPropertyTable::DbusPropertyTable(DbusConnection& bus, std::string manager_path)
    : bus_(bus), manager_path_(std::move(manager_path)) {
  // The handler reads `objects_` through `this` at the time of each call, so the table must stay
  // where it is for as long as the export exists.
  manager_export_ = bus_.export_interface(
      manager_path_, object_manager_interface,
      {{"GetManagedObjects", {.in_signature = "", .out_signature = "a{oa{sa{sv}}}", .handler = [this](const DbusIncoming&) {
          return std::vector<DbusValue>{to_dbus(objects_)};
        }}}});
}

DbusVardict& DbusPropertyTable::interface_of(const std::string& path, const std::string& interface) {
  // The cast is sound because this overload only runs on a table that is not const; it spares a
  // second copy of the lookup.
  return const_cast<DbusVardict&>(std::as_const(*this).interface_of(path, interface));
}

const DbusVardict& DbusPropertyTable::interface_of(const std::string& path, const std::string& interface) const {
  const auto object = objects_.find(path);
  if (object != objects_.end()) {
    const auto found = object->second.find(interface);
    if (found != object->second.end()) {
      return found->second;
    }
  }
  // A missing object and a missing interface give the same error. Thrown inside a method handler,
  // it becomes the error reply to the remote caller.
  throw DbusCallError(dbus_error_unknown_interface, "no interface " + interface + " at " + path);
}

void DbusPropertyTable::add_interface(const std::string& path, const std::string& interface, DbusVardict properties) {
  check_dbus_name(DbusName::object_path, path, "property table");
  check_dbus_name(DbusName::interface, interface, "property table");
  if (!objects_.contains(path)) {
    // Done before the object is entered, so a failed export leaves no object that cannot answer.
    export_properties(path);
  }
  // Copied, as the signal below takes the original.
  objects_[path][interface] = properties;
  if (bus_.is_open()) {
    bus_.emit_signal(manager_path_, object_manager_interface, "InterfacesAdded",
                     {DbusValue::object_path(path), to_dbus(DbusVardicts{{interface, std::move(properties)}})});
  }
}

void DbusPropertyTable::remove_interface(const std::string& path, const std::string& interface) {
  const auto object = objects_.find(path);
  // `erase` reports 0 for an interface that was not there, and then nothing is announced.
  if (object == objects_.end() || object->second.erase(interface) == 0) {
    return;
  }
  if (object->second.empty()) {
    objects_.erase(object);
    property_exports_.erase(path);
  }
  if (bus_.is_open()) {
    bus_.emit_signal(manager_path_, object_manager_interface, "InterfacesRemoved",
                     {DbusValue::object_path(path), DbusValue::strings({interface})});
  }
}

void DbusPropertyTable::set(const std::string& path, const std::string& interface, const std::string& name,
                            const DbusValue& value) {
  DbusVardict& properties = interface_of(path, interface);
  const auto old = properties.find(name);
  // Equality covers the type as well as the content, so the string "/a" replaces the object path
  // "/a" and is announced.
  if (old != properties.end() && old->second == value) {
    return;
  }
  announce(path, interface, name, value);
}

void DbusPropertyTable::remove_property(const std::string& path, const std::string& interface,
                                        const std::string& name) {
  DbusVardict& properties = interface_of(path, interface);
  if (properties.erase(name) == 0) {
    return;
  }
  if (bus_.is_open()) {
    bus_.emit_signal(path, properties_interface, "PropertiesChanged",
                     {DbusValue::string(interface), to_dbus(DbusVardict{}), DbusValue::strings({name})});
  }
}

void DbusPropertyTable::announce(const std::string& path, const std::string& interface, const std::string& name,
                                 const DbusValue& value) {
  // Throws for an unknown object or interface before anything is changed.
  DbusVardict& properties = interface_of(path, interface);
  properties[name] = value;
  if (bus_.is_open()) {
    bus_.emit_signal(path, properties_interface, "PropertiesChanged",
                     {DbusValue::string(interface), to_dbus(DbusVardict{{name, value}}), DbusValue::strings({})});
  }
}

const DbusValue& DbusPropertyTable::get(const std::string& path, const std::string& interface,
                                        const std::string& name) const {
  const DbusVardict& properties = interface_of(path, interface);
  const auto found = properties.find(name);
  if (found == properties.end()) {
    throw DbusCallError(dbus_error_unknown_property, "no property " + name + " in " + interface);
  }
  return found->second;
}

// Each handler keeps its own copy of the path. They index `call.args` freely because
// `on_method_call` has already compared the arguments with `in_signature`.
void DbusPropertyTable::export_properties(const std::string& path) {
  std::map<std::string, DbusMethod> methods;
  methods["Get"] = {.in_signature = "ss", .out_signature = "v", .handler = [this, path](const DbusIncoming& call) {
                      return std::vector<DbusValue>{
                          DbusValue::variant(get(path, call.args[0].as_string(), call.args[1].as_string()))};
                    }};
  methods["GetAll"] = {.in_signature = "s", .out_signature = "a{sv}", .handler = [this, path](const DbusIncoming& call) {
                         return std::vector<DbusValue>{to_dbus(interface_of(path, call.args[0].as_string()))};
                       }};
  methods["Set"] = {.in_signature = "ssv", .out_signature = "", .handler = [this, path](const DbusIncoming& call) {
                      const std::string& interface = call.args[0].as_string();
                      const std::string& name = call.args[1].as_string();
                      // The value arrives wrapped in a variant, while the table holds plain
                      // values.
                      const DbusValue& value = call.args[2].inner();
                      // `get` throws for an unknown property, so a remote Set cannot add one as
                      // the local `set` can. The type is fixed too: a boolean property refuses a
                      // string.
                      if (get(path, interface, name).signature() != value.signature()) {
                        throw DbusCallError(dbus_error_invalid_args,
                                            name + ": a value of another type than the property's");
                      }
                      set(path, interface, name, value);
                      return std::vector<DbusValue>{};
                    }};
  property_exports_.emplace(path, bus_.export_interface(path, properties_interface, std::move(methods)));
}

}  // namespace damvex
