"""The encrypted unit link (link_psk), the web interface over TLS (web_tls_cert, web_tls_key)
and the delay on guessed web access keys, against real units and with clients written
elsewhere (openssl s_client, tcpdump)."""

import json
import os
import re
import resource
import select
import shutil
import ssl
import subprocess
import threading
import time
import unittest

import rig

try:
    import browser
except ImportError:  # the rig without its browser module
    browser = None

KEY = "5c0f" * 16
OTHER_KEY = "a1b2" * 16
MEGABYTE = 1024 * 1024
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "make-web-cert.sh")
# A states packet's header and the head of its first item, either direction.
STATES_HEADS = (bytes.fromhex("00000030000100000200000000"[:24]),
                bytes.fromhex("00000030000000000200000000"[:24]))


class Fixture(rig.SandboxTestCase):
    # Started without waiting for the web port: with unusable key files it stays closed.
    def start(self, unit):
        p = unit.start([rig.binary("tolvane")])
        self.procs.append(p)
        return p

    def pair(self, key_a, key_b):
        extra = lambda k: "link_psk=%s\n" % k if k else ""
        self.a, self.b = self.sb.pair(extra(key_a), extra(key_b))
        self.line_a, self.line_b = self.sb.mcu_line(self.a), self.sb.mcu_line(self.b)

    def start_pair(self):
        self.pa, self.pb = self.start(self.a), self.start(self.b)

    def s_client(self, unit, psk):
        # Its default identity ("Client_identity"): the listening end takes any.
        return unit.run(["sh", "-c", "sleep 3 | timeout 6 openssl s_client -connect "
                         "127.0.0.1:11010 -tls1_2 -psk %s -quiet 2>&1 | od -An -c" % psk],
                        timeout=20)

    def unit_with_cert(self, key_file="/tmp/key.pem"):
        a = self.sb.unit("a")
        self.sb.mcu_line(a)
        r = subprocess.run(["sh", SCRIPT, a.tmp, "127.0.0.1", "unit-a"], capture_output=True,
                           text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        a.write_config("[General]\nweb_tls_cert=/tmp/cert.pem\nweb_tls_key=%s\n" % key_file)
        return a

    def wss(self, unit, path="/"):
        ctx = ssl.create_default_context(cafile=os.path.join(unit.tmp, "cert.pem"))
        tls = ctx.wrap_socket(unit.connect_tcp(8080), server_hostname="127.0.0.1")
        tls.settimeout(5)
        c = rig.WebClient(tls, path)
        self.addCleanup(c.close)
        return c

    def logs(self):
        return "A:\n%s\nB:\n%s" % (self.pa.stderr_text(), self.pb.stderr_text())


def pump(pty_w, data, pty_r, n, got, seconds):
    """Writes data to one pty (paced) while reading n bytes from another into got."""
    def write():
        deadline = time.monotonic() + seconds
        view = memoryview(data)
        while view and time.monotonic() < deadline:
            select.select([], [pty_w.master], [], 0.1)
            try:
                view = view[os.write(pty_w.master, view[:4096]):]
            except BlockingIOError:
                continue
            time.sleep(0.002)

    def read():
        deadline = time.monotonic() + seconds
        while len(got) < n and time.monotonic() < deadline:
            got.extend(pty_r.read(n - len(got), timeout=0.5))

    return [threading.Thread(target=write), threading.Thread(target=read)]


class LinkKey(Fixture):
    @unittest.skipUnless(shutil.which("tcpdump"), "needs Debian's tcpdump")
    def test_same_key_links_mirrors_and_passes_16_mb_never_in_the_clear(self):
        self.pair(KEY, KEY)
        pcap = os.path.join(self.a.tmp, "veth.pcap")
        dump = self.a.spawn(["tcpdump", "-i", "eth0", "-s", "0", "-U", "-w", pcap, "tcp"])
        self.assertTrue(dump.wait_for("listening on", 10), dump.stderr_text())
        self.start_pair()
        self.assertTrue(rig.pair_linked(self.a, self.b, 15), self.logs())
        self.assertTrue(self.pa.wait_for("Handshake ok", 5))

        for line_in, line_out, states in ((self.line_a, self.line_b, [1, 0, 1, 0, 0, 0, 0, 1]),
                                          (self.line_b, self.line_a, [0, 1, 1, 0, 0, 1, 0, 0])):
            line_in.send_gpi(states)
            wanted = rig.output_command(states)
            self.assertTrue(rig.wait_until(lambda: wanted in line_out.messages(), 5), self.logs())

        to_b, to_a = os.urandom(16 * MEGABYTE), os.urandom(16 * MEGABYTE)
        got_b, got_a = bytearray(), bytearray()
        pty_a, pty_b = self.a.pty("ttyS2"), self.b.pty("ttyS2")
        threads = pump(pty_a, to_b, pty_b, len(to_b), got_b, 400) + \
            pump(pty_b, to_a, pty_a, len(to_a), got_a, 400)
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(got_b), len(to_b))
        self.assertEqual(len(got_a), len(to_a))
        self.assertTrue(bytes(got_b) == to_b, "A to B changed")
        self.assertTrue(bytes(got_a) == to_a, "B to A changed")

        time.sleep(1)
        dump.sigint()
        dump.wait(10)
        with open(pcap, "rb") as f:
            record = f.read()
        # Both directions' RS-232 bytes went through the veth (in whatever form).
        self.assertGreater(len(record), 32 * MEGABYTE)
        self.assertNotIn(rig.LINK_HANDSHAKE[:4], record)
        for head in STATES_HEADS:
            self.assertNotIn(head, record)
        for data in (to_a, to_b):
            for n in range(0, len(data) - 16, len(data) // 200):
                self.assertNotIn(data[n:n + 16], record, "RS-232 bytes at %d in the clear" % n)

    def mismatch(self, key_a, key_b, says_a, says_b):
        self.pair(key_a, key_b)
        self.start_pair()
        self.line_a.send_gpi([1, 1, 0, 0, 1, 1, 0, 0])
        self.line_b.send_gpi([0, 0, 1, 1, 0, 0, 1, 1])
        # Two of the mismatches show only at the link's ten-second time-out.
        self.assertTrue(self.pa.wait_for(re.compile(says_a, re.M), 20), self.logs())
        self.assertTrue(self.pb.wait_for(re.compile(says_b, re.M), 20), self.logs())
        self.assertEqual(self.b.led("LINK"), "0\n")
        if key_a:
            self.assertEqual(self.a.led("LINK"), "0\n")
        self.assertNotIn("Handshake ok", self.pa.stderr_text() + self.pb.stderr_text())
        self.assertNotIn(rig.output_command([0, 0, 1, 1, 0, 0, 1, 1]), self.line_a.messages())
        self.assertNotIn(rig.output_command([1, 1, 0, 0, 1, 1, 0, 0]), self.line_b.messages())
        # Once a minute per address: a second connection attempt logs nothing new.
        for p, says in ((self.pa, says_a), (self.pb, says_b)):
            self.assertEqual(len(re.findall(says, p.stderr_text(), re.M)), 1, self.logs())

    def test_another_key_no_link(self):
        self.mismatch(KEY, OTHER_KEY,
                      r"Link TLS handshake with 10\.77\.0\.2 failed \(the peer has another "
                      r"link_psk or none\)",
                      r"Link TLS handshake with 10\.77\.0\.1 failed \(the peer has another "
                      r"link_psk or none\)")

    def test_client_without_key_no_link(self):
        self.mismatch(KEY, "",
                      r"Link peer 10\.77\.0\.2 sent no TLS handshake: this unit has a link_psk, "
                      r"the peer has none",
                      r"Link server 10\.77\.0\.1 sent nothing: it may have a link_psk, this unit "
                      r"has none")

    def test_server_without_key_no_link(self):
        self.mismatch("", KEY,
                      r"Link peer 10\.77\.0\.2 speaks TLS: the peer has a link_psk, this unit "
                      r"has none",
                      r"Link peer 10\.77\.0\.1 does not speak TLS: this unit has a link_psk, "
                      r"the peer has none")

    def test_openssl_s_client_reaches_the_handshake_with_the_key_only(self):
        a = self.sb.unit("a")
        self.sb.mcu_line(a)
        a.write_config("[General]\nsystem_mode=1\nlink_psk=%s\n" % KEY)
        p = self.start(a)
        self.assertTrue(rig.wait_until(lambda: a.listening(11010), 10), p.stderr_text())
        right = self.s_client(a, KEY).stdout
        self.assertRegex(right, r"N\s+O\s+R\s+V\s+\\0\s+003\s+\\0\s+\\0", right)
        wrong = self.s_client(a, OTHER_KEY).stdout
        self.assertNotRegex(wrong, r"N\s+O\s+R\s+V", wrong)
        self.assertTrue(p.wait_for("Link TLS handshake with 127.0.0.1 failed", 5), p.stderr_text())

    def test_system_says_only_that_a_key_is_set(self):
        a = self.sb.unit("a")
        self.sb.mcu_line(a)
        a.write_config("[General]\nsystem_mode=1\nlink_psk=%s\n" % KEY)
        self.procs.append(a.start_tolvane())
        c = rig.WebClient.connect(a)
        self.addCleanup(c.close)
        system = c.recv_type("system")["data"]
        self.assertEqual(system["link_psk_set"], 1)
        self.assertNotIn("link_psk", system)
        self.assertNotIn(KEY, json.dumps(system))
        # A save from the page that leaves the key out keeps it; the file holds it as set.
        c.send_json({"type": "set_system", "data": {"dst_ip": "", "link_allow": []}})
        self.assertEqual(c.recv_type("system")["data"]["link_psk_set"], 1)
        with open(a.config_path) as f:
            self.assertIn("link_psk=%s\n" % KEY, f.read())


class WebTls(Fixture):
    def test_wss_serves_the_page_and_s_client_sees_the_certificate(self):
        a = self.unit_with_cert()
        self.procs.append(a.start_tolvane())
        c = self.wss(a)
        self.assertEqual([m["type"] for m in c.recv_all()], ["gpio", "system"])
        c.send_json({"type": "set_gpo", "data": {"index": 2, "value": 1}})
        self.assertEqual(c.recv_type("gpio")["data"]["gpo"][2], 1)

        r = a.run(["sh", "-c", "openssl s_client -connect 127.0.0.1:8080 </dev/null 2>/dev/null"
                   " | openssl x509 -noout -fingerprint -sha256"], timeout=20)
        want = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                               os.path.join(a.tmp, "cert.pem")], capture_output=True, text=True)
        self.assertEqual(r.stdout.strip(), want.stdout.strip())
        self.assertTrue(want.stdout.strip())

    def test_plain_ws_client_gets_nothing(self):
        a = self.unit_with_cert()
        self.procs.append(a.start_tolvane())
        s = a.connect_tcp(8080)
        s.settimeout(8)
        s.sendall(b"GET / HTTP/1.1\r\nHost: unit\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        got = rig.recv_until_closed(s)
        s.close()
        self.assertNotIn(b"HTTP/1.1", got)
        self.assertNotIn(b"gpio", got)

    def test_missing_key_file_keeps_the_web_port_closed(self):
        a = self.unit_with_cert(key_file="/tmp/missing.pem")
        p = self.start(a)
        self.assertTrue(p.wait_for("Web interface not available: TLS: /tmp/missing.pem: ", 10),
                        p.stderr_text())
        self.assertTrue(rig.wait_until(lambda: a.listening(10014), 10), p.stderr_text())
        self.assertFalse(a.listening(8080))
        self.assertTrue(p.alive())


# Serves web/ over https with the unit's certificate, as lighttpd-https.conf does on a unit.
HTTPS_SERVER = """
import functools, http.server, ssl, sys
web, cert, key, port = sys.argv[1:]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=web)
server = http.server.ThreadingHTTPServer(("0.0.0.0", int(port)), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
"""


class WebPageOverHttps(Fixture):
    def setUp(self):
        super().setUp()
        why = browser.missing_tools() if browser else "no browser module"
        if not why and not shutil.which("certutil"):
            why = "no certutil (Debian package libnss3-tools)"
        if why:
            self.skipTest(why)

    def test_page_over_https_shows_the_unit_and_switches_an_output(self):
        a = self.unit_with_cert()
        self.procs.append(a.start_tolvane())
        cert = os.path.join(a.tmp, "cert.pem")
        a.spawn(["python3", "-c", HTTPS_SERVER, browser.WEB_DIR, cert,
                 os.path.join(a.tmp, "key.pem"), "8443"])
        a.connect_tcp(8443).close()
        # Chromium trusts what the NSS database under $HOME holds: this certificate only.
        home = os.path.join(a.dir, "browser-home")
        nssdb = "sql:" + os.path.join(home, ".pki", "nssdb")
        os.makedirs(os.path.join(home, ".pki", "nssdb"))
        subprocess.run(["certutil", "-d", nssdb, "-N", "--empty-password"], check=True)
        subprocess.run(["certutil", "-d", nssdb, "-A", "-n", "unit-a", "-t", "CP,,", "-i", cert],
                       check=True)
        saved = os.environ.get("HOME")
        os.environ["HOME"] = home
        try:
            b = browser.Browser(a)
        finally:
            os.environ["HOME"] = saved
        self.addCleanup(b.close)
        b.goto(url="https://127.0.0.1:8443/")
        self.assertTrue(rig.wait_until(
            lambda: b.attr(selector="#connection", name="data-state") == "open", 10))
        self.assertEqual(b.wait_text("#version", "1.9-r1 (Jun 24 2024)"), "1.9-r1 (Jun 24 2024)")
        b.click(selector="#gpo-3 button")
        self.assertEqual(b.wait_text("#gpo-3 .state-text", "On"), "On")


class KeyGuessing(Fixture):
    def test_twenty_wrong_keys_take_a_minute_and_the_right_one_is_at_once(self):
        a = self.sb.unit("a")
        self.sb.mcu_line(a)
        a.write_config("[General]\nweb_key=open sesame\n")
        self.procs.append(a.start_tolvane())
        start = time.monotonic()
        guesses = 0
        # 20 wrong keys in a row take at least 60 s: fewer than 20 are answered in 60 s.
        while time.monotonic() - start < 60:
            c = rig.WebClient.connect(a, path="/?key=guess%d" % guesses, timeout=70)
            self.assertIsNone(c.recv_json(65))
            self.assertEqual(c.close_code, 1008)
            c.close()
            guesses += 1
        self.assertLess(guesses, 20)
        t = time.monotonic()
        c = rig.WebClient.connect(a, path="/?key=open%20sesame")
        self.addCleanup(c.close)
        self.assertEqual(c.recv_json(1)["type"], "gpio")
        self.assertLess(time.monotonic() - t, 1)


# A stalled TLS handshake: a record header announcing a client hello that never comes.
STALLED_HELLO = bytes.fromhex("1603010200")
FLOOD_CONNECTIONS = 1000
GARBAGE_BYTES = 100 * MEGABYTE


class TlsFlood(Fixture):
    """1,000 stalled handshakes and 100 MB of garbage records on the link port and on the web
    port: others are served within 1 s, the handshakes waiting stay capped and time out, and
    memory comes back."""

    def setUp(self):
        super().setUp()
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        want = min(hard, FLOOD_CONNECTIONS * 2 + 256)
        if soft < want:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))

    def fds(self, pid):
        return len(os.listdir("/proc/%d/fd" % pid))

    def stall(self, unit, port):
        socks = []
        for _ in range(FLOOD_CONNECTIONS):
            s = unit.connect_tcp(port)
            s.sendall(STALLED_HELLO)
            socks.append(s)
        self.addCleanup(lambda: [s.close() for s in socks])
        return socks

    def garbage(self, unit, port, seconds=60):
        """Random records until GARBAGE_BYTES went out or the time is up; the bytes sent."""
        sent = 0
        chunk = os.urandom(64 * 1024)
        deadline = time.monotonic() + seconds
        while sent < GARBAGE_BYTES and time.monotonic() < deadline:
            s = unit.connect_tcp(port)
            s.settimeout(2)
            try:
                while sent < GARBAGE_BYTES:
                    sent += s.send(chunk)
            except OSError:
                pass
            finally:
                s.close()
        return sent

    def garbage_then_recovered(self, a, p, port, socks, base_rss, base_fds, served):
        """Garbage into the port, the stalled sockets closed; then the unit's memory must be
        back within 2 MB of base_rss and the program alive."""
        pid = p.program_pid("tolvane")
        sent = self.garbage(a, port)
        for s in socks:
            s.close()
        rig.wait_until(lambda: rig.rss_kb(pid)[0] <= base_rss + rig.memory_growth_kb(2048), 15)
        after = rig.rss_kb(pid)[0]
        print("\n%s; %d MB garbage; RSS %d -> %d kB (peak %d kB); fds %d -> %d"
              % (served, sent // MEGABYTE, base_rss, after, rig.rss_kb(pid)[1], base_fds,
                 self.fds(pid)))
        self.assertLessEqual(after, base_rss + rig.memory_growth_kb(2048))
        self.assertTrue(p.alive())

    def test_link_port(self):
        a = self.sb.unit("a")
        self.sb.mcu_line(a)
        a.write_config("[General]\nsystem_mode=1\nlink_psk=%s\n" % KEY)
        p = a.start_tolvane()
        self.procs.append(p)
        pid = p.program_pid("tolvane")
        self.s_client(a, KEY)
        time.sleep(1)
        base_rss, base_fds = rig.rss_kb(pid)[0], self.fds(pid)
        socks = self.stall(a, 11010)
        # The link's cap on connections waiting for their handshake (LINK_MAX_WAITING).
        self.assertTrue(rig.wait_until(lambda: self.fds(pid) <= base_fds + 16 + 2, 5),
                        self.fds(pid) - base_fds)
        t = time.monotonic()
        c = rig.WebClient.connect(a)
        self.assertEqual(c.recv_json(1)["type"], "gpio")
        web_s = time.monotonic() - t
        c.close()
        t = time.monotonic()
        right = self.s_client(a, KEY).stdout
        self.assertRegex(right, r"N\s+O\s+R\s+V")
        self.garbage_then_recovered(a, p, 11010, socks, base_rss, base_fds,
                                    "link port: web client served in %.3f s" % web_s)
        self.assertLess(web_s, 1)

    def test_web_port(self):
        a = self.unit_with_cert()
        p = a.start_tolvane()
        self.procs.append(p)
        pid = p.program_pid("tolvane")
        # Measured from a unit that has served once: OpenSSL sets itself up on first use.
        self.wss(a).close()
        time.sleep(1)
        base_rss, base_fds = rig.rss_kb(pid)[0], self.fds(pid)
        socks = self.stall(a, 8080)
        # The listener's cap on handshakes in progress (WebTlsListener::MAX_HANDSHAKES).
        self.assertTrue(rig.wait_until(lambda: self.fds(pid) <= base_fds + 32 + 2, 5),
                        self.fds(pid) - base_fds)
        t = time.monotonic()
        c = self.wss(a)
        self.assertEqual(c.recv_json(1)["type"], "gpio")
        web_s = time.monotonic() - t
        c.close()
        # The ones still waiting are cut off at the handshake time-out.
        self.assertTrue(rig.wait_until(lambda: self.fds(pid) <= base_fds + 1, 10),
                        self.fds(pid) - base_fds)
        self.garbage_then_recovered(a, p, 8080, socks, base_rss, base_fds,
                                    "web port: wss client served in %.3f s" % web_s)
        self.assertLess(web_s, 1)


if __name__ == "__main__":
    unittest.main()
