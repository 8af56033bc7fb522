#!/usr/bin/env bash
# Starts a private Dovecot POP3 (and IMAP) server on loopback, configured inside DIR.
#   dovecot-up.sh [--ipv6 | --listen ADDRESS,...] [--ssl CERT KEY SPORT]
#                 [--imap IPORT [--imaps ISPORT]] [--keep-processes] [--no-plaintext-in-clear]
#                 [--oauth2 PUBKEY KID [--oauth2-mechanisms "M ..."]] DIR PORT user:pass:count ...
#                                     start, return once every port given listens
#   dovecot-up.sh --stop DIR          stop it and wait until it is gone
# With --ssl: ssl = required, STLS offered on PORT, TLS from the first byte on SPORT, with the
# certificate and key in the PEM files CERT and KEY. With --imap: IMAP on IPORT (STARTTLS
# offered there with --ssl) and with --imaps (needs --ssl) IMAP over TLS from the first byte on
# ISPORT; the same users and mailboxes as over POP3. With --keep-processes the POP3 login and
# mail processes are started ahead and serve one connection after another, as a server set up
# for many clients at once does, instead of one new process of each kind per connection.
# With --no-plaintext-in-clear: disable_plaintext_auth = yes, Dovecot's stock setting (a client
# from the server's own address still counts as secure).
# With --oauth2: the users may also log in with OAUTHBEARER and XOAUTH2, with a JWT access token
# (its "email" the user name) signed by the RSA key whose public half (PEM) is in PUBKEY, under
# the key id KID; the token is checked here (passdb oauth2, introspection_mode = local). Both
# mechanisms are offered unless --oauth2-mechanisms names others ("xoauth2").
# Prints nothing on success; on failure prints Dovecot's log to stderr and exits non-zero.
# The C++ test fixture runs this script too, so tests and benchmarks share one configuration.
set -euo pipefail

stop() {
    local dir=$1 pid line state
    [ -f "$dir/base/master.pid" ] || return 0
    pid=$(cat "$dir/base/master.pid")
    # The whole process group: the master alone lingers about a second for its children.
    kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || return 0
    for _ in $(seq 1 1000); do
        # Gone, or a zombie nobody has reaped yet.
        line=$(<"/proc/$pid/stat") 2>/dev/null || return 0
        state=${line##*) }
        [ "${state%% *}" = Z ] && return 0
        sleep 0.005
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
}

if [ "${1:-}" = "--stop" ]; then
    stop "$2"
    exit 0
fi

listen=127.0.0.1
sslCert= sslKey= sslPort= imapPort= imapsPort= keep= plaintext=no oauthKey= oauthKid=
oauthMechs="xoauth2 oauthbearer"
while :; do
    case "${1:-}" in
    --oauth2-mechanisms)
        [ $# -ge 2 ] || break
        oauthMechs=$2
        shift 2
        ;;
    --oauth2)
        [ $# -ge 3 ] || break
        oauthKey=$(realpath "$2") oauthKid=$3
        shift 3
        ;;
    --no-plaintext-in-clear)
        plaintext=yes
        shift
        ;;
    --ipv6)
        listen=::1
        shift
        ;;
    --listen)  # several loopback addresses, each a server of its own to a client
        [ $# -ge 2 ] || break
        listen=$2
        shift 2
        ;;
    --keep-processes)
        keep=1
        shift
        ;;
    --ssl)
        [ $# -ge 4 ] || break
        sslCert=$(realpath "$2") sslKey=$(realpath "$3") sslPort=$4
        shift 4
        ;;
    --imap)
        [ $# -ge 2 ] || break
        imapPort=$2
        shift 2
        ;;
    --imaps)
        [ $# -ge 2 ] || break
        imapsPort=$2
        shift 2
        ;;
    *) break ;;
    esac
done
[ $# -ge 2 ] || {
    sed -n '2,22p' "$0" >&2
    exit 2
}
dir=$(cd "$1" && pwd)
port=$2
shift 2

if [ "$(id -u)" -eq 0 ]; then
    uid=65534 gid=65534
else
    uid=$(id -u) gid=$(id -g)
fi

# Mail processes run as the mail user and must reach the homes.
chmod 755 "$dir"
mkdir -p "$dir/base" "$dir/state" "$dir/home"
: >"$dir/passwd"
if [ -n "$oauthKey" ]; then
    # The key directory as the oauth2 passdb reads it: AZP/ALG/KID, "default" without an azp.
    mkdir -p "$dir/oauth2-keys/default/RS256"
    install -m 644 "$oauthKey" "$dir/oauth2-keys/default/RS256/$oauthKid"
    chmod -R a+rX "$dir/oauth2-keys"
    printf '%s\n' "introspection_mode = local" \
        "local_validation_key_dict = fs:posix:prefix=$dir/oauth2-keys/" \
        "username_attribute = email" >"$dir/oauth2.conf.ext"
