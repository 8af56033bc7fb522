#!/usr/bin/python3
"""A stand-in for logind on a test's own bus: owns org.freedesktop.login1 and emits
org.freedesktop.login1.Manager.PrepareForSleep(true) on SIGUSR1 and (false) on SIGUSR2.
Connects to the bus at $DBUS_SYSTEM_BUS_ADDRESS; writes "ready" to the file given once it owns
the name."""
import os
import signal
import sys
import time

import dbus
import dbus.lowlevel

bus = dbus.bus.BusConnection(os.environ["DBUS_SYSTEM_BUS_ADDRESS"])
if bus.request_name("org.freedesktop.login1") != dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER:
    sys.exit("could not own org.freedesktop.login1")
pending = []
signal.signal(signal.SIGUSR1, lambda *_: pending.append(True))
signal.signal(signal.SIGUSR2, lambda *_: pending.append(False))
with open(sys.argv[1], "w") as ready:
    ready.write("ready\n")
while True:
    while pending:
        message = dbus.lowlevel.SignalMessage(
            "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep")
        message.append(dbus.Boolean(pending.pop(0)))
        bus.send_message(message)
        bus.flush()
    time.sleep(0.02)
