'''The desktop portal's Inhibit interface, for the sleep hold's tests.

Inhibit(window, flags, options) answers the path of a Request object and keeps
the inhibitor until Close is called on that object. The test reads what is
held with the mock interface's GetInhibitors: a list of (flags, reason,
handle).
'''

import dbus

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False

REQUEST_IFACE = 'org.freedesktop.portal.Request'


def load(mock, parameters):
    mock.inhibitors = []
    mock.next_request = 1
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({'version': dbus.UInt32(3)}, signature='sv'))


@dbus.service.method(MAIN_IFACE, in_signature='sua{sv}', out_signature='o', sender_keyword='sender')
def Inhibit(self, window, flags, options, sender=None):
    token = str(options.get('handle_token', 't%d' % self.next_request))
    self.next_request += 1
    caller = sender[1:].replace('.', '_')
    handle = '%s/request/%s/%s' % (MAIN_OBJ, caller, token)
    self.inhibitors.append((dbus.UInt32(flags), str(options.get('reason', '')), handle))
    main = self

    def close(_request):
        main.inhibitors[:] = [i for i in main.inhibitors if i[2] != handle]
        main.RemoveObject(handle)

    # A function as a method's code runs with the object it was called on.
    self.AddObject(handle, REQUEST_IFACE, {}, [('Close', '', '', close)])
    return dbus.ObjectPath(handle)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(uso)')
def GetInhibitors(self):
    return dbus.Array([(f, r, dbus.ObjectPath(h)) for (f, r, h) in self.inhibitors], signature='(uso)')
