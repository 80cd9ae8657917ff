// The editor window's input: keys, the press rules, the selection state machine, the window
// suggestion under the mouse and the cursor.
#include "core/helpers.h"
#include "capture/editor.h"
#include "capture/imagepicker.h"
#include "capture/pictures.h"
#include "capture/textwindow.h"
#include "capture/toolbar.h"

#include <dwmapi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwchar>

// ---- Selection and mouse state --------------------------------------------------------------

RECT selection;
// Each edge of selection is meaningful only while this is true; every path that drops the
// selection resets it to an empty rectangle at the same time.
bool hasSelection;
// What the pressed mouse is doing: 0 nothing, 1 a draw preview, 2 a new selection, 3 moving the
// selection, 4 resizing it by a handle, 5 a text drag, 8 and 9 moving or resizing a picture, 10
// and 11 moving a shape or one arrow point.
int dragMode;
POINT dragAnchor;     // press point of a selection drag
RECT dragStartSel;    // the selection when a move or resize started
int dragHandle;       // 1 top-left, then clockwise to 8 left
POINT startPt, endPt; // press and current point of a draw
// Where a press on the suggestion landed; it becomes the anchor of a new selection if the mouse
// moves more than S(4) before the release.
POINT pressPoint;
bool pressPending; // pressed on the suggestion; no selection drag yet
// In editor coordinates and already clipped to the captured screen; it is read only while
// suggestionValid is true.
RECT suggestionRect;
bool suggestionValid;

// With these tools, a press inside the selection (or anywhere when there is none) starts a draw in
// dragMode 1 instead of acting on the selection.
bool isDrawingTool(int t) {
    return t == ToolHighlight || t == ToolBlur || t == ToolArrow || t == ToolRect || t == ToolEllipse ||
           t == ToolSquare || t == ToolCircle;
}

// A drag with one of these tools ends as a new ShapeObject; Highlight and Blur instead paint into
// the image itself.
bool isShapeTool(int t) {
    return t == ToolArrow || t == ToolRect || t == ToolEllipse || t == ToolSquare || t == ToolCircle;
}

// Unlike PtInRect, the right and bottom edges count as inside, so a press exactly on the frame's
// right or bottom line still hits the selection.
static bool insideInclusive(const RECT &r, POINT p) {
    return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom;
}

// Rejects -1, which means "none selected", before the comparison with the unsigned size.
static bool validIndex(int i, size_t size) { return i >= 0 && static_cast<size_t>(i) < size; }

// ---- Selection geometry ---------------------------------------------------------------------

RECT clampSelection(RECT r) {
    // Clamps each edge into the screen, then swaps so the result is ordered; for example {120, -5,
    // 30, 40} with vw 100 clamps to {100, 0, 30, 40} and swaps to {30, 0, 100, 40}.
    r.left = std::clamp<LONG>(r.left, 0, vw);
    r.right = std::clamp<LONG>(r.right, 0, vw);
    r.top = std::clamp<LONG>(r.top, 0, vh);
    r.bottom = std::clamp<LONG>(r.bottom, 0, vh);
    if (r.left > r.right) std::swap(r.left, r.right);
    if (r.top > r.bottom) std::swap(r.top, r.bottom);
    return r;
}

int hitHandle(POINT p) {
    if (!hasSelection) return 0;
    // The reach stays at least 4 pixels even when S(7) scales below it.
    const int t = std::max(S(7), 4);
    const RECT &r = selection;
    RECT reach{r.left - t, r.top - t, r.right + t, r.bottom + t};
    // Points outside the frame grown by the reach cannot hit any handle.
    if (!insideInclusive(reach, p)) return 0;
    bool nearL = std::abs(p.x - r.left) <= t, nearR = std::abs(p.x - r.right) <= t;
    bool nearT = std::abs(p.y - r.top) <= t, nearB = std::abs(p.y - r.bottom) <= t;
    // Corners are tested first, so a point near two edges takes the corner: 1 top-left, 3
    // top-right, 5 bottom-right, 7 bottom-left, with the edge handles 2, 4, 6 and 8 between them.
    if (nearL && nearT) return 1;
    if (nearR && nearT) return 3;
    if (nearR && nearB) return 5;
    if (nearL && nearB) return 7;
    // An edge handle needs the point strictly between the other two edges; with selection
    // {10,10,110,60}, a reach of 7 and p (113,30), nearR and betweenY give 4.
    bool betweenY = r.top < p.y && p.y < r.bottom, betweenX = r.left < p.x && p.x < r.right;
    // In a selection no taller than twice the reach, a point near both top and bottom skips this
    // block and takes the top handle 2; near the right but outside the vertical span, it returns 0
    // without trying the left.
    if (!nearT) {
        if (nearR) return betweenY ? 4 : 0;
        if (nearB && betweenX) return 6;
    }
    if (nearT && betweenX) return 2;
    if (nearL && betweenY) return 8;
    return 0;
}

