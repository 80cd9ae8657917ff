// The capture editor's shared state and the operations its files call on each other.
// Everything here belongs to the UI thread.
#pragma once
#include "core/common.h"
#include "core/gdiplus_include.h"
#include "core/settings.h"
#include "capture/objects.h"
#include "output/pipeline.h"

#include <memory>
#include <vector>

// ---- capture.cpp: the capture, its document, undo and commit -------------------------------

// One undo step: an optional full copy of the working image and copies of the three lists.
struct EditorSnapshot {
    std::unique_ptr<Gdiplus::Bitmap> image; // 32-bit ARGB, or null for a step of objects only
    std::vector<TextObject> texts;
    std::vector<PictureObject> pictures;
    std::vector<ShapeObject> shapes;
};

constexpr size_t MaxUndoSteps = 12;

extern int vx, vy, vw, vh;    // the virtual screen when the capture was taken
extern HBITMAP captureBitmap; // the frozen screen, kept in step with the working image
extern HDC captureBitmapDC;
extern Gdiplus::Bitmap *screenImage; // only between the screen copy and the working image
extern Gdiplus::Bitmap *image;       // the working image: effects are burnt in, the crop comes from it
extern std::vector<ShapeObject> shapeObjects;
extern std::vector<PictureObject> pictures;
extern std::vector<TextObject> textObjects;
extern std::vector<EditorSnapshot> undoStack; // oldest first
extern COLORREF ink;
extern int selectedShape, selectedPicture, textEditingIndex;
extern bool shapeWidthUndoPushed; // a width edit of the selected shape already pushed its step
extern bool windowPickMode;
extern bool gameOverlayMode;
extern HWND gameOverlayForegroundWnd;
extern HHOOK gameKeyboardHook, gameMouseHook;

void pushUndoSnapshot();
void pushObjectSnapshot();
void undoCapture();
Gdiplus::Bitmap *cloneImage(Gdiplus::Bitmap *source);
void releaseCaptureBitmap();
// Deselects, deletes and clears a memory DC and its bitmap.
void releaseMemoryBitmap(HDC &dc, HBITMAP &bitmap, HGDIOBJ &old);
// Draws the working image into the frozen screen so that the display shows what will be cropped.
void refreshCaptureBackground();
// The selection of the working image with the shapes, pictures and texts flattened onto it, as
// 32-bit ARGB; null after showing the failure (owned by the editor).
std::unique_ptr<Gdiplus::Bitmap> flattenSelection();
void commitCapture();
bool autoCommitSelectedRegion();
// Whether the foreground window is a full-screen game the capture must not take the focus from.
bool isGameForeground(HWND foreground);
// What the game hook does with a key: the message posted to the editor (0 for none) and
// whether the key is kept from the game.
struct GameKey {
    UINT message = 0;
    WPARAM wParam = 0;
    bool swallow = false;
};
GameKey gameKeyAction(DWORD vk, bool ctrl, bool alt, bool shift, bool hasSel);
void gameOverlayTick(); // timer 1: keeps the editor and toolbar above the game
LRESULT CALLBACK gameKeyboardProc(int code, WPARAM wParam, LPARAM lParam);
LRESULT CALLBACK gameMouseProc(int code, WPARAM wParam, LPARAM lParam);
// The editor's own part of teardown, in order (WM_DESTROY of the editor).
void tearDownCapture();

// ---- editor_input.cpp: the editor window, selection and suggestions -------------------------

extern RECT selection;
extern bool hasSelection;
extern int dragMode; // 0 idle, 1 draw, 2 new selection, 3 move, 4 resize, 5/8/9/10/11 object drags
extern POINT dragAnchor;
extern RECT dragStartSel;
extern int dragHandle;
extern POINT startPt, endPt;
extern POINT pressPoint;
extern bool pressPending;
extern RECT suggestionRect;
extern bool suggestionValid;

LRESULT CALLBACK editorProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
RECT clampSelection(RECT r);
int hitHandle(POINT p);
void updateSelectionDrag(POINT p);
void selectionChanged(const RECT &previous);
void invalidateArea(RECT r);
void clearSuggestion();
BOOL CALLBACK suggestTopProc(HWND w, LPARAM param);
void captureCursor(POINT p);
bool isDrawingTool(int t);
// Appends a finished shape, selects it and makes Select the tool; dirty is the preview area.
void finishShapeDraw(const ShapeObject &shape, RECT dirty);
bool isShapeTool(int t);

// ---- editor_paint.cpp: painting, caches and object drags ------------------------------------

