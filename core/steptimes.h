// The time of each step a user waits through on every capture: from the hotkey to the shown editor,
// and from Enter to the saved capture. Each step notes its latest duration where it runs, so that the
// editor benchmark prints what the program itself spent rather than what a copy of its calls costs.
#pragma once
#include "common.h"

enum WaitStep {
    // Capture to the shown editor.
    StepScreenCopy,
    StepWorkingImage,
    StepEditorCreate,
    StepEditorShow,
    StepFirstPaint,
    StepLayered,
    StepSecondPaint,
    StepToolbar,
    // Enter to the saved capture.
    StepFlatten,
    StepFileWrite,
    StepThumbBesideFile, // within the file's step, while the file is encoded
    StepDibBesideFile,   // the same
    StepClipboard,
    StepHistoryPreview,
    StepHistoryThumb,
    StepHistoryRow,
    StepUploadStart,
    StepEditorClose,
    StepCount
};

extern double stepMs[StepCount];        // the latest duration of each step in ms; 0 until it has run
extern double stepStartedMs[StepCount]; // when it began, on stepClockMs

double stepClockMs(); // a steady clock in ms

// Notes the time from its construction to the end of its scope as the step's latest run.
struct StepTimeOnExit {
    WaitStep step;
    double start = stepClockMs();
    ~StepTimeOnExit() {
        stepStartedMs[step] = start;
        stepMs[step] = stepClockMs() - start;
    }
};
