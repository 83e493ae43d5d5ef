#!/usr/bin/python3
# Clicks once near a screen position through the desktop's RemoteDesktop portal, as a person's
# mouse would: the way a test gives a window the focus on a desktop whose windows open without it
# after a portal dialog. Its own portal session asks the user (answer_portal_dialog.py answers).
# The pointer goes far into the top left corner first, then by the position asked for.
# usage: remote_click.py X Y
import sys

from gi.repository import Gio, GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
REMOTE = "org.freedesktop.portal.RemoteDesktop"
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
loop = GLib.MainLoop()
sender = bus.get_unique_name()[1:].replace(".", "_")


def request(method, signature, args, token):
    path = PATH + "/request/" + sender + "/" + token
    answer = {}

    def on_response(_conn, _sender, _path, _iface, _signal, params):
        answer["r"] = params.unpack()
        loop.quit()

    subscription = bus.signal_subscribe(PORTAL, "org.freedesktop.portal.Request", "Response", path, None, 0, on_response)
    bus.call_sync(PORTAL, PATH, REMOTE, method, GLib.Variant(signature, args), None, 0, 30000, None)
    timeout = GLib.timeout_add(60000, loop.quit)
    loop.run()
    GLib.source_remove(timeout)
    bus.signal_unsubscribe(subscription)
    if "r" not in answer or answer["r"][0] != 0:
        sys.exit("the portal did not grant " + method + ": " + repr(answer.get("r")))
    return answer["r"][1]


def notify(method, signature, args):
    bus.call_sync(PORTAL, PATH, REMOTE, method, GLib.Variant(signature, args), None, 0, 5000, None)


session = request("CreateSession", "(a{sv})", ({"handle_token": GLib.Variant("s", "c"),
                                                "session_handle_token": GLib.Variant("s", "click")},), "c")["session_handle"]
request("SelectDevices", "(oa{sv})", (session, {"handle_token": GLib.Variant("s", "d"), "types": GLib.Variant("u", 2)}), "d")
request("Start", "(osa{sv})", (session, "", {"handle_token": GLib.Variant("s", "s")}), "s")
notify("NotifyPointerMotion", "(oa{sv}dd)", (session, {}, -1.0e6, -1.0e6))
notify("NotifyPointerMotion", "(oa{sv}dd)", (session, {}, float(sys.argv[1]), float(sys.argv[2])))
for state in (1, 0):
    notify("NotifyPointerButton", "(oa{sv}iu)", (session, {}, 0x110, state))
# The session ends with this process: the events are given time to be handled first.
GLib.timeout_add(1000, loop.quit)
loop.run()
print("clicked", flush=True)
