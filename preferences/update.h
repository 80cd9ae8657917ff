// The self-update: the signed check and download, and the installation in three processes.
#pragma once
#include "core/common.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Bytes = std::vector<unsigned char>;

// The outcome of one check. The check thread allocates it; once posted with WM_APP_UPDATE_DONE it
// belongs to the main window, and finishUpdateCheck frees it (stopUpdateCheck when the window ends
// before handling it).
struct UpdateResult {
    bool manual = false;         // the user asked for this check
    bool ready = false;          // a newer version was downloaded, verified and written
    std::wstring errorText;      // empty when the check succeeded, with or without an update
    std::wstring updatePath;     // the written update file; empty when none was written
    std::wstring offeredVersion; // the metadata's "version" as received, set with ready
    Bytes digest;                // the signed SHA-256 of the program file, set with ready
};

// ---- The check (UI thread) ------------------------------------------------------------------

// The main window's button that starts a manual check; disabled while one runs.
enum UpdateControlId : int { IdCheckUpdate = 143 };

extern bool updateInFlight;        // a check runs; its result has not been handled yet
extern bool manualUpdateRequested; // the user asked for a check while one ran

// Starts a check, or marks the running one as manual.
void checkUpdate(bool manual);
// At the window's end: cancels a running check and waits for its thread, then drops a result it
// posted to the window that was never handled, deleting the update file written with it.
void stopUpdateCheck(HWND window);

// ---- Verification, without network or files ------------------------------------------------

// What signed metadata offers. error is empty when the metadata is genuine and well formed; it then
// gives the version text as received, the signed digest and whether that version is newer.
struct UpdateOffer {
    std::string error; // the failure text (UTF-8) when the metadata is refused
    bool newer = false;
    std::string version;
    Bytes digest;
};

// Verifies the bytes of "version.json" against the public modulus (768 lower-case hex digits) and
// compares the offered version with the installed one.
UpdateOffer verifyUpdateMetadata(std::string_view metadata, std::string_view modulusHex, int major, int minor,
                                 int patch);

// Three non-negative decimal numbers separated by dots, each with optional leading white space and
// sign, nothing after the third; every number must fit an int.
bool parseUpdateVersion(std::string_view text, int& major, int& minor, int& patch);

// Lower-case hex to bytes; empty for odd length, any other character, or empty text.
Bytes unhex(std::string_view text);
// SHA-256 through CNG; empty when any step fails.
Bytes sha256(const void* data, size_t size);
// RSASSA-PKCS1-v1_5 with SHA-256 over data, checked with the public key of the modulus (exponent
// 65537) through CNG.
bool rsaVerify(const Bytes& modulus, const Bytes& signature, const Bytes& digest);

// ---- The downloads and the check's work ------------------------------------------------------

constexpr size_t MaxUpdateBytes = 33554432; // each download, and the update file, at most 32 MiB

// Downloads one file of the update folder on the web service into out: true for status 200.
bool getUpdate(const std::string& name, Bytes& out);
size_t collectUpdate(char* data, size_t size, size_t count, void* out);
int updateProgress(void* unused, int64_t total, int64_t now, int64_t upTotal, int64_t upNow);

// The whole check as the thread runs it, up to the result it would post.
UpdateResult* runUpdateCheck(bool manual);

// The path of a new update file beside the program, or empty when no name could be made.
std::wstring newUpdatePath();

// ---- Installation (updateinstall.cpp) --------------------------------------------------------

// Reports the check, or offers the update and starts the updater; owns and frees the result.
void finishUpdateCheck(UpdateResult* result);
// Opens the update file for the last look before it is started: null unless it holds 1 byte to
// 32 MiB whose SHA-256 is digest. The handle denies writing, deleting and renaming, so the bytes that
// were checked are the bytes that start, until the caller closes it after the start.
HANDLE openVerifiedUpdate(const std::wstring& path, const Bytes& digest);
// The install step of an "--apply-update" run: the process exit code.
int applyUpdate(unsigned long long handle);
// After a failed installation, puts the backup back as the program file, replacing any new copy, and
// gives the box text: failure followed by "The previous version was restored.", or, when the backup
// could not be moved back, by where the previous version is kept and how to take it back (with a
// program file still there, that file goes first).
std::wstring restorePreviousProgram(const std::wstring& program, const std::wstring& backup,
                                    const std::wstring& failure);
// After "--updated": removes the backup and the update file (args without the program's name).
void cleanupAfterUpdate(const std::vector<std::wstring>& args);

// The file name every update file begins with.
constexpr wchar_t UpdateFilePrefix[] = L"OrvaneShot-update-";

// The public modulus of the update signing key, 768 lower-case hex digits (RSA-3072, exponent 65537).
// Each executable links its own definition, made from a build setting; empty means no key, and then
// every update is refused as unsigned.
extern const char updateKeyModulus[];
