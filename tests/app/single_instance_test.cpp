#include "app/startup.h"
#include "support/testing.h"

#include <gtest/gtest.h>

class SingleInstance : public ::testing::Test {
protected:
    void TearDown() override {
        if (first && first->started()) {
            if (HWND main = findWindowOf(first->pid(), L"OrvaneMain")) PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
            ProgramEnd end = first->wait();
            EXPECT_TRUE(end.ended);
            EXPECT_EQ(end.exitCode, 0u);
        }
    }
    HWND startFirst(const std::wstring& args) {
        first = std::make_unique<Program>(exe, args);
        return first->window(L"OrvaneMain");
    }
    // Whether the first copy came to read its messages within 15 s.
    ::testing::AssertionResult firstReadsMessages() {
        HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, first->pid());
        if (!process) return ::testing::AssertionFailure() << "the copy's process cannot be opened";
        const DWORD idle = WaitForInputIdle(process, 15000);
        CloseHandle(process);
        if (idle == 0) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "WaitForInputIdle gave " << idle;
    }
    TempDir dir;
    std::wstring exe = installProgram(dir);
    std::unique_ptr<Program> first;
};

TEST_F(SingleInstance, SecondStartActivatesTheHiddenCopy) {
    HWND main = startFirst(L"--tray");
    ASSERT_NE(main, nullptr);
    ASSERT_FALSE(IsWindowVisible(main));
    ProgramEnd second = runProgram(exe, L"");
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.boxes.empty());
    for (int i = 0; i < 100 && !IsWindowVisible(main); ++i) Sleep(20);
    EXPECT_TRUE(IsWindowVisible(main));
}

// While the running copy's capture editor is open, a second start brings that editor to the front, not
// the copy's hidden main window.
TEST_F(SingleInstance, SecondStartBringsTheOpenEditorToTheFront) {
    HWND main = startFirst(L"--tray");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(firstReadsMessages()) << "the copy reads its messages";
    PostMessageW(main, WM_COMMAND, IdTrayCapture, 0);
    HWND editor = first->window(L"OrvaneEditor");
    ASSERT_NE(editor, nullptr) << "the tray's Capture region opened the editor";

    // Another program's window is in front when the second copy starts.
    HWND other = CreateWindowExW(0, L"STATIC", L"another program", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 400,
                                 300, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(other, nullptr);
    SetForegroundWindow(other);
    ASSERT_EQ(GetForegroundWindow(), other);

    ProgramEnd second = runProgram(exe, L"");
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.boxes.empty());
    // The second copy has ended; the desktop may take a moment to put what it brought forward in front.
    for (int i = 0; i < 250 && GetForegroundWindow() == other; ++i) Sleep(20);
    EXPECT_EQ(GetForegroundWindow(), editor) << "the editor is in front";
    EXPECT_FALSE(IsWindowVisible(main)) << "the main window stays hidden";

    DestroyWindow(other);
    PostMessageW(editor, WM_KEYDOWN, VK_ESCAPE, 0);
    for (int i = 0; i < 250 && IsWindow(editor); ++i) Sleep(20);
    EXPECT_FALSE(IsWindow(editor)) << "Esc closed the editor";
}

TEST_F(SingleInstance, UploadPathIsHandedToTheRunningCopy) {
    writeBytes(dir.file(L"OrvaneShot.json"), R"({"startup": false, "sound": false, "upload_method": 0,
        "host": "localhost", "user": "u", "url": "https://example.test/"})");
    ASSERT_NE(startFirst(L"--tray"), nullptr);
    // Neither side tests the file: a missing one is handed over all the same, and the running copy's
    // upload is what finds it missing.
    ProgramEnd second = runProgram(exe, L"--upload \"" + dir.file(L"missing.png") + L"\"");
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_TRUE(second.boxes.empty());
    ASSERT_TRUE(first->waitForBoxes(1));
    EXPECT_EQ(first->boxes()[0], L"Could not open the image for upload.");
}

// A hand-over that reaches the running copy while it closes (here while it removes its tray icon, which
// waits for the notification area) is refused, so that its sender shows its own box instead of the
// file being lost with the closing copy.
TEST_F(SingleInstance, HandOverWhileClosingIsRefused) {
    HandOverOnIcon tray(dir.file(L"late.png"), NIM_DELETE);
    HWND main = startFirst(L"--tray");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(firstReadsMessages()) << "the copy reads its messages";
    EXPECT_FALSE(tray.handed()) << "nothing is handed over before the copy closes";

    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ProgramEnd end = first->wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_TRUE(end.boxes.empty());
    ASSERT_TRUE(tray.handed()) << "the icon was removed";
    EXPECT_NE(tray.sent(), 0) << "the closing window still read the hand-over";
    EXPECT_EQ(tray.answer(), 0u) << "and refused it";
}

