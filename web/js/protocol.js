// The unit's WebSocket messages as plain data: tables of the settings' values, the three
// messages the page sends, and the two it reads. No DOM here, so node's test runner loads
// this module as it is.

export const CHANNELS = 8;

export const MODE_CLIENT = 0;
export const MODE_SERVER = 1;
export const MODE_STANDALONE = 2;

export const MODES = [
    { value: MODE_CLIENT, label: "Client", hint: "connects to the unit at the destination address" },
    { value: MODE_SERVER, label: "Server", hint: "waits for a unit in client mode to connect" },
    { value: MODE_STANDALONE, label: "Standalone", hint: "not paired; outputs are set here or by control panels" },
];

// The unit stores the position in this list, not the rate.
export const BAUD_RATES = [115200, 57600, 38400, 19200, 9600, 4800, 2400, 1200];

export const PARITIES = ["None", "Even", "Odd"];

// Every key of "set_system". The unit keeps its stored value for a key a message leaves out;
// the page sends them all, so that what the unit stores is what the form showed.
// The optional features' keys come last; the unit sends them only when they differ from their
// default (so a missing one reads as the default), and storing a default stores nothing new.
export const SYSTEM_SETTINGS = ["dst_ip", "system_mode", "baudrate", "parity", "gpi_names", "gpo_names",
    "failsafe_timeout", "failsafe_gpo", "link_allow", "web_key", "event_history", "rs232_immediate",
    "modbus_port", "modbus_allow", "mqtt_broker", "mqtt_user", "mqtt_topic", "mqtt_ca", "mqtt_discovery"];
// Newer keys that the form sends too; a message without them leaves the unit's values alone.
export const LATER_SETTINGS = ["web_tls_cert", "web_tls_key", "rs232_tcp_port", "rs232_tcp_mode", "rs232_tcp_allow"];
// A secret the unit never sends back ("system" says only "<key>_set": 1). The page sends it
// only when one was typed, so an untouched field keeps the stored one.
export const SECRET_SETTINGS = ["mqtt_password", "link_psk"];

function int(value) {
    return Number.isInteger(value) ? value : null;
}

function text(value) {
    return typeof value === "string" ? value : "";
}

function states(value) {
    const list = Array.isArray(value) ? value : [];
    return Array.from({ length: CHANNELS }, (_, i) => int(list[i]));
}

function names(value) {
    const list = Array.isArray(value) ? value : [];
    return Array.from({ length: CHANNELS }, (_, i) => text(list[i]));
}

function intOr(value, fallback) {
    return Number.isInteger(value) ? value : fallback;
}

function texts(value) {
    return Array.isArray(value) ? value.filter((v) => typeof v === "string") : [];
}

function historyEvent(e) {
    if (!e || typeof e !== "object" || !Number.isFinite(e.time)) return null;
    return { time: e.time, what: text(e.what), old: int(e.old), new: int(e.new), source: text(e.source) };
}

// A reader returns null to drop a message that lacks what makes it useful.
const READERS = {
    gpio: (d) => ({
        gpi: states(d.gpi),
        gpo: states(d.gpo),
        link: int(d.link),
        rs232_link: int(d.rs232_link),
        failsafe: int(d.failsafe),
    }),
    system: (d) => ({
        version: text(d.version),
        version2: text(d.version2),
        dst_ip: text(d.dst_ip),
        system_mode: int(d.system_mode),
        baudrate: int(d.baudrate),
        parity: int(d.parity),
        gpi_names: names(d.gpi_names),
        gpo_names: names(d.gpo_names),
        failsafe_timeout: intOr(d.failsafe_timeout, 0),
        failsafe_gpo: states(d.failsafe_gpo).map((v) => (v ? 1 : 0)),
        link_allow: texts(d.link_allow),
        web_key: text(d.web_key),
        event_history: intOr(d.event_history, 0),
        rs232_immediate: intOr(d.rs232_immediate, 0),
        modbus_port: intOr(d.modbus_port, 0),
        modbus_allow: texts(d.modbus_allow),
        mqtt_broker: text(d.mqtt_broker),
        mqtt_user: text(d.mqtt_user),
        mqtt_password_set: intOr(d.mqtt_password_set, 0),
        mqtt_topic: text(d.mqtt_topic),
        mqtt_ca: text(d.mqtt_ca),
        mqtt_discovery: intOr(d.mqtt_discovery, 0),
        link_psk_set: intOr(d.link_psk_set, 0),
        web_tls_cert: text(d.web_tls_cert),
        web_tls_key: text(d.web_tls_key),
        rs232_tcp_port: intOr(d.rs232_tcp_port, 0),
        rs232_tcp_mode: text(d.rs232_tcp_mode) || "rfc2217",
        rs232_tcp_allow: texts(d.rs232_tcp_allow),
    }),
    keepalive: (d) => ({ status: text(d.status) }),
    history: (d) => (Array.isArray(d.events)
        ? { events: d.events.map(historyEvent).filter((e) => e !== null) }
        : null),
};

/**
 * One received text message as {type, data, raw}, or null when it is not a message of a
 * known type. "data" holds the known keys only, each of its expected type (a missing or
 * mistyped number reads as null, a text as ""); "raw" is the object as received, for keys
 * this version of the page does not know.
 */
export function parseMessage(textMessage) {
    let message;
    try {
        message = JSON.parse(textMessage);
    } catch {
        return null;
    }
    if (!message || typeof message !== "object" || Array.isArray(message)) return null;
    const { type, data } = message;
    if (typeof type !== "string" || !data || typeof data !== "object" || Array.isArray(data)) return null;
    const read = Object.hasOwn(READERS, type) ? READERS[type] : null;
    const known = read ? read(data) : null;
    return known ? { type, data: known, raw: data } : null;
}

