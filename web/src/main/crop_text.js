// The drawn area's size as the page names it.
function percent(fraction) {
  return Math.floor(Number(fraction) * 100 + 0.5);
}

export function crop_percentages(crop) {
  return `${percent(crop.width)}% × ${percent(crop.height)}% do monitor`;
}
