'''GNOME's session manager, its inhibitors only, for the sleep hold's tests.

Inhibit(app_id, toplevel_xid, reason, flags) answers a cookie; Uninhibit ends
it. The test reads what is held with the mock interface's GetInhibitors: a
list of (app_id, flags, reason, cookie).
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.gnome.SessionManager'
MAIN_OBJ = '/org/gnome/SessionManager'
MAIN_IFACE = 'org.gnome.SessionManager'
SYSTEM_BUS = False


def load(mock, parameters):
    mock.inhibitors = []
    mock.next_cookie = 1


@dbus.service.method(MAIN_IFACE, in_signature='susu', out_signature='u')
def Inhibit(self, app_id, toplevel_xid, reason, flags):
    cookie = dbus.UInt32(self.next_cookie)
    self.next_cookie += 1
    self.inhibitors.append((str(app_id), dbus.UInt32(flags), str(reason), cookie))
    return cookie


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='')
def Uninhibit(self, cookie):
    before = len(self.inhibitors)
    self.inhibitors[:] = [i for i in self.inhibitors if i[3] != cookie]
    if len(self.inhibitors) == before:
        raise dbus.exceptions.DBusException('no inhibitor %d' % cookie,
                                            name='org.gnome.SessionManager.NotInhibited')


@dbus.service.method(MAIN_IFACE, in_signature='u', out_signature='b')
def IsInhibited(self, flags):
    return any(i[1] & flags for i in self.inhibitors)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(susu)')
def GetInhibitors(self):
    return dbus.Array(self.inhibitors, signature='(susu)')
