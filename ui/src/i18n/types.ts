// Shapes shared by the text tables and the lookup.

/** One language's texts, keyed by dotted text key. A table may lack keys; the lookup falls back. */
export type TextTable = Readonly<Record<string, string>>;

export const LANGUAGE_CODES = ["ja", "en", "zh-CN", "zh-TW", "ko", "es", "fr"] as const;
export type LanguageCode = (typeof LANGUAGE_CODES)[number];