void updateSelectionDrag(POINT p) {
    // The offsets are taken from the press point, not from the previous move, so each move
    // recomputes from dragStartSel and rounding never accumulates.
    int dx = p.x - dragAnchor.x, dy = p.y - dragAnchor.y;
    if (dragMode == 2) {
        // Mode 2 spans the anchor and the mouse in any direction, so dragging up and left works as
        // well.
        selection = clampSelection({std::min(dragAnchor.x, p.x), std::min(dragAnchor.y, p.y),
                                    std::max(dragAnchor.x, p.x), std::max(dragAnchor.y, p.y)});
    } else if (dragMode == 3) {
        // Mode 3 keeps the width and height and clamps only the top-left corner, so the whole box
        // stays on screen; a box wider than the screen is pinned at 0.
        LONG w = dragStartSel.right - dragStartSel.left, h = dragStartSel.bottom - dragStartSel.top;
        selection.left = std::clamp<LONG>(dragStartSel.left + dx, 0, std::max<LONG>(vw - w, 0));
        selection.top = std::clamp<LONG>(dragStartSel.top + dy, 0, std::max<LONG>(vh - h, 0));
        selection.right = selection.left + w;
        selection.bottom = selection.top + h;
    } else if (dragMode == 4) {
        RECT r = dragStartSel;
        // The smallest side a resize leaves; dragging handle 1 to the right past the right edge
        // stops at dragStartSel.right - m, so the box never flips.
        const LONG m = std::max(S(4), 4);
        const int h = dragHandle;
        // Handles 1, 7 and 8 move the left edge, 3, 4 and 5 the right, 1, 2 and 3 the top, 5, 6
        // and 7 the bottom; each moved edge is limited against the opposite edge of the starting
        // box.
        if (h == 1 || h == 7 || h == 8) r.left = std::min(std::max<LONG>(r.left + dx, 0), dragStartSel.right - m);
        if (h == 3 || h == 4 || h == 5) r.right = std::min<LONG>(vw, std::max(r.right + dx, dragStartSel.left + m));
        if (h == 1 || h == 2 || h == 3) r.top = std::min(std::max<LONG>(r.top + dy, 0), dragStartSel.bottom - m);
        if (h == 5 || h == 6 || h == 7) r.bottom = std::min<LONG>(vh, std::max(r.bottom + dy, dragStartSel.top + m));
        selection = clampSelection(r);
    }
}

// ---- Invalidation ---------------------------------------------------------------------------

void invalidateArea(RECT r) {
    // Does nothing before the editor window exists. The area is clipped to the virtual screen and
    // skipped when that leaves it empty. FALSE asks for no background erase.
    if (!editorWnd) return;
    r.left = std::clamp<LONG>(r.left, 0, vw);
    r.right = std::clamp<LONG>(r.right, 0, vw);
    r.top = std::clamp<LONG>(r.top, 0, vh);
    r.bottom = std::clamp<LONG>(r.bottom, 0, vh);
    if (!IsRectEmpty(&r)) InvalidateRect(editorWnd, &r, FALSE);
}

// Repaints the old and new areas in one call; the margin covers what is drawn outside a rectangle,
// such as frame pens and handles.
static RECT inflatedUnion(const RECT &a, const RECT &b, int margin) {
    RECT u{};
    UnionRect(&u, &a, &b);
    InflateRect(&u, margin, margin);
    return u;
}

