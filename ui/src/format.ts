// Number formatting shared by the page, in the current language's conventions: digit grouping
// and decimal sign from `Intl.NumberFormat` ("12,345" in English, "12 345" in French, "12.345" in
// Spanish), byte units as the language writes them (French "Ko", "Mo"), durations from the text
// tables ("2 min 5 s", "2分5秒").
import { currentLanguage, translate } from "./i18n/translate";
import type { LanguageCode } from "./i18n/types";

const formatters = new Map<string, Intl.NumberFormat>();

function numberFormat(lang: LanguageCode, decimals: number): Intl.NumberFormat {
  const key = `${lang}/${decimals}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.NumberFormat(lang, { minimumFractionDigits: decimals, maximumFractionDigits: decimals });
    formatters.set(key, f);
  }
  return f;
}

/** A whole number in the language's grouping: 12345 gives "12,345" in English. */
export function formatCount(n: number, lang: LanguageCode = currentLanguage()): string {
  if (!Number.isFinite(n)) return String(n);
  return numberFormat(lang, 0).format(Math.trunc(n));
}

/** A number with exactly `decimals` decimals in the language's conventions ("1,5" in French). */
export function formatDecimal(n: number, decimals: number, lang: LanguageCode = currentLanguage()): string {
  return numberFormat(lang, decimals).format(Number.isFinite(n) ? n : 0);
}

const BYTE_UNITS: Readonly<Record<string, readonly string[]>> = {
  default: ["B", "KB", "MB", "GB", "TB"],
  fr: ["o", "Ko", "Mo", "Go", "To"],
};

function byteUnits(lang: LanguageCode): readonly string[] {
  return BYTE_UNITS[lang] ?? BYTE_UNITS.default!;
}

/**
 * A byte count in the largest binary unit not above it: 1536 gives "1.5 KB" in English and
 * "1,5 Ko" in French; whole bytes have no decimals. Counts of 1024^5 and more stay in TB.
 */
export function formatBytes(bytes: number, lang: LanguageCode = currentLanguage()): string {
  const units = byteUnits(lang);
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${units[0]}`;
  let i = 0;
  while (i < units.length - 1 && bytes >= 1024 ** (i + 1)) i++;
  if (i === 0) return `${formatCount(Math.round(bytes), lang)} ${units[0]}`;
  return `${formatDecimal(bytes / 1024 ** i, 1, lang)} ${units[i]}`;
}

const MIB = 1024 * 1024;

/** Bytes per second: whole KB/s below 1 MiB/s, else MB/s with one decimal. No larger unit. */
export function formatSpeed(bytesPerSecond: number, lang: LanguageCode = currentLanguage()): string {
  const units = byteUnits(lang);
  const s = Number.isFinite(bytesPerSecond) && bytesPerSecond > 0 ? bytesPerSecond : 0;
  if (s < MIB) return `${formatCount(Math.round(s / 1024), lang)} ${units[1]}/s`;
  return `${formatDecimal(s / MIB, 1, lang)} ${units[2]}/s`;
}

/** The parts of a remaining time: seconds rounded up below an hour, whole minutes beside hours. */
export function durationParts(seconds: number): { h: number; m: number; s: number } {
  const t = Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
  if (t < 60) return { h: 0, m: 0, s: Math.ceil(t) };
  if (t < 3600) {
    const m = Math.floor(t / 60);
    const s = Math.ceil(t - m * 60);
    // 119.5 s is 1 min 60 s rounded up: carry it.
    if (s < 60) return { h: 0, m, s };
    return m + 1 < 60 ? { h: 0, m: m + 1, s: 0 } : { h: 1, m: 0, s: 0 };
  }
  const h = Math.floor(t / 3600);
  return { h, m: Math.floor((t - h * 3600) / 60), s: 0 };
}

/**
 * A remaining time in the current language's words: "45 s", "2 min 5 s", "1 h 2 min" in
 * English; "45秒", "2分5秒", "1時間2分" in Japanese. Seconds are not shown beside hours.
 */
export function formatDuration(seconds: number): string {
  const { h, m, s } = durationParts(seconds);
  const values = { h: formatCount(h), m: formatCount(m), s: formatCount(s) };
  if (h > 0) return translate(m > 0 ? "duration.hours_minutes" : "duration.hours", values);
  if (m > 0) return translate(s > 0 ? "duration.minutes_seconds" : "duration.minutes", values);
  return translate("duration.seconds", values);
}
