/*
 * Tests the web protocol layer. web_parse_request() classifies incoming text as a WebRequestType,
 * and any text that is malformed, repeats a key or names an unknown type becomes Ignored. The
 * set_system and set_gpo parsers turn a data object into fields, with web_to_int as the shared
 * rule for numbers. The message builders produce the JSON the hub sends. web_gpio_message() must
 * match web_gpio_document() byte for byte across edge values and every single-digit pattern.
 */
#include <climits>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "vgpi-constants.h"
#include "web-protocol.h"

// Registers the enum so that it can serve as a QTest column type.
Q_DECLARE_METATYPE(WebRequestType)

class tst_WebProtocol : public QObject
{
    Q_OBJECT

    static QJsonObject object(const char *json)
    {
        // Used only on literals that are JSON objects; any other text would yield an empty object.
        return QJsonDocument::fromJson(QByteArray(json)).object();
    }

private slots:
    // No raw string below holds a backslash: moc reads raw strings as plain ones, and an
    // escape inside one would hide every test slot after it.
    void parse_request_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<WebRequestType>("type");

        // Short name for the expected result of every rejecting row.
        const auto I = WebRequestType::Ignored;
        QTest::newRow("keepalive") << R"({"type":"keepalive","data":{}})" << WebRequestType::Keepalive;
        QTest::newRow("set_gpo") << R"({"data":{"index":1},"type":"set_gpo"})" << WebRequestType::SetGpo;
        QTest::newRow("set_system") << R"({"type":"set_system","data":{"x":1}})" << WebRequestType::SetSystem;
        QTest::newRow("get_history") << R"({"type":"get_history","data":{}})" << WebRequestType::GetHistory;
        // The data member must be present and an object: a missing value, an array and null are
        // all refused.
        QTest::newRow("no data") << R"({"type":"keepalive"})" << I;
        QTest::newRow("data array") << R"({"type":"keepalive","data":[]})" << I;
        QTest::newRow("data null") << R"({"type":"keepalive","data":null})" << I;
        // The type must be a string naming a known request exactly; a number, a different case or
        // an unknown name is refused.
        QTest::newRow("type number") << R"({"type":1,"data":{}})" << I;
        QTest::newRow("no type") << R"({"data":{}})" << I;
        QTest::newRow("case differs") << R"({"type":"Keepalive","data":{}})" << I;
        QTest::newRow("unknown type") << R"({"type":"get_gpio","data":{}})" << I;
        // The top level must be an object, even when an array wraps a valid request.
        QTest::newRow("top-level array") << R"([{"type":"keepalive","data":{}}])" << I;
        // The closing brace is missing.
        QTest::newRow("invalid json") << R"({"type":"keepalive","data":{})" << I;
        QTest::newRow("empty") << "" << I;
        QTest::newRow("not json") << "keepalive" << I;
        // Qt's reader never released the first value of such a key: refused, not leaked.
        QTest::newRow("repeated key holding an array")
            << R"({"type": "set_system", "data": {"dst_ip": "192.168.0.50", "system_mode": 1, )"
               R"("baudrate": 115200, "parity": 0, "gpo_names": ["a", "b", "c", "d", "e", "f", )"
               R"("g", "h"], "gpo_names": ["out 1", 2, null]}})" << I;
        // The second key is the same name written with a JSON escape, so it repeats once
        // unescaped.
        QTest::newRow("repeated key, escaped spelling")
            << "{\"type\":\"set_gpo\",\"data\":{\"index\":[1],\"\\u0069ndex\":2}}" << I;
        // Repeats are caught at any depth, here inside an object within an array.
        QTest::newRow("repeated key deep inside")
            << R"({"type":"set_gpo","data":{"x":[{"a":{"b":1},"a":2}]}})" << I;
        QTest::newRow("repeated type") << R"({"type":"keepalive","type":"keepalive","data":{}})" << I;
        // One name used in separate objects, or as string values, is not a repeat, so the request
        // is accepted.
        QTest::newRow("one key in two objects")
            << R"({"type":"set_gpo","data":{"x":{"a":[1]},"y":{"a":[1]},"z":["a","a"]}})"
            << WebRequestType::SetGpo;
        // Escaped quotes inside a string value must not be read as the end of a key.
        QTest::newRow("key text repeated in values and escaped quotes")
            << "{\"type\":\"set_gpo\",\"data\":{\"a\":\"a\\\",\\\"a\",\"b\":\"a\"}}"
            << WebRequestType::SetGpo;
        // The explicit length keeps the embedded NUL and the text after it in the QString.
        QTest::newRow("nul inside") << QString::fromUtf8("{\"type\":\"keepalive\"\0,\"data\":{}}", 32) << I;
    }

    void parse_request()
    {
        QFETCH(QString, text);
        QFETCH(WebRequestType, type);
        // Only the classified type is compared; the parsed data is not checked here.
        QCOMPARE(web_parse_request(text).type, type);
    }

    // Every truncation of a good message is ignored, none crashes.
    void truncated_requests()
    {
        const QString good = R"({"type":"set_system","data":{"gpi_names":["a","b"],"baudrate":4}})";
        // Every proper prefix, the empty one included, must be Ignored; the full text is checked
        // after the loop.
        for (int n = 0; n < good.size(); ++n)
            QCOMPARE(web_parse_request(good.left(n)).type, WebRequestType::Ignored);
        QCOMPARE(web_parse_request(good).type, WebRequestType::SetSystem);
    }

    void to_int_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("value");
        QTest::newRow("int") << "7" << 7;
        QTest::newRow("negative") << "-3" << -3;
        // A double with a whole value is accepted, while a fraction gives 0.
        QTest::newRow("whole double") << "2.0" << 2;
        QTest::newRow("fraction") << "1.5" << 0;
        QTest::newRow("int max") << "2147483647" << 2147483647;
        // One past INT_MAX gives 0 rather than a wrapped value, and so does 1e300.
        QTest::newRow("past int max") << "2147483648" << 0;
        QTest::newRow("huge") << "1e300" << 0;
        // No conversion between JSON types: the string "4", true and null all give 0.
        QTest::newRow("string") << "\"4\"" << 0;
        QTest::newRow("bool") << "true" << 0;
        QTest::newRow("null") << "null" << 0;
    }

    void to_int()
    {
        QFETCH(QString, json);
        QFETCH(int, value);
        const QJsonObject o = QJsonDocument::fromJson(QStringLiteral("{\"v\":%1}").arg(json).toUtf8()).object();
        QCOMPARE(web_to_int(o.value(QStringLiteral("v"))), value);
    }

    void set_system_fields()
    {
        // Worked values: the parity 2.5 is present but not whole, so it gives 0. The gpi names 3
        // and null become empty strings, and the list is padded to eight. Of nine gpo names only
        // the first eight are kept, so the last is "8".
        const WebSetSystem all = web_parse_set_system(object(
            R"({"dst_ip":"10.0.0.2","system_mode":1,"baudrate":4,"parity":2.5,
                "gpi_names":["a",3,null,"d"],"gpo_names":["1","2","3","4","5","6","7","8","9"]})"));
        QCOMPARE(*all.dst_ip, QStringLiteral("10.0.0.2"));
        QCOMPARE(*all.system_mode, 1);
        QCOMPARE(*all.baudrate, 4);
        QCOMPARE(*all.parity, 0); // present but not whole: counts as 0
        QCOMPARE(*all.gpi_names, (QList<QString> { "a", "", "", "d", "", "", "", "" }));
        QCOMPARE(all.gpo_names->size(), 8);
        QCOMPARE(all.gpo_names->last(), QStringLiteral("8"));

        // Wrong JSON types leave the field out: the unit keeps what it has.
        const WebSetSystem wrong = web_parse_set_system(object(
            R"({"dst_ip":5,"system_mode":"1","baudrate":null,"parity":[1],"gpi_names":"x","gpo_names":{}})"));
        // A field of the wrong JSON type stays empty rather than being converted.
        QVERIFY(!wrong.dst_ip && !wrong.system_mode && !wrong.baudrate && !wrong.parity);
        QVERIFY(!wrong.gpi_names && !wrong.gpo_names);
        const WebSetSystem none = web_parse_set_system(QJsonObject());
        QVERIFY(!none.dst_ip && !none.system_mode && !none.gpi_names);

        // The optional keys are taken onto the options in force: a key left out, or of
        // another type, keeps its value.
        HubOptions opts;
        // Set beforehand, so the first request, which has no web_key, shows that the value is
        // kept.
        opts.web_key = QStringLiteral("kept");
        hub_options_take_json(opts, web_parse_set_system(object(
            R"({"failsafe_timeout":5,"failsafe_gpo":[1,"x",1],"link_allow":["10.0.0.1",7,"10.1.0.0/16"],
                "event_history":1,"rs232_immediate":0.5})")).options);
        // In the failsafe_gpo list, "x" counts as 0 and the list is padded to eight. link_allow
        // drops the non-string 7. rs232_immediate 0.5 goes through the int rule and becomes 0.
        QCOMPARE(opts.failsafe_timeout, 5);
        QCOMPARE(opts.failsafe_gpo, (QList<int> { 1, 0, 1, 0, 0, 0, 0, 0 }));
        QCOMPARE(opts.link_allow, (QList<QString> { "10.0.0.1", "10.1.0.0/16" }));
        QCOMPARE(opts.web_key, QStringLiteral("kept"));
        QCOMPARE(opts.event_history, 1);
        QCOMPARE(opts.rs232_immediate, 0);
        // Every key here has the wrong type, so each option keeps the value the first request gave
        // it.
        hub_options_take_json(opts, web_parse_set_system(object(
            R"({"failsafe_timeout":"9","failsafe_gpo":{},"link_allow":"10.0.0.1","web_key":7})")).options);
        QCOMPARE(opts.failsafe_timeout, 5);
        QCOMPARE(opts.link_allow.size(), 2);
        QCOMPARE(opts.web_key, QStringLiteral("kept"));
    }

    void history_reply()
    {
        history_event_t e;
        // A time beyond 32-bit range checks that the full 64-bit value is written.
        e.time_ms = 1765000000123;
        e.what = "gpo 3";
        e.old_value = 0;
        e.new_value = 1;
        e.source = "panel 10012";
        const QJsonObject o = QJsonDocument::fromJson(web_history_message({ e, e })).object();
        QCOMPARE(o.value("type").toString(), QStringLiteral("history"));
        const QJsonArray events = o.value("data").toObject().value("events").toArray();
        QCOMPARE(events.size(), 2);
        // Each event appears under the short keys time, what, old, new and source.
        QCOMPARE(events.at(0).toObject(), object(
            R"({"time":1765000000123,"what":"gpo 3","old":0,"new":1,"source":"panel 10012"})"));
    }

    void set_gpo_fields_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("value");
        QTest::newRow("both") << R"({"index":3,"value":1})" << 3 << 1;
        // Missing fields and string values both give 0.
        QTest::newRow("none") << "{}" << 0 << 0;
        QTest::newRow("strings") << R"({"index":"3","value":"1"})" << 0 << 0;
        // The value is not clamped: -7 passes through as sent.
        QTest::newRow("value kept as sent") << R"({"index":8,"value":-7})" << 8 << -7;
    }

    void set_gpo_fields()
    {
        QFETCH(QString, json);
        QFETCH(int, index);
        QFETCH(int, value);
        const WebSetGpo g = web_parse_set_gpo(QJsonDocument::fromJson(json.toUtf8()).object());
        QCOMPARE(g.index, index);
        QCOMPARE(g.value, value);
    }

    void outgoing_messages()
    {
        const QJsonObject gpio = QJsonDocument::fromJson(
            web_gpio_message({ 1, 0, 0, 0, 0, 0, 0, 255 }, { 0, 0, 0, 0, 0, 0, 0, 1 }, 1, 0)).object();
        QCOMPARE(gpio.value("type").toString(), QStringLiteral("gpio"));
        const QJsonObject d = gpio.value("data").toObject();
        // QJsonObject lists keys in sorted order, so this checks the exact set: with no failsafe
        // argument there is no failsafe key.
        QCOMPARE(d.keys(), (QStringList { "gpi", "gpo", "link", "rs232_link" }));
        QCOMPARE(d.value("gpi").toArray().last().toInt(), 255);
        QCOMPARE(d.value("link").toInt(), 1);

        WebSystemInfo info;
        info.version = "v";
        info.gpi_names = { "a", "b", "c", "d", "e", "f", "g", "h" };
        info.gpo_names = info.gpi_names;
        const QByteArray text = web_system_message(info);
        // The system message is written in indented form, unlike the compact gpio message.
        QVERIFY(text.contains('\n')); // indented form
        const QJsonObject s = QJsonDocument::fromJson(text).object().value("data").toObject();
        QCOMPARE(s.keys(), (QStringList { "baudrate", "dst_ip", "gpi_names", "gpo_names", "parity",
                                          "system_mode", "version", "version2" }));
        // A default WebSystemInfo reports system_mode 2 and an empty version2.
        QCOMPARE(s.value("system_mode").toInt(), 2);
        QCOMPARE(s.value("version2").toString(), QString());

        // No optional key while every feature is off; a feature that is on shows its key.
        info.options.event_history = 1;
        info.options.failsafe_gpo[2] = 1;
        const QJsonObject on = QJsonDocument::fromJson(web_system_message(info)).object().value("data").toObject();
        // Each enabled option adds exactly one key: here event_history and failsafe_gpo.
        QCOMPARE(on.size(), s.size() + 2);
        QCOMPARE(on.value("event_history").toInt(), 1);
        QCOMPARE(on.value("failsafe_gpo").toArray().at(2).toInt(), 1);
        const QJsonObject safe = QJsonDocument::fromJson(
            web_gpio_message({}, {}, 0, 0, 1)).object().value("data").toObject();
        QCOMPARE(safe.value("failsafe").toInt(), 1);

        QCOMPARE(QJsonDocument::fromJson(web_keepalive_message()).object(),
                 object(R"({"type":"keepalive","data":{"status":"alive"}})"));
    }

    // The gpio message is written without a JSON document where it can be: byte for byte
    // what the document writes, in every case (the rows include the ones that fall back).
    void gpio_text_is_the_documents_data()
    {
        QTest::addColumn<QList<int>>("gpi");
        QTest::addColumn<QList<int>>("gpo");
        QTest::addColumn<int>("link");
        QTest::addColumn<int>("rs232");
        QTest::addColumn<int>("failsafe"); // -1: the feature is off
        // Lists of GPIO_CHANNELS entries, all 0 or all 1.
        const QList<int> off = QVector<int>(GPIO_CHANNELS, 0).toList();
        const QList<int> on = QVector<int>(GPIO_CHANNELS, 1).toList();
        QTest::newRow("all off") << off << off << 0 << 0 << -1;
        QTest::newRow("all on, failsafe") << on << on << 1 << 1 << 1;
        QTest::newRow("failsafe 0") << on << off << 1 << 0 << 0;
        QTest::newRow("mixed digits") << QList<int> { 0, 1, 2, 3, 4, 5, 6, 9 } << on << 9 << 0 << -1;
        // These rows test values of two or more digits, a sign and the int limits.
        QTest::newRow("ten") << QList<int> { 10, 0, 0, 0, 0, 0, 0, 0 } << off << 0 << 0 << -1;
        QTest::newRow("255") << off << QList<int> { 0, 0, 0, 0, 0, 0, 0, 255 } << 1 << 0 << -1;
        QTest::newRow("negative") << QList<int> { -1, 0, 0, 0, 0, 0, 0, 0 } << off << 0 << 0 << 1;
        QTest::newRow("a million") << off << QList<int> { 1000000, 0, 0, 0, 0, 0, 0, 0 } << 0 << 0 << -1;
        QTest::newRow("int range") << QList<int> { INT_MIN, INT_MAX, 0, 0, 0, 0, 0, 0 } << off << 0 << 0 << -1;
        QTest::newRow("link 2") << off << off << 2 << 0 << -1;
        QTest::newRow("link 10") << off << off << 10 << 0 << -1;
        QTest::newRow("failsafe 12") << off << off << 0 << 0 << 12;
        // Empty and short lists must also give the same text as the document.
        QTest::newRow("empty lists") << QList<int>() << QList<int>() << 0 << 0 << 1;
        QTest::newRow("short list") << QList<int> { 1, 0 } << off << 0 << 0 << -1;
    }
    void gpio_text_is_the_documents()
    {
        QFETCH(QList<int>, gpi);
        QFETCH(QList<int>, gpo);
        QFETCH(int, link);
        QFETCH(int, rs232);
        QFETCH(int, failsafe);
        // A failsafe of -1 becomes nullopt, so both writers leave the key out.
        const std::optional<int> safe = failsafe < 0 ? std::nullopt : std::optional<int>(failsafe);
        QCOMPARE(web_gpio_message(gpi, gpo, link, rs232, safe),
                 web_gpio_document(gpi, gpo, link, rs232, safe));
    }

    // Every input and output pattern of single-digit states, as a loop rather than rows.
    void gpio_text_every_pattern()
    {
        // The gpi values are the bits of bits, and the gpo values are the bits of bits * 7. For
        // bits = 3 the gpi values are 1,1,0,0,0,0,0,0, and 21 gives gpo values of 1,0,1,0,1,0,0,0.
        // Link and rs232 take the two low bits.
        for (int bits = 0; bits < 256; ++bits) {
            QList<int> gpi, gpo;
            for (int k = 0; k < GPIO_CHANNELS; ++k) {
                gpi.append((bits >> k) & 1);
                gpo.append(((bits * 7) >> k) & 1);
            }
            // Each pattern is written both without a failsafe value and with failsafe 1.
            for (const std::optional<int> safe : { std::optional<int>(), std::optional<int>(1) })
                QCOMPARE(web_gpio_message(gpi, gpo, bits & 1, (bits >> 1) & 1, safe),
                         web_gpio_document(gpi, gpo, bits & 1, (bits >> 1) & 1, safe));
        }
    }
};

QTEST_GUILESS_MAIN(tst_WebProtocol)
#include "tst_web_protocol.moc"
