// The "Insert image" window. It disables the editor while it is open, so the capture cannot change
// under it; it inserts at the point it was opened for and closes after every insertion.
#include "capture/imagepicker.h"

#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/pictures.h"
#include "capture/toolbar.h"

#include <algorithm>
#include <ctime>

// imagePickerRefresh replaces this vector on every call. Reading the selection does not use it:
// the picker takes the id from each list row's item data and the name from the row's text.
std::vector<SavedImageInfo> savedImageEntries;
// Set only by openImagePicker, before the window is created. Both insert paths read it, and it is
// not cleared when the picker closes.
POINT imagePickerPoint;

// Logical sizes. openImagePicker scales the window size and gap through S before it places the
// window.
constexpr int PickerWidth = 560, PickerHeight = 420, PickerGap = 18;
constexpr int NoId = -1; // labels nobody addresses

// ---- Opening --------------------------------------------------------------------------------

POINT imagePickerPlacement(POINT q, const RECT &work, int w, int h, int gap) {
    // The picker goes below-right of q first and flips to the other side only on an axis that
    // would overflow. Example: q=(1500,100), w=560, h=420, gap=18, work 0..1920 × 0..1040. Then
    // x=1518 and 1518+560>1920, so x=1500-560-18=922. y stays 118.
    int x = q.x + gap, y = q.y + gap;
    if (x + w > work.right) x = q.x - w - gap;
    if (y + h > work.bottom) y = q.y - h - gap;
    // std::clamp needs lo<=hi. The max keeps that when the picker is wider or taller than the work
    // area, which pins it to the left or top edge.
    x = std::clamp<int>(x, work.left, std::max<int>(work.left, work.right - w));
    y = std::clamp<int>(y, work.top, std::max<int>(work.top, work.bottom - h));
    return {x, y};
}

// The window is shown first, then asked to take the foreground. BringWindowToTop also raises it in
// the z-order.
static void bringToFront(HWND w) {
    ShowWindow(w, SW_SHOW);
    SetForegroundWindow(w);
    BringWindowToTop(w);
}

// A second call only raises the open picker and keeps the first insertion point; the new p is
// ignored. Without an editor there is nothing to insert into, so the call does nothing.
void openImagePicker(POINT p) {
    if (imagePickerWnd) {
        bringToFront(imagePickerWnd);
        return;
    }
    if (!editorWnd) return;
    imagePickerPoint = p;
    // Hidden for as long as the picker is open. It is shown again either on the failure path below
    // or in onPickerDestroy.
    hideToolbar();
    // Starts as the primary screen's size before it is passed to monitorWorkArea. Placement always
    // uses the primary monitor's work area, whatever monitor the point is on.
    RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    monitorWorkArea(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), work);
    const int width = S(PickerWidth), height = S(PickerHeight);
    POINT at = imagePickerPlacement({p.x + vx, p.y + vy}, work, width, height, S(PickerGap));
    // Owned by the editor window, so it is destroyed along with the editor.
    imagePickerWnd = CreateWindowExW(WS_EX_CONTROLPARENT | WS_EX_TOPMOST | WS_EX_TOOLWINDOW, L"OrvaneImages",
                                     L"Insert image", WS_POPUP | WS_CAPTION | WS_SYSMENU, at.x, at.y, width, height,
                                     editorWnd, nullptr, inst, nullptr);
    if (!imagePickerWnd) {
        showToolbar(true);
        error(L"Could not open the image picker.", editorWnd);
        return;
    }
    setTitleTheme(imagePickerWnd);
    // The editor is disabled only after creation succeeds, and onPickerDestroy re-enables it. If
    // this failed path re-enabled nothing, the editor would stay usable, which matches the early
    // return.
    EnableWindow(editorWnd, FALSE);
    imagePickerRefresh(imagePickerWnd);
    bringToFront(imagePickerWnd);
    SetFocus(GetDlgItem(imagePickerWnd, IdPickerList));
}

