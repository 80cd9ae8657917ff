// One capture from the frozen screen to the editor's teardown: the document, undo, the commit and
// the game-overlay mode that keeps a full-screen game in the foreground.
#include "capture/capture.h"

#include "core/helpers.h"
#include "core/steptimes.h"
#include "core/window.h"
#include "capture/editor.h"
#include "capture/pictures.h"
#include "capture/richtext.h"
#include "capture/toolbar.h"
#include "output/pipeline.h"

#include <shellapi.h>

#include <cstring>
#include <cwchar>
#include <vector>

using namespace Gdiplus;

// ---- The frozen screen and the working image ------------------------------------------------

int vx, vy, vw, vh;
HBITMAP captureBitmap;
HDC captureBitmapDC;
static HGDIOBJ captureBitmapOld; // what captureBitmapDC held before the frozen screen
Bitmap *screenImage;
Bitmap *image;

// ---- The document and its undo steps --------------------------------------------------------

std::vector<ShapeObject> shapeObjects;
std::vector<PictureObject> pictures;
std::vector<TextObject> textObjects;
std::vector<EditorSnapshot> undoStack;
COLORREF ink = RGB(230, 45, 45);
int selectedShape = -1, selectedPicture = -1, textEditingIndex = -1;
bool shapeWidthUndoPushed;

// ---- What the capture was started with ------------------------------------------------------

bool windowPickMode;
bool mainHiddenForCapture = false;

// ---- Game overlay ---------------------------------------------------------------------------

bool gameOverlayMode;
HWND gameOverlayForegroundWnd;
HHOOK gameKeyboardHook, gameMouseHook;
constexpr UINT_PTR GameOverlayTimer = 1;

// ---- The virtual screen --------------------------------------------------------------------

static bool virtualScreenGiven; // setVirtualScreenArea's area stands for the system's
static RECT virtualScreenArea;

RECT virtualScreen() {
    if (virtualScreenGiven) return virtualScreenArea;
    const int x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return {x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
}

void setVirtualScreenArea(const RECT *area) {
    virtualScreenGiven = area != nullptr;
    virtualScreenArea = area ? *area : RECT{};
}

// ---- Images ---------------------------------------------------------------------------------

Bitmap *cloneImage(Bitmap *source) {
    if (!source) return nullptr;
    int w = static_cast<int>(source->GetWidth()), h = static_cast<int>(source->GetHeight());
    if (w < 1 || h < 1) return nullptr;
    Bitmap *copy = source->Clone(Rect(0, 0, w, h), PixelFormat32bppARGB);
    if (copy && copy->GetLastStatus() != Ok) {
        delete copy;
        return nullptr;
    }
    return copy;
}

void releaseMemoryBitmap(HDC &dc, HBITMAP &bitmap, HGDIOBJ &old) {
    if (dc) {
        if (old) SelectObject(dc, old);
        DeleteDC(dc);
    }
    if (bitmap) DeleteObject(bitmap);
    dc = nullptr;
    bitmap = nullptr;
    old = nullptr;
}

void releaseCaptureBitmap() { releaseMemoryBitmap(captureBitmapDC, captureBitmap, captureBitmapOld); }

void refreshCaptureBackground() {
    if (!image || !captureBitmapDC) return;
    Graphics g(captureBitmapDC);
    g.SetCompositingMode(CompositingModeSourceCopy);
    g.SetInterpolationMode(InterpolationModeNearestNeighbor);
    g.SetPixelOffsetMode(PixelOffsetModeHalf);
    g.DrawImage(image, 0, 0, static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()));
}

static void freeWorkingImages() {
    delete image;
    image = nullptr;
    delete screenImage;
    screenImage = nullptr;
}

void freeCaptureImages() {
    freeWorkingImages();
    releaseCaptureBitmap();
    undoStack.clear();
    textObjects.clear();
    pictures.clear();
    shapeObjects.clear();
}

