// Text lookup: the current language's table, then English, then Japanese, then the key itself;
// placeholders such as "{count}" are filled from named values.
import { TEXTS } from "./texts";
import { LANGUAGE_CODES, type LanguageCode, type TextTable } from "./types";

export type TextValues = Readonly<Record<string, string | number>>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

let current: LanguageCode = "en";

export function currentLanguage(): LanguageCode {
  return current;
}

/** Sets the language used by `translate`; storing and listeners are the caller's concern. */
export function setCurrentLanguage(code: LanguageCode): void {
  current = code;
}

export function isLanguageCode(value: unknown): value is LanguageCode {
  return typeof value === "string" && (LANGUAGE_CODES as readonly string[]).includes(value);
}

/** The raw text for `key` in `lang`, following the fallback chain. */
export function lookupText(
  lang: LanguageCode,
  key: string,
  tables: Readonly<Record<LanguageCode, TextTable>> = TEXTS,
): string {
  for (const table of [tables[lang], tables.en, tables.ja]) {
    if (table && Object.hasOwn(table, key)) return table[key]!;
  }
  return key;
}

/**
 * Replaces every "{name}" whose name has a value. One pass over the template: a value that itself
 * contains braces (a path, an error text) is inserted as it is and never filled in turn.
 * Placeholders without a value stay as they are.
 */
export function fillPlaceholders(text: string, values?: TextValues): string {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

/** The current language's text for `key` with its placeholders filled. */
export function translate(key: string, values?: TextValues): string {
  return fillPlaceholders(lookupText(current, key), values);
}

const pluralRules = new Map<LanguageCode, Intl.PluralRules>();

/** The plural category of `n` in `lang` ("one", "other", …). */
export function pluralCategory(lang: LanguageCode, n: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(lang);
  if (!rules) {
    rules = new Intl.PluralRules(lang);
    pluralRules.set(lang, rules);
  }
  return rules.select(n);
}

/** The separator between a key and its plural category: "path.files_count|one". */
export const PLURAL_SEPARATOR = "|";

/**
 * The text of `key` for a count of `n`: the language's own form for n's plural category
 * ("key|one") when its table has one, else the key's text. Forms are never borrowed from
 * another language, whose categories differ.
 */
export function lookupCountText(
  lang: LanguageCode,
  key: string,
  n: number,
  tables: Readonly<Record<LanguageCode, TextTable>> = TEXTS,
): string {
  const form = `${key}${PLURAL_SEPARATOR}${pluralCategory(lang, n)}`;
  const table = tables[lang];
  if (table && Object.hasOwn(table, form)) return table[form]!;
  return lookupText(lang, key, tables);
}

/** `translate` for a text that holds a count: the form follows `n` (values are filled as given). */
export function translateCount(key: string, n: number, values?: TextValues): string {
  return fillPlaceholders(lookupCountText(current, key, n), values);
}

/**
 * The language to start with: a stored code when it is one of ours, else one derived from the
 * web view's language tag, else English.
 */
export function detectLanguage(stored: string | null | undefined, tag: string | null | undefined): LanguageCode {
  if (isLanguageCode(stored)) return stored;
  const t = typeof tag === "string" ? tag.toLowerCase() : "";
  if (t.startsWith("ja")) return "ja";
  if (t.startsWith("zh-tw") || t.startsWith("zh-hk") || t.startsWith("zh-mo")) return "zh-TW";
  if (t.startsWith("zh")) return "zh-CN";
  if (t.startsWith("ko")) return "ko";
  if (t.startsWith("es")) return "es";
  if (t.startsWith("fr")) return "fr";
  return "en";
}
