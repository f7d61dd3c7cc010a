// Number formatting shared by the page. Digit grouping follows the Japanese convention in every
// language, and byte units are not translated.

/** An integer with a comma between groups of three digits: 12345 gives "12,345". */
export function formatCount(n: number): string {
  if (!Number.isFinite(n)) return String(n);
  const whole = Math.trunc(n);
  const digits = Math.abs(whole).toString();
  const grouped = digits.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return whole < 0 ? `-${grouped}` : grouped;
}

const BYTE_UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

/**
 * A byte count in the largest binary unit not above it: 1536 gives "1.5 KB", 1000 gives "1000 B".
 * Counts of 1024^5 and more stay in TB ("1024.0 TB").
 */
export function formatBytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let i = 0;
  while (i < BYTE_UNITS.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  if (i === 0) return `${bytes.toFixed(0)} B`;
  return `${(bytes / 1024 ** i).toFixed(1)} ${BYTE_UNITS[i]}`;
}
