#!/bin/sh
# Makes a unit's self-signed certificate for the web interface over TLS (https on 443 through
# packaging/lighttpd-https.conf, wss:// on 8080 through web_tls_cert and web_tls_key):
#     scripts/make-web-cert.sh [folder] [name-or-address ...]
# folder: where cert.pem and key.pem go (default /etc/tolvane/tls); each further argument is
# one name the browser may use for the unit, an IPv4 address or a host name (default: the
# unit's host name and its IPv4 addresses). The key is readable by root only.
set -eu

dir=${1:-/etc/tolvane/tls}
[ $# -gt 0 ] && shift
if [ $# -eq 0 ]; then
    set -- "$(hostname)" $(hostname -I 2>/dev/null | tr ' ' '\n' | grep -E '^[0-9.]+$' || true)
fi

san=""
for name in "$@"; do
    [ -n "$name" ] || continue
    if echo "$name" | grep -Eq '^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$'; then
        san="$san${san:+,}IP:$name"
    else
        san="$san${san:+,}DNS:$name"
    fi
done

mkdir -p "$dir"
umask 077
# P-256: quick to sign with on the board, and every browser takes it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 \
    -days 3650 -subj "/CN=$1" -addext "subjectAltName=$san" \
    -keyout "$dir/key.pem" -out "$dir/cert.pem"
chmod 600 "$dir/key.pem"
chmod 644 "$dir/cert.pem"
echo "$dir/cert.pem and $dir/key.pem for $san"
