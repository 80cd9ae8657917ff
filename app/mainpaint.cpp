#include "mainpaint.h"

#include "core/helpers.h"
#include "mainwindow.h"
#include "preferences/settingspage.h"

// ---- Texts ----------------------------------------------------------------------------------

static const wchar_t Dot[] = L"   \u2022   ";

static std::wstring providerName(int method) {
    switch (method) {
    case ProviderCloudinary: return L"Cloudinary";
    case ProviderCloudflareR2: return L"Cloudflare R2";
    case ProviderBackblazeB2: return L"Backblaze B2";
    default: return L"Rotate";
    }
}

std::wstring outputSummary(const Settings& settings) {
    std::wstring text = settings.format == FormatPng ? L"PNG" : settings.format == FormatJpeg ? L"JPEG" : L"WebP";
    if (settings.local) text += std::wstring(Dot) + L"Save locally";
    if (settings.upload) {
        std::wstring label = settings.upload_method == ProviderFtp ? (settings.plain_ftp ? L"FTP" : L"FTPS")
                                                                   : providerName(settings.upload_method);
        text += Dot + label + L" upload";
    }
    text += Dot;
    text += settings.clipboard == ClipboardNone    ? L"Clipboard off"
            : settings.clipboard == ClipboardImage ? L"Copy image"
                                                   : L"Copy link";
    if (settings.show_result_popup) text += std::wstring(Dot) + L"Result popup";
    return text;
}

std::wstring outputDetail(const Settings& settings) {
    if (settings.local) return settings.folder.empty() ? L"No local folder selected." : settings.folder;
    if (!settings.upload) return L"No output configured.";
    switch (settings.upload_method) {
    case ProviderCloudinary: return L"Cloudinary \u2022 direct link";
    case ProviderCloudflareR2: return L"Cloudflare R2 \u2022 API link";
    case ProviderBackblazeB2: return L"Backblaze B2 \u2022 direct link";
    case ProviderRotate: return L"Rotate: Cloudinary, Cloudflare R2, Backblaze B2";
    case ProviderFtp: return settings.host.empty() ? L"No FTP host set." : settings.host;
    default: return L"";
    }
}

std::wstring versionLine(int major, int minor, int patch) {
    return L"v" + std::to_wstring(major) + L"." + std::to_wstring(minor) + L"." + std::to_wstring(patch) +
           L"  \u2022  Windows 10/11";
}

// ---- Drawing primitives ---------------------------------------------------------------------

constexpr UINT Single = DT_SINGLELINE | DT_NOPREFIX | DT_LEFT | DT_TOP;
constexpr UINT SingleEllipsis = Single | DT_END_ELLIPSIS;
constexpr UINT Wrapped = DT_WORDBREAK | DT_NOPREFIX | DT_LEFT | DT_TOP;
constexpr UINT Centred = DT_SINGLELINE | DT_NOPREFIX | DT_CENTER | DT_VCENTER;

static RECT scaled(int left, int top, int right, int bottom) { return RECT{S(left), S(top), S(right), S(bottom)}; }

static void text(HDC dc, const std::wstring& t, HFONT font, COLORREF colour, RECT r, UINT format) {
    HGDIOBJ old = font ? SelectObject(dc, font) : nullptr;
    SetTextColor(dc, colour);
    DrawTextW(dc, t.c_str(), -1, &r, format);
    if (old) SelectObject(dc, old);
}

static void line(HDC dc, int x1, int y1, int x2, int y2, COLORREF colour) {
    HPEN pen = CreatePen(PS_SOLID, 1, colour);
    HGDIOBJ old = SelectObject(dc, pen);
    MoveToEx(dc, x1, y1, nullptr);
    LineTo(dc, x2, y2);
    SelectObject(dc, old);
    DeleteObject(pen);
}

// ---- Pages ----------------------------------------------------------------------------------