// The frozen screen as a working image, an opaque 32-bit copy the annotations are burnt into. The
// bits are read straight into it: one copy, where GDI+ would read the bitmap into an image of its own
// and then draw that into the working image.
// The bitmap must not be selected into a DC.
static Bitmap *workingImageFromScreen(HBITMAP shot, int w, int h) {
    auto *made = new Bitmap(w, h, PixelFormat32bppRGB);
    Rect whole(0, 0, w, h);
    BitmapData data{};
    if (made->GetLastStatus() != Ok || made->LockBits(&whole, ImageLockModeWrite, PixelFormat32bppRGB, &data) != Ok) {
        delete made;
        return nullptr;
    }
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h; // top row first, as the image's rows are
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    bool read = false;
    if (HDC screen = GetDC(nullptr)) {
        const size_t row = static_cast<size_t>(w) * 4;
        if (data.Stride == static_cast<INT>(row)) {
            read = GetDIBits(screen, shot, 0, static_cast<UINT>(h), data.Scan0, &info, DIB_RGB_COLORS) == h;
        } else {
            // Rows of another length: read into packed rows first, then copy each one across.
            std::vector<BYTE> packed(row * static_cast<size_t>(h));
            read = GetDIBits(screen, shot, 0, static_cast<UINT>(h), packed.data(), &info, DIB_RGB_COLORS) == h;
            for (int y = 0; read && y < h; ++y)
                memcpy(static_cast<BYTE *>(data.Scan0) + static_cast<ptrdiff_t>(y) * data.Stride,
                       &packed[row * static_cast<size_t>(y)], row);
        }
        ReleaseDC(nullptr, screen);
    }
    made->UnlockBits(&data);
    if (!read) {
        delete made;
        return nullptr;
    }
    return made;
}

// One BitBlt of the whole virtual screen, layered windows included; null when it fails.
static HBITMAP copyScreen() {
    HDC screen = GetDC(nullptr);
    if (!screen) return nullptr;
    HBITMAP shot = CreateCompatibleBitmap(screen, vw, vh);
    bool copied = false;
    if (shot) {
        HDC memory = CreateCompatibleDC(screen);
        if (memory) {
            HGDIOBJ old = SelectObject(memory, shot);
            copied = BitBlt(memory, 0, 0, vw, vh, screen, vx, vy, SRCCOPY | CAPTUREBLT) != FALSE;
            SelectObject(memory, old);
            DeleteDC(memory);
        }
    }
    ReleaseDC(nullptr, screen);
    if (!copied && shot) {
        DeleteObject(shot);
        shot = nullptr;
    }
    return shot;
}

// ---- Starting a capture ---------------------------------------------------------------------

static void resetDocument() {
    undoStack.clear();
    textObjects.clear();
    pictures.clear();
    shapeObjects.clear();
    textEditingIndex = selectedPicture = selectedShape = dragShapeIndex = -1;
    dragShapeHandle = 0;
    shapeWidthUndoPushed = false;
    releaseDragTextBitmap();
    releaseDragPictureBitmap();
    releaseDragBase();
    releasePaintBuffer();
    suggestionValid = false;
    suggestionRect = {};
    tool = ToolSelect;
    dragMode = 0;
    dragHandle = 0;
    pressPending = false;
    startPt = endPt = {0, 0};
}

bool isGameForeground(HWND fg) {
    // With nothing else in front the desktop itself is the foreground window: full screen and without a
    // caption, yet no game.
    if (!fg || fg == GetDesktopWindow()) return false;
    for (HWND own : {mainWnd, editorWnd, toolbarWnd, resultWnd, hotkeysWnd, historyWnd, ftpWnd})
        if (own && fg == own) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(fg, &pid);
    if (pid == GetCurrentProcessId()) return false;
    wchar_t cls[65] = {};
    GetClassNameW(fg, cls, 65);
    for (const wchar_t *shell : {L"Progman", L"WorkerW", L"Shell_TrayWnd"})
        if (wcscmp(cls, shell) == 0) return false;
    LONG style = GetWindowLongW(fg, GWL_STYLE);
    if (style & (WS_CAPTION | WS_THICKFRAME)) return false;
    QUERY_USER_NOTIFICATION_STATE state{};
    if (SUCCEEDED(SHQueryUserNotificationState(&state)) &&
        (state == QUNS_BUSY || state == QUNS_RUNNING_D3D_FULL_SCREEN))
        return true;
    RECT r{};
    if (!GetWindowRect(fg, &r)) return false;
    MONITORINFO mi{sizeof mi};
    HMONITOR monitor = MonitorFromWindow(fg, MONITOR_DEFAULTTONEAREST);
    if (!monitor || !GetMonitorInfoW(monitor, &mi)) return false;
    const RECT &m = mi.rcMonitor;
    return r.left <= m.left + 1 && r.top <= m.top + 1 && r.right >= m.right - 1 && r.bottom >= m.bottom - 1;
}

