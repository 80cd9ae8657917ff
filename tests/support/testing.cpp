/*
 * Holds test helpers shared by the suite: temporary folders removed with their contents,
 * whole-file reads and writes, environment variables deleted at scope end, and sorted folder
 * listings. It also builds a byte-level description of a folder tree and creates message-only
 * windows. BoxWatcher runs a thread that polls one process's visible dialog boxes, records their
 * texts, optionally runs a callback, and answers each box with a button or a real Return key; when
 * destroyed, it reports boxes that Return did not close. Program starts an executable with a
 * watcher attached and kills it on destruction. Other helpers fake the notification-area window,
 * hide machine registry keys, hold back a shell verb and encode bitmaps as PNG.
 */
#include "testing.h"

#include "core/gdiplus_include.h"
#include "core/helpers.h"
#include "output/images.h"
#include "preferences/integration.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <objbase.h>
#include <shlwapi.h>

#include <cstdio>
#include <cwchar>
#include <memory>
#include <utility>

#ifndef ORVANESHOT_EXE
#error "ORVANESHOT_EXE names the built program"
#endif

// ---- Files ----------------------------------------------------------------------------------

static void removeTree(const std::wstring& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = data.cFileName;
            // Skips the entries for the folder itself and its parent, which would otherwise
            // recurse without end.
            if (name == L"." || name == L"..") continue;
            std::wstring full = folder + L"\\" + name;
            // Clears read-only and other attributes first, since a read-only entry would refuse
            // deletion. Failures are ignored, so anything that cannot go simply stays.
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                removeTree(full);
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(folder.c_str());
}

TempDir::TempDir() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // Each instance gets its own folder under the user's temp path, named with a fresh GUID-based
    // tag.
    path_ = std::wstring(temp) + L"orvane-test-" + uniqueTag();
    CreateDirectoryW(path_.c_str(), nullptr);
}

// When the folder already exists, CreateDirectoryW fails without effect, so an existing path is
// reused and then removed with its contents on destruction.
TempDir::TempDir(std::wstring path) : path_(std::move(path)) { CreateDirectoryW(path_.c_str(), nullptr); }

TempDir::~TempDir() { removeTree(path_); }

std::string readBytes(const std::wstring& path) {
    std::string bytes;
    FILE* f = _wfopen(path.c_str(), L"rb");
    // A missing or unreadable file gives an empty string, the same as an empty file.
    if (!f) return bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
    fclose(f);
    return bytes;
}

void writeBytes(const std::wstring& path, const std::string& bytes) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    // Creates or truncates the file. An unopenable path writes nothing and reports nothing.
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring env(const wchar_t* name) {
    wchar_t buffer[4096];
    DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
    // On success n is the length without the terminator; when the buffer is too small, it is the
    // size needed. An unset variable (0) and any value of 4096 or more both give an empty string.
    return n > 0 && n < 4096 ? std::wstring(buffer, n) : std::wstring();
}

void EnvironmentForScope::set(const wchar_t* name, const std::wstring& value) {
    SetEnvironmentVariableW(name, value.c_str());
    // Records the name on every call, and nothing keeps the earlier value, so the destructor
    // leaves the variable unset instead of restoring it.
    names_.push_back(name);
}

EnvironmentForScope::~EnvironmentForScope() {
    for (const std::wstring& name : names_)
        SetEnvironmentVariableW(name.c_str(), nullptr);
}

static std::vector<std::wstring> listed(const std::wstring& folder, bool folders) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = found.cFileName;
        const bool isFolder = found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
        // With folders false, only files are kept. The result is sorted, so listings compare equal
        // regardless of enumeration order.
        if (name != L"." && name != L".." && (folders || !isFolder)) names.push_back(name);
    } while (FindNextFileW(find, &found));
    FindClose(find);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> namesIn(const std::wstring& folder) { return listed(folder, true); }

std::vector<std::wstring> filesIn(const std::wstring& folder) { return listed(folder, false); }