static void paintSidebar(HDC dc, const RECT& client, const Palette& p) {
    HBRUSH side = sidebarBrush ? sidebarBrush : backgroundBrush ? backgroundBrush : GetSysColorBrush(COLOR_WINDOW);
    RECT bar{0, 0, S(208), client.bottom};
    FillRect(dc, &bar, side);
    line(dc, S(208), 0, S(208), client.bottom, p.line);
    RECT logo = scaled(16, 20, 56, 60);
    paintRounded(dc, logo, S(13), p.accent, p.accent);
    text(dc, L"O", logoFont, p.accentText, logo, Centred);
    text(dc, L"OrvaneShot", sectionFont, p.text, scaled(66, 18, 200, 42), SingleEllipsis);
    text(dc, L"CAPTURE UTILITY", smallFont, p.mutedText, scaled(66, 43, 200, 60), SingleEllipsis);
}

static void paintCapturePage(HDC dc, const Palette& p) {
    text(dc, L"Capture", titleFont, p.text, scaled(232, 24, 876, 66), Single);
    text(dc, L"Choose what to capture. Hotkeys can open the editor first or save immediately.", smallFont, p.mutedText,
         scaled(232, 68, 876, 90), SingleEllipsis);
    paintRounded(dc, scaled(232, 184, 876, 304), S(12), p.card, p.line);
    text(dc, L"CURRENT OUTPUT", smallFont, p.mutedText, scaled(252, 198, 856, 216), Single);
    text(dc, outputSummary(s), sectionFont, p.text, scaled(252, 219, 856, 267), Wrapped);
    text(dc, outputDetail(s), smallFont, p.mutedText, scaled(252, 269, 856, 289), SingleEllipsis);
    text(dc, L"Quick actions", sectionFont, p.text, scaled(232, 310, 876, 332), Single);
    paintRounded(dc, scaled(232, 452, 876, 580), S(12), p.card, p.line);
    text(dc, L"Edit before it saves", sectionFont, p.text, scaled(252, 468, 856, 490), Single);
    text(dc,
         L"Capture the region you want, annotate it, then press Capture. Esc cancels.\n"
         L"Hotkeys keep working while OrvaneShot is in the notification area.",
         smallFont, p.mutedText, scaled(252, 492, 856, 540), Wrapped);
}

static void paintSettingsPage(HDC dc, const Palette& p) {
    text(dc, L"Settings", titleFont, p.text, scaled(232, 24, 876, 66), Single);
    text(dc, L"Output, upload, application and file name options.", smallFont, p.mutedText, scaled(232, 68, 876, 90),
         SingleEllipsis);
    text(dc, L"Capture & output", sectionFont, p.text, scaled(232, 90, 534, 112), Single);
    text(dc, L"Upload", sectionFont, p.text, scaled(566, 90, 876, 112), Single);
    text(dc, L"Application", sectionFont, p.text, scaled(232, 310, 534, 332), Single);
    text(dc, L"Local output", sectionFont, p.text, scaled(566, 326, 876, 348), Single);
    text(dc, L"File names", sectionFont, p.text, scaled(232, 526, 876, 548), Single);
    line(dc, S(550), S(90), S(550), S(456), p.line);
    line(dc, S(232), S(516), S(876), S(516), p.line);
    line(dc, S(232), S(660), S(876), S(660), p.line);
    text(dc, settingsStatus, smallFont, p.mutedText, scaled(232, 690, 720, 714), SingleEllipsis);
}

static void paintFooter(HDC dc, const Palette& p) {
    int major, minor, patch;
    installedVersion(major, minor, patch);
    text(dc, versionLine(major, minor, patch), smallFont, p.mutedText, scaled(16, 690, 196, 712), SingleEllipsis);
    text(dc, L"Made by the OrvaneShot developers", creditFont, p.mutedText, scaled(16, 708, 206, 732),
         SingleEllipsis);
}

void paintMainBackground(HWND w, HDC dc) {
    const Palette& p = palette();
    RECT client{};
    GetClientRect(w, &client);
    FillRect(dc, &client, backgroundBrush ? backgroundBrush : GetSysColorBrush(COLOR_WINDOW));
    int oldMode = SetBkMode(dc, TRANSPARENT);
    COLORREF oldColour = GetTextColor(dc);
    paintSidebar(dc, client, p);
    if (appPage == PageCapture)
        paintCapturePage(dc, p);
    else
        paintSettingsPage(dc, p);
    paintFooter(dc, p);
    SetTextColor(dc, oldColour);
    SetBkMode(dc, oldMode);
}
