// Uploads to the image service and to the object stores, each on its own detached thread that posts
// one UploadResult to the main window.
#pragma once
#include "core/common.h"
#include "core/settings.h"

#include <cstdint>
#include <string>

// The starters inside startUpload (UI thread). Neither reads the settings: the hosts come from the
// start-up configuration.
void startObjectUpload(const Settings& settings, const std::wstring& path, bool isTemp, bool copyLink,
                       const std::wstring& historyId, int32_t provider);
void startCloudUpload(const Settings& settings, const std::wstring& path, bool isTemp, bool copyLink,
                      const std::wstring& historyId);

// ---- Names and types (no network) -----------------------------------------------------------

// The part after the last '\' or '/'; the whole path when it holds neither.
std::wstring cloudFilename(const std::wstring& path);
// "image/jpeg" for .jpg and .jpeg, "image/webp" for .webp, in any case; "image/png" for everything else.
std::string cloudMime(const std::wstring& path);
// The extension the ticket asks for: everything after the last '.' of the path, lower-cased;
// "png" without a '.', "jpg" for "jpeg".
std::wstring ticketExtension(const std::wstring& path);
// installId + "/" + the 32 hexadecimal digits of the braced GUID, upper-cased.
std::wstring cloudPublicId(const std::wstring& installId, const std::wstring& guidText);

// Whether a link that a service hands back may be stored, shown and copied as it stands: "http://" or
// "https://" in any case, then a host with no user part, and nowhere a backslash, a control character,
// white space of any kind or an invisible format character (those that reorder text among them).
bool isWebLink(const std::wstring& link);

// What a ticket.php reply allows.
struct Ticket {
    bool ok = false;
    std::wstring message;  // the failure text when not ok
    std::string uploadUrl; // where the one PUT goes
    std::wstring key;      // the object key
    std::wstring url;      // the public link; empty when the service gave none that isWebLink
    int32_t provider = 0;  // the store that receives the file
};
Ticket readTicket(long status, const std::string& reply, int32_t requestedProvider);

// What the image service's upload reply says.
struct CloudReply {
    bool ok = false;
    std::wstring message;  // the failure text when not ok
    std::wstring url;      // "secure_url"; empty when it is not isWebLink
    std::wstring publicId; // "public_id" as the service assigned it
};
CloudReply readCloudReply(long status, const std::string& reply);
