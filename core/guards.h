// Scope guards named for what their destructor does.
#pragma once
#include "common.h"

#include <cstdio>
#include <utility>

// Runs a callable when the scope ends, unless dismissed.
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() {
        if (armed_) f_();
    }
    void dismiss() { armed_ = false; }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
    bool armed_ = true;
};

// Frees memory that Windows allocated with LocalAlloc (data-protection blobs, argument arrays).
struct LocalFreeOnExit {
    HLOCAL p;
    ~LocalFreeOnExit() {
        if (p) LocalFree(p);
    }
};

// Closes a C file.
struct CloseFileOnExit {
    FILE* f;
    ~CloseFileOnExit() {
        if (f) fclose(f);
    }
};

// Closes a kernel handle.
struct CloseHandleOnExit {
    HANDLE h;
    ~CloseHandleOnExit() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};
