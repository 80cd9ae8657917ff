# Sourced by scripts/test.sh: the servers the suite talks to, on 127.0.0.1 only.
#
# start_test_servers FOLDER  makes a fresh test PKI and FTP roots under FOLDER, starts the FTP
#                            servers on free ports and exports their ORVANESHOT_TEST_* variables.
# stop_test_servers          stops what start_test_servers started (safe to call more than once).
#
# Paths handed to the tests are Windows paths (Z: is the Unix root under Wine).

TEST_SERVERS_PID=

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

start_test_servers() {
  local dir=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  rm -rf "$dir" && mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  sh "$here/make-pki.sh" "$dir/pki"

  local name user=uploader password
  password=$(openssl rand -hex 12)
  # plain: plain FTP; ftps: explicit FTPS with a certificate for localhost from the test CA;
  # wronghost and rogue: FTPS with certificates that the client must refuse.
  for name in plain ftps wronghost rogue; do mkdir -p "$dir/ftp/$name/shots"; done
  make_listing_tree "$dir/ftp/listing"
  /usr/bin/python3 "$here/ftp_server.py" --user "$user" --password "$password" \
    --ready "$dir/ftp-ports" --log "$dir/ftp-commands.log" \
    --server plain "$dir/ftp/plain" \
    --server ftps "$dir/ftp/ftps" "$dir/pki/localhost.combined.pem" \
    --server wronghost "$dir/ftp/wronghost" "$dir/pki/wronghost.combined.pem" \
    --server rogue "$dir/ftp/rogue" "$dir/pki/rogue.combined.pem" \
    --server listing "$dir/ftp/listing" \
    --server listingtls "$dir/ftp/listing" "$dir/pki/localhost.combined.pem" \
    </dev/null >"$dir/ftp-server.log" 2>&1 &
  TEST_SERVERS_PID=$!

  local waited=0
  until [ -f "$dir/ftp-ports" ]; do
    if ! kill -0 "$TEST_SERVERS_PID" 2>/dev/null || [ $waited -ge 100 ]; then
      echo "[servers] the FTP servers did not start:" >&2
      cat "$dir/ftp-server.log" >&2
      stop_test_servers
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done

  local port
  while read -r name port; do
    case $name in
      plain) export ORVANESHOT_TEST_FTP_PORT=$port ORVANESHOT_TEST_FTP_ROOT=$(windows_path "$dir/ftp/plain") ;;
      ftps) export ORVANESHOT_TEST_FTPS_PORT=$port ORVANESHOT_TEST_FTPS_ROOT=$(windows_path "$dir/ftp/ftps") ;;
      wronghost) export ORVANESHOT_TEST_FTPS_WRONGHOST_PORT=$port \
        ORVANESHOT_TEST_FTPS_WRONGHOST_ROOT=$(windows_path "$dir/ftp/wronghost") ;;
      rogue) export ORVANESHOT_TEST_FTPS_ROGUE_PORT=$port \
        ORVANESHOT_TEST_FTPS_ROGUE_ROOT=$(windows_path "$dir/ftp/rogue") ;;
      listing) export ORVANESHOT_TEST_LISTING_PORT=$port \
        ORVANESHOT_TEST_LISTING_ROOT=$(windows_path "$dir/ftp/listing") ;;
      listingtls) export ORVANESHOT_TEST_LISTING_TLS_PORT=$port ;;
    esac
  done <"$dir/ftp-ports"
  export ORVANESHOT_TEST_FTP_USER=$user ORVANESHOT_TEST_FTP_PASSWORD=$password
  export ORVANESHOT_TEST_FTP_LOG=$(windows_path "$dir/ftp-commands.log")
  export ORVANESHOT_TEST_CA_FILE=$(windows_path "$dir/pki/testca.pem")
  echo "[servers] FTP on 127.0.0.1: plain $ORVANESHOT_TEST_FTP_PORT, FTPS $ORVANESHOT_TEST_FTPS_PORT," \
    "wrong host $ORVANESHOT_TEST_FTPS_WRONGHOST_PORT, untrusted CA $ORVANESHOT_TEST_FTPS_ROGUE_PORT" >&2
}

# The tree that the listing and listingtls servers share, for tests that only read: each folder is
# one listing case. Nothing may change it; the tests compare its checksum before and after.
make_listing_tree() {
  local root=$1 i
  mkdir -p "$root"/{pub,one,many25,many6000,empty,long,huge,latin1}
  touch "$root/pub/a" "$root/pub/b" "$root/pub/c" "$root/one/only.png"
  (cd "$root/many25" && seq -f 'f%02g' 1 25 | xargs touch)
  (cd "$root/many6000" && seq -f 'n%04g' 1 6000 | xargs touch)
  touch "$root/long/$(printf 'n%.0s' $(seq 96)).png"
  # About 280 KiB of names: more than a listing may hold.
  (cd "$root/huge" && seq -f '%04g' 1 1400 | sed 's/$/-'"$(printf 'h%.0s' $(seq 190))"'/' | xargs touch)
  # A Latin-1 name, which is not UTF-8, beside an ASCII one.
  touch "$root/latin1/$(printf 'caf\351.png')" "$root/latin1/plain.png"
}

stop_test_servers() {
  if [ -n "$TEST_SERVERS_PID" ]; then
    kill "$TEST_SERVERS_PID" 2>/dev/null || true
    wait "$TEST_SERVERS_PID" 2>/dev/null || true
    TEST_SERVERS_PID=
  fi
}