static void describeTree(const std::wstring& folder, const std::wstring& relative, std::string& out) {
    for (const std::wstring& name : namesIn(folder)) {
        std::wstring path = folder + L"\\" + name;
        std::wstring shown = relative + L"/" + name;
        // Appends the wide path's raw UTF-16 bytes without converting them, so the output is meant
        // for comparing two trees, not for reading.
        out.append(reinterpret_cast<const char*>(shown.data()), shown.size() * sizeof(wchar_t));
        // A folder gets a trailing slash and then its contents. A file gets its size and the
        // std::hash of its bytes, so equal descriptions mean equal names and sizes and almost
        // surely equal contents.
        if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            out += "/\n";
            describeTree(path, shown, out);
        } else {
            std::string bytes = readBytes(path);
            out += ' ';
            out += std::to_string(bytes.size());
            out += ' ';
            out += std::to_string(std::hash<std::string>{}(bytes));
            out += '\n';
        }
    }
}

// Paths start with '/' relative to root: a 3-byte file a.txt in folder b appears as "/b/a.txt 3
// <hash>" in UTF-16 path bytes.
std::string treeOf(const std::wstring& root) {
    std::string out;
    describeTree(root, L"", out);
    return out;
}

std::wstring uniqueTag() {
    GUID g;
    CoCreateGuid(&g);
    wchar_t text[40];
    // Uses Data1 to Data3 and the first two Data4 bytes: 8+4+4+2+2 = 20 hex digits.
    swprintf(text, 40, L"%08lx%04x%04x%02x%02x", g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1]);
    return text;
}

// A second RegisterClassW with the same name fails and keeps the first registration. HWND_MESSAGE
// gives a window that is never shown and only receives messages.
HWND messageSink(const wchar_t* className, WNDPROC procedure) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = className;
    RegisterClassW(&wc);
    return CreateWindowExW(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

// ---- Message boxes --------------------------------------------------------------------------

static std::wstring textOf(HWND w) {
    wchar_t buffer[4096] = {};
    DWORD_PTR n = 0;
    // The timeout keeps a hung dialog thread from blocking the reader. If it expires, the zeroed
    // buffer gives an empty text.
    SendMessageTimeoutW(w, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(buffer), SMTO_ABORTIFHUNG, 2000, &n);
    return buffer;
}

std::wstring messageBoxText(HWND box) {
    wchar_t cls[64] = {};
    GetClassNameW(box, cls, 64);
    // #32770 is the dialog class. Any other window gives an empty text.
    if (wcscmp(cls, L"#32770") != 0) return {};
    // The message is the longest static text of the dialog (the icon is a static without text).
    std::wstring best;
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        GetClassNameW(c, cls, 64);
        if (_wcsicmp(cls, L"Static") != 0) continue;
        std::wstring t = textOf(c);
        if (t.size() > best.size()) best = t;
    }
    return best;
}

namespace {
struct BoxSearch {
    DWORD pid;
    std::vector<HWND> found;
};
} // namespace

static BOOL CALLBACK collectBoxes(HWND w, LPARAM param) {
    auto* search = reinterpret_cast<BoxSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    // Only visible windows of the searched process count. Returning TRUE continues over all
    // top-level windows.
    if (pid != search->pid || !IsWindowVisible(w)) return TRUE;
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    if (wcscmp(cls, L"#32770") == 0) search->found.push_back(w);
    return TRUE;
}

const char* answeredWith(int answer) {
    // Any answer other than Yes or No reads as Enter.
    return answer == IDYES ? "answered Yes" : answer == IDNO ? "answered No" : "answered by Enter";
}

// A pid of 0 means this process's own boxes.
BoxWatcher::BoxWatcher(DWORD pid) : pid_(pid ? pid : GetCurrentProcessId()) {
    thread_ = std::thread([this] { run(); });
}

