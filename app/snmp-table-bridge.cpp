/*
 * Keeps the SNMP agent's table in step with the hub's states, and maps an SNMP write back to an
 * output. publish() writes the device ID, an identity text and one integer per channel, inputs
 * under 2.n and outputs under 3.n, but skips the write when both lists equal the last ones
 * published.
 */
#include "snmp-table-bridge.h"

#include <QStringList>

#include "vgpi-constants.h"
#include "snmp_agent.h"

namespace {
const int kDeviceId = 16;
}

void SnmpTableBridge::publish(Snmp_Agent &agent, const QList<int> &gpi, const QList<int> &gpo)
{
    if (!published_gpi.isEmpty() && gpi == published_gpi && gpo == published_gpo)
        return;
    published_gpi = gpi;
    published_gpo = gpo;
    agent.set_device_ID(kDeviceId);
    agent.set_mib_element_str(QStringLiteral("1.1"), QStringLiteral("TOLVANE"));
    for (int n = 1; n <= GPIO_CHANNELS; ++n)
        agent.set_mib_element_int(QStringLiteral("2.%0").arg(n), gpi.value(n - 1));
    for (int n = 1; n <= GPIO_CHANNELS; ++n)
        agent.set_mib_element_int(QStringLiteral("3.%0").arg(n), gpo.value(n - 1));
}

int SnmpTableBridge::output_of_key(const QString &key)
{
    // Only the part after the dot is checked, not the prefix: "2.3" and "3.3" both give output 2.
    const QStringList parts = key.split(QLatin1Char('.'));
    if (parts.size() != 2)
        return -1;
    bool ok = false;
    const int n = parts[1].toInt(&ok, 10);
    if (!ok || n < 1 || n > GPIO_CHANNELS)
        return -1;
    return n - 1;
}