static bool openEditorWindow() {
    HWND fg = GetForegroundWindow();
    gameOverlayMode = isGameForeground(fg);
    gameOverlayForegroundWnd = gameOverlayMode ? fg : nullptr;
    DWORD ex = WS_EX_TOPMOST | WS_EX_TOOLWINDOW | (gameOverlayMode ? WS_EX_NOACTIVATE : 0);
    {
        StepTimeOnExit timed{StepEditorCreate};
        editorWnd = CreateWindowExW(ex, L"OrvaneEditor", L"OrvaneShot - edit capture", WS_POPUP, vx, vy, vw, vh,
                                    nullptr, nullptr, inst, nullptr);
    }
    if (!editorWnd) {
        gameOverlayMode = false;
        gameOverlayForegroundWnd = nullptr;
        return false;
    }
    HWND w = editorWnd;
    {
        StepTimeOnExit timed{StepEditorShow};
        SetWindowPos(w, HWND_TOPMOST, vx, vy, vw, vh, SWP_SHOWWINDOW | SWP_NOACTIVATE);
        ShowWindow(w, gameOverlayMode ? SW_SHOWNOACTIVATE : SW_SHOW);
        if (!gameOverlayMode) SetForegroundWindow(w);
        SetFocus(w);
    }
    {
        StepTimeOnExit timed{StepFirstPaint};
        InvalidateRect(w, nullptr, FALSE);
        UpdateWindow(w);
    }
    {
        StepTimeOnExit timed{StepLayered};
        // Layered at full opacity: the editor then covers full-screen games that bypass normal windows.
        SetWindowLongW(w, GWL_EXSTYLE, GetWindowLongW(w, GWL_EXSTYLE) | WS_EX_LAYERED);
        SetLayeredWindowAttributes(w, 0, 255, LWA_ALPHA);
        SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_FRAMECHANGED);
    }
    StepTimeOnExit timed{StepSecondPaint};
    InvalidateRect(w, nullptr, FALSE);
    UpdateWindow(w);
    return true;
}

// A direct capture's commit can show boxes, and a box lets a hotkey in. A capture started there would
// have its images freed (and its editor closed) when the commit returns, so none starts until then.
static bool committingDirectCapture;