BoxWatcher::~BoxWatcher() {
    // stop_ ends the polling loop after its current pass. Boxes Return did not close are reported
    // only after the join, on the destroying thread.
    stop_ = true;
    thread_.join();
    for (const std::wstring& text : notAnsweredByEnter_)
        ADD_FAILURE() << "The Return key did not answer the box \"" << utf8(text) << "\"";
}

void BoxWatcher::run() {
    while (!stop_) {
        BoxSearch search{pid_, {}};
        EnumWindows(collectBoxes, reinterpret_cast<LPARAM>(&search));
        for (HWND box : search.found) {
            {
                std::lock_guard<std::mutex> g(lock_);
                bool seen = false;
                for (HWND a : answered_) seen = seen || a == box;
                // A box answered on an earlier pass is skipped while it still exists, so a box
                // that takes a moment to close is not answered twice.
                if (seen && IsWindow(box)) continue;
            }
            // A box may be seen before its text is laid out, and a busy machine may keep its thread from
            // answering for a while: read until the text is there. The program shows no box without one.
            std::wstring text;
            for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                 text.empty() && IsWindow(box) && std::chrono::steady_clock::now() < end; Sleep(30))
                text = messageBoxText(box);
            // Records the message text, the box title and the owner window.
            SeenBox shown{text, textOf(box), GetWindow(box, GW_OWNER)};
            std::function<void(const std::wstring &)> act;
            {
                std::lock_guard<std::mutex> g(lock_);
                texts_.push_back(text);
                seen_.push_back(shown);
                answered_.push_back(box);
                // The callback is copied under the lock and run outside it, so it may call texts()
                // or seen() without deadlocking on the non-recursive mutex.
                act = act_;
            }
            if (act) act(text);
            if (const int answer = answer_.load(); answer == AnswerByEnter)
                pressEnter(box, text);
            else
                PostMessageW(box, WM_COMMAND, MAKEWPARAM(answer, BN_CLICKED), 0);
        }
        Sleep(25);
    }
}

// Keys go to the window in front, to its control with the focus. The box is brought in front and left to
// put the focus where it puts it itself, and the key is pressed only then, never into another window.
// The box must close from the key alone: one that does not is recorded, and closed through its default
// button so that the test fails instead of waiting on it for ever.
void BoxWatcher::pressEnter(HWND box, const std::wstring& text) {
    // The box's GUI thread, whose state tells which window is active and where the focus is.
    const DWORD thread = GetWindowThreadProcessId(box, nullptr);
    auto inFront = [&] {
        GUITHREADINFO info{sizeof info};
        // "In front" means the foreground window, the active window of its thread, and holding the
        // focus in one of its own controls, so Return reaches the box.
        return GetForegroundWindow() == box && GetGUIThreadInfo(thread, &info) && info.hwndActive == box &&
               info.hwndFocus && IsChild(box, info.hwndFocus);
    };
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Retries SetForegroundWindow for up to 10 s, since a single call can be refused while another
    // window holds the foreground.
    while (IsWindow(box) && !inFront() && std::chrono::steady_clock::now() < end) {
        SetForegroundWindow(box);
        Sleep(25);
    }
    bool pressed = false;
    if (IsWindow(box) && inFront()) {
        INPUT keys[2]{};
        for (INPUT& key : keys) {
            key.type = INPUT_KEYBOARD;
            key.ki.wVk = VK_RETURN;
        }
        keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
        // Key down and key up go in one SendInput call, so no other input can come between them.
        // pressed requires that both events were inserted.
        pressed = SendInput(2, keys, sizeof(INPUT)) == 2;
    }
    end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives the box up to 10 s to close after the key.
    while (pressed && IsWindow(box) && std::chrono::steady_clock::now() < end)
        Sleep(25);
    if (pressed && !IsWindow(box)) return;
    {
        std::lock_guard<std::mutex> g(lock_);
        notAnsweredByEnter_.push_back(text);
    }
    DWORD_PTR defined = 0;
    // A DM_GETDEFID result with DC_HASDEFID in the high word carries the default button id in the
    // low word. Without one, the box is closed as cancelled.
    SendMessageTimeoutW(box, DM_GETDEFID, 0, 0, SMTO_ABORTIFHUNG, 2000, &defined);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(HIWORD(defined) == DC_HASDEFID ? LOWORD(defined) : IDCANCEL, BN_CLICKED),
                 0);
}

