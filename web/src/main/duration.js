// Whole seconds as hours:minutes:seconds, hours without an upper limit.
export function format_duration(seconds) {
  const number = Number(seconds);
  const t = Math.max(0, Number.isFinite(number) ? Math.floor(number) : 0);
  const two = (n) => String(n).padStart(2, '0');
  return `${two(Math.floor(t / 3600))}:${two(Math.floor((t % 3600) / 60))}:${two(t % 60)}`;
}
