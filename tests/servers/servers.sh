# Sourced by scripts/test.sh: the servers the suite talks to, on 127.0.0.1 only.
#
# start_test_servers FOLDER  makes a fresh test PKI and FTP roots under FOLDER, starts the FTP
#                            servers and the web-service stand-in (web_server.py) on free ports and
#                            exports their ORVANESHOT_TEST_* variables.
# stop_test_servers          stops what start_test_servers started (safe to call more than once).
#
# Paths handed to the tests are Windows paths (Z: is the Unix root under Wine).

TEST_SERVERS_PIDS=

windows_path() { printf 'Z:%s' "${1//\//\\}"; }

# wait_for_ports WHAT PID READY-FILE LOG: waits until a server wrote its ports file.
wait_for_ports() {
  local waited=0
  until [ -f "$3" ]; do
    if ! kill -0 "$2" 2>/dev/null || [ $waited -ge 100 ]; then
      echo "[servers] the $1 did not start:" >&2
      cat "$4" >&2
      stop_test_servers
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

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
  # Drop boxes (upload, no deletion), each answering NLST in one way real servers do (see
  # ftp_server.py). The cut one's folder holds more names than it lists, all sorting before the names
  # tests give their files (a hexadecimal tag first), so that those lie beyond the cut.
  local listing listings=()
  for listing in unopened refused cut prefixed unreadable dotted; do
    mkdir -p "$dir/ftp/dropbox-$listing/shots"
    listings+=(--dropbox "dropbox-$listing" "$dir/ftp/dropbox-$listing" "$listing")
  done
  # Accounts that may delete, like plain, with a listing of their own: ProFTPD's 450 for a folder
  # left empty.
  for listing in emptyrefused; do
    mkdir -p "$dir/ftp/account-$listing/shots"
    listings+=(--account "account-$listing" "$dir/ftp/account-$listing" "$listing")
  done
  (cd "$dir/ftp/dropbox-cut/shots" && seq -f '+%05g' 1 10000 | xargs touch)
  /usr/bin/python3 "$here/ftp_server.py" --user "$user" --password "$password" \
    --ready "$dir/ftp-ports" --log "$dir/ftp-commands.log" \
    --server plain "$dir/ftp/plain" \
    --server ftps "$dir/ftp/ftps" "$dir/pki/localhost.combined.pem" \
    --server wronghost "$dir/ftp/wronghost" "$dir/pki/wronghost.combined.pem" \
    --server rogue "$dir/ftp/rogue" "$dir/pki/rogue.combined.pem" \
    --server listing "$dir/ftp/listing" \
    --server listingtls "$dir/ftp/listing" "$dir/pki/localhost.combined.pem" \
    "${listings[@]}" \
    </dev/null >"$dir/ftp-server.log" 2>&1 &
  TEST_SERVERS_PIDS=$!
  wait_for_ports "FTP servers" $! "$dir/ftp-ports" "$dir/ftp-server.log" || return 1

  # The web service, image service and object store stand-in: web, image and objects with the
  # localhost certificate, wronghost and rogue with certificates to refuse, plain without TLS.
  # Its test-control port (plain HTTP) sets faults and reports what each endpoint received.
  mkdir -p "$dir/web-store" "$dir/web-files"
  local pki=$dir/pki
  /usr/bin/python3 "$here/web_server.py" --store "$dir/web-store" --files "$dir/web-files" \
    --ready "$dir/web-ports" --cloud orvaneshot-test --preset orvaneshot --control \
    --listen web "$pki/localhost.combined.pem" --listen image "$pki/localhost.combined.pem" \
    --listen objects "$pki/localhost.combined.pem" --listen wronghost "$pki/wronghost.combined.pem" \
    --listen rogue "$pki/rogue.combined.pem" --listen plain - \
    </dev/null >"$dir/web-server.log" 2>&1 &
  TEST_SERVERS_PIDS="$TEST_SERVERS_PIDS $!"
  wait_for_ports "web-service stand-in" $! "$dir/web-ports" "$dir/web-server.log" || return 1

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
      dropbox-* | account-*)
        listing=$(printf '%s' "$name" | tr a-z- A-Z_)
        export "ORVANESHOT_TEST_${listing}_PORT=$port" \
          "ORVANESHOT_TEST_${listing}_ROOT=$(windows_path "$dir/ftp/$name")" ;;
    esac
  done <"$dir/ftp-ports"
  while read -r name port; do
    case $name in
      web) export ORVANESHOT_TEST_WEB_HOST=localhost:$port ;;
      image) export ORVANESHOT_TEST_IMAGE_HOST=localhost:$port ;;
      objects) export ORVANESHOT_TEST_OBJECTS_HOST=localhost:$port ;;
      wronghost) export ORVANESHOT_TEST_WRONGHOST_HOST=localhost:$port ;;
      rogue) export ORVANESHOT_TEST_ROGUE_HOST=localhost:$port ;;
      plain) export ORVANESHOT_TEST_PLAIN_HTTP_HOST=localhost:$port ;;
      control) export ORVANESHOT_TEST_WEB_CONTROL=127.0.0.1:$port ;;
    esac
  done <"$dir/web-ports"
  export ORVANESHOT_TEST_IMAGE_CLOUD=orvaneshot-test ORVANESHOT_TEST_IMAGE_PRESET=orvaneshot
  export ORVANESHOT_TEST_UPDATE_DIR=$(windows_path "$dir/web-files")
  export ORVANESHOT_TEST_FTP_USER=$user ORVANESHOT_TEST_FTP_PASSWORD=$password
  export ORVANESHOT_TEST_FTP_LOG=$(windows_path "$dir/ftp-commands.log")
  export ORVANESHOT_TEST_CA_FILE=$(windows_path "$dir/pki/testca.pem")
  echo "[servers] FTP on 127.0.0.1: plain $ORVANESHOT_TEST_FTP_PORT, FTPS $ORVANESHOT_TEST_FTPS_PORT," \
    "wrong host $ORVANESHOT_TEST_FTPS_WRONGHOST_PORT, untrusted CA $ORVANESHOT_TEST_FTPS_ROGUE_PORT" >&2
  echo "[servers] web service $ORVANESHOT_TEST_WEB_HOST, image service $ORVANESHOT_TEST_IMAGE_HOST," \
    "objects $ORVANESHOT_TEST_OBJECTS_HOST, wrong host $ORVANESHOT_TEST_WRONGHOST_HOST," \
    "untrusted CA $ORVANESHOT_TEST_ROGUE_HOST, control http://$ORVANESHOT_TEST_WEB_CONTROL" >&2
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
  local pid
  for pid in $TEST_SERVERS_PIDS; do kill "$pid" 2>/dev/null || true; done
  for pid in $TEST_SERVERS_PIDS; do wait "$pid" 2>/dev/null || true; done
  TEST_SERVERS_PIDS=
}
