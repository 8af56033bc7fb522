#!/usr/bin/env bash
# Writes a test certificate authority and server certificates into DIR:
#   ca.pem               the test CA (the trust anchor the tests use)
#   server.key           one key for every server certificate below
#   good.pem             for localhost, 127.0.0.1 and ::1, from the test CA
#   wrong-name.pem       for mail.example.test only, from the test CA
#   expired.pem          like good.pem, valid in 2020 only
#   unknown-ca.pem       like good.pem, from a CA nobody trusts
#   self-signed.pem      for localhost, 127.0.0.1 and ::1, signed by its own key
#   self-signed-2.pem    another such certificate (the same names, another fingerprint)
#   make-test-certs.sh DIR
set -euo pipefail
[ $# -eq 1 ] || {
    sed -n '2,11p' "$0" >&2
    exit 2
}
dir=$1
mkdir -p "$dir"
cd "$dir"

cat >openssl.cnf <<'CNF'
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[good]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
authorityKeyIdentifier = keyid
[wrong]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:mail.example.test
authorityKeyIdentifier = keyid
[self]
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1
[ca]
default_ca = test_ca
[test_ca]
database = index.txt
new_certs_dir = issued
serial = serial
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

ca() {  # NAME SUBJECT
    key "$1.key"
    openssl req -config openssl.cnf -new -x509 -key "$1.key" -subj "/CN=$2" -days 3650 \
        -extensions ca_ext -out "$1.pem"
}

ca ca "Tallyhawk Test CA"
ca other-ca "Untrusted Test CA"
key server.key
openssl req -config openssl.cnf -new -key server.key -subj /CN=localhost -out server.csr
openssl req -config openssl.cnf -new -key server.key -subj /CN=mail.example.test -out wrong.csr

issue() {  # CA EXTENSIONS CSR OUT
    openssl x509 -req -in "$3" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 3650 \
        -extfile openssl.cnf -extensions "$2" -out "$4" 2>/dev/null
}
issue ca good server.csr good.pem
issue ca wrong wrong.csr wrong-name.pem
issue other-ca good server.csr unknown-ca.pem
for n in self-signed self-signed-2; do
    openssl req -config openssl.cnf -new -x509 -key server.key -subj /CN=localhost -days 3650 \
        -extensions self -out "$n.pem"
done

# A validity that ended long ago needs the CA command, which takes explicit dates.
mkdir -p issued
: >index.txt
echo 1000 >serial
openssl ca -config openssl.cnf -batch -notext -cert ca.pem -keyfile ca.key -in server.csr \
    -startdate 20200101000000Z -enddate 20201231000000Z -extfile openssl.cnf -extensions good \
    -out expired.pem 2>/dev/null
chmod 644 ./*.pem server.key