void BoxWatcher::beforeAnswering(std::function<void(const std::wstring &text)> act) {
    std::lock_guard<std::mutex> g(lock_);
    act_ = std::move(act);
}

std::vector<std::wstring> BoxWatcher::texts() const {
    std::lock_guard<std::mutex> g(lock_);
    return texts_;
}

std::vector<SeenBox> BoxWatcher::seen() const {
    std::lock_guard<std::mutex> g(lock_);
    return seen_;
}

// Polls every 20 ms and checks once more at the deadline, so a box arriving at the last moment
// still counts.
bool BoxWatcher::waitFor(size_t n, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (texts().size() >= n) return true;
        Sleep(20);
    }
    return texts().size() >= n;
}

// Dispatches this thread's messages while waiting, so windows on it keep working. Returns the
// condition's final value, which is true even when it became true only at the limit.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return done();
}

void mouseInput(POINT screen, DWORD flags) {
    INPUT in{};
    in.type = INPUT_MOUSE;
    // Absolute input spans 0 to 65535 across the primary screen: x*65535/(width-1). For example, x
    // 959 on a 1920-wide screen gives 32750.
    in.mi.dx = MulDiv(screen.x, 65535, GetSystemMetrics(SM_CXSCREEN) - 1);
    in.mi.dy = MulDiv(screen.y, 65535, GetSystemMetrics(SM_CYSCREEN) - 1);
    // MOVE is added, so the pointer travels to the point together with any button flags.
    in.mi.dwFlags = flags | MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_MOVE;
    SendInput(1, &in, sizeof in);
}

void keyInput(WORD vk, bool down) {
    INPUT in{};
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = vk;
    in.ki.dwFlags = down ? 0 : KEYEVENTF_KEYUP;
    SendInput(1, &in, sizeof in);
}

bool pointerTo(POINT screen) {
    mouseInput(screen, 0);
    // Waits until the cursor reports exactly the point, because SendInput only queues the move.
    return pumpUntil([screen] {
        POINT at{};
        return GetCursorPos(&at) && at.x == screen.x && at.y == screen.y;
    });
}

bool inputAtRest() {
    // The last pixel of the virtual screen that spans all monitors.
    const POINT corner{GetSystemMetrics(SM_XVIRTUALSCREEN) + GetSystemMetrics(SM_CXVIRTUALSCREEN) - 1,
                       GetSystemMetrics(SM_YVIRTUALSCREEN) + GetSystemMetrics(SM_CYVIRTUALSCREEN) - 1};
    // A test that ended inside a press of the real mouse or a shortcut of real keys left them down.
    for (const auto [vk, up] : {std::pair{VK_LBUTTON, MOUSEEVENTF_LEFTUP}, std::pair{VK_RBUTTON, MOUSEEVENTF_RIGHTUP},
                                std::pair{VK_MBUTTON, MOUSEEVENTF_MIDDLEUP}})
        if (GetAsyncKeyState(vk) & 0x8000) mouseInput(corner, up);
    // Releases any modifier still held, left and right separately, so the next test starts with no
    // modifiers down.
    for (WORD vk : {VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU, VK_LWIN, VK_RWIN})
        if (GetAsyncKeyState(vk) & 0x8000) keyInput(vk, false);
    // Parks the pointer in that corner and reports whether it got there.
    return pointerTo(corner);
}

