// What the unit does with a message the broker delivers: any topic and payload, in any mode,
// against a base topic taken from the input as well. And the settings' parsers.

#include "fuzz-input.h"
#include "mqtt-config.h"
#include "mqtt-topics.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet();
    return 0;
}

// Reads: the configured topic, the broker setting, the incoming topic, the payload; the first
// byte chooses the mode (0 to 3, 3 being no valid mode).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const int mode = data[0] % 4;
    const QList<QByteArray> reads = fuzz_reads(data + 1, size - 1);
    const QString configured = QString::fromUtf8(reads.value(0));
    const QString broker_text = QString::fromUtf8(reads.value(1));
    const QByteArray topic = reads.value(2);
    const QByteArray payload = reads.value(3);

    const QString mac = mqtt_mac_hex(reads.value(1));
    FUZZ_CHECK(mac.isEmpty() || mac.size() == 12);
    for (bool tls : { false, true }) {
        const auto b = mqtt_parse_broker(broker_text, tls);
        if (b)
            FUZZ_CHECK(!b->host.isEmpty() && b->port > 0);
    }

    const QString base = mqtt_base_topic(configured, QStringLiteral("001a2b3c4d5e"));
    FUZZ_CHECK(mqtt_topic_valid(base));
    const MqttTopics topics(base, QStringLiteral("001a2b3c4d5e"), true);
    const mqtt_command_t c = topics.command(topic, payload, mode);
    if (c.result == MqttCommandResult::Accepted) {
        FUZZ_CHECK(mode == 2);
        FUZZ_CHECK(c.index >= 0 && c.index < 8);
        FUZZ_CHECK(c.value == 0 || c.value == 1);
        FUZZ_CHECK(topic == (base + QStringLiteral("/output/%1/set").arg(c.index + 1)).toUtf8());
    }
    // Outside standalone mode nothing is ever obeyed.
    if (mode != 2)
        FUZZ_CHECK(c.result != MqttCommandResult::Accepted);
    // The unit's own command topic with the same payload decides alike.
    const mqtt_command_t own = topics.command(
            (base + QStringLiteral("/output/3/set")).toUtf8(), payload, mode);
    FUZZ_CHECK(own.result != MqttCommandResult::NotCommand
               && own.result != MqttCommandResult::BadOutput);
    return 0;
}
