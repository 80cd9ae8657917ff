#!/usr/bin/python3
"""Writes the signed update metadata ("version.json") for a program file.

usage: sign-update.py KEY.pem VERSION PROGRAM.exe [OUT.json]

KEY.pem is the RSA-3072 private key whose public modulus the program carries (the
ORVANESHOT_UPDATE_KEY build setting). Keep it outside the repository: it is never committed.
The payload is the compact JSON text {"sha256": ..., "version": ...}; the signature is
RSASSA-PKCS1-v1_5 with SHA-256 over exactly the payload's bytes, in lower-case hex.
Publish the output as version.json beside the program file on the web service.
"""
import hashlib
import json
import subprocess
import sys


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    key, version, program = sys.argv[1:4]
    with open(program, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    payload = json.dumps({"sha256": digest, "version": version}, separators=(",", ":"), sort_keys=True)
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=payload.encode("utf-8"),
                               capture_output=True, check=True).stdout
    if len(signature) != 384:
        sys.exit("the key is not an RSA-3072 key")
    text = json.dumps({"payload": payload, "signature": signature.hex()}) + "\n"
    if len(sys.argv) == 5:
        with open(sys.argv[4], "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
