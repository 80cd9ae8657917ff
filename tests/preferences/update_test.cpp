/*
 * Tests verifyUpdateMetadata against signed and tampered metadata, using the program key's modulus
 * and an installed version of 1.0.60. The first test checks that externally signed metadata
 * verifies and that the helpers' own CNG signer reproduces its signature byte for byte. A table
 * then covers version comparison, signature refusals, digest and version format refusals, and JSON
 * errors. The last test pins unhex and SHA-256 on known inputs.
 */
#include "update_support.h"

#include <gtest/gtest.h>

// The two texts the verifier reports: one for a signature that does not verify, one for
// well-signed metadata whose fields are malformed.
static const std::string SigInvalid = "Update metadata signature is invalid.";
static const std::string Invalid = "Update metadata is invalid.";

// The metadata that the signing script wrote for the 1.0.61 test build with openssl: Wine's CNG must
// accept it, and the tests' own CNG signer must produce the very same signature (PKCS#1 v1.5 is
// deterministic), so that every other case here signs like the maker's script does.
TEST(UpdateVerification, AcceptsTheSigningScriptsOpensslSignature) {
    // UPDATE_KEYS is a string literal, so this concatenation happens at compile time.
    std::string metadata = readBytes(buildPath(UPDATE_KEYS "/next-version.json"));
    std::string program = readBytes(nextProgramExe());
    ASSERT_FALSE(metadata.empty());
    ASSERT_FALSE(program.empty());

    // The last three arguments are the installed version 1.0.60, so 1.0.61 must come out newer.
    UpdateOffer offer = verifyUpdateMetadata(metadata, modulusOf("program"), 1, 0, 60);
    EXPECT_EQ(offer.error, "");
    EXPECT_TRUE(offer.newer);
    EXPECT_EQ(offer.version, "1.0.61");
    EXPECT_EQ(offer.digest, digestOf(program));

    auto document = nlohmann::json::parse(metadata);
    std::string payload = document["payload"];
    // PKCS#1 v1.5 signing is deterministic, so an identical signature shows the helper signs the
    // same bytes in the same way.
    EXPECT_EQ(hexOf(signWith("program", payload)), document["signature"].get<std::string>());

    EXPECT_EQ(verifyUpdateMetadata(metadata, modulusOf("other"), 1, 0, 60).error, SigInvalid);
    std::string changed = metadata;
    // Changes the first character of the first "1.0.61" to '2', giving "2.0.61" inside the signed
    // payload, so the signature must no longer match.
    changed[changed.find("1.0.61")] = '2';
    EXPECT_EQ(verifyUpdateMetadata(changed, modulusOf("program"), 1, 0, 60).error, SigInvalid);
}

