#include "core/environment.h"
#include "core/guards.h"
#include "app/mainwindow_fixture.h"
#include "capture/capture.h"
#include "support/servers.h"
#include "update_support.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <memory>

using namespace std::chrono_literals;

static const wchar_t Offer[] = L"Version 1.0.61 is available. Install it now? The app will restart.";
static const wchar_t Refused[] = L"Finish the current capture, settings window, or transfer before updating.";
static const wchar_t Modified[] = L"Downloaded update was modified; update cancelled.";

// ---- The offer in the running program -------------------------------------------------------

class UpdateOfferTest : public MainWindowTest {
protected:
    // A verified update file as the check leaves it, with its result.
    UpdateResult* readyUpdate(const std::string& program) {
        auto* r = new UpdateResult;
        r->ready = true;
        r->updatePath = newUpdatePath();
        writeBytes(r->updatePath, program);
        r->offeredVersion = L"1.0.61";
        r->digest = digestOf(program);
        return r;
    }
};

TEST_F(UpdateOfferTest, RefusalsDeleteTheFileAndLeaveTheProgramRunning) {
    const std::string program = "MZ " + std::string(4000, 'n');
    struct Case {
        const char* what;
        int answer;
        std::function<void(const std::wstring& path)> before; // after the check, before the offer
        std::function<void()> after;
        std::vector<std::wstring> boxes;
    } cases[] = {
        {"No", IDNO, nullptr, nullptr, {Offer}},
        {"an upload running", IDYES, [](const std::wstring&) { activeUploads = 1; }, [] { activeUploads = 0; },
         {Offer, Refused}},
        {"the capture editor open", IDYES, [](const std::wstring&) {
             capture(ModeRegion, nullptr, false);
             EXPECT_NE(editorWnd, nullptr);
         },
         [] {
             if (editorWnd) SendMessageW(editorWnd, WM_KEYDOWN, VK_ESCAPE, 0);
         },
         {Offer, Refused}},
        {"the hotkeys window open", IDYES, [](const std::wstring&) {
             command(IdHotkeysButton);
             EXPECT_NE(hotkeysWnd, nullptr);
         },
         [] { DestroyWindow(hotkeysWnd); }, {Offer, Refused}},
        {"the FTP settings window open", IDYES, [](const std::wstring&) {
             command(IdFtpSettings);
             EXPECT_NE(ftpWnd, nullptr);
         },
         [] { DestroyWindow(ftpWnd); }, {Offer, Refused}},
        {"settings that cannot be saved", IDYES,
         [](const std::wstring&) {
             ShowWindow(mainWnd, SW_SHOW);
             setText(IdQuality, L"0");
         },
         [] {
             setText(IdQuality, L"100");
             ShowWindow(mainWnd, SW_HIDE);
         },
         {Offer, L"JPEG quality must be between 1 and 100."}},
        {"the file altered", IDYES,
         [&](const std::wstring& path) {
             std::string changed = program;
             changed[100] = 'X';
             writeBytes(path, changed);
         },
         nullptr, {Offer, Modified}},
        {"the file emptied", IDYES, [](const std::wstring& path) { writeBytes(path, ""); }, nullptr, {Offer, Modified}},
        {"the file grown past 32 MiB", IDYES,
         [&](const std::wstring& path) { writeBytes(path, program + std::string(MaxUpdateBytes, 'g')); }, nullptr,
         {Offer, Modified}},
        {"the file gone", IDYES, [](const std::wstring& path) { DeleteFileW(path.c_str()); }, nullptr,
         {Offer, Modified}},
        {"a verified file that is not a program", IDYES, nullptr, nullptr, {Offer, L"Could not start the updater."}},
    };
    for (const Case& c : cases) {
        UpdateResult* r = readyUpdate(program);
        std::wstring path = r->updatePath;
        if (c.before) c.before(path);
        std::vector<std::wstring> boxes;
        {
            BoxWatcher watcher;
            watcher.answerWith(c.answer);
            finishUpdateCheck(r);
            boxes = watcher.texts();
        }
        if (c.after) c.after();
        EXPECT_EQ(boxes, c.boxes) << c.what;
        EXPECT_FALSE(editorWnd || hotkeysWnd || ftpWnd) << c.what << ": the case's window was closed again";
        EXPECT_FALSE(fileExists(path)) << c.what;
        EXPECT_TRUE(mainWnd && IsWindow(mainWnd)) << c.what << ": the program runs on";
    }
    // A declined offer costs nothing but the file: the next check downloads it again.
    EXPECT_TRUE(updateFilesIn(dir.path()).empty());
}

// The running process of that file name, opened to look at its handles and to end it.
static HANDLE processNamed(const std::wstring& name) {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return nullptr;
    PROCESSENTRY32W entry{sizeof entry};
    HANDLE found = nullptr;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && !found; more = Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, name.c_str()) == 0)
            found = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    }
    CloseHandle(snapshot);
    return found;
}

