// File names built from the user's name template.
#pragma once
#include "core/common.h"

#include <string>

std::wstring num2(int value, int width);
// Expands and cleans the template for this moment (the local time).
std::wstring makeName(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext);
// makeName followed by the extension, unless the template places it itself with "{ext}".
std::wstring buildName(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext);

// The expansion for a given moment, so that names can be checked against a fixed clock.
std::wstring makeNameAt(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext,
                        const SYSTEMTIME& now);
std::wstring buildNameAt(const std::wstring& tmpl, const std::wstring& name, const std::wstring& ext,
                         const SYSTEMTIME& now);
