/*
 * Writes and removes per-user registry entries under HKEY_CURRENT_USER: an Explorer shell verb for
 * each image extension in VerbExtensions, and a Run value that starts the program in the tray. The
 * string builders produce key paths and quoted command lines, regIntegration and setDefaultValue
 * do the writing, and contextIntegration and startupIntegration drive them and show error boxes.
 */
#include "integration.h"

#include "core/helpers.h"

#include <shlwapi.h>

const wchar_t* const VerbExtensions[4] = {L".png", L".jpg", L".jpeg", L".webp"};

std::wstring verbBase(const std::wstring& extension) {
    return L"Software\\Classes\\SystemFileAssociations\\" + extension + L"\\shell\\";
}

std::wstring verbCommand(const std::wstring& exe) { return L"\"" + exe + L"\" --upload \"%1\""; }

std::wstring startupCommand(const std::wstring& exe) { return L"\"" + exe + L"\" --tray"; }

// The count includes the terminating null that REG_SZ data carries: a 3-character string gives (3
// + 1) * 2 = 8 bytes.
static DWORD stringBytes(const std::wstring& text) { return static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)); }

static bool setDefaultValue(HKEY key, const std::wstring& value) {
    return RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()), stringBytes(value)) ==
           ERROR_SUCCESS;
}

bool regIntegration(bool on, const std::wstring& keyPath, const std::wstring& value) {
    if (!on) {
        LSTATUS status = SHDeleteKeyW(HKEY_CURRENT_USER, keyPath.c_str());
        // A key that is already absent counts as removed, so turning the option off when it was
        // never on still succeeds.
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    bool ok = setDefaultValue(key, value);
    RegCloseKey(key);
    return ok;
}

void contextIntegration(bool on) {
    for (const wchar_t* extension : VerbExtensions) {
        std::wstring base = verbBase(extension);
        std::wstring verb = base + VerbName;
        if (on) {
            // A verb without its command would show in Explorer and do nothing.
            HKEY key = nullptr;
            // Creating the command subkey also creates the verb key above it, and the verb's
            // display text is set only after that write succeeded; a failure shows one box per
            // failing extension, so up to four.
            if (!regIntegration(true, verb + L"\\command", verbCommand(exePath))) {
                error(L"Could not update Windows integration.");
            } else if (RegCreateKeyExW(HKEY_CURRENT_USER, verb.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                       nullptr) == ERROR_SUCCESS) {
                setDefaultValue(key, VerbName);
                RegCloseKey(key);
            }
        } else {
            // SHDeleteKeyW removes the whole tree, so the command subkey goes with the verb; the
            // result is ignored.
            regIntegration(false, verb, L"");
        }
        // Older versions named the verb after the product alone.
        regIntegration(false, base + L"OrvaneShot", L"");
    }
}

bool startupIntegration(bool on, bool report) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, RunKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        if (report) error(L"Could not update Windows startup.");
        return false;
    }
    bool ok;
    if (on) {
        std::wstring command = startupCommand(exePath);
        ok = RegSetValueExW(key, RunValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                            stringBytes(command)) == ERROR_SUCCESS;
    } else {
        // A value that is already absent counts as removed.
        LSTATUS status = RegDeleteValueW(key, RunValue);
        ok = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    RegCloseKey(key);
    // Each failure path checks report, so with report false the caller only gets the result and no
    // box.
    if (!ok && report) error(L"Could not update Windows startup.");
    return ok;
}
