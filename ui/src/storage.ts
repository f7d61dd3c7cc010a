// Local storage access that never throws: the web view may refuse storage (private mode,
// quota, disabled), and every preference has a sensible default when it cannot be read.

/** The stored text under `key`, or null when nothing is stored or storage cannot be read. */
export function readStored(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Stores `value` under `key`; a failure to store is ignored. */
export function writeStored(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // A preference that cannot be kept still applies for this run.
  }
}