void capture(int mode, const Settings *profile, bool direct) {
    if (editorWnd || committingDirectCapture) return;
    captureDirect = direct;
    captureUsesProfile = profile != nullptr;
    if (profile) captureOutput = *profile;
    windowPickMode = mode == ModeWindow;
    suggestionValid = false;
    suggestionRect = {};
    pressPending = false;
    if (mainWnd && IsWindowVisible(mainWnd)) savePosition(mainWnd);

    const RECT screen = virtualScreen();
    vx = screen.left;
    vy = screen.top;
    vw = screen.right - screen.left;
    vh = screen.bottom - screen.top;
    if (vw < 1 || vh < 1) {
        error(L"Could not determine the screen size.");
        return;
    }
    HBITMAP shot;
    {
        StepTimeOnExit timed{StepScreenCopy};
        shot = copyScreen();
    }
    if (!shot) {
        error(L"Could not capture the screen.");
        return;
    }
    // The pixels are read before the bitmap is selected into its DC: a selected bitmap cannot be read.
    Bitmap *working;
    {
        StepTimeOnExit timed{StepWorkingImage};
        working = workingImageFromScreen(shot, vw, vh);
    }
    releaseCaptureBitmap();
    captureBitmap = shot;
    captureBitmapDC = CreateCompatibleDC(nullptr);
    if (captureBitmapDC) captureBitmapOld = SelectObject(captureBitmapDC, captureBitmap);
    if (!captureBitmapDC) {
        delete working;
        releaseCaptureBitmap();
        error(L"Could not create the screenshot.");
        return;
    }
    if (!working) {
        releaseCaptureBitmap();
        error(L"Could not open the screenshot for editing.");
        return;
    }
    delete image;
    image = working;

    if (mode == ModeFullScreen && direct) {
        captureDirect = false;
        std::unique_ptr<Bitmap> whole(image->Clone(Rect(0, 0, vw, vh), PixelFormat32bppARGB));
        if (!whole || whole->GetLastStatus() != Ok) {
            freeWorkingImages();
            releaseCaptureBitmap();
            error(L"Could not crop the capture.");
            return;
        }
        committingDirectCapture = true;
        commitBitmap(whole.get(), nullptr);
        committingDirectCapture = false;
        whole.reset();
        freeWorkingImages();
        releaseCaptureBitmap();
        return;
    }

    resetDocument();
    selection = {};
    hasSelection = false;
    if (mode == ModeFullScreen) {
        selection = clampSelection({0, 0, vw, vh});
        hasSelection = !IsRectEmpty(&selection);
    }
    if (!openEditorWindow()) {
        freeWorkingImages();
        releaseCaptureBitmap();
        error(L"Could not open the capture editor.");
        return;
    }
    if (!(captureDirect && !hasSelection)) {
        StepTimeOnExit timed{StepToolbar};
        createToolbar();
        showToolbar(true);
    }
    if (gameOverlayMode) {
        HINSTANCE module = GetModuleHandleW(nullptr);
        if (!gameKeyboardHook) gameKeyboardHook = SetWindowsHookExW(WH_KEYBOARD_LL, gameKeyboardProc, module, 0);
        if (!gameMouseHook) gameMouseHook = SetWindowsHookExW(WH_MOUSE_LL, gameMouseProc, module, 0);
        SetTimer(editorWnd, GameOverlayTimer, 200, nullptr);
    }
}

// ---- Undo -----------------------------------------------------------------------------------

static void trimUndo() {
    while (undoStack.size() > MaxUndoSteps)
        undoStack.erase(undoStack.begin());
}

void pushUndoSnapshot() {
    if (!image) return;
    std::unique_ptr<Bitmap> copy(cloneImage(image));
    if (!copy) return;
    EditorSnapshot step;
    step.image = std::move(copy);
    step.texts = textObjects;
    step.shapes = shapeObjects;
    // A full step must survive later edits of the pictures' pixels, so each picture gets its own copy.
    for (const PictureObject &p : pictures) {
        PictureObject own = p;
        own.bitmap.reset(cloneImage(p.bitmap.get()));
        step.pictures.push_back(std::move(own));
    }
    undoStack.push_back(std::move(step));
    trimUndo();
}

void pushObjectSnapshot() {
    EditorSnapshot step;
    step.texts = textObjects;
    step.pictures = pictures;
    step.shapes = shapeObjects;
    undoStack.push_back(std::move(step));
    trimUndo();
}

void undoCapture() {
    if (undoStack.empty()) return;
    EditorSnapshot step = std::move(undoStack.back());
    undoStack.pop_back();
    releaseDragBase();
    if (step.image) {
        delete image;
        image = step.image.release();
        refreshCaptureBackground();
    }
    textObjects = std::move(step.texts);
    pictures = std::move(step.pictures);
    shapeObjects = std::move(step.shapes);
    selectedPicture = selectedShape = textEditingIndex = dragShapeIndex = -1;
    dragPictureHandle = dragShapeHandle = 0;
    if (editorWnd) InvalidateRect(editorWnd, nullptr, FALSE);
}

// ---- Commit ---------------------------------------------------------------------------------

