#ifndef SNMP_TABLE_BRIDGE_H
#define SNMP_TABLE_BRIDGE_H

#include <QList>
#include <QString>

class Snmp_Agent;

// The hub's side of the SNMP object table: the device identity and the sixteen states it
// publishes, and which output an SNMP write addresses.
class SnmpTableBridge
{
public:
    // Writes the identity and the states into the agent's table, the first time and then
    // whenever a state changed since the last write; the hub asks on every tick, and an idle
    // unit's ticks stay cheap. The first write creates the seventeen entries in their walk
    // order (1.1, 2.1 to 2.8, 3.1 to 3.8); later ones update them in place.
    void publish(Snmp_Agent &agent, const QList<int> &gpi, const QList<int> &gpo);

    // The output (0 to 7) that an SNMP write of `key` drives: any two-part key whose second
    // part is 1 to 8, in every operating mode; -1 for any other key.
    static int output_of_key(const QString &key);

private:
    QList<int> published_gpi; // empty before the first write
    QList<int> published_gpo;
};

#endif
