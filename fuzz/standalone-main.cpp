// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a fuzz target once over each file named, for builds without libFuzzer:
// the corpus and every crash ever found stay regression tests everywhere.
#include <cstdint>
#include <cstdio>

#include <glib.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int run_path(const char *path)
{
    if (g_file_test(path, G_FILE_TEST_IS_DIR)) {
        GDir *dir = g_dir_open(path, 0, nullptr);
        int count = 0;
        for (const gchar *name; dir && (name = g_dir_read_name(dir));) {
            g_autofree gchar *child = g_build_filename(path, name, nullptr);
            count += run_path(child);
        }
        if (dir)
            g_dir_close(dir);
        return count;
    }
    gchar *bytes = nullptr;
    gsize size = 0;
    if (!g_file_get_contents(path, &bytes, &size, nullptr)) {
        std::fprintf(stderr, "cannot read %s\n", path);
        return 0;
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes), size);
    g_free(bytes);
    return 1;
}

int main(int argc, char **argv)
{
    LLVMFuzzerInitialize(&argc, &argv);
    int count = 0;
    for (int i = 1; i < argc; i++) {
        if (argv[i][0] != '-') // libFuzzer's flags mean nothing here
            count += run_path(argv[i]);
    }
    std::printf("ran %d inputs\n", count);
    return count > 0 ? 0 : 1;
}
