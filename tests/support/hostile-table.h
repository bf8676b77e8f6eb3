// SPDX-License-Identifier: LGPL-2.1-or-later
// The hostile table: crafted and damaged files, each with the verdict of the
// module's two reading paths. Every host of the module's core runs it.
#pragma once

#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

enum class Image { no, yes, any };

struct Expect {
    Image image;
    int code = -1;            // -1: no error
    std::string message = {}; // part of the message, when given (the host may name the file first)
};

inline constexpr int CORRUPT = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
inline constexpr int UNKNOWN = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
inline const char *const NO_IMAGE_DATA = "Failed to find an image data atom."; // the budget is spent
inline const char *const NO_HEADER = "Failed to read QTIF header";
inline const char *const NO_PICTURE = "The QTIF image data holds no picture.";

struct Case {
    std::string name;
    std::string bytes;
    Expect whole, incremental;
    long position = -1; // whole file only: where the stream stands afterwards (-1: anywhere)
};

// A few bytes that claim a huge picture, or hold none.
void claimed_picture_cases(std::vector<Case> &cases);

// The whole table, the claimed pictures among its rows.
std::vector<Case> hostile_cases();
