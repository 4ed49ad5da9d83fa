"""The MQTT front end against Debian's mosquitto broker, run inside the unit's network
namespace, with mosquitto_sub and mosquitto_pub as the other clients: the retained topics,
input reports, output commands by mode, the will, reconnecting, logins, TLS, and brokers that
never answer while the unit's other figures stay as they are."""

import json
import os
import signal
import subprocess
import time
import unittest

import rig

BROKER = "/usr/sbin/mosquitto"
TOPIC = "rig/unit"
OFF = [0] * 8


def have_mosquitto():
    return os.path.exists(BROKER) and subprocess.run(
        ["which", "mosquitto_sub"], stdout=subprocess.DEVNULL).returncode == 0


@unittest.skipUnless(have_mosquitto(), "needs mosquitto and mosquitto-clients")
class Mqtt(unittest.TestCase):
    def setUp(self):
        self.sb = rig.Sandbox()
        self.addCleanup(self.sb.close)
        self.unit = self.sb.unit("a")
        self.line = self.sb.mcu_line(self.unit)
        self.tolvane = None
        self.broker_proc = None

    def tearDown(self):
        if self.tolvane:
            self.assertNotRegex(self.tolvane.stderr_text(), "runtime error|AddressSanitizer")

    # --- the broker and its clients, all in the unit's network namespace

    def broker(self, extra="allow_anonymous true\n", port=1883):
        conf = os.path.join(self.unit.dir, "mosquitto-%d.conf" % port)
        with open(conf, "w") as f:
            # As root it would read the test's files as user mosquitto.
            f.write("listener %d 127.0.0.1\npersistence false\nuser root\n" % port + extra)
        self.broker_proc = self.unit.spawn([BROKER, "-c", conf])
        self.assertTrue(rig.wait_until(lambda: self.unit.listening(port), 5),
                        self.broker_proc.stderr_text())
        return self.broker_proc

    def sub(self, topic=TOPIC + "/#", *extra, port=1883):
        return self.unit.spawn(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-q", "1",
                                "-v", "-t", topic] + list(extra))

    def pub(self, topic, message, *extra):
        r = self.unit.spawn(["mosquitto_pub", "-h", "127.0.0.1", "-q", "1", "-t", topic,
                             "-m", message] + list(extra))
        self.assertEqual(r.wait(10), 0, r.stderr_text())

    @staticmethod
    def last(sub, topic):
        """The last payload the subscriber saw on topic, or None."""
        payload = None
        for line in sub.stdout_text().splitlines():
            t, _, p = line.partition(" ")
            if t == topic:
                payload = p
        return payload

    def wait_payload(self, sub, topic, payload, timeout=5):
        ok = rig.wait_until(lambda: self.last(sub, topic) == payload, timeout)
        self.assertTrue(ok, "%s: %r, expected %r\n%s" % (topic, self.last(sub, topic), payload,
                                                         self.tolvane.stderr_text()[-3000:]))

    def start(self, settings, mode=2):
        lines = "".join("%s=%s\n" % kv for kv in settings.items())
        self.unit.write_config("[General]\nsystem_mode=%d\n%s" % (mode, lines))
        self.tolvane = self.unit.start_tolvane()
        return self.tolvane

    def online(self, *extra):
        s = self.sub(TOPIC + "/#", *extra)
        self.wait_payload(s, TOPIC + "/status", "online", 10)
        return s

    # --- publishing

    def test_retained_topics_and_input_reports(self):
        self.broker()
        self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC})
        s = self.online()
        for n in range(1, 9):
            self.wait_payload(s, "%s/input/%d" % (TOPIC, n), "0")
            self.wait_payload(s, "%s/output/%d" % (TOPIC, n), "0")
        self.wait_payload(s, TOPIC + "/link", "0")
        self.wait_payload(s, TOPIC + "/rs232_link", "0")
        self.assertIsNone(self.last(s, TOPIC + "/failsafe"))
        state = json.loads(self.last(s, TOPIC + "/state"))
        self.assertEqual(state["inputs"], OFF)
        self.assertEqual(state["outputs"], OFF)
        self.assertEqual(state["mode"], 2)
        self.assertEqual(state["names"]["inputs"], ["GPI %d" % n for n in range(1, 9)])
        self.assertNotIn("failsafe", state)

        self.line.send_gpi([0, 0, 1, 0, 0, 0, 0, 0])
        self.wait_payload(s, TOPIC + "/input/3", "1")
        self.assertTrue(rig.wait_until(
            lambda: json.loads(self.last(s, TOPIC + "/state"))["inputs"] == [0, 0, 1, 0, 0, 0, 0, 0]))

    def test_failsafe_topic_with_the_feature_on(self):
        self.broker()
        self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC, "failsafe_timeout": 5})
        s = self.online()
        self.wait_payload(s, TOPIC + "/failsafe", "0")
        self.assertEqual(json.loads(self.last(s, TOPIC + "/state"))["failsafe"], 0)

    def test_discovery_payloads(self):
        self.broker()
        self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC, "mqtt_discovery": 1})
        self.online()
        s = self.sub("homeassistant/#")
        self.assertTrue(rig.wait_until(lambda: len(s.stdout_text().splitlines()) >= 17, 5))
        configs = {}
        for line in s.stdout_text().splitlines():
            topic, _, payload = line.partition(" ")
            configs[topic] = json.loads(payload)
        kinds = sorted(t.split("/")[1] for t in configs)
        self.assertEqual(kinds, ["binary_sensor"] * 9 + ["switch"] * 8)
        for topic, c in configs.items():
            for field in ("name", "unique_id", "state_topic", "payload_on", "payload_off",
                          "availability_topic", "device"):
                self.assertIn(field, c, topic)
            self.assertEqual((c["payload_on"], c["payload_off"]), ("1", "0"))
            self.assertEqual(c["availability_topic"], TOPIC + "/status")
            self.assertTrue(c["device"]["identifiers"])
            if "/switch/" in topic:
                self.assertEqual(c["command_topic"], c["state_topic"] + "/set")
        self.assertEqual(len({c["unique_id"] for c in configs.values()}), 17)

    # --- commands

    def commanded(self, mode):
        self.broker()
        self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC, "event_history": 1},
                   mode=mode)
        s = self.online()
        webs = [rig.WebClient.connect(self.unit) for _ in range(2)]
        for web in webs:
            self.addCleanup(web.close)
            web.recv_all()
        time.sleep(0.3)
        self.pub(TOPIC + "/output/3/set", "ON")
        return s, webs

    def test_output_set_in_standalone_mode(self):
        s, webs = self.commanded(2)
        target = [0, 0, 1, 0, 0, 0, 0, 0]
        self.assertTrue(rig.wait_until(
            lambda: rig.output_command(target) in self.line.messages(), 5))
        for web in webs:
            gpio = web.recv_type("gpio")
            self.assertIsNotNone(gpio)
            self.assertEqual(gpio["data"]["gpo"], target)
        self.wait_payload(s, TOPIC + "/output/3", "1")
        web = webs[0]
        web.recv_all()
        web.send_json({"type": "get_history", "data": {}})
        events = web.recv_type("history")["data"]["events"]
        self.assertIn(("gpo 3", 0, 1, "mqtt"),
                      [(e["what"], e["old"], e["new"], e["source"]) for e in events])

    def test_output_set_ignored_in_server_mode(self):
        s, webs = self.commanded(1)
        time.sleep(1.5)
        self.assertNotIn(rig.output_command([0, 0, 1, 0, 0, 0, 0, 0]), self.line.messages())
        for web in webs:
            self.assertEqual([m for m in web.recv_all() if m.get("type") == "gpio"
                              and m["data"]["gpo"][2]], [])
        self.assertEqual(self.last(s, TOPIC + "/output/3"), "0")

    # --- settings

    def test_settings_in_system_and_set_system(self):
        self.broker()
        self.start({"mqtt_topic": TOPIC, "mqtt_user": "unit", "mqtt_password": "s3cret"})
        web = rig.WebClient.connect(self.unit)
        self.addCleanup(web.close)
        system = [m for m in web.recv_all() if m["type"] == "system"][0]
        self.assertEqual(system["data"].get("mqtt_topic"), TOPIC)
        self.assertEqual(system["data"].get("mqtt_user"), "unit")
        # Whether a password is set, never the password.
        self.assertNotIn("s3cret", json.dumps(system))
        # The broker set from the web: the unit connects without a restart. The broker allows
        # anonymous clients, so the login does not matter.
        web.send_json({"type": "set_system", "data": {"mqtt_broker": "127.0.0.1:1883"}})
        self.assertEqual(web.recv_type("system")["data"].get("mqtt_broker"), "127.0.0.1:1883")
        self.online()
        with open(self.unit.config_path) as f:
            self.assertIn("mqtt_broker=127.0.0.1:1883", f.read())

    # --- the connection

    def test_kill_9_gives_the_will(self):
        self.broker()
        p = self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC})
        s = self.online()
        os.kill(p.program_pid("tolvane"), signal.SIGKILL)
        self.wait_payload(s, TOPIC + "/status", "offline")

    def test_broker_restart_reconnects_and_republishes(self):
        b = self.broker()
        self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC})
        self.online()
        self.line.send_gpi([1, 0, 0, 0, 0, 0, 0, 0])
        time.sleep(0.5)
        b.stop()
        time.sleep(3)  # attempts after 1 s and 2 s find nobody
        self.broker()
        started = time.monotonic()
        s = self.online()
        # The next attempt came within the back-off (4 s), plus the subscriber's start.
        self.assertLess(time.monotonic() - started, 8)
        self.wait_payload(s, TOPIC + "/input/1", "1")
        for n in range(2, 9):
            self.wait_payload(s, "%s/input/%d" % (TOPIC, n), "0")
        for n in range(1, 9):
            self.wait_payload(s, "%s/output/%d" % (TOPIC, n), "0")
        self.wait_payload(s, TOPIC + "/link", "0")
        self.wait_payload(s, TOPIC + "/rs232_link", "0")
        self.assertEqual(json.loads(self.last(s, TOPIC + "/state"))["inputs"], [1] + [0] * 7)

    def test_password_file(self):
        passwords = os.path.join(self.unit.dir, "passwords")
        subprocess.run(["mosquitto_passwd", "-b", "-c", passwords, "unit", "s3cret"], check=True)
        os.chmod(passwords, 0o600)
        for password, accepted in (("guess", False), ("s3cret", True)):
            with self.subTest(password=password):
                b = self.broker("allow_anonymous false\npassword_file %s\n" % passwords)
                self.start({"mqtt_broker": "127.0.0.1", "mqtt_topic": TOPIC,
                            "mqtt_user": "unit", "mqtt_password": password})
                s = self.sub(TOPIC + "/status", "-u", "unit", "-P", "s3cret")
                if accepted:
                    self.wait_payload(s, TOPIC + "/status", "online", 10)
                else:
                    self.assertTrue(self.tolvane.wait_for("refused the connection", 5))
                    time.sleep(1)
                    self.assertIsNone(self.last(s, TOPIC + "/status"))
                self.tolvane.stop()
                b.stop()
                s.stop()

    def make_certificates(self):
        d = self.unit.tmp
        with open(os.path.join(d, "san.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")

        def run(*argv):
            subprocess.run(argv, cwd=d, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
        for name in ("ca", "other"):
            run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", "/CN=test " + name, "-keyout", name + ".key", "-out", name + ".crt")
        run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", "server.key", "-out", "server.csr")
        run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-extfile", "san.ext", "-out", "server.crt")
        for f in os.listdir(d):
            os.chmod(os.path.join(d, f), 0o644)
        return d

    def test_tls(self):
        d = self.make_certificates()
        for ca, accepted in (("other.crt", False), ("ca.crt", True)):
            with self.subTest(ca=ca):
                b = self.broker("allow_anonymous true\ncafile {0}/ca.crt\ncertfile {0}/server.crt\n"
                                "keyfile {0}/server.key\n".format(d), port=8883)
                # No port: 8883 with a CA. /tmp inside the unit is unit.tmp.
                self.start({"mqtt_broker": "localhost", "mqtt_topic": TOPIC,
                            "mqtt_ca": "/tmp/" + ca})
                s = self.unit.spawn(["mosquitto_sub", "-h", "localhost", "-p", "8883",
                                     "--cafile", d + "/ca.crt", "-v", "-t", TOPIC + "/status"])
                if accepted:
                    self.wait_payload(s, TOPIC + "/status", "online", 10)
                else:
                    time.sleep(3)
                    self.assertIsNone(self.last(s, TOPIC + "/status"))
                self.tolvane.stop()
                b.stop()
                s.stop()

    # --- brokers that never answer

    def figures(self, seconds):
        """Worst times, over the given seconds, of: an input report reaching a web client, a
        web keepalive answered, a control panel greeted."""
        web = rig.WebClient.connect(self.unit)
        self.addCleanup(web.close)
        web.recv_all()
        worst = {"gpio": 0.0, "keepalive": 0.0, "panel": 0.0}
        end = time.monotonic() + seconds
        n = 0
        while time.monotonic() < end:
            n += 1
            t = time.monotonic()
            self.line.send_gpi([n % 2] + [0] * 7)
            self.assertIsNotNone(web.recv_type("gpio", timeout=5))
            worst["gpio"] = max(worst["gpio"], time.monotonic() - t)
            t = time.monotonic()
            web.send_json({"type": "keepalive", "data": {}})
            self.assertEqual(web.recv_type("keepalive", timeout=5)["data"], {"status": "alive"})
            worst["keepalive"] = max(worst["keepalive"], time.monotonic() - t)
            t = time.monotonic()
            self.unit.open_panel(10012).close()
            worst["panel"] = max(worst["panel"], time.monotonic() - t)
            time.sleep(0.2)
        return worst

    def silent_listener(self, accept):
        """A listener in the unit on 127.0.0.1:1883 that accepts and says nothing, or whose
        queue is full so that it never completes a connection."""
        server = self.unit.socket()
        server.bind(("127.0.0.1", 1883))
        server.listen(0)
        self.addCleanup(server.close)
        held = []
        if not accept:
            for _ in range(3):
                c = self.unit.socket()
                c.setblocking(False)
                try:
                    c.connect(("127.0.0.1", 1883))
                except BlockingIOError:
                    pass
                held.append(c)
        self.addCleanup(lambda: [c.close() for c in held])
        return server

    def test_unanswering_brokers_change_no_figure(self):
        self.start({"mqtt_topic": TOPIC})
        base = self.figures(3)
        self.tolvane.stop()
        cases = {"does not resolve": "no-such-broker.invalid",
                 "accepts, then silent": "127.0.0.1",
                 "never accepts": "127.0.0.1"}
        for name, broker in cases.items():
            with self.subTest(case=name):
                server = None
                if name == "accepts, then silent":
                    server = self.silent_listener(True)
                elif name == "never accepts":
                    server = self.silent_listener(False)
                self.start({"mqtt_broker": broker, "mqtt_topic": TOPIC})
                # Spans the connect time-out (10 s) and the next attempt.
                worst = self.figures(13)
                for k, v in worst.items():
                    self.assertLess(v, max(0.25, 3 * base[k]), "%s: %s %.3f s (without MQTT %.3f s)"
                                    % (name, k, v, base[k]))
                self.assertTrue(self.tolvane.alive())
                if server:
                    server.close()
                self.tolvane.stop()


if __name__ == "__main__":
    unittest.main()
