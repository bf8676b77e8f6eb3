// SPDX-License-Identifier: LGPL-2.1-or-later
// The one owner type of the tests, fuzz targets and benchmark: a GObject
// reference, a GError, a stream or g_malloc'ed memory, freed once.
#pragma once

#include <cstdio>
#include <utility>

#include <glib-object.h>

// How each kind of owned pointer is freed; anything else is a GObject.
template <typename T> struct OwnedFree {
    void operator()(T *object) const { g_object_unref(object); }
};
template <> struct OwnedFree<GError> {
    void operator()(GError *error) const { g_error_free(error); }
};
template <> struct OwnedFree<FILE> {
    void operator()(FILE *f) const { std::fclose(f); }
};
template <> struct OwnedFree<char> {
    void operator()(char *text) const { g_free(text); }
};

// Adopts what it is given: a reference is added only by owned_ref().
template <typename T> class Owned
{
public:
    Owned() = default;
    explicit Owned(T *adopted) : pointer(adopted) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    // Moves swap, so nothing is freed twice.
    Owned(Owned &&other) noexcept : pointer(other.release()) {}
    Owned &operator=(Owned &&other) noexcept
    {
        std::swap(pointer, other.pointer);
        return *this;
    }
    ~Owned() { reset(); }

    T *get() const { return pointer; }
    // Only from an owner that lives on: a temporary's pointer would dangle.
    operator T *() const & { return pointer; }
    operator T *() const && = delete;
    T *operator->() const { return pointer; }

    // Hands the pointer on; the owner is empty afterwards.
    [[nodiscard]] T *release() { return std::exchange(pointer, nullptr); }
    void reset(T *adopted = nullptr)
    {
        if (T *old = std::exchange(pointer, adopted))
            OwnedFree<T>()(old);
    }
    // The location a C call fills, such as a GError **: what the owner holds
    // stays there, as GLib's rule for an error location wants.
    T **out() { return &pointer; }

private:
    T *pointer = nullptr;
};

template <typename T> Owned<T> adopt(T *pointer)
{
    return Owned<T>(pointer);
}

// An owner with a reference of its own to a GObject that someone else holds.
template <typename T> Owned<T> owned_ref(T *object)
{
    return Owned<T>(object != nullptr ? static_cast<T *>(g_object_ref(object)) : nullptr);
}
