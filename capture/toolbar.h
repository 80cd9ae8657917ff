// The capture toolbar and the command dispatcher shared by the toolbar, the editor and the game hooks.
#pragma once
#include "core/common.h"

enum ToolbarControlId : int {
    IdAnnotation = 118,
    IdColor = 122,
    IdUndo = 123,
    IdToolbarCancel = 125,
    IdShapeWidth = 222,
};

void createToolbar();
void showToolbar(bool place);
void hideToolbar();
int toolbarShapeWidth();
void handleCaptureCommand(int id);
int toolShortcutId(int vk);
bool monitorWorkArea(HMONITOR monitor, RECT &out);
// Where the toolbar of size w x h goes, in screen coordinates: a stored position on a monitor wins,
// else next to the selection (screen coordinates) inside the work area, else the work area's corner.
POINT toolbarPlacement(bool hasSel, const RECT &screenSel, const RECT &work, int w, int h, int margin);
// The title line of the toolbar for the mode and selection.
const wchar_t *toolbarTitle(bool gameOverlay, bool hasSel);
LRESULT CALLBACK toolbarProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