void selectionChanged(const RECT &previous) {
    // A drag base made before (a shape tool prepares one) holds the old frame and handles.
    if (dragBaseReady) releaseDragBase();
    // The wide margin makes sure both the old and the new frame with its handles are repainted.
    invalidateArea(inflatedUnion(previous, selection, S(30)));
}

// The dashed outline is erased with an S(26) margin around the old rectangle, and only when one
// was shown.
void clearSuggestion() {
    if (suggestionValid) {
        RECT old = suggestionRect;
        InflateRect(&old, S(26), S(26));
        invalidateArea(old);
    }
    suggestionValid = false;
    suggestionRect = {};
}

// ---- Window suggestions ---------------------------------------------------------------------

namespace {
// Carries the screen point into the EnumWindows callback and returns the chosen window from it.
struct SuggestSearch {
    POINT point; // screen coordinates
    HWND found;
};
} // namespace

// Keeps the editor and the other windows of this process out of the suggestions.
static bool ownProcess(HWND w) {
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    return pid == GetCurrentProcessId();
}

// True for windows that report themselves visible while DWM does not show them.
static bool cloaked(HWND w) {
    DWORD value = 0;
    return SUCCEEDED(DwmGetWindowAttribute(w, DWMWA_CLOAKED, &value, sizeof value)) && value != 0;
}

// EnumWindows visits top-level windows from the top of the Z order down, so the first window that
// passes every test is the topmost one under the point; returning FALSE stops the walk there.
BOOL CALLBACK suggestTopProc(HWND w, LPARAM param) {
    auto *search = reinterpret_cast<SuggestSearch *>(param);
    RECT r{};
    if (!GetWindowRect(w, &r) || !PtInRect(&r, search->point)) return TRUE;
    if (!IsWindowVisible(w) || IsIconic(w) || ownProcess(w)) return TRUE;
    wchar_t cls[64] = {};
    GetClassNameW(w, cls, 64);
    // The desktop shell windows would otherwise be suggested as the whole screen.
    if (wcscmp(cls, L"Progman") == 0 || wcscmp(cls, L"WorkerW") == 0) return TRUE;
    // Windows smaller than S(8) on either side are passed over, as are cloaked ones.
    if (r.right - r.left < S(8) || r.bottom - r.top < S(8) || cloaked(w)) return TRUE;
    search->found = w;
    return FALSE;
}

// The window (or deepest sizeable child) under the editor point, in editor coordinates.
static bool suggestionAt(POINT p, RECT &out) {
    // Adds the virtual screen origin to turn the editor point into screen coordinates.
    SuggestSearch search{{p.x + vx, p.y + vy}, nullptr};
    EnumWindows(suggestTopProc, reinterpret_cast<LPARAM>(&search));
    if (!search.found) return false;
    RECT rect{};
    GetWindowRect(search.found, &rect);
    // Window pick mode takes the whole top-level window, using the DWM frame bounds when they are
    // available, since they leave out the invisible resize borders.
    if (windowPickMode) {
        RECT frame{};
        if (SUCCEEDED(DwmGetWindowAttribute(search.found, DWMWA_EXTENDED_FRAME_BOUNDS, &frame, sizeof frame)))
            rect = frame;
    } else {
        HWND current = search.found;
        // Otherwise descends through at most 8 levels of child windows under the point, stopping
        // at a hidden or transparent child, one of this process, or one smaller than S(12).
        for (int level = 0; level < 8; ++level) {
            POINT cp = search.point;
            if (!ScreenToClient(current, &cp)) break;
            HWND inner = ChildWindowFromPointEx(current, cp, CWP_SKIPINVISIBLE | CWP_SKIPTRANSPARENT);
            if (!inner || inner == current || ownProcess(inner)) break;
            RECT ir{};
            if (!GetWindowRect(inner, &ir) || ir.right - ir.left < S(12) || ir.bottom - ir.top < S(12)) break;
            rect = ir;
            current = inner;
        }
    }
    // Clips the window to the captured screen and moves it into editor coordinates; a window lying
    // wholly off that area gives no suggestion.
    RECT screen{vx, vy, vx + vw, vy + vh};
    if (!IntersectRect(&out, &rect, &screen)) return false;
    OffsetRect(&out, -vx, -vy);
    return true;
}

