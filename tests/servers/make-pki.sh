#!/bin/sh
# Throwaway test PKI, made afresh for every test run: a test CA with a server certificate for
# localhost, and two certificates that must be refused: one for another host name (from the test
# CA) and one for localhost from a CA that nobody trusts.
# usage: make-pki.sh FOLDER
set -eu
D=$1
rm -rf "$D" && mkdir -p "$D" && cd "$D"
authority() { # name common-name
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" 2>/dev/null
}
server() { # name authority subject-alt-names
  openssl req -newkey rsa:2048 -nodes -sha256 -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\nauthorityKeyIdentifier=keyid\nsubjectKeyIdentifier=hash\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 -sha256 -extfile "$1.ext" \
    -out "$1.pem" 2>/dev/null
  cat "$1.pem" "$1.key" >"$1.combined.pem"
}
authority testca "OrvaneShot Test CA"
authority rogueca "Untrusted Test CA"
# curl with Schannel matches DNS names only: the servers are reached as localhost.
server localhost testca "DNS:localhost"
server wronghost testca "DNS:wronghost.example"
server rogue rogueca "DNS:localhost"
