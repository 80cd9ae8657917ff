// The main window's procedure.
#pragma once
#include "common.h"

LRESULT CALLBACK mainProc(HWND w, UINT msg, WPARAM wParam, LPARAM lParam);