// Repaints only when the window under the mouse changes.
static void updateSuggestion(POINT p) {
    RECT found{};
    if (!suggestionAt(p, found)) {
        if (suggestionValid) {
            clearSuggestion();
            SetCursor(LoadCursorW(nullptr, IDC_CROSS));
        }
    } else if (!suggestionValid || !EqualRect(&found, &suggestionRect)) {
        // With no earlier suggestion, old is the new rectangle, so the union covers just that one.
        RECT old = suggestionValid ? suggestionRect : found;
        suggestionRect = found;
        suggestionValid = true;
        invalidateArea(inflatedUnion(old, found, S(26)));
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
    }
    // captureCursor then settles the final cursor from the updated state.
    captureCursor(p);
}

// ---- Cursor ---------------------------------------------------------------------------------

void captureCursor(POINT p) {
    // Picture corners are checked before selection handles, and hover cursors for the tool come
    // last, in the same order onPress tests them.
    LPCWSTR cursor = IDC_CROSS;
    if (hasSelection) {
        const bool objectTool = tool == ToolSelect || tool == ToolImage;
        // Picture corners 1 and 3 take the NW-SE cursor, and 2 and 4 the NE-SW cursor.
        int corner = objectTool ? pictureResizeHandleAt(selectedPicture, p) : 0;
        int handle = corner ? 0 : hitHandle(p);
        if (corner == 1 || corner == 3)
            cursor = IDC_SIZENWSE;
        else if (corner == 2 || corner == 4)
            cursor = IDC_SIZENESW;
        else if (handle == 1 || handle == 5)
            cursor = IDC_SIZENWSE;
        else if (handle == 2 || handle == 6)
            cursor = IDC_SIZENS;
        else if (handle == 3 || handle == 7)
            cursor = IDC_SIZENESW;
        else if (handle == 4 || handle == 8)
            cursor = IDC_SIZEWE;
        else if (tool == ToolSelect) {
            if (textIndexAt(p) >= 0)
                cursor = IDC_IBEAM;
            else if (pictureIndexAt(p) >= 0 || shapeIndexAt(p) >= 0 || insideInclusive(selection, p))
                cursor = IDC_SIZEALL;
        } else if (tool == ToolText && textIndexAt(p) >= 0) {
            cursor = IDC_IBEAM;
        } else if (tool == ToolImage && pictureIndexAt(p) >= 0) {
            cursor = IDC_SIZEALL;
        }
    } else if (tool == ToolText) {
        cursor = IDC_IBEAM;
    } else if (tool == ToolSelect && suggestionValid) {
        cursor = IDC_HAND;
    }
    SetCursor(LoadCursorW(nullptr, cursor));
}

// ---- Keys -----------------------------------------------------------------------------------

static bool onKeyDown(HWND w, WPARAM key) {
    // Destroying the window runs tearDownCapture through WM_DESTROY.
    if (key == VK_ESCAPE) {
        DestroyWindow(w);
        return true;
    }
    if (key == VK_RETURN) {
        commitCapture();
        return true;
    }
    // GetKeyState is negative while its high bit is set, that is, while Ctrl is held down.
    if (key == 'Z' && GetKeyState(VK_CONTROL) < 0) {
        undoCapture();
        return true;
    }
    // Tool shortcuts act only when no drag is running, so the tool never changes under a draw or a
    // drag.
    if (dragMode == 0) {
        if (int id = toolShortcutId(static_cast<int>(key))) {
            handleCaptureCommand(id);
            return true;
        }
    }
    return false;
}

// ---- Press ----------------------------------------------------------------------------------

static void startNewSelection(POINT p) {
    // The toolbar is hidden, and a zero-size box at p becomes the selection. The mouse is captured
    // so that moves and the release outside the window still arrive.
    hideToolbar();
    RECT previous = selection;
    dragAnchor = p;
    selection = {p.x, p.y, p.x, p.y};
    hasSelection = true;
    dragMode = 2;
    // Repaints the previous selection's area, which erases the old frame.
    selectionChanged(previous);
    SetCapture(editorWnd);
}

