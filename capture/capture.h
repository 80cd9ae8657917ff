// Starting a capture: the frozen screen and the editor window over it.
#pragma once
#include "core/common.h"
#include "core/settings.h"

// mode is a CaptureMode (region, full screen, window); profile is the hotkey's settings copy or
// null to use the live settings; direct skips editing and commits the first chosen region.
// Does nothing while an editor is open.
void capture(int mode, const Settings *profile, bool direct);

extern bool mainHiddenForCapture; // hidden by captureFromButton until the capture ends

// Frees what a capture may still hold at exit: the working image, the undo steps and the objects.
void freeCaptureImages();