// Copies the area of a 32-bit source row by row into a 32-bit ARGB target at the same size: the pixels
// GDI+'s Clone gives (an RGB source becomes opaque), without its conversion pixel by pixel. False when
// either cannot be locked; every working image is 32-bit RGB or, after an undo, ARGB.
static bool copyArea(Bitmap *source, const Rect &area, Bitmap &target, POINT to) {
    const PixelFormat format = source->GetPixelFormat();
    if (format != PixelFormat32bppRGB && format != PixelFormat32bppARGB) return false;
    Rect at(to.x, to.y, area.Width, area.Height);
    BitmapData from{}, into{};
    if (source->LockBits(&area, ImageLockModeRead, format, &from) != Ok) return false;
    const bool locked = target.LockBits(&at, ImageLockModeWrite, PixelFormat32bppARGB, &into) == Ok;
    if (locked) {
        const uint32_t opaque = format == PixelFormat32bppRGB ? 0xFF000000u : 0;
        for (int y = 0; y < area.Height; ++y) {
            const auto *in = reinterpret_cast<const uint32_t *>(static_cast<const BYTE *>(from.Scan0) +
                                                                static_cast<ptrdiff_t>(y) * from.Stride);
            auto *out =
                reinterpret_cast<uint32_t *>(static_cast<BYTE *>(into.Scan0) + static_cast<ptrdiff_t>(y) * into.Stride);
            for (int x = 0; x < area.Width; ++x)
                out[x] = in[x] | opaque;
        }
        target.UnlockBits(&into);
    }
    source->UnlockBits(&from);
    return locked;
}

std::unique_ptr<Bitmap> flattenSelection() {
    if (!image) return nullptr;
    int w = selection.right - selection.left, h = selection.bottom - selection.top;
    if (!hasSelection || w <= 0 || h <= 0) {
        error(L"Select a region first, then capture.", editorWnd);
        return nullptr;
    }
    // Only the selection's pixels are copied from the working image, and the objects are drawn over them
    // where they stand on the screen: a scaled picture samples its bitmap by its place on the target, so
    // drawn anywhere else it would not give the same pixels. The part of the copy above and left of the
    // selection is never written.
    const Rect area(selection.left, selection.top, w, h);
    auto composed = std::make_unique<Bitmap>(static_cast<INT>(selection.right), static_cast<INT>(selection.bottom),
                                             PixelFormat32bppARGB);
    if (composed->GetLastStatus() != Ok || !copyArea(image, area, *composed, {selection.left, selection.top})) {
        error(L"Could not prepare the capture.", editorWnd);
        return nullptr;
    }
    {
        Graphics g(composed.get());
        for (const ShapeObject &shape : shapeObjects)
            drawShapeObject(g, shape);
        for (const PictureObject &picture : pictures)
            drawPictureObject(g, picture);
        // Texts lie on top; one still open in the text editor is not applied yet.
        drawTextObjects(g, textEditingIndex);
    }
    if (selection.left == 0 && selection.top == 0) return composed; // it is the crop already
    auto crop = std::make_unique<Bitmap>(w, h, PixelFormat32bppARGB);
    if (crop->GetLastStatus() != Ok || !copyArea(composed.get(), area, *crop, {0, 0})) {
        error(L"Could not crop the capture.", editorWnd);
        return nullptr;
    }
    return crop;
}

void commitCapture() {
    if (toolbarWnd) {
        int width = toolbarShapeWidth();
        if (width != s.shape_width) {
            shapeWidth = s.shape_width = width;
            persist();
        }
    }
    std::unique_ptr<Bitmap> crop;
    {
        StepTimeOnExit timed{StepFlatten};
        crop = flattenSelection();
    }
    if (!crop) return;
    commitBitmap(crop.get(), editorWnd); // closes the editor when the capture went out
}

bool autoCommitSelectedRegion() {
    if (!captureDirect && !s.auto_capture) return false;
    commitCapture();
    if (editorWnd) {
        captureDirect = false;
        releaseDragBase(); // it may hold the hint line of the direct capture
        showToolbar(true);
    }
    return true;
}

// ---- Game overlay ---------------------------------------------------------------------------

GameKey gameKeyAction(DWORD vk, bool ctrl, bool alt, bool shift, bool hasSel) {
    if (vk == VK_ESCAPE) return {WM_KEYDOWN, VK_ESCAPE, true};
    if (vk == VK_RETURN) return {hasSel ? WM_KEYDOWN : 0u, VK_RETURN, true};
    if (vk == 'Z') return ctrl ? GameKey{WM_COMMAND, IdUndo, true} : GameKey{};
    if (ctrl || alt || shift) return {};
    switch (vk) {
    case 'A': return {WM_COMMAND, IdToolArrow, true};
    case 'B': return {WM_COMMAND, IdToolBlur, true};
    case 'C': return {WM_COMMAND, IdToolCircle, true};
    case 'E': return {WM_COMMAND, IdToolEllipse, true};
    case 'H': return {WM_COMMAND, IdToolHighlight, true};
    case 'R': return {WM_COMMAND, IdToolRect, true};
    case 'S': return {WM_COMMAND, IdToolSquare, true};
    default: return {};
    }
}