// The drag base is built before the first preview frame, so the preview paints over a bitmap of
// the scene.
static void startDraw(POINT p) {
    clearSuggestion();
    if (!dragBaseReady) buildDragBase();
    startPt = endPt = p;
    dragMode = 1;
    SetCapture(editorWnd);
    invalidateArea(previewBounds(p, p));
}

// The arrow point (1 start, 2 bend, 3 end) of the selected arrow within reach of p, or 0.
static int arrowPointAt(POINT p) {
    // Only a selected arrow has points to grab.
    if (!validIndex(selectedShape, shapeObjects.size())) return 0;
    const ShapeObject &arrow = shapeObjects[selectedShape];
    if (arrow.kind != ToolArrow) return 0;
    // The reach grows with the arrow width and is never below S(9); a width of 2 gives S(15).
    const double reach = std::max(S(4 * arrow.width + 7), S(9));
    int handle = 1;
    // Start is tested before bend and bend before end, so when points overlap the lower number
    // wins.
    for (POINT q : {arrow.start, arrow.bend, arrow.end}) {
        if (std::hypot(double(p.x - q.x), double(p.y - q.y)) <= reach) return handle;
        ++handle;
    }
    return 0;
}

// Selects the picture and starts moving it, or resizing it by the corner under p.
static void startPictureDrag(int index, POINT p) {
    // Only one object is selected at a time, so the shape selection is cleared. A corner under p
    // means a resize (9), otherwise a move (8).
    selectedPicture = dragPictureIndex = index;
    selectedShape = -1;
    dragPictureHandle = pictureResizeHandleAt(index, p);
    dragMode = dragPictureHandle ? 9 : 8;
    dragObjectPoint = p;
    // Each move recomputes the rectangle from this starting one.
    dragPictureStart = pictures[index].rect;
    // The undo step waits until moveObjectDrag sees the mouse pass its threshold.
    dragUndoPushed = false;
    // A base made earlier holds this picture at its old place; the first move builds one without it.
    releaseDragBase();
    SetCapture(editorWnd);
    InvalidateRect(editorWnd, nullptr, FALSE);
}

// A press on a text moves it, or opens it for editing when the mouse is released without a move.
static bool startTextDrag(POINT p) {
    const int index = textIndexAt(p);
    if (index < 0) return false;
    // Pressing a text deselects any picture or shape, which needs a full repaint to remove their
    // frames.
    if (selectedPicture != -1 || selectedShape != -1) {
        selectedPicture = selectedShape = -1;
        InvalidateRect(editorWnd, nullptr, FALSE);
    }
    // A base built in advance for a shape tool holds this text; the drag's own base leaves it out.
    releaseDragBase();
    dragTextIndex = index;
    dragObjectPoint = p;
    dragTextAnchorStart = textObjects[index].anchor;
    dragUndoPushed = false;
    // If the release comes before the threshold is passed, endObjectDrag opens this text for
    // editing.
    dragMode = 5;
    SetCapture(editorWnd);
    captureCursor(p);
    return true;
}