// Runs inside CreateWindowExW through WM_CREATE. That is why the list already exists when
// openImagePicker calls imagePickerRefresh.
static void onPickerCreate(HWND w) {
    child(w, L"STATIC", L"Saved images (up to 10, stored in the local database)", 0, 16, 12, 520, 22, NoId);
    child(w, L"LISTBOX", L"", LBS_NOTIFY | WS_VSCROLL | WS_BORDER, 16, 38, 528, 180, IdPickerList, WS_EX_CLIENTEDGE);
    child(w, L"BUTTON", L"Insert selected", BS_PUSHBUTTON, 16, 232, 160, 32, IdPickerInsert);
    child(w, L"BUTTON", L"Open image file...", BS_PUSHBUTTON, 186, 232, 160, 32, IdPickerOpenFile);
    child(w, L"BUTTON", L"Save image file...", BS_PUSHBUTTON, 356, 232, 112, 32, IdPickerSaveFile);
    child(w, L"BUTTON", L"Delete", BS_PUSHBUTTON, 478, 232, 66, 32, IdPickerDelete);
    child(w, L"STATIC", L"", SS_NOPREFIX, 16, 270, 528, 20, IdPickerStatus);
    HWND note = child(w, L"STATIC",
                      L"Open image file inserts a PNG, JPG, GIF, BMP or TIFF at the current selection. GIF uses its "
                      L"first frame. Saved images can be reused after restarting the app.",
                      SS_NOPREFIX, 16, 294, 528, 48, NoId);
    if (smallFont) setControlFont(note, smallFont);
    child(w, L"BUTTON", L"Cancel", BS_PUSHBUTTON, 400, 344, 144, 32, IdPickerCancel);
}

// ---- The library list -----------------------------------------------------------------------

void imagePickerRefresh(HWND picker) {
    // Rereads the library on every call. That happens when the picker opens, after a save and
    // after a delete.
    savedImageEntries = listSavedImages();
    HWND list = GetDlgItem(picker, IdPickerList);
    SendMessageW(list, LB_RESETCONTENT, 0, 0);
    for (const SavedImageInfo &entry : savedImageEntries) {
        // The list box has no LBS_SORT, so rows keep the library's order. A failed add returns a
        // negative index, and that row then gets no id.
        LRESULT at = SendMessageW(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entry.name.c_str()));
        if (at >= 0) SendMessageW(list, LB_SETITEMDATA, static_cast<WPARAM>(at), static_cast<LPARAM>(entry.id));
    }
    // Preselecting the first row lets Insert work without a click.
    if (!savedImageEntries.empty()) SendMessageW(list, LB_SETCURSEL, 0, 0);
    SetDlgItemTextW(picker, IdPickerStatus,
                    (std::to_wstring(savedImageEntries.size()) + L" of 10 saved images are stored.").c_str());
}

bool imagePickerSelected(HWND picker, SavedImageInfo &out) {
    HWND list = GetDlgItem(picker, IdPickerList);
    LRESULT row = SendMessageW(list, LB_GETCURSEL, 0, 0);
    // LB_ERR also covers an empty list, because no row is selected after LB_RESETCONTENT.
    if (row == LB_ERR) return false;
    LRESULT length = SendMessageW(list, LB_GETTEXTLEN, static_cast<WPARAM>(row), 0);
    std::wstring name(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length > 0) {
        // One extra slot for the terminating null that LB_GETTEXT writes.
        std::vector<wchar_t> text(static_cast<size_t>(length) + 1);
        SendMessageW(list, LB_GETTEXT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(text.data()));
        name.assign(text.data());
    }
    out.id = static_cast<int64_t>(SendMessageW(list, LB_GETITEMDATA, static_cast<WPARAM>(row), 0));
    out.name = name;
    return true;
}

// ---- Commands -------------------------------------------------------------------------------

void imagePickerInsertSaved(HWND picker) {
    SavedImageInfo chosen;
    if (!imagePickerSelected(picker, chosen)) {
        error(L"Choose a saved image first.", picker);
        return;
    }
    SavedImageData row;
    if (!readSavedImage(chosen.id, MaxSavedImageBytes, row)) {
        error(L"That saved image could not be read.", picker);
        return;
    }
    std::shared_ptr<Gdiplus::Bitmap> bitmap = pictureFromBytes(row.bytes.data(), row.bytes.size());
    if (!bitmap) {
        error(L"That saved file is not a supported image, or it is damaged.", picker);
        return;
    }
    // insertPicture runs while the editor is still disabled. DestroyWindow then sends WM_DESTROY,
    // which re-enables it.
    insertPicture(std::move(bitmap), imagePickerPoint, chosen.id, row.width, row.height);
    DestroyWindow(picker);
}

void imagePickerInsertFile(HWND picker, const std::wstring &path) {
    std::shared_ptr<Gdiplus::Bitmap> bitmap = pictureFromFile(path);
    if (!bitmap) {
        error(L"That file could not be loaded as an image. Supported: PNG, JPG, GIF, BMP, TIFF.", picker);
        return;
    }
    // An id of 0 marks a picture that came from a file rather than the library. The size is passed
    // as 0 as well.
    insertPicture(std::move(bitmap), imagePickerPoint, 0, 0, 0);
    DestroyWindow(picker);
}

