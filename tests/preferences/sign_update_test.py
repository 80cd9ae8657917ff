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
        run = subprocess.run(["/usr/bin/python3", SCRIPT, key, version, PROGRAM, out], capture_output=True, text=True)
        return run, out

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


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
