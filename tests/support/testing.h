// Test support: temporary folders, message boxes that must never hang a run, and the real program
// started as a separate process.
#pragma once
#include "core/common.h"

#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Gdiplus {
class Bitmap;
}

// A fresh folder under the temporary folder, removed with its contents at the end of the scope.
class TempDir {
public:
    TempDir();
    // The folder at this path, which must not exist yet.
    explicit TempDir(std::wstring path);
    ~TempDir();
    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

std::string readBytes(const std::wstring& path);
void writeBytes(const std::wstring& path, const std::string& bytes);
bool fileExists(const std::wstring& path);
// An environment variable's value, empty when it is not set.
std::wstring env(const wchar_t* name);
// Every name, size and content checksum under the folder as one text, so that any change to the
// tree shows up when two of them are compared.
std::string treeOf(const std::wstring& root);
// The names in the folder, sorted: every one, folders too; or only those of its files.
std::vector<std::wstring> namesIn(const std::wstring& folder);
std::vector<std::wstring> filesIn(const std::wstring& folder);
// Process environment variables for the programs a test starts, cleared again at the end of the scope.
class EnvironmentForScope {
public:
    EnvironmentForScope() = default;
    ~EnvironmentForScope();
    EnvironmentForScope(const EnvironmentForScope&) = delete;
    EnvironmentForScope& operator=(const EnvironmentForScope&) = delete;
    void set(const wchar_t* name, const std::wstring& value);

private:
    std::vector<std::wstring> names_;
};
// A short text that no other test run uses, for names on shared servers.
std::wstring uniqueTag();
// A message-only window of a class registered for it, standing in for the window a worker posts to.
HWND messageSink(const wchar_t* className, WNDPROC procedure);
// The PNG GDI+ encodes of the bitmap in memory, as the clipboard's part is made without a saved file.
std::string pngInMemory(Gdiplus::Bitmap* bitmap);

// The text of a message box dialog, or empty when the window is not one.
std::wstring messageBoxText(HWND box);

// A message box as it was shown.
struct SeenBox {
    std::wstring text, caption;
    HWND owner = nullptr;
};

// For BoxWatcher::answerWith: the Return key pressed on the box through the keyboard driver, as a user
// answers it, so that the box takes whichever button it made its default.
constexpr int AnswerByEnter = -1;
// How a question was answered, for a test's trace: "answered Yes", "answered No" or "answered by Enter".
const char* answeredWith(int answer);

// Answers every message box that a process shows (OK / the default button) and remembers its text.
// pid 0 watches this process; boxes shown on the test's own thread are answered from a helper thread.
class BoxWatcher {
public:
    explicit BoxWatcher(DWORD pid = 0);
    ~BoxWatcher(); // a failure of the test for each box that AnswerByEnter did not answer
    std::vector<std::wstring> texts() const;
    // Every box answered so far with its caption and owner.
    std::vector<SeenBox> seen() const;
    // Waits until at least n boxes were answered or the time runs out.
    bool waitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
    // The answer to give instead of OK (IDYES, IDNO, IDCANCEL ... or AnswerByEnter).
    void answerWith(int id) { answer_ = id; }
    // Called on the watcher's thread with the text of each box while it is still up, before it is
    // answered: what another program does at that moment reaches the process inside the box.
    void beforeAnswering(std::function<void(const std::wstring &text)> act);

private:
    void run();
    void pressEnter(HWND box, const std::wstring& text);
    DWORD pid_;
    std::atomic<bool> stop_{false};
    std::atomic<int> answer_{IDOK};
    mutable std::mutex lock_;
    std::function<void(const std::wstring &)> act_;
    std::vector<std::wstring> texts_;
    std::vector<SeenBox> seen_;
    std::vector<HWND> answered_;
    std::vector<std::wstring> notAnsweredByEnter_;
    std::thread thread_;
};

// Calls work() on this thread while a BoxWatcher answers its boxes; returns the texts shown.
std::vector<std::wstring> withBoxes(const std::function<void()>& work);

// Handles this thread's messages, as the program's message loop does, until done() holds or the time is
// up; whether it holds.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5));

// Real input through the input drivers: the pointer moved to the screen point, with the button flags
// (MOUSEEVENTF_LEFTDOWN, ...); one key down or up for the window with the focus.
void mouseInput(POINT screen, DWORD flags);
void keyInput(WORD vk, bool down);
// Moves the real pointer to the screen point and handles this thread's messages until the system reports
// it there (Wine reports its old place for a moment); whether it got there within five seconds.
bool pointerTo(POINT screen);
// Where a test that reads the screen or takes real input starts: the pointer in the screen's bottom-right
// corner, over no window of a test or of its second process (the program's own windows keep a margin from
// the edge), and no mouse button or modifier key held, whatever an earlier test left. A test that needs
// the pointer elsewhere moves it. Whether the pointer is there.
bool inputAtRest();

// For a BoxWatcher's beforeAnswering, whose thread answers nothing else meanwhile: waits for a box of this
// process with the text (one the program shows inside the box being answered), answers it with the button
// and waits until it is gone. Whether all of that happened within the limit.
bool answerBoxInside(const std::wstring& text, int button, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs the work on this thread from the next message loop that takes its messages: that of the message
// box the test is about to make the program show, so the work happens while the question is open, as
// the user or another part of the program would act before answering it. The work is posted before
// the box exists, and so comes ahead of the answer a BoxWatcher posts to the box. Work that has not
// run when the guard goes never runs. (What another program does while a given box is up goes through
// BoxWatcher::beforeAnswering, on the watcher's thread.)
class AtNextMessageLoop {
public:
    explicit AtNextMessageLoop(std::function<void()> work);
    ~AtNextMessageLoop();
    AtNextMessageLoop(const AtNextMessageLoop&) = delete;
    AtNextMessageLoop& operator=(const AtNextMessageLoop&) = delete;

private:
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
    std::function<void()> work_;
    HWND window_ = nullptr;
};

// The Windows path of a file of the build tree (Wine's drive Z: is the Linux root).
std::wstring windowsPath(const char* unixPath);
// The built OrvaneShot.exe, copied into a folder of its own so its settings and history stay there.
std::wstring builtProgram();

struct ProgramEnd {
    bool ended = false;
    DWORD exitCode = 0;
    std::vector<std::wstring> boxes;
};

// One started copy of the program; boxes it shows are answered and recorded.
class Program {
public:
    Program(const std::wstring& exe, const std::wstring& args);
    ~Program(); // ends the process if the test left it running
    DWORD pid() const { return pi_.dwProcessId; }
    bool started() const { return pi_.hProcess != nullptr; }
    // The process's top-level window of the class, waiting up to the limit.
    HWND window(const wchar_t* cls, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    ProgramEnd wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    std::vector<std::wstring> boxes() const { return watcher_ ? watcher_->texts() : std::vector<std::wstring>{}; }
    bool waitForBoxes(size_t n) const { return watcher_ && watcher_->waitFor(n); }
    // The answer its boxes get instead of OK (IDYES, IDNO ...).
    void answerBoxesWith(int id) {
        if (watcher_) watcher_->answerWith(id);
    }
    // What to do while each of its boxes is up, before it is answered (see BoxWatcher).
    void beforeAnswering(std::function<void(const std::wstring &text)> act) {
        if (watcher_) watcher_->beforeAnswering(std::move(act));
    }

private:
    PROCESS_INFORMATION pi_{};
    std::unique_ptr<BoxWatcher> watcher_;
};

// Starts the program and waits for it to end.
ProgramEnd runProgram(const std::wstring& exe, const std::wstring& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// The first top-level window of the class that belongs to the process (any process for pid 0).
HWND findWindowOf(DWORD pid, const wchar_t* cls);

// Copies the built program into the folder as OrvaneShot.exe and returns its path.
std::wstring installProgram(const TempDir& dir);

// Hands the path over to a running copy's main window as a second process does (a WM_COPYDATA sent
// with SMTO_BLOCK): SendMessageTimeoutW's own result (0: not delivered), and the window's answer in answer.
LRESULT sendHandOver(HWND window, const std::wstring &path, DWORD_PTR &answer);

// The same hand-over sent from another thread while this thread handles its messages, as a second process
// sends it to a window of this thread that waits in no box.
LRESULT sendHandOverWhileHandlingMessages(HWND window, const std::wstring& path, DWORD_PTR& answer);

// Makes writing the Explorer verb fail as a refused registry write does: the .png verb's key is replaced
// by a volatile key, which refuses the lasting command key below it ("Could not update Windows
// integration." when the integration is saved). The verbs of every extension are removed at the end.
class RefusedExplorerVerb {
  public:
    RefusedExplorerVerb();
    ~RefusedExplorerVerb();
    bool ok() const { return ok_; }

  private:
    bool ok_ = false;
};

// Wine's data protection takes its cryptographic provider from HKLM. While the object lives, HKLM is an
// empty key of the user's for this process: opening a sealed value then fails as a passing fault does
// (NTE_KEYSET_NOT_DEF), neither opened nor lost.
class MachineKeysHidden {
public:
    MachineKeysHidden();
    ~MachineKeysHidden();
    MachineKeysHidden(const MachineKeysHidden&) = delete;
    MachineKeysHidden& operator=(const MachineKeysHidden&) = delete;
    bool ok() const { return ok_; }

private:
    HKEY empty_ = nullptr;
    bool ok_ = false;
};

// Stands in for the notification area: the window that a program's Shell_NotifyIconW sends its icon to
// (Wine's form: a WM_COPYDATA whose dwData is the NIM_ command and whose wParam is the icon's window).
// The first time the command `when` arrives, it hands the file over to the window whose icon it is,
// which is then waiting for this answer (adding its icon while it starts, removing it while it closes).
class HandOverOnIcon {
public:
    HandOverOnIcon(const std::wstring& path, DWORD when);
    ~HandOverOnIcon();
    bool handed() const { return handed_; }
    // SendMessageTimeoutW's own result (0: not delivered) and the window's answer.
    LRESULT sent() const { return sent_; }
    DWORD_PTR answer() const { return answer_; }

private:
    static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
    void run();
    std::wstring path_;
    DWORD when_;
    std::thread thread_;
    std::atomic<bool> ready_{false}, handed_{false};
    bool sending_ = false; // the stand-in thread's own: the file is handed over once
    std::atomic<LRESULT> sent_{0};
    std::atomic<DWORD_PTR> answer_{0};
    HWND window_ = nullptr;
};
