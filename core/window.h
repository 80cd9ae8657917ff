// The main window's pieces every layer may use: the tray record, its saved position and bringing it back.
#pragma once
#include "common.h"

#include <shellapi.h>

extern NOTIFYICONDATAW tray; // the notification-area icon; balloons reuse it

void savePosition(HWND w);
// Shows a hidden or minimised window again and brings it to the front.
void bringBack(HWND w);