TEST(UpdateVerification, RefusalsAndVersionsAgainstTheInstalledOne) {
    // Only the digest's form matters here: 64 lower-case hex characters. No file with these bytes
    // is ever downloaded.
    const std::string digest = hexOf(digestOf("program bytes"));
    // signedBy signs whatever payload text it is given, so malformed payloads still carry a valid
    // signature and must be refused for their content.
    auto signedBy = [](const char* key, const std::string& payload) {
        return metadataText(payload, hexOf(signWith(key, payload)));
    };
    auto offering = [&](const std::string& version) { return signedBy("program", payloadText(version, digest)); };
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    const std::string good = payloadText("1.0.61", digest);
    const std::string goodSignature = hexOf(signWith("program", good));
    std::string upperSignature = goodSignature;
    for (char& c : upperSignature) c = static_cast<char>(toupper(c));

    // error is matched as a prefix, so JSON library errors are checked only by their exception id.
    // An empty error means the offer must be accepted without any error.
    struct Case {
        const char* what;
        std::string metadata;
        std::string error; // a prefix for the JSON library's own texts
        bool newer;
    } cases[] = {
        {"a newer patch", offering("1.0.61"), "", true},
        {"a newer minor", offering("1.1.0"), "", true},
        {"a newer major", offering("2.0.0"), "", true},
        {"white space and signs as formatted input reads them", offering(" 1.+0. 61"), "", true},
        {"the same version", offering("1.0.60"), "", false},
        {"an older patch", offering("1.0.59"), "", false},
        {"an older major with larger numbers", offering("0.9.99"), "", false},
        {"another key", signedBy("other", good), SigInvalid, false},
        {"other bytes signed", metadataText(good, hexOf(signWith("program", good + " "))), SigInvalid, false},
        {"upper-case signature", metadataText(good, upperSignature), SigInvalid, false},
        {"short signature", metadataText(good, goodSignature.substr(2)), SigInvalid, false},
        {"signature with a byte more", metadataText(good, goodSignature + "00"), SigInvalid, false},
        {"empty signature", metadataText(good, ""), SigInvalid, false},
        {"upper-case sha256", signedBy("program", payloadText("1.0.61", upper)), Invalid, false},
        {"short sha256", signedBy("program", payloadText("1.0.61", digest.substr(2))), Invalid, false},
        {"two numbers", offering("1.0"), Invalid, false},
        {"a suffix", offering("1.0.61a"), Invalid, false},
        {"a trailing dot", offering("1.0.61."), Invalid, false},
        {"a trailing blank", offering("1.0.61 "), Invalid, false},
        {"a negative number", offering("1.0.-1"), Invalid, false},
        {"a number beyond int", offering("1.0.2147483648"), Invalid, false},
        {"a number far beyond int", offering("1.0.99999999999999999999"), Invalid, false},
        {"four numbers", offering("1.0.61.1"), Invalid, false},
        {"no digits", offering("1..61"), Invalid, false},
        {"payload an object", R"({"payload":{"version":"1.0.61"},"signature":")" + goodSignature + "\"}",
         "[json.exception.type_error.302]", false},
        {"no signature", R"({"payload":"x"})", "[json.exception.out_of_range.403]", false},
        {"not JSON", "<html>", "[json.exception.parse_error.101]", false},
        {"a comment", "/* signed */" + metadataText(good, goodSignature), "[json.exception.parse_error.101]", false},
        {"a version that is a number", signedBy("program", R"({"sha256":")" + digest + R"(","version":61})"),
         "[json.exception.type_error.302]", false},
        {"a payload that is not JSON", signedBy("program", "1.0.61"), "[json.exception.parse_error.101]", false},
    };
    // Every case runs against the "program" key and the installed version 1.0.60.
    for (const Case& c : cases) {
        UpdateOffer offer = verifyUpdateMetadata(c.metadata, modulusOf("program"), 1, 0, 60);
        // For an expected empty error this prefix check passes whatever the error is, because
        // substr(0, 0) is empty. The exact check below covers that case.
        EXPECT_EQ(offer.error.substr(0, c.error.size()), c.error) << c.what << ": " << offer.error;
        if (c.error.empty()) {
            EXPECT_EQ(offer.error, "") << c.what;
        }
        // Every refused case expects newer to be false, so a refusal can never read as an
        // available update.
        EXPECT_EQ(offer.newer, c.newer) << c.what;
        if (!c.error.empty()) {
            // Refusals must leave the digest empty.
            EXPECT_TRUE(offer.digest.empty()) << c.what;
        }
    }
    // A program built without a key refuses everything.
    EXPECT_EQ(verifyUpdateMetadata(offering("1.0.61"), "", 1, 0, 60).error, SigInvalid);
    // Dropping the first two hex digits leaves a modulus one byte short, which must refuse rather
    // than verify.
    EXPECT_EQ(verifyUpdateMetadata(offering("1.0.61"), modulusOf("program").substr(2), 1, 0, 60).error, SigInvalid);
}

// unhex accepts only even-length, lower-case hex with no prefix or blanks. Any other input,
// including the upper-case "00F0", gives empty bytes.
TEST(UpdateVerification, HexAndHash) {
    struct Case {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"00ff7a", {0x00, 0xff, 0x7a}}, {"", {}}, {"0", {}}, {"00F0", {}}, {"0g", {}}, {"00 1", {}}, {"0x00", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(unhex(c.text), c.bytes) << c.text;
    // Known digests of "abc" and of empty input tie digestOf and sha256 to standard SHA-256.
    EXPECT_EQ(hexOf(digestOf("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hexOf(sha256("", 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}
