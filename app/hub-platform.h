#ifndef HUB_PLATFORM_H
#define HUB_PLATFORM_H

#include <QString>
#include <QtGlobal>

#include <array>

// Where the hub finds the board: the devices, ports and paths that the program uses as they
// are. `tolvane` always passes the defaults; tests give pseudo-terminals, free ports and
// folders of their own, so that a whole hub runs in one unprivileged process.
struct HubPlatform
{
    QString controller_device = QStringLiteral("/dev/ttyS3"); // the I/O controller
    QString rs232_device = QStringLiteral("/dev/ttyS2");      // the RS-232 pass-through port
    quint16 link_port = 11010;                               // the unit link, both ends
    // The control-panel ports, in the order of the hub's panel slots a, b, a_2, b_2, c.
    std::array<quint16, 5> panel_ports { { 10010, 10011, 10012, 10013, 10014 } };
    QString snmp_socket = QStringLiteral("/tmp/sock.unix");   // the SNMP relay's socket
    QString watchdog_device = QStringLiteral("/dev/watchdog");
    QString led_root = QStringLiteral("/sys/class/leds/");
    // The unit's MAC (the MQTT topic and ids).
    QString mac_address_file = QStringLiteral("/sys/class/net/eth0/address");
};

#endif
