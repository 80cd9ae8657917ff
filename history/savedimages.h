// The saved-picture library: files kept as they were read in the table saved_images of the history
// database, so that a logo or a stamp can be placed on captures again after a restart.
#pragma once
#include "core/common.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr int MaxSavedImages = 10;

struct SavedImageInfo {
    int64_t id = 0;
    std::wstring name;
};

// One row's picture: the stored file and the size it is placed at (0 for its own).
struct SavedImageData {
    std::string bytes;
    int width = 0;
    int height = 0;
};

// Every row in id order; a name that is not UTF-8 reads as "Image". Empty without the database.
std::vector<SavedImageInfo> listSavedImages();
// 0 also without the database or when the count cannot be read.
int savedImageCount();
// False without the database, without the row, or when its bytes are empty or longer than maxBytes.
bool readSavedImage(int64_t id, size_t maxBytes, SavedImageData &out);
// Stores the bytes as they are, whatever they hold; false without the database or on any failure.
bool storeSavedImage(const std::wstring &name, const std::string &bytes, int64_t createdAt);
bool deleteSavedImage(int64_t id);
// The size a resized library picture is placed at next time; failures are ignored by the caller.
bool storeSavedImageSize(int64_t id, int width, int height);