static bool gameHookActive() {
    return gameOverlayMode && editorWnd && GetForegroundWindow() == gameOverlayForegroundWnd;
}

LRESULT CALLBACK gameKeyboardProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && (wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN) && gameHookActive()) {
        const auto *key = reinterpret_cast<const KBDLLHOOKSTRUCT *>(lParam);
        bool down[3] = {};
        int i = 0;
        for (int vk : {VK_CONTROL, VK_MENU, VK_SHIFT})
            down[i++] = (GetAsyncKeyState(vk) & 0x8000) != 0;
        GameKey action = gameKeyAction(key->vkCode, down[0], down[1], down[2], hasSelection);
        if (action.message) PostMessageW(editorWnd, action.message, action.wParam, 0);
        if (action.swallow) return 1;
    }
    return CallNextHookEx(gameKeyboardHook, code, wParam, lParam);
}

LRESULT CALLBACK gameMouseProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HC_ACTION && wParam == WM_MOUSEWHEEL && gameHookActive()) {
        const auto *mouse = reinterpret_cast<const MSLLHOOKSTRUCT *>(lParam);
        RECT over{};
        bool onToolbar = toolbarWnd && GetWindowRect(toolbarWnd, &over) && PtInRect(&over, mouse->pt);
        bool onEditor = !onToolbar && GetWindowRect(editorWnd, &over) && PtInRect(&over, mouse->pt);
        if (onToolbar || onEditor) {
            short delta = static_cast<short>(HIWORD(mouse->mouseData));
            if (delta != 0) adjustShapeWidth(delta < 0 ? -1 : 1);
            return 1;
        }
    }
    return CallNextHookEx(gameMouseHook, code, wParam, lParam);
}

void gameOverlayTick() {
    if (!gameOverlayMode || !editorWnd) return;
    UINT show = IsWindowVisible(editorWnd) ? 0 : SWP_SHOWWINDOW;
    SetWindowPos(editorWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | show);
    if (toolbarWnd && IsWindowVisible(toolbarWnd))
        SetWindowPos(toolbarWnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

// ---- Teardown -------------------------------------------------------------------------------

static void destroyOwned(HWND &w) {
    HWND gone = w;
    w = nullptr;
    if (gone && IsWindow(gone)) DestroyWindow(gone);
}

void tearDownCapture() {
    if (editorWnd) KillTimer(editorWnd, GameOverlayTimer);
    if (gameKeyboardHook) UnhookWindowsHookEx(gameKeyboardHook);
    if (gameMouseHook) UnhookWindowsHookEx(gameMouseHook);
    gameKeyboardHook = gameMouseHook = nullptr;
    gameOverlayMode = false;
    gameOverlayForegroundWnd = nullptr;
    destroyOwned(imagePickerWnd);
    destroyOwned(textWnd);
    destroyOwned(toolbarWnd);
    releaseDragBase();
    releasePaintBuffer();
    releaseCaptureBitmap();
    editorWnd = nullptr;
    freeWorkingImages();
    undoStack.clear();
    textObjects.clear();
    pictures.clear();
    shapeObjects.clear();
    textEditingIndex = selectedPicture = selectedShape = dragTextIndex = dragPictureIndex = dragShapeIndex = -1;
    dragPictureHandle = dragShapeHandle = 0;
    hasSelection = captureUsesProfile = captureDirect = windowPickMode = suggestionValid = pressPending = false;
    dragMode = 0;
    selection = {};
    suggestionRect = {};
    if (mainHiddenForCapture) {
        mainHiddenForCapture = false;
        if (mainWnd && IsWindow(mainWnd)) bringBack(mainWnd);
    }
}