void imagePickerSaveFile(HWND picker, const std::wstring &path) {
    std::string bytes;
    // The file is read, up to MaxSavedImageBytes, before the slot count is checked.
    if (!readWholeFile(path, MaxSavedImageBytes, bytes)) {
        error(L"That file could not be read, or it is larger than 32 MB.", picker);
        return;
    }
    // Refuses once the count reaches MaxSavedImages. With 10 stored, 10 > 9 holds and the save is
    // refused.
    if (savedImageCount() > MaxSavedImages - 1) {
        error(L"All 10 saved-image slots are used. Delete one before saving another.", picker);
        return;
    }
    const std::wstring name = fileNameOnly(path);
    // Stamped with the current time in seconds, widened to int64_t.
    if (!storeSavedImage(name, bytes, static_cast<int64_t>(std::time(nullptr)))) {
        error(L"The image could not be saved in the local database.", picker);
        return;
    }
    // Refreshing rewrites the status line with the count, so the saved message has to be set after
    // it.
    imagePickerRefresh(picker);
    SetDlgItemTextW(picker, IdPickerStatus,
                    (L"Saved \"" + name + L"\" for later. It stays available after restarting OrvaneShot.").c_str());
}

// MB_DEFBUTTON2 makes No the default button, so pressing Enter keeps the image.
static void onDelete(HWND w) {
    SavedImageInfo chosen;
    if (!imagePickerSelected(w, chosen)) {
        error(L"Choose a saved image first.", w);
        return;
    }
    const std::wstring question = L"Delete the saved image \"" + chosen.name + L"\"? This cannot be undone.";
    if (MessageBoxW(w, question.c_str(), L"Delete saved image", MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) != IDYES)
        return;
    // The box ran the message loop: the capture, and this picker with it, may be gone.
    if (imagePickerWnd != w) return;
    // Deletes the id captured before the box was shown. A refresh after that would not change
    // which row this removes.
    if (!deleteSavedImage(chosen.id)) {
        error(L"The saved image could not be deleted.", w);
        return;
    }
    imagePickerRefresh(w);
}

static void onChooseFile(HWND w, bool save) {
    std::wstring path;
    // A cancelled dialog returns false and nothing happens.
    if (!chooseImageFile(w, path)) return;
    // The dialog ran the message loop: the capture, and this picker with it, may be gone.
    if (imagePickerWnd != w) return;
    if (save)
        imagePickerSaveFile(w, path);
    else
        imagePickerInsertFile(w, path);
}

// A single click in the list only moves the selection; a double click inserts. IDCANCEL is handled
// the same as the Cancel button.
static void onPickerCommand(HWND w, WORD id, WORD code) {
    switch (id) {
    case IdPickerList:
        if (code == LBN_DBLCLK) imagePickerInsertSaved(w);
        break;
    case IdPickerInsert: imagePickerInsertSaved(w); break;
    case IdPickerOpenFile: onChooseFile(w, false); break;
    case IdPickerSaveFile: onChooseFile(w, true); break;
    case IdPickerDelete: onDelete(w); break;
    case IdPickerCancel:
    case IDCANCEL: DestroyWindow(w); break;
    default: break;
    }
}

// ---- Painting and closing -------------------------------------------------------------------

static void onPickerPaint(HWND w) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(w, &ps);
    // Background first, then a gray one-pixel frame along the client edge.
    fillBackground(w, dc);
    RECT r;
    GetClientRect(w, &r);
    FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
    EndPaint(w, &ps);
}

// The global is cleared first. That lets the checks after the modal boxes in onDelete and
// onChooseFile see that the picker is gone, and lets openImagePicker create a new one. The editor
// check covers the picker being destroyed while the editor itself is being torn down.
static void onPickerDestroy() {
    imagePickerWnd = nullptr;
    if (!editorWnd || !IsWindow(editorWnd)) return;
    EnableWindow(editorWnd, TRUE);
    showToolbar(true);
    SetForegroundWindow(editorWnd);
    SetFocus(editorWnd);
}

LRESULT CALLBACK imagePickerProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: onPickerCreate(w); return 0;
    // Returning 1 tells Windows the background is already erased.
    case WM_ERASEBKGND: fillBackground(w, reinterpret_cast<HDC>(wParam)); return 1;
    case WM_PAINT: onPickerPaint(w); return 0;
    case WM_COMMAND: onPickerCommand(w, LOWORD(wParam), HIWORD(wParam)); return 0;
    case WM_KEYDOWN:
        if (wParam == VK_ESCAPE) {
            DestroyWindow(w);
            return 0;
        }
        break;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_DESTROY: onPickerDestroy(); return 0;
    }
    // Messages this switch does not handle go to themedControlMessage first. DefWindowProcW gets
    // only the ones it declines.
    LRESULT themed = 0;
    if (themedControlMessage(msg, wParam, lParam, themed)) return themed;
    return DefWindowProcW(w, msg, wParam, lParam);
}
