// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared test helpers: pictures made and encoded by the host, QTIF bytes,
// streams, and the guard that keeps every test on the project's loaders cache.
#pragma once

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include "host-calls.h"
#include "measure.h"
#include "module-slots.h"
#include "qtif-writer.h"

namespace qt = qtif_writer;

// Streams are owned as GLib's own types are.
G_DEFINE_AUTOPTR_CLEANUP_FUNC(FILE, fclose)

// A deterministic picture; `noise` makes it large once compressed.
GdkPixbuf *test_picture(int width, int height, bool alpha, bool noise = false);

// Bytes of a noisy PNG of the given size, cached per size.
const std::string &png_bytes(int width, int height);

// A PNG whose last data chunk fails its checksum, small enough that a
// sniffing loader decodes it only at close: the loader then holds an image
// and fails at close.
const std::string &corrupt_crc_png();

// The record with its picture only where the load succeeded.
Loaded verdict_of(Loaded loaded);

// Decodes an encoded picture directly, with a loader that sniffs the format.
GdkPixbuf *decode_direct(std::string_view bytes);

// The bare picture written whole to a loader for `type`, whose application
// asks for a 0x0 picture at size-prepared: gdk-pixbuf 2.42's decoders then
// refuse the write, glycin's decode the whole picture at the close.
Loaded load_at_zero_size(std::string_view bytes, const char *type);

::testing::AssertionResult same_pixels(GdkPixbuf *expected, GdkPixbuf *actual);

// A path in this run's private temporary directory, with `bytes` written to it.
std::string write_temp_file(const std::string &name, std::string_view bytes);

// A temporary file holding `bytes`, open for reading from its start.
FILE *temp_file_stream(std::string_view bytes);

// Asserts the error's domain, code and, if given, its exact message.
::testing::AssertionResult has_error(const GError *error, GQuark domain, int code, const char *message = nullptr);

// False under valgrind or AddressSanitizer, whose own memory makes the
// process's resident size no measure of the module's.
bool resident_sizes_measure();

// Path of the freshly built module.
const char *built_module_path();

// What `load` adds to the process's peak resident size, in KiB (the peak is
// reset first); -1 where it means nothing: a sanitizer's quarantine and
// valgrind's own memory.
template <class Load> long peak_growth_kib(Load load)
{
    if (!resident_sizes_measure()) {
        load();
        return -1;
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    load();
    return status_kib("VmHWM:") - before;
}

// Every hostile input is small: none may cost more than this at its peak.
constexpr long PEAK_BOUND_KIB = 32 * 1024;

inline ::testing::AssertionResult within_bound(long peak_kib)
{
    if (peak_kib <= PEAK_BOUND_KIB)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "peak grew by " << peak_kib << " KiB";
}
