// Starting a capture: the frozen screen and the editor window over it.
#pragma once
#include "core/common.h"
#include "core/settings.h"

// mode is a CaptureMode (region, full screen, window); profile is the hotkey's settings copy or
// null to use the live settings; direct skips editing and commits the first chosen region.
// Does nothing while an editor is open.
void capture(int mode, const Settings *profile, bool direct);

// The virtual screen a capture freezes, in screen coordinates: the system's, or the area given here
// (null gives the system's back). A desk whose monitors lie left of or above the primary one starts at
// negative coordinates; a test points the capture at part of its one monitor to stand for such a desk.
RECT virtualScreen();
void setVirtualScreenArea(const RECT *area);

extern bool mainHiddenForCapture; // hidden by captureFromButton until the capture ends

// Frees what a capture may still hold at exit: the working image, the undo steps and the objects.
void freeCaptureImages();
