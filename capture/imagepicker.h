// The "Insert image" window: places a picture from a file or from the saved-picture library, and
// fills and empties that library.
#pragma once
#include "core/common.h"
#include "history/savedimages.h"

#include <string>
#include <vector>

enum ImagePickerControlId : int {
    IdPickerList = 212,
    IdPickerInsert = 213,
    IdPickerOpenFile = 214,
    IdPickerSaveFile = 215,
    IdPickerDelete = 216,
    IdPickerCancel = 217,
    IdPickerStatus = 218,
};

extern std::vector<SavedImageInfo> savedImageEntries; // the rows listed, in list order
extern POINT imagePickerPoint;                        // where the picker inserts, in editor coordinates

// Opens the picker for inserting at p (editor coordinates), or brings an open one to the front.
void openImagePicker(POINT p);
// Where the picker of w x h goes for the screen point q inside the work area.
POINT imagePickerPlacement(POINT q, const RECT &work, int w, int h, int gap);
LRESULT CALLBACK imagePickerProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
void imagePickerRefresh(HWND picker);
bool imagePickerSelected(HWND picker, SavedImageInfo &out);
void imagePickerInsertSaved(HWND picker);
// What the two file buttons do once a file has been chosen.
void imagePickerInsertFile(HWND picker, const std::wstring &path);
void imagePickerSaveFile(HWND picker, const std::wstring &path);