// Finds a visible dialog of this process whose message equals text exactly, clicks button on it,
// and waits for it to go. Finding and closing share one limit, so a late find leaves little time
// to close.
bool answerBoxInside(const std::wstring& text, int button, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    HWND box = nullptr;
    while (!box && std::chrono::steady_clock::now() < end) {
        BoxSearch search{GetCurrentProcessId(), {}};
        EnumWindows(collectBoxes, reinterpret_cast<LPARAM>(&search));
        for (HWND found : search.found)
            if (messageBoxText(found) == text) box = found;
        if (!box) Sleep(25);
    }
    if (!box) return false;
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    while (IsWindow(box) && std::chrono::steady_clock::now() < end) Sleep(25);
    return !IsWindow(box);
}

std::vector<std::wstring> withBoxes(const std::function<void()>& work) {
    // The watcher lives only for the duration of work, so boxes shown meanwhile are answered and
    // their texts returned.
    BoxWatcher watcher;
    work();
    return watcher.texts();
}

// ---- Work inside a message box ---------------------------------------------------------------

AtNextMessageLoop::AtNextMessageLoop(std::function<void()> work) : work_(std::move(work)) {
    window_ = messageSink(L"OrvaneTestNextLoop", proc);
    EXPECT_NE(window_, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The message waits in this thread's queue until a message loop runs it, either the test's own
    // pump or the modal loop of a box the code under test shows.
    EXPECT_TRUE(PostMessageW(window_, WM_APP, 0, 0));
}

// The message still queued goes with its window.
AtNextMessageLoop::~AtNextMessageLoop() { DestroyWindow(window_); }

LRESULT CALLBACK AtNextMessageLoop::proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_APP) {
        // Posted once, so it runs once, even when the work itself shows a box.
        auto* self = reinterpret_cast<AtNextMessageLoop*>(GetWindowLongPtrW(w, GWLP_USERDATA));
        if (self && self->work_) self->work_();
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

// ---- The program as a process ---------------------------------------------------------------

std::wstring windowsPath(const char* unixPath) {
    // Maps '/' to '\\' under drive Z:, widening each char by its value, as buildPath does.
    std::wstring p = L"Z:";
    for (const char* c = unixPath; *c; ++c) p += *c == '/' ? L'\\' : static_cast<wchar_t>(*c);
    return p;
}

std::wstring builtProgram() { return windowsPath(ORVANESHOT_EXE); }

// A pid of 0 matches any process. Returns the first top-level window with exactly this class in
// enumeration order, or null.
HWND findWindowOf(DWORD pid, const wchar_t* cls) {
    struct Find {
        DWORD pid;
        const wchar_t* cls;
        HWND found;
    } find{pid, cls, nullptr};
    EnumWindows(
        [](HWND w, LPARAM param) -> BOOL {
            auto* f = reinterpret_cast<Find*>(param);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            if (f->pid && owner != f->pid) return TRUE;
            wchar_t name[64] = {};
            GetClassNameW(w, name, 64);
            if (wcscmp(name, f->cls) != 0) return TRUE;
            f->found = w;
            // FALSE stops the enumeration at the first match.
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
}

Program::Program(const std::wstring& exe, const std::wstring& args) {
    // The executable is quoted, so a path with spaces stays one argument.
    std::wstring command = L"\"" + exe + L"\"" + (args.empty() ? L"" : L" " + args);
    STARTUPINFOW si{sizeof si};
    // The started program runs in its executable's own folder.
    std::wstring folder = exe.substr(0, exe.find_last_of(L'\\'));
    if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &si, &pi_)) {
        // A zeroed pi_ makes wait() return a default ProgramEnd at once and the destructor do
        // nothing.
        pi_ = {};
        return;
    }
    // From here on, the boxes of the started process are watched and answered.
    watcher_ = std::make_unique<BoxWatcher>(pi_.dwProcessId);
}

Program::~Program() {
    if (!pi_.hProcess) return;
    if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
        // A process still running at destruction is killed with exit code 99 and then given 5 s to
        // end.
        TerminateProcess(pi_.hProcess, 99);
        WaitForSingleObject(pi_.hProcess, 5000);
    }
    // The watcher stops before the handles close, and its destructor reports boxes that Return did
    // not close.
    watcher_.reset();
    CloseHandle(pi_.hThread);
    CloseHandle(pi_.hProcess);
}

