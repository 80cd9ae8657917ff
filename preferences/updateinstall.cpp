// The installation of a verified update: the offer in the running program, the replacement of the
// program file by the downloaded copy started with "--apply-update", and the clean-up after "--updated".
#include "update.h"

#include "core/guards.h"
#include "core/helpers.h"
#include "core/settings.h"
#include "preferences/settingspage.h"

#include <memory>

// ---- The running program --------------------------------------------------------------------

static void restoreCheckButton() {
    HWND button = mainWnd ? GetDlgItem(mainWnd, IdCheckUpdate) : nullptr;
    if (!button) return;
    EnableWindow(button, TRUE);
    SetWindowTextW(button, L"Check update");
}

static bool exists(HWND w) { return w && IsWindow(w); }

HANDLE openVerifiedUpdate(const std::wstring& path, const Bytes& digest) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 1 &&
              size.QuadPart <= static_cast<LONGLONG>(MaxUpdateBytes);
    if (ok) {
        Bytes bytes(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        ok = ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) &&
             read == bytes.size() && sha256(bytes.data(), bytes.size()) == digest;
    }
    if (ok) return file;
    CloseHandle(file);
    return nullptr;
}

// Starts the update file with an inheritable handle to this process, which it waits on. That handle
// is the only one it inherits: the program's other inheritable handles (files, pipes of a transfer)
// must not stay open in a process that outlives it.
static bool startUpdater(const std::wstring& path) {
    HANDLE self = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0)) {
        error(L"Could not prepare the updater.");
        return false;
    }
    CloseHandleOnExit closeSelf{self};
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) {
        error(L"Could not prepare the updater.");
        return false;
    }
    OnExit deleteList([list] { DeleteProcThreadAttributeList(list); });
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &self, sizeof self, nullptr, nullptr)) {
        error(L"Could not prepare the updater.");
        return false;
    }
    std::wstring command = L"\"" + path + L"\" --apply-update " +
                           std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self)));
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &si.StartupInfo, &pi)) {
        error(L"Could not start the updater.");
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

// The offer and, on Yes, the hand-over to the updater. false: the update file is to be deleted.
static bool install(const UpdateResult& r) {
    std::wstring question = L"Version " + r.offeredVersion + L" is available. Install it now? The app will restart.";
    if (MessageBoxW(mainWnd, question.c_str(), L"OrvaneShot update", MB_YESNO | MB_ICONQUESTION) != IDYES)
        return false;
    if (activeUploads.load() != 0 || exists(editorWnd) || exists(hotkeysWnd) || exists(ftpWnd)) {
        error(L"Finish the current capture, settings window, or transfer before updating.");
        return false;
    }
    // The program ends for the updater from here: a hand-over taken inside a box of the save below would
    // start an upload that the restart cuts off, so hand-overs are refused until finishUpdateCheck is done.
    exitBegun = true;
    bool saved = exists(mainWnd) && IsWindowVisible(mainWnd) ? saveSettings() : persist();
    if (!saved) return false;
    HANDLE held = openVerifiedUpdate(r.updatePath, r.digest);
    if (!held) {
        error(L"Downloaded update was modified; update cancelled.");
        return false;
    }
    CloseHandleOnExit release{held};
    return startUpdater(r.updatePath);
}

void finishUpdateCheck(UpdateResult* result) {
    std::unique_ptr<UpdateResult> owned(result);
    updateInFlight = false;
    if (updateThread.joinable()) updateThread.join();
    bool manual = result->manual || manualUpdateRequested;
    manualUpdateRequested = false;
    restoreCheckButton();

    if (!result->errorText.empty()) {
        if (manual) error(L"Update check failed: " + result->errorText);
        return;
    }
    if (!result->ready) {
        if (manual) MessageBoxW(mainWnd, L"You are using the latest version.", L"OrvaneShot", MB_OK);
        return;
    }
    // A refused install restores what it found: hand-overs are taken again, unless the offer came inside
    // the box of an Exit's save, which must still refuse them. One that goes ahead ends with the window.
    const bool begunBefore = exitBegun;
    OnExit restore([begunBefore] { exitBegun = begunBefore; });
    if (!install(*result)) {
        DeleteFileW(result->updatePath.c_str());
        return;
    }
    if (exists(mainWnd)) DestroyWindow(mainWnd);
}

// ---- The updater: "--apply-update" ----------------------------------------------------------

static int applyFailure(const wchar_t* text) {
    MessageBoxW(nullptr, text, L"OrvaneShot", MB_OK | MB_ICONERROR);
    return 1;
}

// A virus scanner or an indexer may hold the program file, or its backup, for a moment after it was
// written or moved: each move of them is tried up to 30 times, 200 ms apart.
static bool moveProgramFile(const std::wstring& from, const std::wstring& to, DWORD flags) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
        Sleep(200);
    }
    return false;
}