fi

# One fixed message; the ,S= (size) and ,W= (size with CR LF) parts of the file name spare
# Dovecot reading every file when it lists sizes.
msg=$'From: sender@example.test\nTo: user@example.test\nSubject: Test\n\nHello.\n'
size=${#msg}
vsize=$((size + 5))

for entry in "$@"; do
    IFS=: read -r user pass count <<<"$entry"
    printf '%s:{PLAIN}%s\n' "$user" "$pass" >>"$dir/passwd"
    md="$dir/home/$user/Maildir"
    # Afresh: a start tried again in the same DIR (its port was taken) must not add the messages
    # a second time.
    rm -rf "$dir/home/$user"
    mkdir -p "$md/new" "$md/cur" "$md/tmp"
    stamp=$(date +%s)
    for ((i = 1; i <= ${count:-0}; i++)); do
        printf '%s' "$msg" >"$md/new/$stamp.M${i}P$$.tallyhawk,S=$size,W=$vsize"
    done
done
if [ "$(id -u)" -eq 0 ]; then
    chown -R "$uid:$gid" "$dir/home"
fi

cat >"$dir/dovecot.conf" <<EOF
base_dir = $dir/base
state_dir = $dir/state
log_path = $dir/dovecot.log
info_log_path = $dir/dovecot.log
protocols = pop3${imapPort:+ imap}
listen = $listen
$(if [ -n "$sslPort" ]; then
    echo "ssl = required"
    echo "ssl_cert = <$sslCert"
    echo "ssl_key = <$sslKey"
else
    echo "ssl = no"
fi)
disable_plaintext_auth = $plaintext
auth_mechanisms = plain${oauthKey:+ $oauthMechs}
# Tests try wrong passwords on purpose; no need to slow them down.
auth_failure_delay = 0
$(if [ -n "$oauthKey" ]; then
    printf 'passdb {\n  driver = oauth2\n  mechanisms = %s\n  args = %s\n}\n' "$oauthMechs" \
        "$dir/oauth2.conf.ext"
fi)
passdb {
  driver = passwd-file
  args = scheme=PLAIN $dir/passwd
}
userdb {
  driver = static
  args = uid=$uid gid=$gid home=$dir/home/%u
}
mail_location = maildir:~/Maildir
first_valid_uid = 1
service pop3-login {
  chroot =
$(if [ -n "$keep" ]; then
    printf '  service_count = 0\n  process_min_avail = 4\n'
fi)
  inet_listener pop3 {
    port = $port
  }
$(if [ -n "$sslPort" ]; then
    printf '  inet_listener pop3s {\n    port = %s\n    ssl = yes\n  }\n' "$sslPort"
fi)
}
$(if [ -n "$keep" ]; then
    printf 'service pop3 {\n  service_count = 0\n  process_min_avail = 16\n  process_limit = 64\n}\n'
fi)
service anvil {
  chroot =
  # Nor to slow down the logins after them: no penalty per address.
  unix_listener anvil-auth-penalty {
    mode = 0
  }
}
service imap-login {
  chroot =
$(if [ -n "$imapPort" ]; then
    printf '  inet_listener imap {\n    port = %s\n  }\n' "$imapPort"
    printf '  inet_listener imaps {\n    port = %s\n    ssl = yes\n  }\n' "${imapsPort:-0}"
fi)
}
service stats {
  unix_listener stats-reader {
    mode = 0666
  }
  unix_listener stats-writer {
    mode = 0666
  }
}
EOF
if [ "$(id -u)" -ne 0 ]; then
    {
        echo "default_internal_user = $(id -un)"
        echo "default_login_user = $(id -un)"
    } >>"$dir/dovecot.conf"
fi

if ! /usr/sbin/dovecot -c "$dir/dovecot.conf" 2>>"$dir/dovecot.log"; then
    cat "$dir/dovecot.log" >&2
    exit 1
fi

listening() {
    local p
    for p in "$port" $sslPort $imapPort $imapsPort; do
        (exec 3<>"/dev/tcp/${listen%%,*}/$p") 2>/dev/null || return 1
    done
}
for _ in $(seq 1 1000); do
    listening && exit 0
    sleep 0.005
done
cat "$dir/dovecot.log" >&2
stop "$dir"
exit 1