HWND Program::window(const wchar_t* cls, std::chrono::milliseconds limit) const {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        if (HWND w = findWindowOf(pi_.dwProcessId, cls)) return w;
        // Once the process has ended, no new window can appear, so one last search decides.
        if (WaitForSingleObject(pi_.hProcess, 20) == WAIT_OBJECT_0) return findWindowOf(pi_.dwProcessId, cls);
    } while (std::chrono::steady_clock::now() < end);
    return nullptr;
}

ProgramEnd Program::wait(std::chrono::milliseconds limit) {
    ProgramEnd end;
    if (!pi_.hProcess) return end;
    end.ended = WaitForSingleObject(pi_.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
    // exitCode is read only when the process ended within the limit.
    if (end.ended) GetExitCodeProcess(pi_.hProcess, &end.exitCode);
    end.boxes = boxes();
    return end;
}

ProgramEnd runProgram(const std::wstring& exe, const std::wstring& args, std::chrono::milliseconds limit) {
    Program p(exe, args);
    return p.wait(limit);
}

std::wstring installProgram(const TempDir& dir) {
    std::wstring target = dir.file(L"OrvaneShot.exe");
    // FALSE overwrites any earlier copy. A failed copy is not reported, and the target path is
    // returned either way.
    CopyFileW(builtProgram().c_str(), target.c_str(), FALSE);
    return target;
}

// ---- The registry ---------------------------------------------------------------------------

RefusedExplorerVerb::RefusedExplorerVerb() {
    const std::wstring verb = verbBase(L".png") + VerbName;
    // Removes any existing verb key first, so the key created below is the volatile one.
    SHDeleteKeyW(HKEY_CURRENT_USER, verb.c_str());
    // The keys above the verb are made lasting first: created along with the volatile key, they would be
    // volatile too, and refuse the other extensions' verbs as well.
    HKEY key = nullptr;
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, verbBase(L".png").c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                          nullptr) == ERROR_SUCCESS;
    if (ok_) RegCloseKey(key);
    // A volatile key cannot hold non-volatile subkeys, so creating the verb's own lasting subkeys
    // under it fails.
    ok_ = ok_ && RegCreateKeyExW(HKEY_CURRENT_USER, verb.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_WRITE, nullptr,
                                 &key, nullptr) == ERROR_SUCCESS;
    if (ok_) RegCloseKey(key);
}

RefusedExplorerVerb::~RefusedExplorerVerb() {
    // Removes both verb names under every extension, whichever the program or the constructor
    // created.
    for (const wchar_t *extension : VerbExtensions) {
        SHDeleteKeyW(HKEY_CURRENT_USER, (verbBase(extension) + VerbName).c_str());
        SHDeleteKeyW(HKEY_CURRENT_USER, (verbBase(extension) + L"OrvaneShot").c_str());
    }
}

MachineKeysHidden::MachineKeysHidden() {
    // Redirects HKEY_LOCAL_MACHINE for this process to an empty volatile key under the current
    // user, so reads of machine-wide keys find nothing.
    ok_ = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\OrvaneShot tests\\no machine keys", 0, nullptr,
                          REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &empty_, nullptr) == ERROR_SUCCESS &&
          RegOverridePredefKey(HKEY_LOCAL_MACHINE, empty_) == ERROR_SUCCESS;
}

MachineKeysHidden::~MachineKeysHidden() {
    // Restores the real HKEY_LOCAL_MACHINE before the substitute key is closed.
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    if (empty_) RegCloseKey(empty_);
}

// ---- The notification area ------------------------------------------------------------------