extern HDC paintBufferDC, dragBaseDC, dragTextHDC, dragPictureHDC;
extern HBITMAP paintBufferBitmap, dragBaseBitmap, dragTextHBitmap, dragPictureHBitmap;
extern int paintBufferW, paintBufferH;
extern bool dragBaseReady;
extern Gdiplus::Bitmap *dragTextBitmap;
extern RECT dragTextBitmapBounds;
extern POINT dragTextBitmapAnchor;
extern POINT dragObjectPoint;
extern bool dragUndoPushed;
extern int dragTextIndex, dragPictureIndex, dragPictureHandle, dragShapeIndex, dragShapeHandle;
extern POINT dragTextAnchorStart;
extern RECT dragPictureStart;
extern ShapeObject dragShapeStart;

// How often each painting path ran; the drag path must not compose the whole scene.
struct PaintCounts {
    long scene = 0; // normal path
    long drag = 0;  // drag path
};
extern PaintCounts paintCounts;

void paintEditor(HWND w);
void buildDragBase();
void releaseDragBase();
bool ensurePaintBuffer(HDC windowDC);
void releasePaintBuffer();
void releaseDragTextBitmap();
void releaseDragPictureBitmap();
RECT dragTextBoundsAt(POINT p);
void drawDragObject(Gdiplus::Graphics &g, HDC h);
void drawSelectionFrame(Gdiplus::Graphics &g);
void drawSuggestion(Gdiplus::Graphics &g);
void drawCaptureHint(Gdiplus::Graphics &g);
// The object drags continued on moves and ended on the release.
void moveObjectDrag(POINT p);
void endObjectDrag(POINT p);
// Geometry of the picture drags: the new rectangle for a move (handle 0) or a corner resize.
RECT pictureDragRect(const RECT &start, int handle, int dx, int dy, int minSide);
// A shape moved by (dx, dy) as a whole, or with one arrow point (1 start, 2 bend, 3 end) set to p.
ShapeObject movedShape(const ShapeObject &start, int dx, int dy);
ShapeObject arrowPointMoved(const ShapeObject &start, int handle, POINT p);

// ---- shape_bounds.cpp: the geometry of shapes and tool drags -------------------------------

// A new shape of the kind from a drag, in ink and the current width, inside the working image
// (zero geometry without one); shapeInImage is the same for an image of imageW x imageH.
ShapeObject shapeFromDrag(int kind, POINT a, POINT b);
ShapeObject shapeInImage(int kind, POINT a, POINT b, int imageW, int imageH);
// The shape's dirty and selection rectangle.
RECT shapeBounds(const ShapeObject &shape);
// The area a tool preview between a and b covers, with room for a shape's or the Blur's size label.
RECT previewBounds(POINT a, POINT b);
// The inner control points of the arrow's cubic curve, and its head's wing points and length.
void arrowCurve(const ShapeObject &arrow, Gdiplus::PointF &c1, Gdiplus::PointF &c2);
void arrowHead(const ShapeObject &arrow, Gdiplus::PointF &wing1, Gdiplus::PointF &wing2, double &length);
bool shapeHit(const ShapeObject &shape, POINT p);
int shapeIndexAt(POINT p); // the topmost shape hit at p, or -1
// The size label of a dragged shape: the box it measures, its text (empty for a box of at most
// 1 x 1) and the top-left corner of a label bw x bh on a screen of screenW x screenH.
RECT sizeLabelBox(const ShapeObject &shape);
std::wstring sizeLabelText(const RECT &box);
POINT sizeLabelOrigin(const RECT &box, int bw, int bh, int screenW, int screenH);
// The box of a Highlight or Blur drag, both points clamped into the image.
RECT toolDragBox(POINT a, POINT b, int imageW, int imageH);
// The pixels a Blur drag burns in: the box within the selection (or the image); empty for none.
RECT blurArea(POINT a, POINT b, int imageW, int imageH);

// ---- shapes.cpp: drawing shapes, Highlight and Blur, the width ------------------------------

void drawShapeObject(Gdiplus::Graphics &g, const ShapeObject &shape);
void drawShapeSelection(Gdiplus::Graphics &g);
void drawShapePreview(Gdiplus::Graphics &g);
// The current tool between a and b: the Highlight fill, the Blur preview or, with preview false,
// the Highlight or the blur burnt into the bitmap g draws on, which must be the working image.
void drawShape(Gdiplus::Graphics &g, POINT a, POINT b, bool preview);
// Where the Blur preview draws its size label for a drag box, as measured in its font.
RECT blurLabelArea(const RECT &box);
// A box blur of radius 10 over all four channels of a w x h area of 32-bit pixels, in place.
void boxBlurPixels(BYTE *pixels, int stride, int w, int h);
void applyShapeWidthToSelection(int width);
void adjustShapeWidth(int step);
// Selects the shape and starts moving it (dragMode 10) from the press point.
void startShapeDrag(int index, POINT p);

// ---- toolbar.cpp ----------------------------------------------------------------------------

extern HWND toolbarTipWnd;
extern std::wstring annotation; // the initial text of a new text
extern COLORREF customColors[16];