static void onPress(POINT p) {
    // Presses are ignored until a captured image exists.
    if (!image) return;
    // Takes the keyboard focus so the keys reach onKeyDown.
    SetFocus(editorWnd);
    const bool inSelection = hasSelection && insideInclusive(selection, p);
    // With a drawing tool, a press outside an existing selection falls through and replaces the
    // selection further down.
    if (isDrawingTool(tool) && (inSelection || !hasSelection)) {
        startDraw(p);
        return;
    }
    // Every other press may change what a base prepared for the next draw holds (the selected
    // object, its frame); object drags build their own.
    if (dragBaseReady) releaseDragBase();
    // A press on the suggestion only waits: the release takes the suggested window, while a move
    // beyond S(4) turns it into a new selection in onMove.
    if (tool == ToolSelect && !hasSelection && suggestionValid && insideInclusive(suggestionRect, p)) {
        pressPoint = p;
        pressPending = true;
        SetCapture(editorWnd);
        return;
    }
    const bool objectTool = tool == ToolSelect || tool == ToolImage;
    // Picture corners win over selection handles, matching the cursor shown in captureCursor.
    if (objectTool && pictureResizeHandleAt(selectedPicture, p)) {
        startPictureDrag(selectedPicture, p);
        return;
    }
    if (int handle = hitHandle(p)) {
        dragAnchor = p;
        dragStartSel = selection;
        dragHandle = handle;
        dragMode = 4;
        SetCapture(editorWnd);
        return;
    }
    if (tool == ToolSelect) {
        // Arrow points can be dragged only with the Select tool.
        if (int point = arrowPointAt(p)) {
            selectedPicture = -1;
            dragShapeHandle = point;
            dragShapeIndex = selectedShape;
            dragShapeStart = shapeObjects[selectedShape];
            dragObjectPoint = p;
            dragUndoPushed = false;
            dragMode = 11;
            SetCapture(editorWnd);
            captureCursor(p);
            return;
        }
    }
    // A text under the press is dragged before any other tool rule applies.
    if ((tool == ToolText || tool == ToolSelect) && startTextDrag(p)) return;
    // The Text tool on an empty spot opens a new text with index -1.
    if (tool == ToolText) {
        openTextEditor(p, -1);
        return;
    }
    if (isDrawingTool(tool)) {
        // The press lies outside an existing selection here, so it starts a new selection; with no
        // selection the draw has already started above.
        if (hasSelection) startNewSelection(p);
        return;
    }
    if (objectTool) {
        int index = pictureIndexAt(p);
        if (index >= 0) {
            startPictureDrag(index, p);
            return;
        }
    }
    // The Image tool on an empty spot deselects everything and opens the picker at p.
    if (tool == ToolImage) {
        selectedPicture = selectedShape = -1;
        openImagePicker(p);
        return;
    }
    if (tool == ToolSelect) {
        if (int index = shapeIndexAt(p); index >= 0) {
            startShapeDrag(index, p);
            return;
        }
    }
    // A press on no object clears any object selection.
    if (selectedPicture != -1 || selectedShape != -1) {
        selectedPicture = selectedShape = -1;
        InvalidateRect(editorWnd, nullptr, FALSE);
    }
    // A press inside the selection moves it; anywhere else it starts a new selection.
    if (inSelection) {
        dragAnchor = p;
        dragStartSel = selection;
        dragMode = 3;
        SetCapture(editorWnd);
    } else {
        startNewSelection(p);
    }
}

// ---- Move -----------------------------------------------------------------------------------

static bool objectDragRunning() {
    // True only while the dragged index still names an element, since moveObjectDrag indexes the
    // lists without checking.
    switch (dragMode) {
    case 5: return validIndex(dragTextIndex, textObjects.size());
    case 8:
    case 9: return validIndex(dragPictureIndex, pictures.size());
    case 10:
    case 11: return validIndex(dragShapeIndex, shapeObjects.size());
    default: return false;
    }
}

static void onMove(POINT p) {
    if (objectDragRunning()) {
        moveObjectDrag(p);
        return;
    }
    // The Manhattan distance from the press must exceed S(4). In window pick mode a press on the
    // suggestion never becomes a selection, so the release takes the window.
    if (pressPending && !windowPickMode && std::abs(p.x - pressPoint.x) + std::abs(p.y - pressPoint.y) > S(4)) {
        pressPending = false;
        RECT previous = selection;
        dragMode = 2;
        hasSelection = true;
        dragAnchor = pressPoint;
        selection = {pressPoint.x, pressPoint.y, pressPoint.x, pressPoint.y};
        selectionChanged(previous);
    }
    if (dragMode == 1) {
        // Highlight and Blur preview over the drag base, so it is built again here when it is
        // missing.
        if (!dragBaseReady && (tool == ToolHighlight || tool == ToolBlur)) buildDragBase();
        // before uses the previous end point, so the union erases the old preview and shows the
        // new one.
        RECT before = previewBounds(startPt, endPt);
        endPt = p;
        RECT after = previewBounds(startPt, p);
        invalidateArea(inflatedUnion(before, after, 0));
        return;
    }
    if (dragMode >= 2 && dragMode <= 4) {
        RECT previous = selection;
        updateSelectionDrag(p);
        selectionChanged(previous);
        return;
    }
    // Suggestions follow the mouse only when idle, with no selection, and with the Select tool.
    if (editorWnd && dragMode == 0 && !hasSelection && tool == ToolSelect) {
        updateSuggestion(p);
        return;
    }
    clearSuggestion();
    captureCursor(p);
}

