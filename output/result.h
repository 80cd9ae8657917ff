// The end of an upload on the UI thread, and the upload result window.
#pragma once
#include "core/common.h"

#include <string>

struct UploadResult;

// Completes one upload: history fields, link copy, result window, temporary copy, sound, balloon.
// Owns the result and frees it.
void finishUpload(UploadResult* result);
// An upload's result has been handled in this run (an --upload run ends once none is left running).
extern bool uploadResultHandled;

LRESULT CALLBACK resultProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
// Starts or stops the open result window's countdown to match the result_autoclose setting.
void applyResultAutoClose();
void updateResultCountdown(HWND w);
std::wstring resultCountdownText();

// The result window's state (at most one window is open).
extern std::wstring resultUrl, resultImagePath;
extern bool resultImageTemp;
extern int resultButtons, resultSecondsLeft;

enum ResultControl : int {
    IdResultLink = 176,
    IdResultCopyImage = 177,
    IdResultCopyLink = 178,
    IdResultClose = 179,
    IdResultStatus = 180,
    IdResultCountdown = 189,
};

// Which copy buttons the window offers, and where: x of Copy Image and Copy Link (-1: absent) and the
// control that takes the focus (0: none).
struct ResultLayout {
    int copyImageX = -1, copyLinkX = -1, focus = 0;
};
ResultLayout resultLayout(bool hasImage, bool hasLink, int buttons);
