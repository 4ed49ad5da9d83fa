#ifndef SNMP_TABLE_H
#define SNMP_TABLE_H

#include <QSignalSpy>
#include <QStringList>

#include "snmp_agent.h"

// The seventeen objects as the hub installs them, inputs and outputs all off.
inline void fill(Snmp_Agent *agent)
{
    agent->set_device_ID(16);
    agent->set_mib_element_str(QStringLiteral("1.1"), QStringLiteral("TOLVANE"));
    for (int n = 1; n <= 8; ++n)
        agent->set_mib_element_int(QStringLiteral("2.%0").arg(n), 0);
    for (int n = 1; n <= 8; ++n)
        agent->set_mib_element_int(QStringLiteral("3.%0").arg(n), 0);
}

// What a spy on Snmp_Agent::signal_set_val saw, as "key=value" in order.
inline QStringList emitted_writes(const QSignalSpy &spy)
{
    QStringList writes;
    for (const QList<QVariant> &args : spy)
        writes << args[0].toString() + QLatin1Char('=') + args[1].toString();
    return writes;
}

#endif
