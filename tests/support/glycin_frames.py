# SPDX-License-Identifier: LGPL-2.1-or-later
"""Frames through glycin for the Python test scripts and benchmarks, which put
this folder on their path as for qtif.py. The caller has asked gi for Gly 2."""


def load_frame(loader, scale=None):
    """The loader's image, loaded, and its first frame, or its frame at
    `scale` x `scale`."""
    from gi.repository import Gly
    image = loader.load()
    if scale:
        request = Gly.FrameRequest.new()
        request.set_scale(scale, scale)
        return image.get_specific_frame(request)
    return image.next_frame()
