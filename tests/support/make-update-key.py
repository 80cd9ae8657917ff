#!/usr/bin/python3
"""Makes a throwaway RSA-3072 key for the update tests, in the build tree only.

usage: make-update-key.py DIR

DIR receives key.pem (the private key, for scripts/sign-update.py), modulus.hex (768 lower-case hex
digits, the program's key setting) and prime1.hex and prime2.hex (192 bytes each), from which the
tests build the private key blob that signs their own metadata.
"""
import os
import re
import subprocess
import sys


def number(text, name):
    match = re.search(r"^%s:\s*\n((?:\s+[0-9a-f:]+\n)+)" % name, text, re.M)
    return int(re.sub(r"[\s:]", "", match.group(1)), 16)


def main():
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "genrsa", "-out", key + ".new", "3072"], check=True, capture_output=True)
    text = subprocess.run(["openssl", "rsa", "-in", key + ".new", "-noout", "-text"], check=True,
                          capture_output=True, text=True).stdout
    modulus = subprocess.run(["openssl", "rsa", "-in", key + ".new", "-noout", "-modulus"], check=True,
                             capture_output=True, text=True).stdout.strip()
    # openssl prints the modulus in upper case; the program's setting is lower case.
    modulus = modulus.split("=", 1)[1].lower()
    assert len(modulus) == 768 and int(modulus, 16) == number(text, "modulus")
    for name in ("prime1", "prime2"):
        with open(os.path.join(folder, name + ".hex"), "w") as f:
            f.write("%0384x" % number(text, name))
    with open(os.path.join(folder, "modulus.hex"), "w") as f:
        f.write(modulus)
    os.replace(key + ".new", key)


if __name__ == "__main__":
    main()