std::wstring restorePreviousProgram(const std::wstring& program, const std::wstring& backup,
                                    const std::wstring& failure) {
    // Replacing in one step: a delete first could leave the folder without any program file when the
    // move after it fails, or when the deleted copy was still open and its name stays taken.
    if (moveProgramFile(backup, program, MOVEFILE_REPLACE_EXISTING))
        return failure + L" The previous version was restored.";
    const std::wstring kept = failure + L" The previous version could not be restored; it is kept as " + backup;
    // The new copy that did not start still holds the name the backup needs.
    if (GetFileAttributesW(program.c_str()) != INVALID_FILE_ATTRIBUTES)
        return kept + L". Delete or rename the OrvaneShot.exe that did not start, then rename the backup to "
                      L"OrvaneShot.exe to use it again.";
    return kept + L". Rename it to OrvaneShot.exe to use it again.";
}

static std::wstring folderOf(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

int applyUpdate(unsigned long long handle) {
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 1;
    const std::wstring running = buffer;
    const std::wstring folder = folderOf(running);
    if (folder.empty() || running.compare(folder.size(), wcslen(UpdateFilePrefix), UpdateFilePrefix) != 0) return 1;
    const std::wstring program = folder + L"OrvaneShot.exe";
    const std::wstring backup = program + L".update-backup";

    HANDLE previous = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(handle));
    if (handle == 0 || previous == INVALID_HANDLE_VALUE)
        return applyFailure(L"Update failed: could not wait for the previous application.");
    DWORD waited = WaitForSingleObject(previous, 30000);
    CloseHandle(previous);
    if (waited != WAIT_OBJECT_0) return applyFailure(L"Update failed: the previous application did not exit.");

    if (GetFileAttributesW(backup.c_str()) != INVALID_FILE_ATTRIBUTES)
        return applyFailure(L"Update stopped: an existing update backup must be reviewed first.");
    if (!moveProgramFile(program, backup, 0))
        return applyFailure(L"Update failed: the existing executable could not be backed up.");
    if (!CopyFileW(running.c_str(), program.c_str(), TRUE))
        return applyFailure(
            restorePreviousProgram(program, backup, L"Update failed: could not install the new executable.").c_str());

    std::wstring command = L"\"" + program + L"\" --updated \"" + running + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return applyFailure(restorePreviousProgram(program, backup, L"Update failed to restart.").c_str());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

// ---- The new program: "--updated" -----------------------------------------------------------

void cleanupAfterUpdate(const std::vector<std::wstring>& args) {
    if (!historyReady) return;
    DeleteFileW((exePath + L".update-backup").c_str());
    if (args.size() != 2) return;
    const std::wstring& path = args[1];
    size_t cut = path.find_last_of(L"\\/");
    size_t ownCut = exePath.find_last_of(L"\\/");
    if (cut == std::wstring::npos || ownCut == std::wstring::npos) return;
    if (path.compare(0, cut, exePath, 0, ownCut) != 0 || cut != ownCut) return;
    if (path.compare(cut + 1, wcslen(UpdateFilePrefix), UpdateFilePrefix) != 0) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (DeleteFileW(path.c_str())) return;
        Sleep(100);
    }
}
