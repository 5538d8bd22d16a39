// The stage's crop in the capture of the program's own window, from one
// reading of the window's size. No imports: page tests call these alone.

const clamp01 = (value) => Math.min(Math.max(Number.isFinite(value) ? value : 0, 0), 1);

// The stage rectangle (page coordinates) as fractions of the window's outer
// size, which is what the capture holds: the page sits centred across the
// frame's sides and below its top. Each fraction is clamped alone.
export function stage_crop_in_window(rect, size) {
  const W = Math.max(size.outer_width, size.inner_width, 1);
  const H = Math.max(size.outer_height, size.inner_height, 1);
  const side = Math.max(0, W - size.inner_width) / 2;
  const top = Math.max(0, H - size.inner_height - side);
  return {
    x: clamp01((rect.left + side) / W),
    y: clamp01((rect.top + top) / H),
    width: clamp01(rect.width / W),
    height: clamp01(rect.height / H),
  };
}

// The captured window's size in device pixels, as the crop's fractions count it.
export function window_pixels_of(size) {
  const ratio = Math.max(size.ratio || 1, 1);
  return {
    width: Math.round(Math.max(size.outer_width, size.inner_width, 1) * ratio),
    height: Math.round(Math.max(size.outer_height, size.inner_height, 1) * ratio),
  };
}
