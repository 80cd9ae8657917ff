// The per-user registry entries: the Explorer upload verb and the start-up entry.
#pragma once
#include "core/common.h"

#include <string>

// The image extensions that get the Explorer verb, in the order they are written.
extern const wchar_t* const VerbExtensions[4];
constexpr wchar_t VerbName[] = L"Upload using OrvaneShot";
constexpr wchar_t RunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t RunValue[] = L"OrvaneShot";

// "Software\Classes\SystemFileAssociations\<ext>\shell\"
std::wstring verbBase(const std::wstring& extension);
// "exe" --upload "%1"
std::wstring verbCommand(const std::wstring& exe);
// "exe" --tray
std::wstring startupCommand(const std::wstring& exe);

// Writes (on) or removes the Explorer verb for the four extensions.
void contextIntegration(bool on);
// With on: creates the key under HKEY_CURRENT_USER and sets its default value; else deletes the key tree.
bool regIntegration(bool on, const std::wstring& keyPath, const std::wstring& value);
// Writes (on) or deletes the Run value; report shows a box on failure.
bool startupIntegration(bool on, bool report);
