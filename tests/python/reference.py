"""Plain NumPy reference of the RGB frame kernels, written from their formulas.

Slow and obvious on purpose: it builds the source image the kernels sample
(crop removed, or masked pixels painted with the fill; the previous-frame
maximum taken first), then resamples it with the textbook form of each
algorithm. Only the exact operation order of the double-precision steps is
copied from the kernels, since the bytes depend on it.

    from reference import preprocess_frame, preprocess_batch

    out = preprocess_frame(frame, out_height=84, out_width=84, out_channels=1,
                           crop=(0, 0, 0, 0), mask_crop=False, crop_fill=0,
                           algorithm="area", previous=None)   # (84, 84, 1) uint8
    outs = preprocess_batch(frames, 84, 84, 1, ...)          # (N, 84, 84, 1) uint8

frame and previous are (H, W, 3) uint8 arrays (RGB); crop is (top, bottom,
left, right) with top + bottom < H and left + right < W.
"""

import math

import numpy as np

ALGORITHMS = ("nearest", "bilinear", "area")


def gray(rgb):
    """(..., 3) channel values -> (...) gray bytes, (77 R + 150 G + 29 B + 128) >> 8."""
    rgb = np.asarray(rgb, dtype=np.int64)
    return ((77 * rgb[..., 0] + 150 * rgb[..., 1] + 29 * rgb[..., 2] + 128) >> 8).astype(np.uint8)


def round_to_byte(values):
    """Nearest integer, halves away from zero, clamped to 0..255."""
    values = np.asarray(values, dtype=np.float64)
    whole = np.trunc(values)
    rounded = whole + np.where(np.abs(values - whole) >= 0.5, np.sign(values), 0.0)
    return np.clip(rounded, 0, 255).astype(np.int64)


def source_image(frame, previous, crop, mask_crop, crop_fill):
    """The pixels the kernels sample, as an (source_height, source_width, 3) int64 array."""
    pixels = frame.astype(np.int64)
    if previous is not None:
        pixels = np.maximum(pixels, previous.astype(np.int64))
    height, width = frame.shape[:2]
    top, bottom, left, right = crop
    if not mask_crop:
        return pixels[top:height - bottom, left:width - right]
    kept = np.zeros((height, width), dtype=bool)
    kept[top:height - bottom, left:width - right] = True
    pixels[~kept] = crop_fill  # a masked pixel ignores the previous frame too
    return pixels


def nearest(source, out_height, out_width):
    sh, sw = source.shape[:2]
    rows = [j * sh // out_height for j in range(out_height)]
    cols = [j * sw // out_width for j in range(out_width)]
    return source[rows][:, cols]


def bilinear_axis(size, out_size):
    """(lo, hi, frac) per output index, in the kernels' order of double operations."""
    taps = []
    for j in range(out_size):
        u = ((float(j) + 0.5) * float(size)) / float(out_size) + (-0.5)
        if 0.0 > u:
            u = 0.0
        if float(size - 1) < u:
            u = float(size - 1)
        lo = max(int(math.floor(u)), 0)
        taps.append((lo, min(lo + 1, size - 1), u - float(lo)))
    return taps


def bilinear(source, out_height, out_width):
    rows = bilinear_axis(source.shape[0], out_height)
    cols = bilinear_axis(source.shape[1], out_width)
    row_lo = [lo for lo, _, _ in rows]
    row_hi = [hi for _, hi, _ in rows]
    col_lo = [lo for lo, _, _ in cols]
    col_hi = [hi for _, hi, _ in cols]
    wy = np.array([f for _, _, f in rows])[:, None, None]
    wx = np.array([f for _, _, f in cols])[None, :, None]
    pixels = source.astype(np.float64)
    o = pixels[row_lo][:, col_lo]
    r = pixels[row_lo][:, col_hi]
    t = pixels[row_hi][:, col_lo]
    u = pixels[row_hi][:, col_hi]
    value = (o * (1.0 - wx) + r * wx) * (1.0 - wy) + (t * (1.0 - wx) + u * wx) * wy
    return round_to_byte(value)


def area_axis(size, out_size):
    """weights[i][k]: overlap of source pixel k with output pixel i, in 1/out_size pixels."""
    weights = np.zeros((out_size, size), dtype=np.int64)
    for i in range(out_size):
        a, b = i * size, (i + 1) * size
        for k in range(a // out_size, min(-(-b // out_size), size)):
            weights[i, k] = max(min(out_size * (k + 1), b) - max(out_size * k, a), 0)
    return weights


def area_reference_pixel(source, row, col, out_height, out_width):
    """The double-precision area average that decides exact ties."""
    sh, sw = source.shape[:2]
    y0 = (float(row) * float(sh)) / float(out_height)
    y1 = (float(row + 1) * float(sh)) / float(out_height)
    x0 = (float(col) * float(sw)) / float(out_width)
    x1 = (float(col + 1) * float(sw)) / float(out_width)
    acc = [0.0, 0.0, 0.0]
    total = 0.0
    for iy in range(max(math.floor(y0), 0), min(math.ceil(y1), sh)):
        wy = min(y1, float(iy + 1)) - max(y0, float(iy))
        if not wy > 0.0:
            wy = 0.0
        for ix in range(max(math.floor(x0), 0), min(math.ceil(x1), sw)):
            wx = min(x1, float(ix + 1)) - max(x0, float(ix))
            if not wx > 0.0:
                wx = 0.0
            w = wx * wy
            for c in range(3):
                acc[c] += float(source[iy, ix, c]) * w
            total += w
    return round_to_byte([a / total for a in acc])


def area(source, out_height, out_width):
    sh, sw = source.shape[:2]
    rows = area_axis(sh, out_height)
    cols = area_axis(sw, out_width)
    sums = np.stack([rows @ source[:, :, c] @ cols.T for c in range(3)], axis=-1)
    divisor = sh * sw
    result = (sums + divisor // 2) // divisor  # exact average, halves up
    ties = np.any(2 * (sums % divisor) == divisor, axis=-1)
    for row, col in zip(*np.nonzero(ties)):
        result[row, col] = area_reference_pixel(source, row, col, out_height, out_width)
    return result


def preprocess_frame(frame, out_height, out_width, out_channels, crop=(0, 0, 0, 0),
                     mask_crop=False, crop_fill=0, algorithm="area", previous=None):
    """One (H, W, 3) frame -> (out_height, out_width, out_channels) uint8."""
    if out_height == 0 or out_width == 0:
        return np.zeros((out_height, out_width, out_channels), dtype=np.uint8)
    source = source_image(frame, previous, crop, mask_crop, crop_fill)
    resample = {"nearest": nearest, "bilinear": bilinear, "area": area}[algorithm]
    rgb = resample(source, out_height, out_width)
    if out_channels == 1:
        return gray(rgb)[..., None]
    return rgb.astype(np.uint8)


def preprocess_batch(frames, out_height, out_width, out_channels, crop=(0, 0, 0, 0),
                     mask_crop=False, crop_fill=0, algorithm="area", previous=None):
    """(N, H, W, 3) frames -> (N, out_height, out_width, out_channels) uint8."""
    out = np.zeros((len(frames), out_height, out_width, out_channels), dtype=np.uint8)
    for i, frame in enumerate(frames):
        out[i] = preprocess_frame(frame, out_height, out_width, out_channels, crop, mask_crop,
                                  crop_fill, algorithm,
                                  None if previous is None else previous[i])
    return out