// ---- Release --------------------------------------------------------------------------------

void finishShapeDraw(const ShapeObject &shape, RECT dirty) {
    // The previously selected shape's frame is erased, because the new shape takes the selection.
    if (validIndex(selectedShape, shapeObjects.size())) {
        // The frame of the shape selected until now goes with its selection.
        RECT old = shapeBounds(shapeObjects[selectedShape]);
        InflateRect(&old, S(4), S(4));
        invalidateArea(old);
    }
    shapeObjects.push_back(shape);
    shapeWidthUndoPushed = false;
    selectedPicture = textEditingIndex = -1;
    // After a shape is drawn, the tool switches to Select with the new shape selected and its
    // colour as ink. The toolbar is repainted to show this.
    tool = ToolSelect;
    selectedShape = static_cast<int>(shapeObjects.size()) - 1;
    ink = shape.color;
    RECT bounds = shapeBounds(shape);
    UnionRect(&dirty, &dirty, &bounds);
    invalidateArea(dirty);
    if (toolbarWnd) InvalidateRect(toolbarWnd, nullptr, TRUE);
}

static void endDraw(POINT p) {
    // The release may come at another point than the last move, whose preview is on the screen.
    RECT dirty = previewBounds(startPt, p), shown = previewBounds(startPt, endPt);
    UnionRect(&dirty, &dirty, &shown);
    endPt = p;
    dragMode = 0;
    // A move of 2 pixels or less (Manhattan distance) counts as a click and creates nothing.
    int d = std::abs(p.x - startPt.x) + std::abs(p.y - startPt.y);
    ReleaseCapture();
    // The base is released before the image changes, so later paints no longer copy a stale scene.
    releaseDragBase();
    // A flat Blur drag covers no pixel: no step for it.
    const RECT blurred =
        image ? blurArea(startPt, endPt, static_cast<int>(image->GetWidth()), static_cast<int>(image->GetHeight()))
              : RECT{};
    // The object list is saved for undo before the shape is appended.
    if (d > 2 && isShapeTool(tool)) {
        pushObjectSnapshot();
        finishShapeDraw(shapeFromDrag(tool, startPt, endPt), dirty);
    } else if (d > 2 && (tool == ToolHighlight || (tool == ToolBlur && !IsRectEmpty(&blurred)))) {
        // The image is saved before Highlight or Blur is painted into it. The Graphics block
        // closes first, so the drawing is complete before refreshCaptureBackground.
        pushUndoSnapshot();
        {
            Gdiplus::Graphics g(image);
            drawShape(g, startPt, endPt, false);
        }
        refreshCaptureBackground();
    }
    invalidateArea(dirty);
}

// Takes the suggested window as the selection. If clipping leaves it empty, nothing is selected;
// otherwise the region is committed at once or the toolbar is shown.
static void takeSuggestion() {
    pressPending = false;
    ReleaseCapture();
    RECT previous = selection;
    RECT taken = clampSelection(suggestionRect);
    clearSuggestion();
    if (IsRectEmpty(&taken)) {
        selection = {};
        hasSelection = false;
        return;
    }
    selection = taken;
    hasSelection = true;
    selectionChanged(previous);
    if (!autoCommitSelectedRegion()) showToolbar(true);
}

static void endSelectionDrag(POINT p) {
    RECT previous = selection;
    // The release point is applied before dragMode is reset, since updateSelectionDrag acts by
    // mode.
    updateSelectionDrag(p);
    int mode = dragMode;
    dragMode = 0;
    ReleaseCapture();
    // Moves and resizes keep the selection and show the toolbar with false.
    if (mode != 2) {
        selectionChanged(previous);
        showToolbar(false);
        return;
    }
    // A new selection needs S(4) on both sides; anything smaller was a click and is dropped.
    if (selection.right - selection.left >= S(4) && selection.bottom - selection.top >= S(4)) {
        selectionChanged(previous);
        if (!autoCommitSelectedRegion()) showToolbar(true);
        return;
    }
    RECT dropped = selection;
    selection = {};
    hasSelection = false;
    selectionChanged(dropped);
    // A direct capture with nothing selected hides the toolbar; otherwise the toolbar is shown.
    if (captureDirect)
        hideToolbar();
    else
        showToolbar(true);
}