/**
 * "set_system" with every setting; throws when one is missing, since the unit would then keep
 * its old value for it while the page shows the new form.
 */
export function setSystemMessage(settings) {
    const missing = SYSTEM_SETTINGS.filter((k) => !(k in settings));
    if (missing.length) throw new Error("set_system without " + missing.join(", "));
    return JSON.stringify({ type: "set_system", data: { ...settings } });
}

/** "set_gpo" for output index (0 to 7). */
export function setGpoMessage(index, value) {
    return JSON.stringify({ type: "set_gpo", data: { index, value } });
}

/** Asks a unit with the event history on for its "history". */
export function getHistoryMessage() {
    return JSON.stringify({ type: "get_history", data: {} });
}

/** The unit answers a keepalive only when it carries a "data" object. */
export function keepaliveMessage() {
    return JSON.stringify({ type: "keepalive", data: {} });
}

/**
 * Why the destination address cannot be used, or "" when it can. The address must be a
 * unicast IPv4 address in dotted form (four decimal numbers, no leading zeros, which some
 * parsers read as octal). An empty address is fine unless the unit is to connect to it.
 */
export function destinationProblem(address, mode) {
    if (address === "") {
        return mode === MODE_CLIENT ? "Client mode needs the address of the unit to connect to." : "";
    }
    const parts = address.split(".");
    const numeric = parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p));
    const bytes = parts.map(Number);
    if (!numeric || bytes.some((b) => b > 255)) {
        return "Enter four numbers from 0 to 255 separated by dots, for example 192.168.1.20.";
    }
    if (bytes[0] === 0) return "Addresses starting with 0 do not name a unit.";
    if (bytes[0] === 127) return "Addresses starting with 127 are this unit itself.";
    if (bytes[0] >= 224) return "Multicast, reserved and broadcast addresses do not name a unit.";
    return "";
}

/** The entries of an allowed-address list typed one per line or separated by commas. */
export function splitAllowList(textValue) {
    return textValue.split(/[\s,]+/).filter((entry) => entry !== "");
}

function ipv4(address) {
    const parts = address.split(".");
    return parts.length === 4 && parts.every((p) => /^(0|[1-9][0-9]{0,2})$/.test(p) && Number(p) <= 255);
}

/** Why an allowed-address list cannot be used, or "" when it can (an empty list lets anyone in). */
export function allowListProblem(entries) {
    for (const entry of entries) {
        const [address, bits, extra] = entry.split("/");
        const rangeOk = bits === undefined || (/^(0|[1-9][0-9]?)$/.test(bits) && Number(bits) <= 32);
        if (extra !== undefined || !ipv4(address) || !rangeOk) {
            return `"${entry}" is neither an IPv4 address (192.168.1.20) nor a range (192.168.1.0/24).`;
        }
    }
    return "";
}

/** Why a fail-safe delay cannot be used, or "" when it can: whole seconds, 0 for off. */
export function failsafeTimeoutProblem(value) {
    return Number.isInteger(value) && value >= 0 && value <= 86400
        ? "" : "Enter whole seconds from 0 (off) to 86400.";
}

/** Why a TCP port cannot be used, or "" when it can: 1 to 65535, 0 for off. */
export function portProblem(value) {
    return Number.isInteger(value) && value >= 0 && value <= 65535
        ? "" : "Enter a port from 1 to 65535, or 0 for off.";
}

/** Why a broker address cannot be used, or "" when it can: empty (off), or host[:port]. */
export function brokerProblem(value) {
    if (value === "") return "";
    const m = /^([A-Za-z0-9.-]+)(?::([0-9]{1,5}))?$/.exec(value);
    if (!m || (m[2] !== undefined && (Number(m[2]) < 1 || Number(m[2]) > 65535))) {
        return "Enter a host name or IPv4 address, optionally with :port (e.g. broker.local:1883).";
    }
    return "";
}

/** History events newest first (the unit sends them oldest first). */
export function newestFirst(events) {
    return events.map((e, i) => [e, i]).sort((a, b) => b[0].time - a[0].time || b[1] - a[1]).map(([e]) => e);
}

function csvCell(value) {
    const s = value === null || value === undefined ? "" : String(value);
    // Quoted when needed, and a leading formula character defused for spreadsheets.
    const safe = /^[=+\-@\t\r]/.test(s) ? "'" + s : s;
    return /[",\r\n]/.test(safe) ? '"' + safe.replaceAll('"', '""') + '"' : safe;
}

/** History events as CSV text in the order given: time (ISO 8601, UTC), what, old, new, source. */
export function historyCsv(events) {
    const rows = [["time", "what", "old", "new", "source"]];
    for (const e of events) rows.push([new Date(e.time).toISOString(), e.what, e.old, e.new, e.source]);
    return rows.map((r) => r.map(csvCell).join(",")).join("\r\n") + "\r\n";
}

/** Why a link key cannot be used: it must be empty or 64 hexadecimal digits (256 bits). */
export function linkKeyProblem(value) {
    if (value === undefined || value === "" || /^[0-9a-fA-F]{64}$/.test(value)) return "";
    return "A link key is 64 hexadecimal digits (0-9, a-f).";
}

/** A new random link key: 32 bytes from `randomBytes(n)` as 64 hexadecimal digits. */
export function newLinkKey(randomBytes) {
    return Array.from(randomBytes(32), (b) => b.toString(16).padStart(2, "0")).join("");
}

/** Why the two certificate paths cannot be used: the web port needs both or neither. */
export function tlsFilesProblem(cert, key) {
    return (cert === "") === (key === "") ? "" : "Set both the certificate and the key file, or neither.";
}
