#!/usr/bin/python3
"""Host-side checks of scripts/sign-update.py: it signs what the program accepts, refuses metadata that
every installed program would refuse, and warns when the version is not the program file's own.

usage: sign_update_test.py SIGN-UPDATE.py PROGRAM.exe (a program file whose version resource says 1.0.61)
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT, PROGRAM = sys.argv[1], sys.argv[2]


def make_key(folder, name, bits, exponent):
    path = os.path.join(folder, name + ".pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % bits, "-pkeyopt",
                    "rsa_keygen_pubexp:%d" % exponent, "-out", path], check=True, capture_output=True)
    return path


def openssl_key(folder, name, command):
    """The key file that the openssl command (without its -out) writes."""
    path = os.path.join(folder, name + ".pem")
    subprocess.run(["openssl"] + command + ["-out", path], check=True, capture_output=True)
    return path


class SignUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.key = make_key(cls.folder.name, "good", 3072, 65537)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def sign(self, key, version):
        out = os.path.join(self.folder.name, "version.json")
        if os.path.exists(out):
            os.remove(out)
        # In a session of its own, without a terminal or an input: a script that asked for a passphrase
        # would wait for a person here instead of failing.
        run = subprocess.run(["/usr/bin/python3", SCRIPT, key, version, PROGRAM, out], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, start_new_session=True, timeout=120)
        return run, out

    def assertRefusedWithASentence(self, run, out, words):
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertNotIn("Traceback", run.stderr)
        lines = run.stderr.splitlines()
        self.assertEqual(len(lines), 1, run.stderr)
        self.assertIn(words, lines[0])
        self.assertFalse(os.path.exists(out))

    def test_signs_the_program_files_own_version_silently(self):
        run, out = self.sign(self.key, "1.0.61")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stderr, "")
        with open(out, encoding="utf-8") as f:
            metadata = json.load(f)
        self.assertEqual(json.loads(metadata["payload"])["version"], "1.0.61")
        public = os.path.join(self.folder.name, "good.pub")
        subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", public], check=True, capture_output=True)
        signature = os.path.join(self.folder.name, "signature")
        with open(signature, "wb") as f:
            f.write(bytes.fromhex(metadata["signature"]))
        verify = subprocess.run(["openssl", "dgst", "-sha256", "-verify", public, "-signature", signature],
                                input=metadata["payload"].encode("utf-8"), capture_output=True)
        self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_warns_when_the_version_is_not_the_program_files_own(self):
        run, out = self.sign(self.key, "1.0.62")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("warning", run.stderr)
        self.assertIn("1.0.61", run.stderr)
        self.assertTrue(os.path.exists(out))

    def test_refuses_versions_not_in_major_minor_patch_form(self):
        for version in ["1.0", "1.0.61.0", "v1.0.61", "1.0.61-beta", "1.0.61.", " 1.0.61", "+1.0.61", "1.0.-1",
                        "1.0.2147483648", ""]:
            with self.subTest(version=version):
                run, out = self.sign(self.key, version)
                self.assertNotEqual(run.returncode, 0)
                self.assertFalse(os.path.exists(out))

    def test_refuses_keys_the_program_cannot_check(self):
        for name, bits, exponent in [("exponent 3", 3072, 3), ("fewer than 3072 bits", 3071, 65537)]:
            with self.subTest(key=name):
                run, out = self.sign(make_key(self.folder.name, "other", bits, exponent), "1.0.61")
                self.assertNotEqual(run.returncode, 0)
                self.assertFalse(os.path.exists(out))

    def test_refuses_keys_of_another_kind_or_behind_a_passphrase_with_a_sentence(self):
        folder = self.folder.name
        cases = [
            ("EC", ["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"], "not an RSA private key"),
            ("Ed25519", ["genpkey", "-algorithm", "ED25519"], "not an RSA private key"),
            # RSA-3072 with the exponent 65537, but a key that makes only PSS signatures, which the program refuses.
            ("RSA-PSS", ["genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:3072", "-pkeyopt",
                         "rsa_keygen_pubexp:65537"], "RSA-PSS key"),
            ("RSA-PSS restricted to SHA-256", ["genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:3072",
                                               "-pkeyopt", "rsa_pss_keygen_md:sha256"], "RSA-PSS key"),
            ("RSA-3072 with a passphrase (PKCS #8)",
             ["pkey", "-in", self.key, "-aes-256-cbc", "-passout", "pass:secret"], "passphrase"),
            ("RSA-3072 with a passphrase (traditional)",
             ["rsa", "-in", self.key, "-aes256", "-passout", "pass:secret", "-traditional"], "passphrase"),
        ]
        for name, command, words in cases:
            with self.subTest(key=name):
                run, out = self.sign(openssl_key(folder, "other", command), "1.0.61")
                self.assertRefusedWithASentence(run, out, words)
        with self.subTest(key="missing"):
            run, out = self.sign(os.path.join(folder, "no such key.pem"), "1.0.61")
            self.assertRefusedWithASentence(run, out, "cannot read the key file")
        with self.subTest(key="not a key"):
            run, out = self.sign(PROGRAM, "1.0.61")
            self.assertRefusedWithASentence(run, out, "not a private key")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
