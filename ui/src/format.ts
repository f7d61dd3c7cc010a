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

const MIB = 1024 * 1024;

/** Bytes per second: whole KB/s below 1 MiB/s, else MB/s with one decimal. No larger unit. */
export function formatSpeed(bytesPerSecond: number): string {
  const s = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (s < MIB) return `${(s / 1024).toFixed(0)} KB/s`;
  return `${(s / MIB).toFixed(1)} MB/s`;
}

/**
 * A remaining time with the Japanese unit signs in every language and no blanks: "45秒",
 * "2分5秒", "1時間2分" (seconds are not shown beside hours).
 */
export function formatDuration(seconds: number): string {
  const t = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  if (t < 60) return `${Math.ceil(t)}秒`;
  if (t < 3600) {
    const minutes = Math.floor(t / 60);
    const rest = Math.ceil(t - minutes * 60);
    return rest > 0 ? `${minutes}分${rest}秒` : `${minutes}分`;
  }
  const hours = Math.floor(t / 3600);
  const minutes = Math.floor((t - hours * 3600) / 60);
  return minutes > 0 ? `${hours}時間${minutes}分` : `${hours}時間`;
}
