#pragma once

#include <map>
#include <string>

#include "platform/dbus_connection.hpp"

namespace damvex {

// The objects, interfaces and properties of a service that a test stands up on a private bus (a
// fake org.bluez, a fake NetworkManager). It answers org.freedesktop.DBus.Properties (Get, GetAll,
// Set) at each of its objects and org.freedesktop.DBus.ObjectManager (GetManagedObjects) at its
// manager path, and announces every change with PropertiesChanged, InterfacesAdded and
// InterfacesRemoved once its connection is open. It lives on its connection's thread; a remote Set
// of an existing property with a value of the same type changes it like `set`.
class DbusPropertyTable {
 public:
  DbusPropertyTable(DbusConnection& bus, std::string manager_path);
  DbusPropertyTable(const DbusPropertyTable&) = delete;
  DbusPropertyTable& operator=(const DbusPropertyTable&) = delete;

  // Adds the interface to the object at `path` (made when it is new), or replaces its properties.
  void add_interface(const std::string& path, const std::string& interface, DbusVardict properties);
  // The object goes with its last interface.
  void remove_interface(const std::string& path, const std::string& interface);
  // Changes or adds a property; an unchanged value announces nothing. An object or interface that
  // the table lacks throws DbusCallError (UnknownInterface).
  void set(const std::string& path, const std::string& interface, const std::string& name, const DbusValue& value);
  // Changes or adds a property and announces it even when the value is the same (a stream of
  // values such as a characteristic's notifications, where a repeat is news).
  void announce(const std::string& path, const std::string& interface, const std::string& name,
                const DbusValue& value);
  // Takes the property away and announces it as invalidated; nothing when it is not there.
  void remove_property(const std::string& path, const std::string& interface, const std::string& name);
  // Throws DbusCallError (UnknownInterface, UnknownProperty) for what the table lacks.
  const DbusValue& get(const std::string& path, const std::string& interface, const std::string& name) const;
  const DbusManagedObjects& objects() const { return objects_; }

 private:
  DbusVardict& interface_of(const std::string& path, const std::string& interface);
  const DbusVardict& interface_of(const std::string& path, const std::string& interface) const;
  void export_properties(const std::string& path);

  DbusConnection& bus_;
  std::string manager_path_;
  DbusManagedObjects objects_;
  std::map<std::string, DbusExport> property_exports_;
  DbusExport manager_export_;
};

}  // namespace damvex