static void onRelease(POINT p) {
    // A pending press on the suggestion started no drag, so the release takes the suggestion.
    if (pressPending) {
        takeSuggestion();
        return;
    }
    switch (dragMode) {
    case 1: endDraw(p); break;
    case 5:
    case 8:
    case 9:
    case 10:
    case 11: endObjectDrag(p); break;
    case 2:
    case 3:
    case 4: endSelectionDrag(p); break;
    default: break;
    }
}

// A box or another window took the mouse mid-press (no release will come): the press is abandoned
// where it stands, so that nothing follows the mouse afterwards and nothing is committed by it.
static void cancelPress() {
    // A pending suggestion press is simply forgotten.
    if (pressPending) {
        pressPending = false;
        return;
    }
    const int mode = dragMode;
    // The preview is erased and the base released; nothing is committed to the image.
    if (mode == 1) {
        RECT dirty = previewBounds(startPt, endPt);
        dragMode = 0;
        releaseDragBase();
        invalidateArea(dirty);
    } else if (mode >= 2 && mode <= 4) {
        dragMode = 0;
        // Uses the same S(4) limit as endSelectionDrag, so a cancelled click drops the selection
        // in the same way.
        bool tiny = selection.right - selection.left < S(4) || selection.bottom - selection.top < S(4);
        if (mode == 2 && tiny) {
            RECT dropped = selection;
            selection = {};
            hasSelection = false;
            selectionChanged(dropped);
            if (captureDirect) {
                hideToolbar();
                return;
            }
        }
        showToolbar(mode == 2);
    } else if (mode != 0) {
        // Any other drag finishes as if it were released at endPt.
        endObjectDrag(endPt);
    }
}

// ---- Window procedure -----------------------------------------------------------------------

static POINT clampedPoint(LPARAM lParam) {
    // Casting to short keeps the negative coordinates that arrive while the mouse is captured
    // outside the window; they are then clamped, so x = -3 becomes 0.
    int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    return {std::clamp(x, 0, std::max(vw - 1, 0)), std::clamp(y, 0, std::max(vh - 1, 0))};
}

// Uses the current cursor position, since WM_SETCURSOR carries no point.
static void onSetCursor(HWND w) {
    POINT p{};
    GetCursorPos(&p);
    ScreenToClient(w, &p);
    captureCursor(p);
}

LRESULT CALLBACK editorProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    // Every paint covers its whole area, so erasing the background first would only cause flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: paintEditor(w); return 0;
    case WM_SETCURSOR:
        // Outside the client area, the default procedure sets the cursor.
        if (LOWORD(lParam) != HTCLIENT) break;
        onSetCursor(w);
        return TRUE;
    case WM_MOUSEACTIVATE:
        // In game overlay mode a click does not activate the window, and the wheel changes the
        // shape width.
        if (gameOverlayMode) return MA_NOACTIVATE;
        break;
    case WM_MOUSEWHEEL:
        if (!gameOverlayMode) break;
        adjustShapeWidth(GET_WHEEL_DELTA_WPARAM(wParam) > 0 ? 1 : -1);
        return 0;
    case WM_TIMER:
        if (wParam == 1) gameOverlayTick();
        return 0;
    case WM_KEYDOWN:
        if (onKeyDown(w, wParam)) return 0;
        break;
    case WM_COMMAND: handleCaptureCommand(LOWORD(wParam)); return 0;
    case WM_MOUSEMOVE: onMove(clampedPoint(lParam)); return 0;
    case WM_LBUTTONDOWN: onPress(clampedPoint(lParam)); return 0;
    case WM_LBUTTONUP: onRelease(clampedPoint(lParam)); return 0;
    case WM_CANCELMODE:
        cancelPress();
        break; // the default procedure releases the mouse
    case WM_CAPTURECHANGED:
        // lParam is the window gaining the capture; losing it to another window cancels the press,
        // while re-capturing by this window does not.
        if (reinterpret_cast<HWND>(lParam) != w) cancelPress();
        return 0;
    case WM_CLOSE: DestroyWindow(w); return 0;
    case WM_DESTROY: tearDownCapture(); return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}
