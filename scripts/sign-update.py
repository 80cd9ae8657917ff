#!/usr/bin/python3
"""Writes the signed update metadata ("version.json") for a program file.

usage: sign-update.py KEY.pem VERSION PROGRAM.exe [OUT.json]

KEY.pem is the RSA-3072 private key (public exponent 65537) whose public modulus the program carries
(the ORVANESHOT_UPDATE_KEY build setting). Keep it outside the repository: it is never committed.
VERSION is MAJOR.MINOR.PATCH in decimal digits, the version the program file itself reports.
The payload is the compact JSON text {"sha256": ..., "version": ...}; the signature is
RSASSA-PKCS1-v1_5 with SHA-256 over exactly the payload's bytes, in lower-case hex.
Publish the output as version.json beside the program file on the web service.

Metadata that every installed program would refuse is not written: a version in another form, or a
key of another kind (an RSA-PSS key among them: it makes only PSS signatures), size or exponent. A key
protected by a passphrase is refused too: the script does not ask for one. A version that differs from
the program file's own version resource is signed with a warning, since the program that installs it
would then offer it again.
"""
import hashlib
import json
import re
import struct
import subprocess
import sys

INT_MAX = 2**31 - 1
WHAT_THE_PROGRAM_CHECKS = ": the program checks RSA-3072 signatures with the exponent 65537"
# The algorithms of a key as DER object identifiers: rsaEncryption (1.2.840.113549.1.1.1), a key that
# makes PKCS #1 v1.5 signatures, and id-RSASSA-PSS (1.2.840.113549.1.1.10), one that makes only PSS ones.
RSA_ENCRYPTION = bytes.fromhex("06092a864886f70d010101")
RSASSA_PSS = bytes.fromhex("06092a864886f70d01010a")


def version_numbers(text):
    """(major, minor, patch) of MAJOR.MINOR.PATCH, or None; the program reads each number as an int."""
    if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", text):
        return None
    numbers = tuple(int(n) for n in text.split("."))
    return numbers if max(numbers) <= INT_MAX else None


def der_header(der, at):
    """(tag, start of the contents, length of the contents) of the DER element at the offset."""
    tag, length, at = der[at], der[at + 1], at + 2
    if length & 0x80:
        count = length & 0x7F
        length, at = int.from_bytes(der[at:at + count], "big"), at + count
    return tag, at, length


def public_key_algorithm(key):
    """The DER object identifier (tag and length included) of the key's algorithm, or None."""
    run = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "pass:", "-pubout", "-outform", "DER"],
                         stdin=subprocess.DEVNULL, capture_output=True)
    # SubjectPublicKeyInfo: SEQUENCE { SEQUENCE { OBJECT IDENTIFIER algorithm, parameters }, BIT STRING }
    try:
        _, at, _ = der_header(run.stdout, 0)
        _, at, _ = der_header(run.stdout, at)
        tag, start, length = der_header(run.stdout, at)
    except IndexError:
        return None
    return run.stdout[at:start + length] if run.returncode == 0 and tag == 0x06 else None


def key_problem(key):
    """Why the program could not check this key's signatures, or None."""
    try:
        with open(key, "rb") as f:
            pem = f.read()
    except OSError as e:
        return "cannot read the key file %s: %s" % (key, e.strerror)
    # The empty passphrase keeps openssl from asking on the terminal; a protected key then fails to load.
    run = subprocess.run(["openssl", "pkey", "-in", key, "-passin", "pass:", "-noout", "-text"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if run.returncode != 0:
        if re.search(rb"^-----BEGIN ENCRYPTED PRIVATE KEY-----|^Proc-Type: *4,ENCRYPTED", pem, re.M):
            return "the key is protected by a passphrase, which this script does not ask for"
        return "%s is not a private key that openssl can read" % key
    text = run.stdout
    modulus = re.search(r"^modulus:\s*\n((?:\s+[0-9a-f:]+\n)+)", text, re.M)
    exponent = re.search(r"^publicExponent: (\d+)", text, re.M)
    if not modulus or not exponent:
        return "the key is not an RSA private key" + WHAT_THE_PROGRAM_CHECKS
    algorithm = public_key_algorithm(key)
    if algorithm == RSASSA_PSS:
        return "the key is an RSA-PSS key, which makes only PSS signatures: the program checks PKCS #1 v1.5 signatures"
    if algorithm != RSA_ENCRYPTION:
        return "the key is not an RSA private key" + WHAT_THE_PROGRAM_CHECKS
    bits = int(re.sub(r"[\s:]", "", modulus.group(1)), 16).bit_length()
    if bits != 3072:
        return "the key has %d bits, not 3072" % bits + WHAT_THE_PROGRAM_CHECKS
    if int(exponent.group(1)) != 65537:
        return "the key's public exponent is %s, not 65537" % exponent.group(1) + WHAT_THE_PROGRAM_CHECKS
    return None


def resource_version(program):
    """(major, minor, patch) of the file version in the program's version resource, or None."""
    at = program.find("VS_VERSION_INFO".encode("utf-16-le"))
    at = program.find(b"\xbd\x04\xef\xfe", at) if at >= 0 else -1  # VS_FIXEDFILEINFO's signature
    if at < 0 or at + 16 > len(program):
        return None
    _, _, high, low = struct.unpack_from("<4I", program, at)
    return high >> 16, high & 0xFFFF, low >> 16


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    key, version, program = sys.argv[1:4]
    numbers = version_numbers(version)
    if numbers is None:
        sys.exit("the version must be MAJOR.MINOR.PATCH in decimal digits, for example 1.0.61")
    problem = key_problem(key)
    if problem:
        sys.exit(problem)
    with open(program, "rb") as f:
        data = f.read()
    own = resource_version(data)
    if own is None:
        print("warning: %s has no version resource to compare with %s" % (program, version), file=sys.stderr)
    elif own != numbers:
        print("warning: %s reports version %d.%d.%d, not %s" % ((program,) + own + (version,)), file=sys.stderr)
    digest = hashlib.sha256(data).hexdigest()
    payload = json.dumps({"sha256": digest, "version": version}, separators=(",", ":"), sort_keys=True)
    # The padding is named, so that no key could ever make a signature of another scheme here.
    run = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-sigopt", "rsa_padding_mode:pkcs1"],
                         input=payload.encode("utf-8"), capture_output=True)
    if run.returncode != 0:
        sys.exit("openssl could not make a PKCS #1 v1.5 signature with the key")
    signature = run.stdout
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