// Whether the process holds, under the same value, the very file this process has open there.
static bool holdsSameFile(HANDLE process, HANDLE file) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(process, file, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) return false;
    BY_HANDLE_FILE_INFORMATION theirs{}, ours{};
    bool same = GetFileInformationByHandle(copy, &theirs) && GetFileInformationByHandle(file, &ours) &&
                theirs.dwVolumeSerialNumber == ours.dwVolumeSerialNumber &&
                theirs.nFileIndexHigh == ours.nFileIndexHigh && theirs.nFileIndexLow == ours.nFileIndexLow;
    CloseHandle(copy);
    return same;
}

TEST_F(UpdateOfferTest, TheUpdaterInheritsOnlyTheHandleItWaitsOn) {
    // An inheritable handle of the running program, as a started tool or a transfer may leave one.
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE own = CreateFileW(dir.file(L"open-file.txt").c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inheritable, CREATE_NEW, 0, nullptr);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    CloseHandleOnExit closeOwn{own};
    {
        // The look at another process's handles works: a child started with every inheritable handle has it.
        STARTUPINFOW si{sizeof si};
        PROCESS_INFORMATION pi{};
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
        ASSERT_TRUE(CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                                   &pi));
        EXPECT_TRUE(holdsSameFile(pi.hProcess, own)) << "a child that inherits everything";
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    UpdateResult* r = readyUpdate(readBytes(nextProgramExe()));
    const std::wstring name = r->updatePath.substr(r->updatePath.find_last_of(L'\\') + 1);
    std::vector<std::wstring> boxes;
    {
        BoxWatcher watcher;
        watcher.answerWith(IDYES);
        finishUpdateCheck(r);
        boxes = watcher.texts();
    }
    EXPECT_EQ(boxes, std::vector<std::wstring>{Offer});
    // The updater now waits for this process to end; its handles are looked at meanwhile.
    HANDLE updater = processNamed(name);
    ASSERT_NE(updater, nullptr) << "the updater runs";
    EXPECT_EQ(WaitForSingleObject(updater, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "it waits for this process";
    EXPECT_FALSE(holdsSameFile(updater, own)) << "the updater inherited a handle it does not wait on";
    TerminateProcess(updater, 0);
    WaitForSingleObject(updater, 10000);
    CloseHandle(updater);
}

TEST(OpenVerifiedUpdate, TheCheckedFileCannotChangeUntilItIsClosed) {
    TempDir dir;
    const std::string program = "MZ " + std::string(64, 'v');
    const std::wstring path = dir.file(UpdateFilePrefix + newGuidText() + L".exe"), other = dir.file(L"other.exe");
    struct Attempt {
        const char* what;
        std::function<bool()> succeeds;
    } attempts[] = {
        {"writing it",
         [&] {
             HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
             if (h == INVALID_HANDLE_VALUE) return false;
             CloseHandle(h);
             return true;
         }},
        {"deleting it", [&] { return DeleteFileW(path.c_str()) != 0; }},
        {"moving it away", [&] { return MoveFileW(path.c_str(), other.c_str()) != 0; }},
        {"replacing it", [&] {
             writeBytes(other, "another program");
             return MoveFileExW(other.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
         }},
    };
    for (const Attempt& a : attempts) {
        writeBytes(path, program);
        HANDLE held = openVerifiedUpdate(path, digestOf(program));
        ASSERT_NE(held, nullptr) << a.what;
        EXPECT_FALSE(a.succeeds()) << a.what << " between the check and the start";
        EXPECT_EQ(readBytes(path), program) << a.what;
        CloseHandle(held);
        EXPECT_TRUE(a.succeeds()) << a.what << " once the file is no longer held";
        DeleteFileW(path.c_str());
        DeleteFileW(other.c_str());
    }
}

// The save before the restart may show a box (here the Explorer verb cannot be written) and the update
// goes on after it. A hand-over sent while that box is up is refused: its upload would be cut off when
// the program ends for the updater.
TEST_F(UpdateOfferTest, AHandOverDuringTheSaveBeforeTheRestartIsRefused) {
    const std::wstring integration = L"Could not update Windows integration.";
    ShowWindow(mainWnd, SW_SHOW);
    setCheck(IdContext, true);
    RefusedExplorerVerb refused;
    ASSERT_TRUE(refused.ok());
    UpdateResult *r = readyUpdate(readBytes(nextProgramExe()));
    const std::wstring name = r->updatePath.substr(r->updatePath.find_last_of(L'\\') + 1);
    const HWND main = mainWnd;
    bool handed = false;
    LRESULT sent = 0;
    DWORD_PTR answer = 1;
    std::vector<std::wstring> boxes;
    {
        BoxWatcher watcher;
        watcher.answerWith(IDYES);
        watcher.beforeAnswering([&](const std::wstring &text) {
            if (text != integration || handed) return;
            sent = sendHandOver(main, dir.file(L"late.png"), answer);
            handed = true;
        });
        finishUpdateCheck(r);
        boxes = watcher.texts();
    }
    EXPECT_EQ(boxes, (std::vector<std::wstring>{Offer, integration}));
    ASSERT_TRUE(handed) << "the hand-over was sent while the box was up";
    EXPECT_NE(sent, 0) << "the window read it inside the box";
    EXPECT_EQ(answer, 0u) << "and refused it";
    EXPECT_EQ(activeUploads.load(), 0) << "no upload was started";
    EXPECT_FALSE(IsWindow(main)) << "the update went on";
    HANDLE updater = processNamed(name);
    ASSERT_NE(updater, nullptr) << "the updater runs";
    TerminateProcess(updater, 0);
    WaitForSingleObject(updater, 10000);
    CloseHandle(updater);
}

// Exit and an update's restart each refuse hand-overs from their save on, and that save may show a box
// that does not stop them. One may begin inside the other's box and be declined or refused there: the
// outer one still refuses hand-overs once the inner one is gone, or a hand-over sent while the outer box
// is still up would start an upload that the end of the window cuts off.
TEST_F(UpdateOfferTest, AHandOverAfterABoxInsideTheSaveBeforeTheEndIsRefused) {
    const std::wstring integration = L"Could not update Windows integration.";
    const std::wstring notSaved = L"Could not save OrvaneShot.json. Check that the application folder is writable; "
                                  L"your previous file has been preserved.";
    struct Case {
        const char* what;
        bool updateOutside; // the update's save shows the outer box, else Exit's
        std::wstring inner; // the box of what begins inside it
        int innerAnswer;
    } cases[] = {
        {"Exit's box: the update check finishes inside it and its offer is declined", false, Offer, IDNO},
        {"the update's box: a tray Exit inside it is refused (its settings file is held)", true, notSaved, IDOK},
    };
    for (const Case& c : cases) {
        close();
        open(96);
        ShowWindow(mainWnd, SW_SHOW);
        setCheck(IdContext, true);
        select(IdUploadMethod, ProviderFtp);
        RefusedExplorerVerb refused;
        ASSERT_TRUE(refused.ok());
        UpdateResult* r = readyUpdate(readBytes(nextProgramExe()));
        const std::wstring updatePath = r->updatePath;
        const std::wstring name = updatePath.substr(updatePath.find_last_of(L'\\') + 1);
        const HWND main = mainWnd;
        bool handed = false, innerAnswered = false;
        LRESULT sent = 0;
        DWORD_PTR answer = 1;
        int uploads = -1;
        std::vector<std::wstring> boxes;
        {
            BoxWatcher watcher;
            watcher.beforeAnswering([&](const std::wstring& text) {
                watcher.answerWith(text == Offer ? IDYES : IDOK);
                if (text != integration || handed) return;
                HANDLE held = INVALID_HANDLE_VALUE;
                if (c.updateOutside) {
                    held = CreateFileW(jsonPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
                    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
                } else {
                    PostMessageW(main, WM_APP_UPDATE_DONE, 0, reinterpret_cast<LPARAM>(r));
                }
                innerAnswered = answerBoxInside(c.inner, c.innerAnswer);
                if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
                sent = sendHandOver(main, dir.file(L"late.png"), answer);
                uploads = activeUploads.load();
                handed = true;
            });
            if (c.updateOutside)
                finishUpdateCheck(r);
            else
                command(IdTrayExit);
            boxes = watcher.texts();
        }
        const std::vector<std::wstring> outer =
            c.updateOutside ? std::vector<std::wstring>{Offer, integration} : std::vector<std::wstring>{integration};
        EXPECT_EQ(boxes, outer) << c.what;
        EXPECT_TRUE(innerAnswered) << c.what << ": the inner box came and went inside the outer one";
        ASSERT_TRUE(handed) << c.what;
        EXPECT_NE(sent, 0) << c.what << ": the window read the hand-over inside the outer box";
        EXPECT_EQ(answer, 0u) << c.what << ": and refused it";
        EXPECT_EQ(uploads, 0) << c.what << ": no upload was started";
        EXPECT_FALSE(IsWindow(main)) << c.what << ": the end went on after the outer box";
        HANDLE updater = processNamed(name);
        EXPECT_EQ(updater != nullptr, c.updateOutside) << c.what << ": the updater runs only after the taken offer";
        if (updater) {
            TerminateProcess(updater, 0);
            WaitForSingleObject(updater, 10000);
            CloseHandle(updater);
        }
        if (!c.updateOutside) {
            EXPECT_FALSE(fileExists(updatePath)) << c.what << ": the declined file is deleted";
        }
    }
}

// Exit and an update's restart refuse hand-overs only while they go on: once refused, the program takes
// them again, or every later Explorer upload would be refused until it restarts.
TEST_F(UpdateOfferTest, AHandOverAfterARefusedExitOrRestartIsTaken) {
    SilentServer server; // a transfer to it runs until the server refuses it
    s.upload_method = ProviderFtp;
    s.host = L"127.0.0.1";
    s.port = server.port();
    s.user = L"u";
    s.plain_ftp = true;
    const std::string program = "MZ " + std::string(4000, 'n');
    const std::wstring quality = L"JPEG quality must be between 1 and 100.";
    const std::wstring waitFor = L"Please wait for the transfer or update check to finish before exiting.";
    const std::wstring notSaved = L"Could not save OrvaneShot.json. Check that the application folder is writable; "
                                  L"your previous file has been preserved.";
    HANDLE held = INVALID_HANDLE_VALUE;
    const auto exit = [] { command(IdTrayExit); };
    const auto offer = [&](const std::function<void(const std::wstring& path)>& change) {
        return [&, change] {
            UpdateResult* r = readyUpdate(program);
            if (change) change(r->updatePath);
            finishUpdateCheck(r);
        };
    };
    struct Case {
        const char* what;
        bool visible;
        std::function<void()> before, refused, after;
        std::vector<std::wstring> boxes;
    } cases[] = {
        {"Exit while a transfer runs", false,
         [&] {
             writeBytes(dir.file(L"running.png"), "a capture on its way");
             DWORD_PTR answer = 0;
             sendHandOverWhileHandlingMessages(mainWnd, dir.file(L"running.png"), answer);
             ASSERT_EQ(answer, 1u);
             ASSERT_EQ(activeUploads.load(), 1) << "the transfer runs";
         },
         exit,
         [&] {
             server.refuse();
             BoxWatcher watcher;
             EXPECT_TRUE(pumpUntil([] { return activeUploads.load() == 0; }, 30s)) << "the transfer ended";
         },
         {waitFor}},
        {"Exit whose save finds an invalid page", true, [] { setText(IdQuality, L"0"); }, exit,
         [] { setText(IdQuality, L"90"); }, {quality}},
        {"Exit of the hidden window whose settings file is held", false,
         [&] {
             writeBytes(jsonPath, "{}");
             held = CreateFileW(jsonPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
             ASSERT_NE(held, INVALID_HANDLE_VALUE);
         },
         exit, [&] { CloseHandle(held); }, {notSaved}},
        {"an update whose save finds an invalid page", true, [] { setText(IdQuality, L"0"); }, offer(nullptr),
         [] { setText(IdQuality, L"90"); }, {Offer, quality}},
        {"an update whose file was altered", false, nullptr,
         offer([&](const std::wstring& path) { writeBytes(path, program + "X"); }), nullptr, {Offer, Modified}},
        {"an update whose updater cannot start", false, nullptr, offer(nullptr), nullptr,
         {Offer, L"Could not start the updater."}},
    };
    for (const Case& c : cases) {
        exitBegun = false; // each case from a program that takes hand-overs, whatever an earlier case left
        ShowWindow(mainWnd, c.visible ? SW_SHOW : SW_HIDE);
        select(IdUploadMethod, ProviderFtp);
        if (c.before) {
            ASSERT_NO_FATAL_FAILURE(c.before()) << c.what;
        }
        const int running = activeUploads.load();
        {
            BoxWatcher watcher; // the offer is taken, every other box answered with OK
            watcher.beforeAnswering(
                [&](const std::wstring& text) { watcher.answerWith(text == Offer ? IDYES : IDOK); });
            c.refused();
            EXPECT_EQ(watcher.texts(), c.boxes) << c.what;
        }
        ASSERT_TRUE(mainWnd && IsWindow(mainWnd)) << c.what << ": refused";

        DWORD_PTR answer = 0;
        LRESULT sent = 0;
        std::vector<std::wstring> boxes;
        {
            BoxWatcher watcher;
            sent = sendHandOverWhileHandlingMessages(mainWnd, dir.file(L"missing.png"), answer);
            if (answer == 1)
                pumpUntil([&] { return activeUploads.load() == running && !watcher.texts().empty(); }, 30s);
            boxes = watcher.texts();
        }
        EXPECT_NE(sent, 0) << c.what;
        EXPECT_EQ(answer, 1u) << c.what << ": the hand-over is taken again";
        EXPECT_EQ(boxes, std::vector<std::wstring>{L"Could not open the image for upload."})
            << c.what << ": and its upload ran";
        if (c.after) c.after();
        EXPECT_EQ(activeUploads.load(), 0) << c.what;
    }
}

// ---- The install step: "--apply-update" ------------------------------------------------------

// A started helper process whose handle an updater inherits.
struct Helper {
    PROCESS_INFORMATION pi{};
    explicit Helper(bool suspended) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_list_tests";
        STARTUPINFOW si{sizeof si};
        CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, suspended ? CREATE_SUSPENDED : 0, nullptr,
                       nullptr, &si, &pi);
        if (!suspended && pi.hProcess) WaitForSingleObject(pi.hProcess, 30000);
    }
    // The previous program ends now.
    void end() const {
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 30000);
    }
    ~Helper() {
        if (!pi.hProcess) return;
        TerminateProcess(pi.hProcess, 0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // An inheritable handle that can only be waited on, as the running program gives its updater.
    HANDLE inheritable() const {
        HANDLE h = nullptr;
        DuplicateHandle(GetCurrentProcess(), pi.hProcess, GetCurrentProcess(), &h, SYNCHRONIZE, TRUE, 0);
        return h;
    }
};

// Runs an updater with inherited handles and waits for its end; its boxes are answered. meanwhile
// runs once the updater has started.
static ProgramEnd runUpdater(const std::wstring& exe, const std::wstring& args, std::chrono::milliseconds limit,
                             const std::function<void()>& meanwhile = nullptr) {
    std::wstring command = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si{sizeof si};
    PROCESS_INFORMATION pi{};
    ProgramEnd end;
    std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &si, &pi))
        return end;
    BoxWatcher boxes(pi.dwProcessId);
    if (meanwhile) meanwhile();
    end.ended = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    if (end.ended) GetExitCodeProcess(pi.hProcess, &end.exitCode);
    else TerminateProcess(pi.hProcess, 99);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    end.boxes = boxes.texts();
    return end;
}

TEST(ApplyUpdate, EveryRefusalLeavesTheProgramFileAsItWas) {
    const std::string old = "the installed program";
    enum Handle { Ended, Running, Zero, AllBits };
    struct Case {
        const char* what;
        const wchar_t* name;
        Handle handle;
        std::function<void(const TempDir&)> arrange;
        std::wstring box; // empty: no box
        std::chrono::seconds atLeast;
    } cases[] = {
        {"another file name", L"Renamed.exe", Ended, nullptr, L"", 0s},
        {"handle 0", nullptr, Zero, nullptr, L"Update failed: could not wait for the previous application.", 0s},
        {"handle of all bits", nullptr, AllBits, nullptr, L"Update failed: could not wait for the previous application.",
         0s},
        {"an existing backup", nullptr, Ended,
         [](const TempDir& d) { writeBytes(d.file(L"OrvaneShot.exe.update-backup"), "an earlier backup"); },
         L"Update stopped: an existing update backup must be reviewed first.", 0s},
        {"a previous program still running after 30 s", nullptr, Running, nullptr,
         L"Update failed: the previous application did not exit.", 29s},
    };
    for (const Case& c : cases) {
        TempDir dir;
        writeBytes(dir.file(L"OrvaneShot.exe"), old);
        std::wstring updater = dir.file(c.name ? c.name : UpdateFilePrefix + newGuidText() + L".exe");
        ASSERT_TRUE(CopyFileW(nextProgramExe().c_str(), updater.c_str(), TRUE));
        if (c.arrange) c.arrange(dir);
        Helper helper(c.handle == Running);
        HANDLE inherited = c.handle == Ended || c.handle == Running ? helper.inheritable() : nullptr;
        unsigned long long value = c.handle == AllBits ? ~0ull : reinterpret_cast<uintptr_t>(inherited);
        auto start = std::chrono::steady_clock::now();
        ProgramEnd end = runUpdater(updater, L"--apply-update " + std::to_wstring(value), 60s);
        auto took = std::chrono::steady_clock::now() - start;
        if (inherited) CloseHandle(inherited);
        EXPECT_TRUE(end.ended) << c.what;
        EXPECT_EQ(end.exitCode, 1u) << c.what;
        EXPECT_EQ(end.boxes, c.box.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.box}) << c.what;
        EXPECT_GE(took, c.atLeast) << c.what;
        EXPECT_EQ(readBytes(dir.file(L"OrvaneShot.exe")), old) << c.what;
        EXPECT_TRUE(fileExists(updater)) << c.what;
        if (!c.arrange) {
            EXPECT_FALSE(fileExists(dir.file(L"OrvaneShot.exe.update-backup"))) << c.what;
        }
    }
}

TEST(ApplyUpdate, AProgramFileHeldOpenIsTriedThirtyTimesAndKept) {
    TempDir dir;
    std::wstring program = dir.file(L"OrvaneShot.exe");
    writeBytes(program, "the installed program");
    std::wstring updater = dir.file(UpdateFilePrefix + newGuidText() + L".exe");
    ASSERT_TRUE(CopyFileW(nextProgramExe().c_str(), updater.c_str(), TRUE));
    // Open without delete sharing: the program file cannot be moved aside while this handle lives.
    HANDLE held = CreateFileW(program.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    Helper helper(false);
    HANDLE inherited = helper.inheritable();
    auto start = std::chrono::steady_clock::now();
    ProgramEnd end =
        runUpdater(updater, L"--apply-update " + std::to_wstring(reinterpret_cast<uintptr_t>(inherited)), 60s);
    auto took = std::chrono::steady_clock::now() - start;
    CloseHandle(inherited);
    CloseHandle(held);
    EXPECT_EQ(end.exitCode, 1u);
    EXPECT_EQ(end.boxes, std::vector<std::wstring>{L"Update failed: the existing executable could not be backed up."});
    EXPECT_GE(took, 5s) << "thirty attempts 200 ms apart";
    EXPECT_EQ(readBytes(program), "the installed program");
    EXPECT_FALSE(fileExists(program + L".update-backup"));
}

TEST(ApplyUpdate, AFailedInstallationPutsThePreviousProgramBack) {
    const std::string old = "the installed program";
    struct Case {
        const char* what;
        // Done to the update file while its updater waits for the previous program; a handle to hold
        // until the updater has ended, or none.
        std::function<HANDLE(const std::wstring& updater)> meanwhile;
        std::wstring box;
    } cases[] = {
        {"the update file held without sharing, so that it cannot be copied",
         [](const std::wstring& updater) {
             return CreateFileW(updater.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
         },
         L"Update failed: could not install the new executable. The previous version was restored."},
        {"the update file replaced by one that is not a program, so that its copy cannot start",
         [](const std::wstring& updater) {
             MoveFileW(updater.c_str(), (updater + L".moved").c_str());
             writeBytes(updater, "not a program");
             return INVALID_HANDLE_VALUE;
         },
         L"Update failed to restart. The previous version was restored."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::wstring program = dir.file(L"OrvaneShot.exe");
        writeBytes(program, old);
        std::wstring updater = dir.file(UpdateFilePrefix + newGuidText() + L".exe");
        ASSERT_TRUE(CopyFileW(nextProgramExe().c_str(), updater.c_str(), TRUE));
        Helper previous(true);
        HANDLE inherited = previous.inheritable();
        HANDLE held = INVALID_HANDLE_VALUE;
        ProgramEnd end = runUpdater(updater, L"--apply-update " + std::to_wstring(reinterpret_cast<uintptr_t>(inherited)),
                                    60s, [&] {
                                        held = c.meanwhile(updater);
                                        previous.end();
                                    });
        if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
        CloseHandle(inherited);
        EXPECT_TRUE(end.ended) << c.what;
        EXPECT_EQ(end.exitCode, 1u) << c.what;
        EXPECT_EQ(end.boxes, std::vector<std::wstring>{c.box}) << c.what;
        EXPECT_EQ(readBytes(program), old) << c.what;
        EXPECT_FALSE(fileExists(program + L".update-backup")) << c.what;
    }
}

TEST(RestorePreviousProgram, AHeldFileIsTriedAgainAndABackupLeftAsideIsNamed) {
    const std::string previous = "the previous program", copy = "the new copy";
    struct Case {
        const char* what;
        bool newCopy;       // a failed start leaves the new copy in place, a failed copy none
        bool holdNewCopy;   // which file a scanner holds without delete sharing: the new copy or the backup
        DWORD releaseAfter; // ms; INFINITE: until the restore has given up
    } cases[] = {
        {"the backup held for a moment after a failed copy", false, false, 700},
        {"the new copy held for a moment after a failed start", true, true, 700},
        {"the backup held throughout after a failed start", true, false, INFINITE},
        {"the backup held throughout after a failed copy", false, false, INFINITE},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::wstring program = dir.file(L"OrvaneShot.exe"), backup = program + L".update-backup";
        writeBytes(backup, previous);
        if (c.newCopy) writeBytes(program, copy);
        HANDLE held = CreateFileW((c.holdNewCopy ? program : backup).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(held, INVALID_HANDLE_VALUE) << c.what;
        std::thread release;
        if (c.releaseAfter != INFINITE) release = std::thread([&] {
            Sleep(c.releaseAfter);
            CloseHandle(held);
        });
        const std::wstring failure =
            c.newCopy ? L"Update failed to restart." : L"Update failed: could not install the new executable.";
        std::wstring text = restorePreviousProgram(program, backup, failure);
        if (release.joinable()) release.join();
        else CloseHandle(held);
        if (c.releaseAfter != INFINITE) {
            EXPECT_EQ(text, failure + L" The previous version was restored.") << c.what;
            EXPECT_EQ(readBytes(program), previous) << c.what;
            EXPECT_FALSE(fileExists(backup)) << c.what;
        } else {
            // With the copy that did not start still in the way, the backup cannot just be renamed.
            const std::wstring howTo = c.newCopy ? L". Delete or rename the OrvaneShot.exe that did not start, then "
                                                   L"rename the backup to OrvaneShot.exe to use it again."
                                                 : L". Rename it to OrvaneShot.exe to use it again.";
            EXPECT_EQ(text, failure + L" The previous version could not be restored; it is kept as " + backup + howTo)
                << c.what;
            EXPECT_EQ(readBytes(backup), previous) << c.what;
            if (c.newCopy) {
                EXPECT_EQ(readBytes(program), copy) << c.what << ": the folder keeps a program file";
            } else {
                EXPECT_FALSE(fileExists(program)) << c.what;
            }
        }
    }
}

TEST(ApplyUpdate, WrongArgumentCountsStartNormally) {
    WebScope web;
    ASSERT_TRUE(web.ok());
    EnvironmentForScope environment;
    environment.set(L"ORVANESHOT_WEB_HOST", web.host());
    for (const wchar_t* args : {L"--apply-update", L"--apply-update 1 2"}) {
        TempDir dir;
        std::wstring updater = dir.file(UpdateFilePrefix + newGuidText() + L".exe");
        ASSERT_TRUE(CopyFileW(updateProgramExe().c_str(), updater.c_str(), TRUE));
        Program p(updater, args);
        HWND main = p.window(L"OrvaneMain");
        ASSERT_NE(main, nullptr) << args;
        PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
        ProgramEnd end = p.wait(20s);
        EXPECT_TRUE(end.ended) << args;
        EXPECT_EQ(end.exitCode, 0u) << args;
        EXPECT_FALSE(fileExists(dir.file(L"OrvaneShot.exe"))) << args;
    }
}

// ---- The clean-up after "--updated" ---------------------------------------------------------

TEST(CleanupAfterUpdate, RemovesOnlyItsOwnFilesAndOnlyWithAHistory) {
    TempDir dir, elsewhere;
    const std::wstring own = dir.file(L"OrvaneShot-update-{4A1E}.exe");
    struct Case {
        const char* what;
        bool history;
        std::vector<std::wstring> args;
        std::wstring file; // the update file that exists
        bool backupGone, fileGone;
    } cases[] = {
        {"its own update file", true, {L"--updated", own}, own, true, true},
        {"a file in another folder", true, {L"--updated", elsewhere.file(L"OrvaneShot-update-{4A1E}.exe")},
         elsewhere.file(L"OrvaneShot-update-{4A1E}.exe"), true, false},
        {"a file of another name", true, {L"--updated", dir.file(L"Setup.exe")}, dir.file(L"Setup.exe"), true, false},
        {"one argument more", true, {L"--updated", own, L"more"}, own, true, false},
        {"no history", false, {L"--updated", own}, own, false, false},
    };
    const bool wasReady = historyReady;
    exePath = dir.file(L"OrvaneShot.exe");
    for (const Case& c : cases) {
        writeBytes(exePath + L".update-backup", "backup");
        writeBytes(c.file, "update");
        historyReady = c.history;
        cleanupAfterUpdate(c.args);
        EXPECT_EQ(!fileExists(exePath + L".update-backup"), c.backupGone) << c.what;
        EXPECT_EQ(!fileExists(c.file), c.fileGone) << c.what;
        DeleteFileW(c.file.c_str());
    }
    // The updater may still hold its file for a moment when the new program starts.
    writeBytes(own, "update");
    HANDLE held = CreateFileW(own.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread release([held] {
        Sleep(600);
        CloseHandle(held);
    });
    historyReady = true;
    cleanupAfterUpdate({L"--updated", own});
    release.join();
    EXPECT_FALSE(fileExists(own)) << "deleted on a later attempt";
    historyReady = wasReady;
}

// ---- The whole update -----------------------------------------------------------------------

static std::wstring textOfWindow(HWND w) {
    wchar_t buffer[1024] = {};
    DWORD_PTR n = 0;
    SendMessageTimeoutW(w, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, &n);
    return buffer;
}

namespace {
// The stand-in offers the next version, signed, with one of its two files held until the test lets it
// go; the installed program of this version stands in a folder of its own and reaches the stand-in.
class SelfUpdate : public ::testing::Test {
protected:
    void offerNextVersion(const char* held) {
        ASSERT_TRUE(web.ok()) << "the web-service stand-in runs under scripts/test.sh";
        ASSERT_FALSE(next.empty());
        ASSERT_FALSE(metadata.empty());
        web.serve("version.json", metadata);
        web.serve("OrvaneShot.exe", next);
        web.fault({{"endpoint", held}, {"hold", 60}});
        useWebService(environment, web.host());
        ASSERT_TRUE(CopyFileW(updateProgramExe().c_str(), program.c_str(), FALSE));
    }
    // Whether the program asked for the endpoint once within 15 s.
    bool requested(const char* endpoint) {
        for (int i = 0; i < 300 && web.count(endpoint) == 0; ++i) Sleep(50);
        return web.count(endpoint) == 1;
    }

    WebScope web;
    const std::string next = readBytes(nextProgramExe());
    // The metadata exactly as the signing script wrote it with openssl.
    const std::string metadata = readBytes(buildPath(UPDATE_KEYS "/next-version.json"));
    EnvironmentForScope environment;
    TempDir dir;
    const std::wstring program = dir.file(L"OrvaneShot.exe");
};
} // namespace

TEST_F(SelfUpdate, TheSilentCheckOffersTheNextVersionAndThreeProcessesInstallIt) {
    ASSERT_NO_FATAL_FAILURE(offerNextVersion("version.json"));
    Program old(program, L"");
    old.answerBoxesWith(IDYES);
    HWND oldMain = old.window(L"OrvaneMain");
    ASSERT_NE(oldMain, nullptr);
    // The check's request is held by the service; the window is up all the same.
    ASSERT_TRUE(requested("version.json"));
    for (int i = 0; i < 200 && !IsWindowVisible(oldMain); ++i) Sleep(50);
    ASSERT_TRUE(IsWindowVisible(oldMain)) << "a held check does not delay the main window";
    // An edit that only saving the page keeps: the offer's Yes saves it for the new version.
    HWND nameTemplate = GetDlgItem(oldMain, IdNameTemplate);
    ASSERT_NE(nameTemplate, nullptr);
    SendMessageW(nameTemplate, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Updated_{yyyy}"));
    web.release("version.json");

    ProgramEnd oldEnd = old.wait(60s);
    ASSERT_TRUE(oldEnd.ended) << (old.boxes().empty() ? "no box" : utf8(old.boxes()[0]));
    EXPECT_EQ(oldEnd.exitCode, 0u);
    EXPECT_EQ(oldEnd.boxes, std::vector<std::wstring>{Offer});

    // The new program: the same file name, now the served bytes, started by the updater.
    HWND newMain = nullptr;
    DWORD newPid = 0;
    for (int i = 0; i < 300 && !newMain; ++i) {
        Sleep(100);
        newMain = findWindowOf(0, L"OrvaneMain");
    }
    ASSERT_NE(newMain, nullptr) << "the updated program started";
    GetWindowThreadProcessId(newMain, &newPid);
    ASSERT_NE(newPid, old.pid());
    HANDLE newProcess = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, newPid);
    ASSERT_NE(newProcess, nullptr);
    BoxWatcher newBoxes(newPid);

    EXPECT_EQ(readBytes(program), next);
    int major = 0, minor = 0, patch = 0;
    fileVersion(program, major, minor, patch);
    EXPECT_EQ(major * 10000 + minor * 100 + patch, 10061) << "the program file reports 1.0.61";
    bool cleaned = false;
    for (int i = 0; i < 100 && !cleaned; ++i) {
        cleaned = !fileExists(program + L".update-backup") && updateFilesIn(dir.path()).empty();
        if (!cleaned) Sleep(100);
    }
    EXPECT_TRUE(cleaned) << "the backup and the update file are gone";
    EXPECT_EQ(textOfWindow(GetDlgItem(newMain, IdNameTemplate)), L"Updated_{yyyy}") << "the saved settings";

    PostMessageW(newMain, WM_COMMAND, IdTrayExit, 0);
    EXPECT_EQ(WaitForSingleObject(newProcess, 20000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeProcess(newProcess, &code);
    CloseHandle(newProcess);
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(newBoxes.texts().empty()) << "the new version finds nothing newer and says nothing";
    EXPECT_EQ(web.count("version.json"), 2) << "both versions checked once";
    EXPECT_EQ(web.count("OrvaneShot.exe"), 1);
}

TEST_F(SelfUpdate, ExitDuringAHeldDownloadEndsAtOnceAndLeavesNoFile) {
    ASSERT_NO_FATAL_FAILURE(offerNextVersion("OrvaneShot.exe"));
    Program p(program, L"");
    HWND main = p.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(requested("OrvaneShot.exe")) << "the download is under way";
    auto start = std::chrono::steady_clock::now();
    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ProgramEnd end = p.wait(30s);
    auto took = std::chrono::steady_clock::now() - start;
    web.release("OrvaneShot.exe");
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_LT(took, 5s) << "the transfer stops at its next progress call";
    EXPECT_TRUE(end.boxes.empty());
    EXPECT_TRUE(updateFilesIn(dir.path()).empty());
    EXPECT_EQ(readBytes(program), readBytes(updateProgramExe()));
}

// Exit that comes after the download has arrived but before its result is handled: the result is
// never offered, and the update file written for it must not stay behind. The main thread is held
// while Exit is posted and the download released, as a busy window would hold it: Exit is then first
// in the queue, and the check can no longer be cancelled once its file is being written.
TEST_F(SelfUpdate, ExitBeforeTheFinishedDownloadIsHandledLeavesNoFile) {
    ASSERT_NO_FATAL_FAILURE(offerNextVersion("OrvaneShot.exe"));
    Program p(program, L"--tray");
    HWND main = p.window(L"OrvaneMain");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(requested("OrvaneShot.exe")) << "the download is under way";

    HANDLE ui = OpenThread(THREAD_SUSPEND_RESUME, FALSE, GetWindowThreadProcessId(main, nullptr));
    ASSERT_NE(ui, nullptr);
    CloseHandleOnExit closeUi{ui};
    ASSERT_NE(SuspendThread(ui), static_cast<DWORD>(-1));
    ASSERT_TRUE(PostMessageW(main, WM_COMMAND, IdTrayExit, 0));
    web.release("OrvaneShot.exe");
    // The file is created once the whole program has arrived and matched its signed hash.
    bool written = false;
    for (int i = 0; i < 600 && !written; ++i) {
        written = !updateFilesIn(dir.path()).empty();
        if (!written) Sleep(50);
    }
    ResumeThread(ui);
    ASSERT_TRUE(written) << "the download ended and its file is being written";

    ProgramEnd end = p.wait(30s);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty()) << "nothing is offered after Exit";
    EXPECT_TRUE(updateFilesIn(dir.path()).empty());
    EXPECT_EQ(readBytes(program), readBytes(updateProgramExe()));
}