// Exit saves first, and the save may show a box (here the Explorer verb cannot be written) before the
// exit goes on. A hand-over sent while that box is up is refused as during the closing itself: an upload
// started then would be cut off with the window and the libraries under it.
TEST_F(SingleInstance, HandOverDuringExitsSaveIsRefused) {
    const std::wstring integration = L"Could not update Windows integration.";
    writeBytes(dir.file(L"OrvaneShot.json"), R"({"startup": false, "context": true, "sound": false})");
    HWND main = startFirst(L"");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(firstReadsMessages()) << "the copy reads its messages";
    ASSERT_TRUE(IsWindowVisible(main)) << "Exit saves the shown window's page";
    ASSERT_TRUE(first->boxes().empty());

    RefusedExplorerVerb refused;
    ASSERT_TRUE(refused.ok());
    std::atomic<bool> handed{false};
    std::atomic<LRESULT> sent{0};
    std::atomic<DWORD_PTR> answer{1};
    first->beforeAnswering([&](const std::wstring &text) {
        if (text != integration || handed) return;
        DWORD_PTR answered = 1;
        sent = sendHandOver(main, dir.file(L"late.png"), answered);
        answer = answered;
        handed = true;
    });
    PostMessageW(main, WM_COMMAND, IdTrayExit, 0);
    ProgramEnd end = first->wait();
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    EXPECT_EQ(end.boxes, std::vector<std::wstring>{integration}) << "the exit went on after the box";
    ASSERT_TRUE(handed) << "the hand-over was sent while the box was up";
    EXPECT_NE(sent.load(), 0) << "the window read it inside the box";
    EXPECT_EQ(answer.load(), 0u) << "and refused it, so that no upload started";
}

TEST_F(SingleInstance, EmptyUploadPathCannotBeHandedOver) {
    ASSERT_NE(startFirst(L"--tray"), nullptr);
    ProgramEnd second = runProgram(exe, L"--upload \"\"");
    ASSERT_TRUE(second.ended);
    EXPECT_EQ(second.exitCode, 0u);
    ASSERT_EQ(second.boxes.size(), 1u);
    EXPECT_EQ(second.boxes[0], L"OrvaneShot is already running, but the image could not be handed to it. Close the "
                               L"running copy and try again.");
}

TEST_F(SingleInstance, HandOverToACopyThatTakesNothingIsReported) {
    // A running copy whose main window answers 0 (another program's window with the property) fails the hand-over.
    HANDLE mutex = CreateMutexW(nullptr, TRUE, SingleInstanceMutex);
    ASSERT_NE(mutex, nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvaneMain";
    RegisterClassW(&wc);
    HWND fake = CreateWindowExW(0, L"OrvaneMain", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    SetPropW(fake, SingleInstanceProperty, reinterpret_cast<HANDLE>(1));
    // The second copy blocks on its send while this thread pumps messages.
    Program second(exe, L"--upload \"C:\\a.png\"");
    ProgramEnd end;
    for (int i = 0; i < 500; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        end = second.wait(std::chrono::milliseconds(20));
        if (end.ended) break;
    }
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_EQ(end.boxes[0], L"OrvaneShot is already running, but the image could not be handed to it. Close the "
                            L"running copy and try again.");

    // Without the property the window is not a copy that takes part: activation finds nothing.
    RemovePropW(fake, SingleInstanceProperty);
    Program third(exe, L"");
    for (int i = 0; i < 500; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        end = third.wait(std::chrono::milliseconds(20));
        if (end.ended) break;
    }
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_EQ(end.boxes[0], L"OrvaneShot is already running.");
    DestroyWindow(fake);
    CloseHandle(mutex);
}

TEST_F(SingleInstance, OlderCopyWithoutTheMutexStopsTheStart) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"OrvaneMain";
    RegisterClassW(&wc);
    HWND older = CreateWindowExW(0, L"OrvaneMain", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(older, nullptr);
    ProgramEnd end = runProgram(exe, L"");
    DestroyWindow(older);
    ASSERT_TRUE(end.ended);
    EXPECT_EQ(end.exitCode, 0u);
    ASSERT_EQ(end.boxes.size(), 1u);
    EXPECT_EQ(end.boxes[0], L"An older OrvaneShot is already running. Close it from the notification area, then start "
                            L"this version.");
    EXPECT_FALSE(fileExists(dir.file(L"OrvaneShot.json")));
}