LRESULT sendHandOver(HWND window, const std::wstring &path, DWORD_PTR &answer) {
    // The byte count includes the terminating NUL: a 10-character path sends 22 bytes.
    COPYDATASTRUCT data{COPYDATA_UPLOAD_TAG, DWORD((path.size() + 1) * sizeof(wchar_t)),
                        const_cast<wchar_t *>(path.c_str())};
    answer = 0;
    // SMTO_BLOCK holds this thread until the reply or 10 s. The receiver's return value lands in
    // answer.
    return SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_BLOCK, 10000, &answer);
}

LRESULT sendHandOverWhileHandlingMessages(HWND window, const std::wstring& path, DWORD_PTR& answer) {
    std::atomic<bool> done{false};
    LRESULT sent = 0;
    // The send runs on another thread so this thread keeps dispatching messages. A receiver on
    // this thread that sends back to it can then be answered.
    std::thread sender([&] {
        sent = sendHandOver(window, path, answer);
        done = true;
    });
    // The send gives up after its own 10 s.
    pumpUntil([&] { return done.load(); }, std::chrono::seconds(30));
    sender.join();
    return sent;
}

HandOverOnIcon::HandOverOnIcon(const std::wstring& path, DWORD when) : path_(path), when_(when) {
    // The constructor spins until the thread has created the window, so window_ is set before the
    // test continues.
    thread_ = std::thread([this] { run(); });
    while (!ready_) Sleep(5);
}

HandOverOnIcon::~HandOverOnIcon() {
    // WM_CLOSE leads to WM_DESTROY and PostQuitMessage, which ends the thread's loop so that join
    // returns.
    if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
}

LRESULT CALLBACK HandOverOnIcon::proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<HandOverOnIcon*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (msg == WM_COPYDATA) {
        auto* icon = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
        // Only a WM_COPYDATA whose dwData equals when_ starts the hand-over, and only once, since
        // sending_ stays set.
        if (self && !self->sending_ && icon && icon->dwData == self->when_) {
            self->sending_ = true;
            DWORD_PTR answer = 0;
            // For WM_COPYDATA, wParam is the sender's window. The hand-over is sent back to it
            // while it is still waiting for this reply.
            self->sent_ = sendHandOver(reinterpret_cast<HWND>(wParam), self->path_, answer);
            self->answer_ = answer;
            self->handed_ = true;
        }
        return TRUE;
    }
    if (msg == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(w, msg, wParam, lParam);
}

void HandOverOnIcon::run() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    // Registered under the notification area's class name, so a lookup by that class finds this
    // window.
    wc.lpszClassName = L"Shell_TrayWnd";
    RegisterClassW(&wc);
    // Topmost, so that it is found before the desktop's own notification area.
    window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"Shell_TrayWnd", L"", WS_POPUP, 0, 0, 1, 1, nullptr,
                              nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    ready_ = true;
    MSG msg;
    while (window_ && GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    UnregisterClassW(L"Shell_TrayWnd", wc.hInstance);
}

// ---- Images ---------------------------------------------------------------------------------

std::string pngInMemory(Gdiplus::Bitmap* bitmap) {
    CLSID clsid;
    IStream* stream = nullptr;
    std::string bytes;
    // A negative value from encoder means no PNG encoder was found. TRUE makes the stream free its
    // memory on Release.
    if (encoder(L"image/png", &clsid) < 0 || FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return bytes;
    STATSTG stat{};
    HGLOBAL block = nullptr;
    if (bitmap->Save(stream, &clsid, nullptr) == Gdiplus::Ok && SUCCEEDED(stream->Stat(&stat, STATFLAG_NONAME)) &&
        SUCCEEDED(GetHGlobalFromStream(stream, &block))) {
        // Copies exactly the stream's size, since the HGLOBAL block may be larger than the data.
        bytes.assign(static_cast<const char*>(GlobalLock(block)), static_cast<size_t>(stat.cbSize.QuadPart));
        GlobalUnlock(block);
    }
    // Releasing the stream also frees the memory block whose bytes were copied above.
    stream->Release();
    return bytes;
}
