#!/usr/bin/python3
# A small StatusNotifierWatcher that is also the host, for tests: it owns the watcher's name on
# the session bus, takes the items that register and writes one line to standard output for
# every state an item shows, as a panel would read it:
#   item SERVICE PATH
#   icon SERVICE #rrggbb        the colour of pixel (3, 11) of the item's 16 x 16 pixmap
#   tooltip SERVICE TEXT        the tooltip's title, then its text when there is one
#   gone SERVICE
# Activate and ContextMenu are for the test to call on the item (dbus-send).
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
PROPS = "org.freedesktop.DBus.Properties"


def say(*words):
    print(*words, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # "service/path"
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")

    # The toolkit looks the properties up through introspection, which python-dbus does not
    # give for properties: the whole description is written out here.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s",
                         path_keyword="object_path", connection_keyword="connection")
    def Introspect(self, object_path, connection):
        if object_path != "/StatusNotifierWatcher":
            return dbus.service.Object.Introspect(self, object_path, connection)
        return """<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg name="data" type="s" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/>
   <arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
</node>"""

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender):
        # Either a bus name (the object is then /StatusNotifierItem) or an object path.
        path = "/StatusNotifierItem"
        if service.startswith("/"):
            path, service = service, sender
        self.items.append(service + path)
        Item(self.bus, service, path)
        self.StatusNotifierItemRegistered(service + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass


def pixel(pixmaps, x, y):
    for width, height, data in pixmaps:
        if width == 16 and height == 16:
            at = (y * width + x) * 4  # ARGB, network byte order
            return "#%02x%02x%02x" % (data[at + 1], data[at + 2], data[at + 3])
    return "none"


class Item:
    def __init__(self, bus, service, path):
        self.bus = bus
        self.service = service
        self.path = path
        self.owner = service if service.startswith(":") else bus.get_name_owner(service)
        say("item", service, path)
        for signal, show in (("NewIcon", self.show_icon), ("NewToolTip", self.show_tooltip)):
            bus.add_signal_receiver(lambda *a, show=show: show(), signal_name=signal,
                                    dbus_interface=ITEM, bus_name=self.owner, path=path)
        bus.add_signal_receiver(self.owner_changed, signal_name="NameOwnerChanged",
                                dbus_interface="org.freedesktop.DBus", arg0=self.owner)
        self.show_icon()
        self.show_tooltip()

    def get(self, name, then):
        proxy = self.bus.get_object(self.owner, self.path, introspect=False)
        proxy.Get(ITEM, name, dbus_interface=PROPS, reply_handler=then,
                  error_handler=lambda e: say("error", self.service, name, e.get_dbus_name()))

    def show_icon(self):
        self.get("IconPixmap", lambda v: say("icon", self.service, pixel(v, 3, 11)))

    def show_tooltip(self):
        def shown(v):
            title, text = str(v[2]), str(v[3])
            say("tooltip", self.service, title + (" | " + text if text else ""))
        self.get("ToolTip", shown)

    def owner_changed(self, name, old, new):
        if not new:
            say("gone", self.service)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Watcher(bus)
    if bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE) != \
            dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
        say("error", "the watcher's name is taken")
        return 1
    say("ready")
    GLib.MainLoop().run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
