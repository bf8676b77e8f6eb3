// SPDX-License-Identifier: LGPL-2.1-or-later
// The verdict table: files whose picture is their first image data's payload,
// or whose failure is that payload's. Every host's verdict test reads them.
#pragma once

#include <string>
#include <vector>

struct File {
    std::string name;
    std::string qtif;
    std::string payload; // the first image-data payload alone
};

std::vector<File> files();

// Ten flat 1000x1000 PNG pictures, each its own image data, after a
// description: only the first is read.
std::string ten_large_pictures();
